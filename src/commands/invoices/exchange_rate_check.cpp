#include "commands/invoices/exchange_rate_check.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::commands::invoices {

namespace {

// Full Unicode upper-casing of the few letters a currency code can carry:
// ASCII, and the Latin-1 and Latin Extended-A small letters.
std::string upper_case(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = util::decode_utf8(text, pos);
        if (c >= U'a' && c <= U'z') {
            out.push_back(static_cast<char>(c - 32));
            continue;
        }
        char32_t upper = c;
        if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
            upper = c - 0x20;
        else if (c >= 0x100 && c <= 0x17F && (c % 2 == 1) && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
            upper = c - 1;
        if (upper == c) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        // Both ranges stay two-byte UTF-8.
        out.push_back(static_cast<char>(0xC0 | (upper >> 6)));
        out.push_back(static_cast<char>(0x80 | (upper & 0x3F)));
    }
    return out;
}

// The date parser's word for a text that is not a real "%Y-%m-%d" day.
std::string date_problem(std::string_view text) {
    // Walk the shape YYYY-MM-DD (the year may have more digits, the month and
    // day one or two) the way a strftime-style parser does.
    std::size_t pos = 0;
    auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t start = pos;
        while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return pos - start >= min;
    };
    auto dash = [&] {
        if (pos < text.size() && text[pos] == '-') {
            ++pos;
            return true;
        }
        return false;
    };
    const bool shape = digits(4, 9) && dash() && digits(1, 2) && dash() && digits(1, 2);
    if (!shape) return pos >= text.size() ? "premature end of input" : "input contains invalid characters";
    if (pos < text.size()) return "trailing input";
    return "input is out of range";
}

} // namespace

Result<NbpRateRequest> validate_nbp_rate_request(std::string_view currency_code, std::string_view date) {
    std::string upper = upper_case(currency_code);
    auto bad_code = [&] { return fail(fmt::format("Nieprawidłowy kod waluty: {}", currency_code)); };
    if (upper.size() != 3) return bad_code();
    if (upper == "PLN") return fail("Kurs wymiany nie jest wymagany dla PLN");
    for (char c : upper)
        if (!(c >= 'A' && c <= 'Z')) return bad_code();
    auto parsed = util::parse_date(date);
    if (!parsed) return fail(fmt::format("Nieprawidłowy format daty: {}", date_problem(date)));
    return NbpRateRequest{std::move(upper), *parsed};
}

nlohmann::ordered_json to_value(const InvoiceNbpRateMissingPayload& payload) {
    return nlohmann::ordered_json{{"invoice_id", payload.invoice_id},
                                  {"invoice_number", payload.invoice_number},
                                  {"currency_code", payload.currency_code},
                                  {"issue_date", payload.issue_date},
                                  {"error", payload.error}};
}

InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, std::string error) {
    return {invoice.id, invoice.invoice_number, invoice.currency_code, invoice.issue_date, std::move(error)};
}

void emit_nbp_rate_missing(core_events::EventSink& sink, const db::models::Invoice& invoice,
                           const std::optional<std::string>& nbp_error) {
    if (!nbp_error) return;
    auto payload = nbp_rate_missing_payload(invoice, *nbp_error);
    sink.emit(core_events::CoreEvent::InvoiceNbpRateMissing,
              core_events::payload_to_event_value(payload, [](const auto& p) { return to_value(p); }));
}

} // namespace app_lib::commands::invoices

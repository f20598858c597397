/*
 * Fetches the invoice KSeF holds under a number and compares it with the XML just sent. The two
 * steps do not call each other: the fetched text, or the failure to get it, is handed to the
 * comparison as a Result. The comparison parses both documents and gathers the differing values
 * into one sentence for the user. Failures to fetch or parse are logged and also become text, so
 * nullopt is reached only when both documents were read and no difference was found.
 */
#include "ksef/duplicate_check.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "fa3/fa_invoice.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace app_lib::ksef {

namespace {

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// A missing buyer and a buyer without a tax id both read as "brak", so two invoices that name no
// identifier agree on this value.
std::string buyer_identifier(const xml_parser::ParsedFaInvoice& invoice) {
    if (invoice.buyer && invoice.buyer->tax_id_value) return *invoice.buyer->tax_id_value;
    return "brak";
}

// Amounts are compared in grosze and not as raw doubles, whose last bits can differ for the same
// sum. NaN and infinity equal nothing, not even themselves, so such a total is reported as a
// difference.
bool same_amount(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    return util::to_grosze(a) == util::to_grosze(b);
}

} // namespace

KsefResult<std::string> fetch_invoice_by_ksef_number(const KsefClient& client, Token access_token,
                                                     std::string_view ksef_number) {
    auto response = TRY(ksef_get_xml(client, "/invoices/ksef/" + path_segment(ksef_number), access_token));
    // Split off before the general error because only RateLimited carries the wait KSeF asked for;
    // Http would keep just the status.
    if (response.status == 429) return ksef_fail(KsefError::RateLimited{parse_retry_after(response)});
    if (response.status >= 200 && response.status <= 299) {
        auto text = net::body_text(response);
        if (!text) return ksef_fail(KsefError::ResponseParse{text.error().text()});
        return std::move(*text);
    }
    return ksef_fail(KsefError::Http{static_cast<std::uint16_t>(response.status), ""});
}

std::string describe_unreadable_duplicate(std::string_view ksef_number, std::string_view which,
                                          std::string_view error) {
    log::error(duplicate_check_log_target, "Duplikat {}: nie da się odczytać {} faktury: {}", ksef_number, which,
               error);
    return fmt::format("KSeF ma już fakturę o tym numerze ({}), ale aplikacja nie mogła porównać jej treści z tą "
                       "fakturą ({}: {}). Sprawdź fakturę w KSeF.",
                       ksef_number, which, error);
}

std::optional<std::string> describe_duplicate_invoice(std::string_view sent_xml, const Result<std::string>& fetched,
                                                      std::string_view ksef_number) {
    // Must come first: `*fetched` is read below and holds a document only on success.
    if (!fetched) {
        log::error(duplicate_check_log_target, "Duplikat {}: nie udało się pobrać pierwotnej faktury: {}", ksef_number,
                   fetched.error().text());
        return fmt::format("KSeF ma już fakturę o tym numerze ({}), ale aplikacja nie mogła jej pobrać do "
                           "porównania ({}). Sprawdź fakturę w KSeF.",
                           ksef_number, fetched.error().text());
    }
    auto sent = xml_parser::parse_fa_xml(sent_xml);
    if (!sent) return describe_unreadable_duplicate(ksef_number, "wysłanej", sent.error().text());
    auto held = xml_parser::parse_fa_xml(*fetched);
    if (!held) return describe_unreadable_duplicate(ksef_number, "pierwotnej", held.error().text());

    std::vector<std::string> differences;
    // The checks do not stop at the first difference, so the user sees them together. In each text
    // the sent value comes first and KSeF's value stands in the brackets.
    if (auto a = buyer_identifier(*sent), b = buyer_identifier(*held); a != b)
        differences.push_back(fmt::format("identyfikator nabywcy {} (w KSeF {})", a, b));
    if (!same_amount(sent->gross_total, held->gross_total))
        differences.push_back(fmt::format("kwota brutto {:.2f} (w KSeF {:.2f})", sent->gross_total, held->gross_total));
    if (sent->currency_code != held->currency_code)
        differences.push_back(fmt::format("waluta {} (w KSeF {})", sent->currency_code, held->currency_code));
    if (sent->issue_date != held->issue_date)
        differences.push_back(fmt::format("data wystawienia {} (w KSeF {})", sent->issue_date, held->issue_date));
    if (differences.empty()) return std::nullopt;
    log::warn(duplicate_check_log_target, "Duplikat {}: treść różni się od pierwotnej faktury: {}", ksef_number,
              join_texts(differences, "; "));
    return fmt::format("KSeF ma już inną fakturę o numerze {}: {}. Jeśli to osobny dokument, nadaj tej fakturze "
                       "nowy numer.",
                       ksef_number, join_texts(differences, ", "));
}

} // namespace app_lib::ksef

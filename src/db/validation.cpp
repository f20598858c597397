#include "db/validation.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view models_target = "app_lib::db::models";

bool is_correcting(std::optional<InvoiceType> type) { return type && db::is_correcting(*type); }

bool blank(const std::optional<std::string>& text) { return !text || util::is_blank(*text); }

template <class T> bool non_empty_list(const records::ThreeState<std::vector<T>>& field) {
    return field.has_value() && !field.value().empty();
}

} // namespace

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

RuleOutcome validate_invoice_flags(const models::CreateInvoicePayload& payload) {
    if (payload.is_self_billing && payload.is_reverse_charge)
        return "Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie";

    const auto type = payload.invoice_type;
    const auto& margin = payload.margin_procedure_type;
    if (type == InvoiceType::Margin) {
        if (!margin) return "Faktura marżowa wymaga wskazania procedury marży";
        static const std::set<std::string, std::less<>> margin_types = {"ART", "TRAVEL", "USED_GOODS", "COLLECTIBLES"};
        if (!margin_types.contains(*margin)) return fmt::format("Nieprawidłowy typ procedury marży: {}", *margin);
    } else if (margin) {
        return "Procedura marży może być ustawiona tylko dla faktur marżowych";
    }

    if (!is_correcting(type)) {
        if (payload.correction_reason || payload.correction_type || payload.correction_period ||
            non_empty_list(payload.corrected_invoice_refs) || non_empty_list(payload.original_invoice_ids))
            return "Pola korekty mogą być ustawione tylko dla faktur korygujących";
        for (const auto& line : payload.line_items)
            if (line.is_before_correction.value_or(false))
                return "Pozycje „przed korektą\" (StanPrzed) są dozwolone tylko na fakturach korygujących";
        return std::nullopt;
    }

    if (blank(payload.correction_reason)) return "Faktura korygująca wymaga podania przyczyny korekty";
    const auto& kind = payload.correction_type;
    if (!kind || (*kind != "1" && *kind != "2" && *kind != "3"))
        return "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)";
    if (payload.direction == Direction::Received) return validate_corrected_invoice_refs(payload);
    if (!non_empty_list(payload.original_invoice_ids))
        return "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej";
    if (non_empty_list(payload.corrected_invoice_refs))
        return "Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji";
    return validate_corrected_invoice_refs(payload);
}

RuleOutcome validate_corrected_invoice_refs(const models::CreateInvoicePayload& payload) {
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t position = 0;
    for (const auto& ref : payload.corrected_invoice_refs.value()) {
        ++position;
        std::string number(util::trim(ref.invoice_number));
        if (number.empty()) return fmt::format("Faktura korygowana spoza aplikacji (wpis {}) wymaga numeru", position);
        auto date = util::parse_date(util::trim(ref.issue_date));
        if (!date)
            return fmt::format("Faktura korygowana spoza aplikacji {} wymaga daty wystawienia w formacie RRRR-MM-DD",
                               number);
        std::string written = util::format_date(*date);
        if (!seen.emplace(number, written).second)
            return fmt::format("Faktura korygowana {} z {} jest wpisana dwa razy", number, written);
    }
    return std::nullopt;
}

RuleOutcome validate_gtu_codes(const models::CreateInvoicePayload& payload) {
    std::size_t position = 0;
    for (const auto& line : payload.line_items) {
        ++position;
        if (line.deposit_per_unit)
            if (auto refusal = deposit_refusal(position, *line.deposit_per_unit)) return refusal;
        if (line.gtu_code) {
            const auto& code = *line.gtu_code;
            bool valid = code.size() == 6 && code.starts_with("GTU_") && util::is_ascii_digits(code.substr(4));
            if (valid) {
                int number = std::stoi(code.substr(4));
                valid = number >= 1 && number <= 13;
            }
            if (!valid) return fmt::format("Nieprawidłowy kod GTU w pozycji {}: {}", position, code);
        }
    }
    return std::nullopt;
}

RuleOutcome deposit_refusal(std::size_t position, double deposit) {
    return deposit_refusal(fmt::format("Pozycja {}", position), deposit);
}

RuleOutcome deposit_refusal(std::string_view prefix, double deposit) {
    if (!std::isfinite(deposit) || deposit <= 0)
        return fmt::format("{}: kaucja za sztukę musi być większa od zera (jest {}).", prefix, plain_decimal(deposit));
    if (!util::has_two_decimals(deposit))
        return fmt::format("{}: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest {}).", prefix,
                           plain_decimal(deposit));
    return std::nullopt;
}

std::optional<models::PaymentAdjustment> line_deposit_charge(const std::vector<DepositRow>& rows) {
    std::int64_t total = 0;
    for (const auto& row : rows) {
        if (!std::isfinite(row.deposit_per_unit) || !std::isfinite(row.quantity)) continue;
        const std::int64_t grosze = util::to_grosze(row.deposit_per_unit * row.quantity);
        if (__builtin_add_overflow(total, grosze, &total))
            total = grosze > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (total < 1) return std::nullopt;
    return models::PaymentAdjustment{PaymentAdjustmentKind::Charge, static_cast<double>(total) / 100.0,
                                     std::string(deposit_reason), PaymentAdjustmentOrigin::LineDeposits};
}

std::optional<models::PaymentAdjustment> build_deposit_lines(std::optional<InvoiceType> invoice_type,
                                                             std::vector<models::CreateInvoiceLinePayload>& lines) {
    if (is_correcting(invoice_type)) {
        std::size_t dropped = 0;
        for (auto& line : lines) {
            if (line.deposit_per_unit) ++dropped;
            line.deposit_per_unit.reset();
        }
        if (dropped > 0)
            log::info(
                models_target,
                "Korekta: pominięto kaucję za sztukę w {} pozycjach (design D9, zwrot opakowań to ręczne odliczenie)",
                dropped);
        return std::nullopt;
    }
    std::vector<DepositRow> rows;
    for (const auto& line : lines)
        if (!line.is_before_correction.value_or(false) && line.deposit_per_unit)
            rows.push_back({*line.deposit_per_unit, line.quantity});
    return line_deposit_charge(rows);
}

RuleOutcome validate_contractor_fields(const models::CreateInvoicePayload& payload) {
    if (payload.save_contractor && payload.contractor_id)
        return "Nie można zapisać kontrahenta gdy jest wybrany z listy";
    if (payload.save_contractor && blank(payload.contractor_name))
        return "Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)";
    if (!payload.save_contractor && payload.contractor_id) return std::nullopt;
    if (!blank(payload.contractor_name)) return std::nullopt;
    for (const auto* field :
         {&payload.contractor_nip, &payload.contractor_tax_id_value, &payload.contractor_short_name,
          &payload.contractor_street, &payload.contractor_building_number, &payload.contractor_apartment_number,
          &payload.contractor_postal_code, &payload.contractor_city, &payload.contractor_address_line1,
          &payload.contractor_address_line2})
        if (!blank(*field))
            return "Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta.";
    return std::nullopt;
}

std::optional<models::ContractorSnapshot>
contractor_snapshot_from_payload(const models::CreateInvoicePayload& payload) {
    if (blank(payload.contractor_name)) return std::nullopt;
    auto optional_text = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (blank(text)) return std::nullopt;
        return std::string(util::trim(*text));
    };
    models::ContractorSnapshot snapshot;
    snapshot.name = std::string(util::trim(*payload.contractor_name));
    snapshot.short_name = optional_text(payload.contractor_short_name);
    snapshot.nip = optional_text(payload.contractor_nip);
    snapshot.tax_id_type = optional_text(payload.contractor_tax_id_type).value_or("NIP");
    snapshot.tax_id_value = optional_text(payload.contractor_tax_id_value);
    snapshot.street = optional_text(payload.contractor_street);
    snapshot.building_number = optional_text(payload.contractor_building_number);
    snapshot.apartment_number = optional_text(payload.contractor_apartment_number);
    snapshot.postal_code = optional_text(payload.contractor_postal_code);
    snapshot.city = optional_text(payload.contractor_city);
    snapshot.country_code = optional_text(payload.contractor_country_code).value_or("PL");
    snapshot.is_jst = payload.contractor_is_jst.value_or(false);
    snapshot.is_gv = payload.contractor_is_gv.value_or(false);
    snapshot.address_line1 = optional_text(payload.contractor_address_line1);
    snapshot.address_line2 = optional_text(payload.contractor_address_line2);
    normalize_nip_from_tax_id(snapshot);
    return snapshot;
}

void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot) {
    if (snapshot.tax_id_type != "NIP") {
        snapshot.nip.reset();
        return;
    }
    const bool has_value = snapshot.tax_id_value && !snapshot.tax_id_value->empty();
    if (snapshot.nip && !snapshot.nip->empty()) {
        if (!has_value) {
            snapshot.tax_id_value = snapshot.nip;
        } else if (*snapshot.nip != *snapshot.tax_id_value) {
            log::warn(
                models_target,
                "ContractorSnapshot '{}': nip='{}' differs from tax_id_value='{}'; using tax_id_value as canonical",
                snapshot.name, *snapshot.nip, *snapshot.tax_id_value);
            snapshot.nip = snapshot.tax_id_value;
        }
    } else if (has_value) {
        snapshot.nip = snapshot.tax_id_value;
    }
}

RuleOutcome validate_exchange_rate(const models::CreateInvoicePayload& payload) {
    const bool pln = !payload.currency_code || *payload.currency_code == "PLN";
    if (const auto& info = payload.exchange_rate_info) {
        if (pln) return "Faktura w PLN nie powinna zawierać kursu wymiany";
        if (!std::isfinite(info->rate) || info->rate <= 0)
            return fmt::format("Nieprawidłowa wartość kursu wymiany: {}", plain_decimal(info->rate));
        if (info->date.empty()) return "Data kursu wymiany jest wymagana";
    } else if (!pln) {
        return "Faktura walutowa wymaga podania kursu wymiany i daty kursu";
    }
    if (const auto& vat_rate = payload.vat_exchange_rate) {
        if (!std::isfinite(*vat_rate) || *vat_rate <= 0)
            return fmt::format("Nieprawidłowa wartość kursu VAT: {}", plain_decimal(*vat_rate));
        if (pln) return "Faktura w PLN nie powinna zawierać kursu VAT";
    }
    return std::nullopt;
}

bool is_foreign_country_code(std::string_view code) {
    auto trimmed = util::trim(code);
    if (trimmed.empty()) return false;
    if (trimmed.size() != 2) return true;
    return util::to_upper_ascii(trimmed) != "PL";
}

RuleOutcome validate_smtp_config(const SmtpConfigFields& config) {
    if (config.port < 1 || config.port > 65535)
        return fmt::format("Port SMTP musi byc w zakresie 1-65535, podano: {}", config.port);
    if (!config.enabled) return std::nullopt;
    if (util::is_blank(config.host)) return "Host SMTP nie moze byc pusty gdy SMTP jest wlaczone";
    if (util::is_blank(config.sender_email) || config.sender_email.find('@') == std::string::npos)
        return "Adres email nadawcy musi zawierac '@'";
    return std::nullopt;
}

std::string default_bank_account_kind() { return "bank"; }

} // namespace app_lib::db

/*
 * Checks an invoice payload before it is stored and derives from it the buyer snapshot and the
 * deposit settlement item. A validator returns at the first rule that fails, so the order of its
 * conditions decides which text the user reads. The flag check hands correcting invoices on to the
 * check of typed references; the other validators stand alone and can be called separately.
 * Deposit amounts are checked together with the GTU codes, while the function that builds the
 * settlement passes them on without looking at their values.
 */
#include "invoices/payload_rules.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::invoices {

namespace {

constexpr std::string_view models_target = "app_lib::db::models";

// An absent type counts as not correcting, so a payload without a type is held to the rules of an
// ordinary invoice.
bool is_correcting(std::optional<db::InvoiceType> type) { return type && db::is_correcting(*type); }

// Absent and blank texts count alike; a false answer also means that the optional may be
// dereferenced.
bool blank(const std::optional<std::string>& text) { return !text || util::is_blank(*text); }

// A field without a value and an empty list count alike.
template <class T> bool non_empty_list(const records::ThreeState<std::vector<T>>& field) {
    return field.has_value() && !field.value().empty();
}

// A save-time rule's refusal; the rules name no single field.
std::unexpected<Error> refuse(std::string text) { return fail(ErrorKind::Invalid, std::move(text)); }

} // namespace

Result<void> validate_line_count(std::size_t count, std::string_view list_key) {
    // The bound is inclusive: a document with exactly `fa3_max_lines` lines passes, one more is
    // refused.
    if (count <= db::fa3_max_lines) return {};
    return fail_field(std::string(list_key),
                      fmt::format("Faktura może mieć najwyżej {} pozycji (ma {}).", db::fa3_max_lines, count));
}

Result<void> validate_invoice_flags(const db::models::CreateInvoicePayload& payload) {
    if (payload.is_self_billing && payload.is_reverse_charge)
        return refuse("Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie");

    const auto type = payload.invoice_type;
    const auto& margin = payload.margin_procedure_type;
    // Type and procedure require each other: a margin invoice without a procedure is refused, and
    // so is a procedure on another type or on a payload with no type.
    if (type == db::InvoiceType::Margin) {
        if (!margin) return refuse("Faktura marżowa wymaga wskazania procedury marży");
        // The match is exact and case-sensitive: "USED_GOODS" passes, "used_goods" is refused.
        static const std::set<std::string, std::less<>> margin_types = {"ART", "TRAVEL", "USED_GOODS", "COLLECTIBLES"};
        if (!margin_types.contains(*margin))
            return refuse(fmt::format("Nieprawidłowy typ procedury marży: {}", *margin));
    } else if (margin) {
        return refuse("Procedura marży może być ustawiona tylko dla faktur marżowych");
    }

    // Here a reason or correction type counts as set once it is present, even as an empty text,
    // while an empty list of references or ids passes. A single line marked as the state before
    // correction is enough for a refusal.
    if (!is_correcting(type)) {
        if (payload.correction_reason || payload.correction_type || payload.correction_period ||
            non_empty_list(payload.corrected_invoice_refs) || non_empty_list(payload.original_invoice_ids))
            return refuse("Pola korekty mogą być ustawione tylko dla faktur korygujących");
        for (const auto& line : payload.line_items)
            if (line.is_before_correction.value_or(false))
                return refuse("Pozycje „przed korektą\" (StanPrzed) są dozwolone tylko na fakturach korygujących");
        return {};
    }

    // From here on the type is a correcting one. A reason made of blanks is treated as missing.
    if (blank(payload.correction_reason)) return refuse("Faktura korygująca wymaga podania przyczyny korekty");
    const auto& kind = payload.correction_type;
    if (!kind || (*kind != "1" && *kind != "2" && *kind != "3"))
        return fail_field("correction_type", "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)");
    // A received correction needs no `original_invoice_ids`; its typed references are checked
    // instead. Other directions fall through to the rules for issued corrections, which demand at
    // least one id from the list and refuse typed references.
    if (payload.direction == db::Direction::Received) return validate_corrected_invoice_refs(payload);
    if (!non_empty_list(payload.original_invoice_ids))
        return refuse("Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej");
    if (non_empty_list(payload.corrected_invoice_refs))
        return refuse("Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji");
    return validate_corrected_invoice_refs(payload);
}

Result<void> validate_corrected_invoice_refs(const db::models::CreateInvoicePayload& payload) {
    // Holds the trimmed number with the date written back in one format, so entries that differ
    // just in surrounding blanks are still duplicates. The same number with two different dates is
    // accepted as two invoices.
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t position = 0;
    for (const auto& ref : payload.corrected_invoice_refs.value()) {
        // Raised before the checks, so the first entry is reported as 1.
        ++position;
        std::string number(util::trim(ref.invoice_number));
        if (number.empty())
            return refuse(fmt::format("Faktura korygowana spoza aplikacji (wpis {}) wymaga numeru", position));
        auto date = util::parse_date(util::trim(ref.issue_date));
        if (!date)
            return refuse(fmt::format(
                "Faktura korygowana spoza aplikacji {} wymaga daty wystawienia w formacie RRRR-MM-DD", number));
        std::string written = util::format_date(*date);
        if (!seen.emplace(number, written).second)
            return refuse(fmt::format("Faktura korygowana {} z {} jest wpisana dwa razy", number, written));
    }
    return {};
}

Result<void> validate_gtu_codes(const db::models::CreateInvoicePayload& payload) {
    std::size_t position = 0;
    for (const auto& line : payload.line_items) {
        ++position;
        if (line.deposit_per_unit) TRY(db::check_deposit(position, *line.deposit_per_unit));
        if (line.gtu_code) {
            const auto& code = *line.gtu_code;
            // Length, prefix and digits are settled first, so `std::stoi` below receives exactly
            // two digits and cannot throw. "GTU_07" passes, "GTU_7" fails on its length, and
            // "GTU_00" and "GTU_14" fail on the range 1 to 13.
            bool valid = code.size() == 6 && code.starts_with("GTU_") && util::is_ascii_digits(code.substr(4));
            if (valid) {
                int number = std::stoi(code.substr(4));
                valid = number >= 1 && number <= 13;
            }
            if (!valid) return refuse(fmt::format("Nieprawidłowy kod GTU w pozycji {}: {}", position, code));
        }
    }
    return {};
}

std::optional<db::models::PaymentAdjustment>
build_deposit_lines(std::optional<db::InvoiceType> invoice_type,
                    std::vector<db::models::CreateInvoiceLinePayload>& lines) {
    // A correction loses the deposits of its lines in place, including those of lines before
    // correction, so what the caller stores afterwards no longer has them. The count serves the
    // log entry, which is skipped when nothing was dropped.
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
    // One row pairs a line's deposit per unit with its quantity. Lines marked as before correction
    // add nothing, and the charge is computed even when no row was collected.
    std::vector<db::DepositRow> rows;
    for (const auto& line : lines)
        if (!line.is_before_correction.value_or(false) && line.deposit_per_unit)
            rows.push_back({*line.deposit_per_unit, line.quantity});
    return db::line_deposit_charge(rows);
}

// Saving a new contractor and picking an existing one exclude each other, and saving needs a name.
// The later conditions rely on these two refusals having come first.
Result<void> validate_contractor_fields(const db::models::CreateInvoicePayload& payload) {
    if (payload.save_contractor && payload.contractor_id)
        return refuse("Nie można zapisać kontrahenta gdy jest wybrany z listy");
    if (payload.save_contractor && blank(payload.contractor_name))
        return refuse("Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)");
    // With a contractor picked from the list, the typed buyer fields are not examined.
    if (!payload.save_contractor && payload.contractor_id) return {};
    if (!blank(payload.contractor_name)) return {};
    // Reached just when nothing is picked, nothing is to be saved and the name is blank. A lone
    // city is refused here, but a lone country code or tax id type passes, since neither is in
    // this list.
    for (const auto* field :
         {&payload.contractor_nip, &payload.contractor_tax_id_value, &payload.contractor_short_name,
          &payload.contractor_street, &payload.contractor_building_number, &payload.contractor_apartment_number,
          &payload.contractor_postal_code, &payload.contractor_city, &payload.contractor_address_line1,
          &payload.contractor_address_line2})
        if (!blank(*field))
            return refuse(
                "Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta.");
    return {};
}

std::optional<db::models::ContractorSnapshot>
contractor_snapshot_from_payload(const db::models::CreateInvoicePayload& payload) {
    // Without a name there is no snapshot, whatever other buyer fields are filled.
    if (blank(payload.contractor_name)) return std::nullopt;
    // Blank text becomes an absent value and other text is trimmed, so the snapshot holds no empty
    // strings from these optional fields. The defaults "NIP" and "PL" below therefore also replace
    // blank input.
    auto optional_text = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (blank(text)) return std::nullopt;
        return std::string(util::trim(*text));
    };
    db::models::ContractorSnapshot snapshot;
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
    // Runs last because it works on the finished snapshot, with trimmed values and the default tax
    // id type already in place.
    db::normalize_nip_from_tax_id(snapshot);
    return snapshot;
}

Result<void> validate_exchange_rate(const db::models::CreateInvoicePayload& payload, MissingRate missing) {
    // A missing currency counts as PLN. The comparison is exact, so "pln" is treated as a foreign
    // currency.
    const bool pln = !payload.currency_code || *payload.currency_code == "PLN";
    if (const auto& info = payload.exchange_rate_info) {
        if (pln) return refuse("Faktura w PLN nie powinna zawierać kursu wymiany");
        // The finite check is needed beside the comparison: NaN is not `<= 0` and would otherwise
        // pass.
        if (!std::isfinite(info->rate) || info->rate <= 0)
            return refuse(fmt::format("Nieprawidłowa wartość kursu wymiany: {}", db::plain_decimal(info->rate)));
        if (info->date.empty()) return refuse("Data kursu wymiany jest wymagana");
    } else if (!pln && missing == MissingRate::Refused) {
        return refuse("Faktura walutowa wymaga podania kursu wymiany i daty kursu");
    }
    // The VAT rate is optional in a foreign currency too. Its value is checked before the
    // currency, so a PLN invoice with a VAT rate of 0 gets the text about the value, the reverse
    // of the order used for the main rate.
    if (const auto& vat_rate = payload.vat_exchange_rate) {
        if (!std::isfinite(*vat_rate) || *vat_rate <= 0)
            return refuse(fmt::format("Nieprawidłowa wartość kursu VAT: {}", db::plain_decimal(*vat_rate)));
        if (pln) return refuse("Faktura w PLN nie powinna zawierać kursu VAT");
    }
    return {};
}

} // namespace app_lib::invoices

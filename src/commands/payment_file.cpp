/*
 * Turns the party data stored with an invoice into the values a payment needs: a tax number, an
 * account number, a one-line address and an execution date. The functions share no state and touch
 * no database; bad input comes back as an empty optional, a status or a reason text, which the
 * caller can show for the invoice concerned.
 */
#include "commands/payment_file.hpp"

#include <initializer_list>

#include <fmt/core.h>

#include "db/models/party_address.hpp"
#include "identifiers/nrb.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::commands::payment_file {

namespace {

// Blank text counts as absent, so a field holding only spaces does not stop the search for a
// fallback value.
bool present(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }

// The separator is added only between non-empty parts, so a missing part leaves no stray comma or
// space.
std::string join_present(std::initializer_list<std::string_view> parts, std::string_view separator) {
    std::string joined;
    for (auto part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

std::string building_part(std::string_view building, const std::optional<std::string>& apartment) {
    if (present(apartment)) return fmt::format("{}/{}", building, *apartment);
    return std::string(building);
}

} // namespace

std::optional<std::string> contractor_nip_of(const db::models::ContractorSnapshot& contractor) {
    if (present(contractor.nip)) return std::string(util::trim(*contractor.nip));
    // Reached only when `nip` is absent or blank. A tax identifier of another kind is ignored, so
    // a foreign number is not returned as a NIP.
    if (util::to_lower_ascii(contractor.tax_id_type) == "nip" && present(contractor.tax_id_value))
        return std::string(util::trim(*contractor.tax_id_value));
    return std::nullopt;
}

NrbOutcome bank_account_nrb(const std::optional<db::models::BankAccountSnapshot>& account) {
    if (!account) return {NrbStatus::Missing, {}};
    // Points into `account`, so the chosen text is not copied before it is normalised.
    const std::optional<std::string>* chosen = nullptr;
    if (present(account->account_number))
        chosen = &account->account_number;
    else if (present(account->iban))
        chosen = &account->iban;
    else
        return {NrbStatus::Missing, {}};
    // Two separate failures: text that cannot be brought to NRB form is Malformed, while a
    // well-formed number that fails validation is BadChecksum. Callers word their messages by this
    // difference.
    auto nrb = app_lib::identifiers::normalize_nrb(**chosen);
    if (!nrb) return {NrbStatus::Malformed, {}};
    if (!app_lib::identifiers::is_valid_nrb(*nrb)) return {NrbStatus::BadChecksum, {}};
    return {NrbStatus::Valid, std::move(*nrb)};
}

Result<RecipientIban> recipient_iban(const std::optional<db::models::BankAccountSnapshot>& account) {
    if (!account) return fail(std::string(no_recipient_account_text));
    std::optional<std::string> iban;
    // The order is the reverse of bank_account_nrb: `iban` comes first, and `account_number` is
    // tried even when `iban` is filled in but does not convert.
    if (present(account->iban)) iban = app_lib::identifiers::to_iban(util::trim(*account->iban));
    if (!iban && present(account->account_number))
        iban = app_lib::identifiers::to_iban(util::trim(*account->account_number));
    if (!iban) {
        // Nothing entered and something entered that does not convert get different texts, so the
        // user knows whether to add an account or correct it.
        if (!present(account->iban) && !present(account->account_number))
            return fail(std::string(no_recipient_account_text));
        return fail(std::string(bad_recipient_iban_text));
    }
    std::optional<std::string> bic;
    if (present(account->swift)) bic = std::string(util::trim(*account->swift));
    return RecipientIban{std::move(*iban), std::move(bic)};
}

std::string join_address_parts(std::string_view street, std::string_view building, std::string_view postal_code,
                               std::string_view city) {
    // Trimming comes first because the emptiness tests below would take a field of spaces for a
    // real street or building.
    building = util::trim(building);
    street = util::trim(street);
    city = util::trim(city);
    // With no street, building "12", postal code "00-001" and city "Lipa" the result is "Lipa 12,
    // 00-001 Lipa". Without a building as well, `first` stays empty and only "00-001 Lipa"
    // remains.
    std::string_view first = street.empty() && !building.empty() ? city : street;
    std::string line_one = join_present({first, building}, " ");
    std::string line_two = join_present({util::trim(postal_code), city}, " ");
    return join_present({line_one, line_two}, ", ");
}

std::string company_address_line(const db::models::CompanyConfig& company) {
    return join_address_parts(company.street, building_part(company.building_number, company.apartment_number),
                              company.postal_code, company.city);
}

std::string contractor_address_line(const db::models::ContractorSnapshot& contractor) {
    if (auto lines = db::models::foreign_address_lines(contractor)) {
        std::string line(lines->line1);
        if (lines->line2 && !lines->line2->empty()) line += fmt::format(", {}", *lines->line2);
        return line;
    }
    // The views point into the contractor's own strings, which outlive the call below; an absent
    // value becomes an empty view that the joining leaves out.
    auto text = [](const std::optional<std::string>& value) {
        return value ? std::string_view(*value) : std::string_view();
    };
    std::string building = contractor.building_number
                               ? building_part(*contractor.building_number, contractor.apartment_number)
                               : std::string();
    return join_address_parts(text(contractor.street), building, text(contractor.postal_code), text(contractor.city));
}

std::string transfer_execution_date(const std::optional<std::string>& due_date, std::string_view reference_date) {
    // A date that names no calendar day ("2025-02-30") would reach the bank
    // file and be refused there, so it counts as malformed.
    if (due_date && util::parse_date(*due_date) && std::string_view(*due_date) >= reference_date) return *due_date;
    return std::string(reference_date);
}

nlohmann::ordered_json write_skipped_invoice(const SkippedInvoice& entry) {
    nlohmann::ordered_json value;
    value["invoice_id"] = entry.invoice_id;
    value["invoice_number"] = entry.invoice_number;
    value["reason"] = entry.reason;
    return value;
}

nlohmann::ordered_json write_paid_unlisted_invoice(const PaidUnlistedInvoice& entry) {
    nlohmann::ordered_json value;
    value["invoice_id"] = entry.invoice_id;
    value["invoice_number"] = entry.invoice_number;
    return value;
}

} // namespace app_lib::commands::payment_file

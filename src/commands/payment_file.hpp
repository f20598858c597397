// Tax numbers (NIP), the account look-ups that pick a number out of a stored
// invoice, and the parts of a payment file that come from the parties: their
// one-line addresses, the execution date of a transfer and the result entries
// of an export.
//
// All of these are pure functions; the NRB and IBAN rules themselves live in
// payment_file/payment_file.hpp so that every caller accepts the same numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"
#include "util/result.hpp"

namespace app_lib::commands::payment_file {

// Blanks and hyphens dropped, upper-cased, a leading "PL" removed; the 10 digits or none.
std::optional<std::string> normalize_nip(std::string_view text);
// Exactly 10 ASCII digits with a correct check digit (weights 6 5 7 2 3 4 5 6 7, mod 11).
bool is_valid_nip(std::string_view text);
// normalize_nip then is_valid_nip; none unless both pass.
std::optional<std::string> normalize_valid_nip(const std::optional<std::string>& text);
// The counterparty's NIP as typed (trimmed, not normalised): `nip`, else the
// tax identifier when its kind is "NIP" in any letter case.
std::optional<std::string> contractor_nip_of(const db::models::ContractorSnapshot& contractor);

enum class NrbStatus { Valid, Missing, Malformed, BadChecksum };
struct NrbOutcome {
    NrbStatus status = NrbStatus::Missing;
    std::string nrb; // the 26 digits when Valid
    friend bool operator==(const NrbOutcome&, const NrbOutcome&) = default;
};
// The NRB of a payee's account. `account_number` wins over `iban` even when
// it fails: paying to a number other than the one the user sees is worse
// than refusing the transfer.
NrbOutcome bank_account_nrb(const std::optional<db::models::BankAccountSnapshot>& account);

inline constexpr std::string_view no_recipient_account_text = "brak konta odbiorcy";
inline constexpr std::string_view bad_recipient_iban_text = "brak/niepoprawny IBAN";

struct RecipientIban {
    std::string iban;
    std::optional<std::string> bic;
    friend bool operator==(const RecipientIban&, const RecipientIban&) = default;
};
// The IBAN and BIC of a SEPA payee, or one of the two reason texts above.
Result<RecipientIban> recipient_iban(const std::optional<db::models::BankAccountSnapshot>& account);

// "{street} {building}, {postal} {city}" with the empty parts left out; a
// place without streets reads "{city} {building}, {postal} {city}".
std::string compose_address_line(std::string_view street, std::string_view building, std::string_view postal_code,
                                 std::string_view city);
std::string company_address_line(const db::models::CompanyConfig& company);
// A foreign counterparty with free-form lines gets those lines; everyone else the composed address.
std::string contractor_address_line(const db::models::ContractorSnapshot& contractor);

// The due date when it names a real day not before the reference date; otherwise the reference date.
std::string transfer_execution_date(const std::optional<std::string>& due_date, std::string_view reference_date);

struct SkippedInvoice {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason;
};
struct PaidUnlistedInvoice {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
};
// {"invoice_id","invoice_number","reason"}
nlohmann::ordered_json write_skipped_invoice(const SkippedInvoice& entry);
// {"invoice_id","invoice_number"}
nlohmann::ordered_json write_paid_unlisted_invoice(const PaidUnlistedInvoice& entry);

} // namespace app_lib::commands::payment_file

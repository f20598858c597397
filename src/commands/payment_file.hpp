// The account and tax-number look-ups that pick a number out of a stored
// invoice, the parts of a payment file that come from the parties (their
// one-line addresses, the execution date of a transfer and the result entries
// of an export), and the export of selected received invoices as one bank
// payment file (Elixir-0 or SEPA).
//
// The helpers are pure functions; the NIP, NRB and IBAN rules themselves live
// in identifiers/ so that every caller accepts the same numbers.
// The export only reads the database and writes its file only after the
// whole export succeeded; a transfer whose account the white list could not
// be consulted for is reported, never passed off as checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"
#include "db/sqlite.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "whitelist/decision_records.hpp"
#include "whitelist/mod.hpp"

namespace app_lib::commands {
struct CommandRow;
}

namespace app_lib::commands::payment_file {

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
std::string join_address_parts(std::string_view street, std::string_view building, std::string_view postal_code,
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
const records::RecordDesc& describe(const SkippedInvoice*);
const records::RecordDesc& describe(const PaidUnlistedInvoice*);

// {"invoice_id","invoice_number","reason"}
nlohmann::ordered_json write_skipped_invoice(const SkippedInvoice& entry);
// {"invoice_id","invoice_number"}
nlohmann::ordered_json write_paid_unlisted_invoice(const PaidUnlistedInvoice& entry);

// ---- Reading a stored invoice for payment (the payment QR code and the payment file)

// The invoice row read with "SELECT *", kept open on its connection.
struct PaymentInvoiceRow {
    db::PooledConnection connection;
    db::Statement statement; // stepped onto the row; dropped before the connection
    db::Row row() const { return statement.row(); }
};
// The invoice of the company, or "Błąd odczytu faktury {}: {}", "Faktura {}
// nie istnieje", "Faktura {} nie należy do aktywnej firmy" and the read error of `company_id`.
Result<PaymentInvoiceRow> read_payment_invoice(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);
Result<std::string> read_invoice_number(const db::Row& row, std::int64_t invoice_id);

struct PayableCheck {
    std::int64_t amount_grosze = 0;
    std::optional<std::string> refusal; // why the invoice is not to be paid
};
// In order: received, currency exactly `currency`, not marked paid, at least
// one grosz to pay. A column that cannot be read fails with its read-error text.
Result<PayableCheck> check_payable_invoice(const db::Row& row, std::int64_t invoice_id, std::string_view currency);

// ---- The payment file export

enum class PaymentFormat : std::uint8_t { Elixir, ElixirMpp, Sepa };
const records::EnumDesc& describe_enum(const PaymentFormat*); // "elixir", "elixir-mpp", "sepa"

// "przelewy_{}.txt", "przelewy_mpp_{}.txt" or "przelewy_sepa_{}.xml" with today's local date as YYYYMMDD.
std::string payment_file_default_name(PaymentFormat format);

using whitelist::WhitelistAvailability;

struct PaymentFileSummary {
    std::int64_t transfers_count = 0;
    std::vector<SkippedInvoice> skipped;
    std::vector<PaidUnlistedInvoice> paid_despite_not_listed;
    // Transfers kept although the white-list journal could not be read: their
    // accounts were not checked, which the user must see before paying.
    std::vector<PaidUnlistedInvoice> whitelist_not_checked;
};
const records::RecordDesc& describe(const PaymentFileSummary*);

struct PaymentFileExport {
    std::string bytes; // empty when no transfer was built
    PaymentFileSummary summary;
};

// Builds the file of the payable invoices among `invoice_ids` (read only).
// `company` supplies the payer's name and address.
Result<PaymentFileExport> export_payment_file_core(const db::Pool& pool, const db::models::CompanyConfig& company,
                                                   std::int64_t company_id,
                                                   const std::vector<std::int64_t>& invoice_ids, PaymentFormat format,
                                                   const std::vector<whitelist::InvoiceWhitelistDecision>& decisions,
                                                   WhitelistAvailability whitelist);

// export_payment_file
std::vector<CommandRow> payment_file_command_rows();

} // namespace app_lib::commands::payment_file

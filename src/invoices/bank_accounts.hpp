// The payment accounts of an invoice: the payload's entries turned into
// snapshots when the invoice is saved, stored in `invoice_bank_accounts` and
// read back; also the look-up of the contractor whose data a new invoice
// copies.
//
// A snapshot is copied either from one of the company's own accounts (chosen
// by id, active or not) or from an entry typed into the invoice; once stored,
// the snapshot columns are what every document prints and pays, and the
// stored `bank_account_id` is informational only. An invoice has at most 100
// entries, kept in document order (`display_order` 0, 1, ...). The save side
// runs on the caller's connection and never commits: an insert failure leaves
// the rows written so far to the caller's rollback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/registers.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view bank_accounts_log_target = "app_lib::commands::invoices::bank_accounts";

// The FA(3) limit of accounts in one payment section.
inline constexpr std::size_t max_invoice_bank_accounts = 100;

// The snapshots to store and, position by position, the company account each
// came from (none for an entry typed by hand).
struct ResolvedBankAccounts {
    std::vector<db::models::BankAccountSnapshot> snapshots;
    std::vector<std::optional<std::int64_t>> source_ids;
};

Result<std::vector<db::models::BankAccountSnapshot>> load_invoice_bank_accounts(const db::Pool& pool,
                                                                                std::int64_t invoice_id);
// An invoice without accounts gives an empty list.
Result<std::vector<db::models::BankAccountSnapshot>> select_invoice_bank_accounts(db::Connection& connection,
                                                                                  std::int64_t invoice_id);

// A company account (active or not) as a snapshot; another company's id is
// "not found".
Result<db::models::BankAccountSnapshot>
load_company_bank_account(db::Connection& connection, std::int64_t bank_account_id, std::int64_t company_id);
// The company's own or a shared contractor as the invoice's buyer snapshot.
Result<db::models::ContractorSnapshot> load_contractor_for_invoice(db::Connection& connection,
                                                                   std::int64_t contractor_id, std::int64_t company_id);

// One payload entry as a snapshot: the company account it names, or the
// entry itself (kind "bank" by default, "other" with an identifier only).
// A given `opis_rachunku`, even empty, replaces the account's description.
// `position` (from 1) places a refusal at the entry's field.
Result<db::models::BankAccountSnapshot>
resolve_invoice_bank_accounts(db::Connection& connection, const db::models::CreateInvoiceBankAccountPayload& entry,
                              std::int64_t company_id, std::size_t position = 1);

// The accounts of a new invoice: the list `bank_accounts`, or else the
// single `bank_account_id`, or else, for an issued invoice paid by transfer,
// the company's default account of the invoice currency when it has one.
Result<ResolvedBankAccounts> resolve_payload_bank_accounts(db::Connection& connection,
                                                           const db::models::CreateInvoicePayload& payload,
                                                           std::int64_t company_id);
// The same for an edited invoice, except that a company account left at its
// stored position keeps the copy taken earlier.
Result<ResolvedBankAccounts> resolve_updated_bank_accounts(db::Connection& connection, std::int64_t invoice_id,
                                                           const db::models::CreateInvoicePayload& payload,
                                                           std::int64_t company_id);

Result<void> insert_invoice_bank_accounts(db::Connection& connection, std::int64_t invoice_id,
                                          const std::vector<db::models::BankAccountSnapshot>& snapshots,
                                          const std::vector<std::optional<std::int64_t>>& bank_account_ids);

} // namespace app_lib::invoices

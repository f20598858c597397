// Pure mappings between invoice records: a stored invoice's lines, bank
// snapshots and additional parties back into the payload of a new invoice
// (copying), and key/value pairs into the JSON form of the column
// `additional_descriptions`. No database, no clock, no failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/models/invoice.hpp"
#include "db/models/invoice_payload.hpp"

namespace app_lib::db::models {

// The amounts, ids and line numbers are left out: the create path numbers and computes lines anew.
std::vector<CreateInvoiceLinePayload> invoice_lines_to_line_payloads(const std::vector<InvoiceLineItem>& lines);
// Keeps the account data printed on the invoice, not the current register entry.
std::vector<CreateInvoiceBankAccountPayload>
bank_snapshots_to_payloads(const std::vector<BankAccountSnapshot>& accounts);
std::vector<AdditionalSubjectPayload> additional_subjects_to_payloads(const std::vector<AdditionalSubject>& subjects);
// [{"key":…,"value":…}, …] in the pairs' order, compact.
std::string key_value_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace app_lib::db::models

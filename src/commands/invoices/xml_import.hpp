// Importing an FA(3) document from a file into a filled-in invoice form
// (`parse_invoice_xml`): the document is read, placed as issued or received
// by the active company's NIP, linked to the corrected invoices this database
// holds, and returned as a creation payload with the warnings the user should
// check. Nothing is written: saving goes through the ordinary create path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/connection_pool.hpp"
#include "db/models/invoice_payload.hpp"
#include "fa3/fa_invoice.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands::invoice_commands {

struct XmlImportResult {
    db::models::CreateInvoicePayload payload;
    bool duplicate_exists = false;
    std::vector<std::string> warnings; // in the order they arose
};
const records::RecordDesc& describe(const XmlImportResult*);

// The payload of the form. The counterparty is the buyer of an invoice whose
// seller NIP equals the company's NIP byte for byte, else the seller.
db::models::CreateInvoicePayload
build_import_payload(const ksef::xml_parser::ParsedFaInvoice& parsed, std::string_view company_nip,
                     std::vector<std::int64_t> original_invoice_ids,
                     std::vector<db::models::CorrectedInvoiceRefPayload> corrected_invoice_refs);

// A warning when the document's amount due differs by a grosz or more from the
// gross total with its settlement items; none without an amount due.
std::optional<std::string> check_xml_amount_due(const ksef::xml_parser::ParsedFaInvoice& parsed);

// A warning naming both sets of figures when the document's stated totals
// (P_13_x, P_14_x, P_15) disagree with the sums of its own lines beyond the
// rounding of a grosz per line; none otherwise. The payload then carries the
// lines' sums instead of the stated totals.
std::optional<std::string> check_xml_totals(const ksef::xml_parser::ParsedFaInvoice& parsed);

// The command's work after the document and the active company are known.
Result<XmlImportResult> import_parsed_invoice(const db::Pool& pool, std::int64_t company_id,
                                              const ksef::xml_parser::ParsedFaInvoice& parsed);

std::vector<CommandRow> xml_import_command_rows();

} // namespace app_lib::commands::invoice_commands

// Importing an FA(3) document from a file into a filled-in invoice form
// (`parse_invoice_xml`): the document is read, placed as issued or received
// by the active company's NIP, linked to the corrected invoices this database
// holds, and returned as a creation payload with the warnings the user should
// check and the totals saving it would store. Nothing is written there: an
// issued document is saved from the editor through the ordinary create
// path; `save_invoice_xml` reads the document again and stores it as it is,
// with the figures it states where they agree with its own lines (the only
// path that stores figures the program did not compute).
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
#include "invoice_rules/line_amounts.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands::invoice_commands {

// What saving the document stores as its totals.
struct ImportTotals {
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
};
const records::RecordDesc& describe(const ImportTotals*);

struct XmlImportResult {
    db::models::CreateInvoicePayload payload;
    bool duplicate_exists = false;
    std::vector<std::string> warnings; // in the order they arose
    ImportTotals totals;
    // The document's own figures for the payload's lines, which stand when
    // it is saved (as it is, or from the editor while its lines are the
    // document's); never written: the front-end's payload carries no amounts.
    invoices::SourceFigures source;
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

// The figures the document states that stand when it is saved as it is:
// its lines' own net, VAT and gross (P_11, P_11A and what the reader
// completes from them), and its stated totals (P_13_x, P_14_x, P_15) when
// they agree with the sums of those lines within a grosz per line; else the
// lines' sums stand, with a warning naming both. An advance or settlement
// invoice keeps its stated totals: its lines are not what it is paid on.
struct StatedFigures {
    invoices::StatedAmounts amounts;
    std::vector<std::string> warnings;
};
StatedFigures check_stated_figures(const ksef::xml_parser::ParsedFaInvoice& parsed);

// The lines the editor opens an issued document with: the document's own,
// or, for an advance invoice that states none, one line of the advance
// ("Zaliczka", one unit at the net amount) per rate of its VAT summary.
std::vector<db::models::CreateInvoiceLinePayload> editor_lines(const ksef::xml_parser::ParsedFaInvoice& parsed);

// The document's figures for the editor's lines (`editor_lines`), as
// saving the draft it opened keeps them while those lines stay; a document
// that cannot be read is refused with the reader's text.
Result<invoices::SourceFigures> editor_source_figures(std::string_view xml_content);

// The command's work after the document and the active company are known.
Result<XmlImportResult> import_parsed_invoice(const db::Pool& pool, std::int64_t company_id,
                                              const ksef::xml_parser::ParsedFaInvoice& parsed);

std::vector<CommandRow> xml_import_command_rows();

} // namespace app_lib::commands::invoice_commands

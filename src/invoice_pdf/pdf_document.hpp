// The document an invoice PDF prints, in the reader's form of an FA(3)
// invoice: for a synchronised invoice its stored FA(3) document as KSeF
// holds it, so that the PDF shows every figure and text at the precision
// the document gives; for every other invoice the invoice's own rows, shaped
// as the FA(3) writer would state them, with the seller of an issued
// invoice past its draft as its stored document names it (a company
// renamed or moved since re-prints its old invoices as KSeF holds them;
// only a draft follows today's company). The same document data is built
// from either.
#pragma once

#include <string_view>

#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"
#include "fa3/fa_invoice.hpp"

namespace app_lib::invoice_pdf {

struct PdfDocument {
    ksef::xml_parser::ParsedFaInvoice fa;
    // Read from the stored FA(3) document; otherwise made from the rows.
    bool stated = false;
};

// Never fails: a stored document that no longer reads leaves a WARN line and
// the rows are printed instead.
PdfDocument pdf_document(const db::models::InvoiceWithDetails& details, const db::models::CompanyConfig& company);

// Our company as an invoice names it: an issued invoice past its draft as
// its stored document states it (name, NIP, address), anything else (a
// draft, a document that does not read) as the company is today.
ksef::xml_parser::ParsedFaParty company_as_stated(const db::models::InvoiceWithDetails& details,
                                                  const db::models::CompanyConfig& company);
// The NIP of that party: the seller NIP of the invoice's KSeF codes, which
// must be the one in the document they hash.
std::string seller_nip_as_stated(const db::models::InvoiceWithDetails& details,
                                 const db::models::CompanyConfig& company);

// The rows as a document: the parties with their address lines as the PDF
// prints them (the seller of a finalised issued invoice from its stored
// document), the lines, VAT summary, totals, payment and correction data.
// The payment entries stay with the rows (`InvoiceWithDetails`).
ksef::xml_parser::ParsedFaInvoice document_from_rows(const db::models::InvoiceWithDetails& details,
                                                     const db::models::CompanyConfig& company);

} // namespace app_lib::invoice_pdf

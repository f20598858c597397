// The blocks of the PDF document data for what an FA(3) document states
// beyond the invoice's own blocks: advances and the order, the payment's
// rows, the transaction terms, further descriptions, annotations, the
// correction's further data, the footer and the attachment.
//
// A section is {"heading", "items"}; an item is "fields" (rows of label,
// value and bold), "text" (lines), "subheading" (text) or "table" (header,
// align, rows, total). Every amount is formatted in the document's language;
// the first that cannot be ends the rendering with its text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fa3/fa_invoice.hpp"
#include "invoice_pdf/labels.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

nlohmann::json detail_row(std::string_view label, std::string value, bool bold);

// A correction of a rebate granted for a period over many invoices (art.
// 106j ust. 3): it states the period and no lines.
bool is_collective_correction(const ksef::xml_parser::ParsedFaInvoice& document);

// Advance invoices, partial advances and the order.
Result<nlohmann::json> summary_sections(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);
// The transaction terms and the further descriptions (DodatkowyOpis but the notes).
Result<nlohmann::json> terms_sections(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);
// The footer and the attachment.
nlohmann::json closing_sections(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);

// The payment rows of a document: terms, payment date, partial payments, the
// description, the accounts and the factor's accounts, discount, link.
Result<nlohmann::json> stated_payment_details(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);
// Annotations beyond the four flags, one text a line.
std::vector<std::string> annotation_lines(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);
// The correction's period, correct number, amount and rate before it, and
// its parties before the change: rows of label and value.
Result<nlohmann::json> correction_lines(const ksef::xml_parser::ParsedFaInvoice& document, PdfLanguage language);

} // namespace app_lib::invoice_pdf

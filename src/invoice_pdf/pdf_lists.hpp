// The invoice's lines, settlement items and further parties as the rows of
// the PDF document data: every value already worded and formatted in the
// document's language.
//
// Each list stops at the first amount that cannot be formatted and returns
// its text, which ends the rendering.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "invoice_pdf/labels.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

// `with_discount` adds the `discount` key to every row.
Result<nlohmann::json> line_items_to_pdf_json(const std::vector<db::models::InvoiceLineItem>& lines,
                                              const PdfLabels& labels, PdfLanguage language,
                                              const db::models::Invoice& invoice, bool with_discount);
Result<nlohmann::json> payment_adjustments_to_pdf_json(const std::vector<db::models::PaymentAdjustment>& items,
                                                       PdfLanguage language);
// `with_country` ends each address with the country's name.
nlohmann::json additional_subjects_to_pdf_json(const std::vector<db::models::AdditionalSubject>& subjects,
                                               bool with_country, PdfLanguage language);

} // namespace app_lib::invoice_pdf

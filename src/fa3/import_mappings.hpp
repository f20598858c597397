// The parts of a parsed FA(3) document that the XML import turns into payload
// parts: settlement items, third parties and lines, each in document order.
// Pure functions: no database, no clock, no failure.
#pragma once

#include <vector>

#include "db/models/invoice_payload.hpp"
#include "fa3/fa_invoice.hpp"

namespace app_lib::invoice_xml {

// Reasons come out with their white space collapsed to single spaces.
std::vector<db::models::PaymentAdjustment>
map_xml_payment_adjustments(const std::vector<ksef::xml_parser::ParsedFaAdjustment>& items);
// Never linked to a register entry; a party without a role code gets role 1.
std::vector<db::models::AdditionalSubjectPayload>
map_xml_additional_subjects(const std::vector<ksef::xml_parser::ParsedFaSubject>& subjects);
// The create path computes the amounts anew; only what the document states is carried.
std::vector<db::models::CreateInvoiceLinePayload>
map_xml_line_items(const std::vector<ksef::xml_parser::ParsedFaLine>& lines);

} // namespace app_lib::invoice_xml

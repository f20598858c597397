// The blocks of an FA(3) document that the reader keeps as they are written
// rather than walking them element by element: the order, the transaction
// terms, the rest of the payment and of the annotations, the correction's
// former parties, the footer, the attachment and the authorised party.
//
// They are read from the document tree the walk has already checked, by
// their paths under the root, so their elements never mix with the fields
// of the walk. A number that does not read refuses the document with the
// text `parse_fa_decimal` gives it.
#pragma once

#include <pugixml.hpp>

#include "fa3/fa_invoice.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::xml_parser {

Result<void> read_document_blocks(const pugi::xml_node& root, ParsedFaInvoice& invoice);

} // namespace app_lib::ksef::xml_parser

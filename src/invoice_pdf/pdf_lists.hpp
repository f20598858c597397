// The invoice's lines, settlement items and further parties as the rows of
// the PDF document data: every value already worded and formatted in the
// document's language.
//
// A document's line table has the columns of what its lines state (a
// quantity, a net or a gross unit price, a discount, net, VAT and gross
// values); a cell a line does not state shows "—". Lines made from stored
// rows state every value. Each list stops at the first amount that cannot
// be formatted and returns its text, which ends the rendering.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoice_pdf/document_labels.hpp"
#include "invoice_pdf/labels.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

struct PdfItemsTable {
    nlohmann::json header = nlohmann::json::array(); // the column texts
    nlohmann::json keys = nlohmann::json::array();   // the row key of each column
    nlohmann::json rows = nlohmann::json::array();
    bool has_discount = false;
};

// `stored` are the same lines as the invoice keeps them, when the lines were
// made from its rows: their deposits, discount percentages and default unit
// then apply.
Result<PdfItemsTable> line_items_to_pdf_json(const std::vector<ksef::xml_parser::ParsedFaLine>& lines,
                                             const std::vector<db::models::InvoiceLineItem>* stored,
                                             std::string_view currency, PdfLanguage language);
// The codes and further statements of a line, printed under its name.
Result<std::string> line_details_text(const ksef::xml_parser::ParsedFaLine& line, PdfLanguage language);
Result<nlohmann::json> payment_adjustments_to_pdf_json(const std::vector<db::models::PaymentAdjustment>& items,
                                                       PdfLanguage language);
// `with_country` ends each address with the country's name.
nlohmann::json additional_subjects_to_pdf_json(const std::vector<ksef::xml_parser::ParsedFaSubject>& subjects,
                                               bool with_country, PdfLanguage language);

// "NIP: …", "VAT UE: …", "PESEL: …", "Inny: …", "IDWew: …"; empty without an
// identifier. Another country's identifier is preceded by its country code.
std::string tax_id_text(ksef::xml_parser::TaxIdType type, const std::optional<std::string>& value,
                        const std::optional<std::string>& id_country = std::nullopt);
// The address as its lines and, with `with_country`, the country's name.
std::vector<std::string> address_lines(const std::optional<ksef::xml_parser::ParsedFaAddress>& address,
                                       bool with_country, PdfLanguage language);
// What a party states besides its name, address and identifier, one text a line.
std::vector<std::string> party_detail_lines(const ksef::xml_parser::ParsedFaPartyDetails& details, bool with_country,
                                            PdfLanguage language);

} // namespace app_lib::invoice_pdf

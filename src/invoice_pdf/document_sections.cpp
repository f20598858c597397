/*
 * Turns a parsed invoice into the JSON blocks and text lines from which the PDF is laid out. Small
 * builders at the top fix the shape of sections, items and rows; the public functions walk one
 * area of the invoice each and append in print order, so the order of their statements is the
 * order on the page. Optional data is tested before it is printed, and an area without data adds
 * no section. A function returning Result stops at the first value that cannot be formatted and
 * hands that failure to its caller, dropping the rows built so far. The functions share no mutable
 * state and can be called in any order.
 */
#include "invoice_pdf/document_sections.hpp"

#include <functional>

#include <fmt/format.h>

#include "db/validation.hpp"
#include "invoice_pdf/document_data.hpp"
#include "invoice_pdf/document_labels.hpp"
#include "invoice_pdf/formatting.hpp"
#include "invoice_pdf/pdf_lists.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

using ksef::xml_parser::ParsedFaBankAccount;
using ksef::xml_parser::ParsedFaCorrectedParty;
using ksef::xml_parser::ParsedFaDescription;
using ksef::xml_parser::ParsedFaField;
using ksef::xml_parser::ParsedFaInvoice;
using ksef::xml_parser::ParsedFaOrderLine;
using nlohmann::json;

// nlohmann::json reads a braced list as an object only when each element is a pair starting with a
// string. The item builders below rely on this too, so an element that is not such a pair would
// turn the object into an array.
json section(std::string_view heading, json items) { return json{{"heading", heading}, {"items", std::move(items)}}; }
json fields_item(json rows) { return json{{"kind", "fields"}, {"rows", std::move(rows)}}; }
json text_item(const std::vector<std::string>& lines) { return json{{"kind", "text"}, {"lines", lines}}; }
json subheading_item(std::string_view text) { return json{{"kind", "subheading"}, {"text", text}}; }
// Cells are matched by position: header, align, each row and a non-empty total must list the same
// columns in the same order. Without a total the array stays empty, which stands for no total row.
json table_item(json header, json align, json rows, json total = json::array()) {
    return json{{"kind", "table"},
                {"header", std::move(header)},
                {"align", std::move(align)},
                {"rows", std::move(rows)},
                {"total", std::move(total)}};
}

json key_value_rows(const std::vector<ParsedFaDescription>& pairs) {
    auto rows = json::array();
    for (const auto& pair : pairs) rows.push_back(detail_row(pair.key, pair.value, false));
    return rows;
}

// Each line of a text as written, without the indentation of the file.
std::vector<std::string> text_lines(std::string_view text) {
    // Cuts at each line feed, trims the piece and drops it when nothing is left. "A\n  B\n" gives
    // "A" and "B": the piece after the last feed is empty and is skipped. Empty text gives no
    // lines.
    std::vector<std::string> lines;
    while (true) {
        const auto feed = text.find('\n');
        const auto line = util::trim(text.substr(0, feed));
        if (!line.empty()) lines.emplace_back(line);
        // On the last piece there is no feed, so the loop must end before the removal below, which
        // would otherwise compute its length from npos.
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// A place abroad is named with its country.
bool abroad(const ksef::xml_parser::ParsedFaAddress& address) {
    return db::is_foreign_country_code(address.country_code);
}

// One line for a party as it stood before a correction: name, tax number, address, joined by ", ".
// What is missing is left out before joining, so no stray commas appear; a party with none of them
// gives an empty string.
std::string party_text(const ParsedFaCorrectedParty& party, PdfLanguage language) {
    std::vector<std::string> parts;
    if (!party.name.empty()) parts.push_back(party.name);
    if (party.tax_id) {
        using ksef::xml_parser::TaxIdType;
        // The tax number comes with the name of the element it was read from, and that name
        // selects its type. A name other than these three becomes None, and an empty text from
        // tax_id_text is then skipped.
        const auto& [element, value] = *party.tax_id;
        const auto type = element == "NIP"       ? TaxIdType::Nip
                          : element == "NrVatUE" ? TaxIdType::VatEu
                          : element == "NrID"    ? TaxIdType::Other
                                                 : TaxIdType::None;
        if (auto id = tax_id_text(type, value); !id.empty()) parts.push_back(std::move(id));
    }
    // The presence test must come before abroad(), as it guards the dereference. Without an
    // address the flag is false and the empty optional itself is passed on.
    for (auto& line : address_lines(party.address, party.address && abroad(*party.address), language))
        parts.push_back(std::move(line));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Number "U/7" with a date gives "U/7 (date)"; one of them alone is printed bare, and neither
// gives an empty string, so the caller's row keeps its label with an empty value.
std::string reference_text(const std::optional<std::string>& number, const std::optional<std::string>& date) {
    if (number && date) return fmt::format("{} ({})", *number, *date);
    return number ? *number : date.value_or("");
}

// A table of the columns some row states; `cell` gives a row's text of a
// column, or none where the row states nothing.
struct ColumnSpec {
    std::string_view header;
    const char* align;
    // Two kinds of missing text must be kept apart: a failed Result stops the whole table, while
    // an empty optional only means that the row has nothing for this column.
    std::function<Result<std::optional<std::string>>(const ParsedFaOrderLine&)> cell;
};

// Works in two passes, because whether a column is printed is known only after the last row. The
// first pass computes the cells and marks the columns with a value; the second emits header,
// alignment and rows for the marked ones.
Result<json> order_table(const std::vector<ParsedFaOrderLine>& lines, PdfLanguage language) {
    const auto& labels = pdf_labels(language);
    using Cell = Result<std::optional<std::string>>;
    auto amount = [language](const std::optional<double>& value) -> Cell {
        if (!value) return std::optional<std::string>{};
        return std::optional(TRY(format_amount(*value, language)));
    };
    // Copies the codes of an order line into an invoice line, because line_details_text takes that
    // type. A code added to the order line later must be copied here as well, or it will not be
    // printed.
    auto name_cell = [&](const ParsedFaOrderLine& l) -> Cell {
        ksef::xml_parser::ParsedFaLine line;
        line.index = l.index, line.gtin = l.gtin, line.pkwiu = l.pkwiu, line.cn_code = l.cn_code, line.pkob = l.pkob;
        line.gtu_code = l.gtu_code, line.procedure = l.procedure, line.excise_amount = l.excise_amount;
        line.oss_rate = l.oss_rate, line.annex_15 = l.annex_15, line.uu_id = l.uu_id;
        line.is_before_correction = l.is_before_correction;
        std::string text = l.name.value_or("");
        const std::string codes = TRY(line_details_text(line, language));
        // The line feed goes in only between a name and its codes: "Desk" with codes "X" gives
        // "Desk\nX", and without a name just "X".
        if (!codes.empty()) text += (text.empty() ? "" : "\n") + codes;
        // Set even when the text is empty, so a line without name and codes shows a blank cell and
        // not the placeholder for a missing value.
        return std::optional(text);
    };
    // The position in this list is the column's index in `cells` and `used` below. Line number and
    // name must stay first, since the columns 0 and 1 are marked by index.
    const std::vector<ColumnSpec> specs{
        {labels.col_line_number, "center",
         [](const ParsedFaOrderLine& l) -> Cell { return std::optional(std::to_string(l.line_number)); }},
        {labels.col_name, "left", name_cell},
        {labels.col_unit, "center", [](const ParsedFaOrderLine& l) -> Cell { return l.unit; }},
        {labels.col_quantity, "right",
         [language](const ParsedFaOrderLine& l) -> Cell {
             if (!l.quantity) return std::optional<std::string>{};
             return std::optional(TRY(format_quantity(*l.quantity, language)));
         }},
        {labels.col_unit_net_price, "right",
         [language](const ParsedFaOrderLine& l) -> Cell {
             if (!l.unit_net_price) return std::optional<std::string>{};
             return std::optional(TRY(format_unit_price(*l.unit_net_price, language)));
         }},
        {labels.col_net, "right", [&](const ParsedFaOrderLine& l) { return amount(l.net_amount); }},
        {vat_column_header, "center",
         [&](const ParsedFaOrderLine& l) -> Cell {
             // A stated VAT rate wins over an OSS rate. The OSS rate is a plain number and gets
             // its "%" here, while the VAT rate's text comes whole from vat_rate_label; with
             // neither, the cell is empty.
             if (!l.vat_rate) {
                 if (!l.oss_rate) return std::optional<std::string>{};
                 return std::optional(TRY(format_quantity(*l.oss_rate, language)) + "%");
             }
             return std::optional(std::string(vat_rate_label(*l.vat_rate, language)));
         }},
        {labels.col_vat_amount, "right", [&](const ParsedFaOrderLine& l) { return amount(l.vat_amount); }},
    };
    // Each row receives one entry for each spec, empty ones included, so the second pass can index
    // it by column.
    std::vector<std::vector<std::optional<std::string>>> cells(lines.size());
    std::vector<bool> used(specs.size(), false);
    // These two columns are kept without looking at the rows, so that even an empty list of lines
    // would give a table with a header.
    used[0] = used[1] = true;
    for (std::size_t r = 0; r < lines.size(); ++r)
        for (std::size_t c = 0; c < specs.size(); ++c) {
            cells[r].push_back(TRY(specs[c].cell(lines[r])));
            if (cells[r].back()) used[c] = true;
        }
    auto header = json::array(), align = json::array(), rows = json::array();
    for (std::size_t c = 0; c < specs.size(); ++c)
        if (used[c]) {
            header.push_back(specs[c].header);
            align.push_back(specs[c].align);
        }
    for (const auto& row : cells) {
        auto out = json::array();
        // Repeats the test used for the header, which keeps rows and header aligned. If only the
        // first of two lines states a unit, the column stays and the second line shows
        // no_value_text in it.
        for (std::size_t c = 0; c < specs.size(); ++c)
            if (used[c]) out.push_back(row[c].value_or(std::string(no_value_text)));
        rows.push_back(std::move(out));
    }
    return table_item(std::move(header), std::move(align), std::move(rows));
}

// Appends to the caller's rows. Bank accounts and the factor's accounts share it and differ only
// in the label of the number. The number is the one bold row and is printed unconditionally; the
// rest depend on what the account states.
void add_account_rows(json& rows, const ParsedFaBankAccount& account, std::string_view number_label,
                      const PdfLabels& labels, const PdfDocumentLabels& more) {
    rows.push_back(detail_row(number_label, format_account_number(account.account_number), true));
    if (account.bank_name) rows.push_back(detail_row(bank_row_label, *account.bank_name, false));
    if (account.swift) rows.push_back(detail_row(swift_row_label, *account.swift, false));
    if (account.opis_rachunku)
        rows.push_back(detail_row(labels.account_description_label, *account.opis_rachunku, false));
    // An unknown code is printed as it was written, so the row does not lose the information.
    if (account.own_bank_account)
        rows.push_back(detail_row(
            more.own_bank_account_label,
            std::string(own_bank_account_text(*account.own_bank_account).value_or(*account.own_bank_account)), false));
}

// The element's name decides first, the form of the value after it. Dictionary codes become their
// meaning, or stay as written when unknown; a value that fits no case is returned unchanged.
std::string field_text(const ParsedFaField& field, PdfLanguage language) {
    if (field.name == "RodzajTransportu") return std::string(transport_kind_text(field.value).value_or(field.value));
    if (field.name == "OpisLadunku") return std::string(cargo_kind_text(field.value).value_or(field.value));
    // "1" is a yes mark only in these two elements. In any other field it may be a real number or
    // text, so it must not be translated there.
    if ((field.name == "TransportInny" || field.name == "LadunekInny") && util::trim(field.value) == "1")
        return std::string(pdf_labels(language).yes_label);
    // A moment written in UTC would read as Polish time.
    if (auto moment = format_stated_date_time(field.value)) return std::move(*moment);
    return field.value;
}

// An element without a label of its own is printed under its schema name, so new elements still
// show up, only less readably.
json field_rows(const std::vector<ParsedFaField>& fields, PdfLanguage language) {
    auto rows = json::array();
    for (const auto& field : fields)
        rows.push_back(detail_row(field_label(field.name).value_or(field.name), field_text(field, language), false));
    return rows;
}

} // namespace

bool is_collective_correction(const ParsedFaInvoice& d) {
    // All three conditions count. A correcting invoice with a period and even one line is not
    // collective: correction_lines then prints its period but no rebate total.
    return d.invoice_type == db::InvoiceType::VatCorrecting && d.correction_period && d.line_items.empty();
}

json detail_row(std::string_view label, std::string value, bool bold) {
    return json{{"label", label}, {"value", std::move(value)}, {"bold", bold}};
}

// Up to three sections, in the order advance invoices, partial advances, order. An invoice with
// none of them gives an empty array, not an error.
Result<json> summary_sections(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& labels = pdf_labels(language);
    const auto& more = pdf_document_labels(language);
    auto sections = json::array();
    if (!d.advance_invoices.empty()) {
        auto rows = json::array();
        // A reference may state just one of its two numbers. The other cell gets the placeholder,
        // since a row with a single cell would shift under the wrong heading.
        for (const auto& ref : d.advance_invoices)
            rows.push_back(json::array({ref.number.value_or(std::string(no_value_text)),
                                        ref.ksef_number.value_or(std::string(no_value_text))}));
        sections.push_back(section(more.advance_invoices_label,
                                   json::array({table_item(json::array({more.col_number, labels.ksef_number_label}),
                                                           json::array({"left", "left"}), std::move(rows))})));
    }
    if (!d.partial_advances.empty()) {
        auto rows = json::array();
        for (const auto& part : d.partial_advances)
            rows.push_back(json::array({part.date, TRY(format_amount(part.amount, language)),
                                        part.exchange_rate ? TRY(format_exchange_rate(*part.exchange_rate, language))
                                                           : std::string(no_value_text)}));
        sections.push_back(
            section(more.partial_advances_label,
                    json::array({table_item(json::array({more.col_date, labels.adjustment_amount_label, more.col_rate}),
                                            json::array({"center", "right", "right"}), std::move(rows))})));
    }
    if (d.order) {
        auto items = json::array();
        // The value of the order is printed, in bold and with the invoice's currency, even when
        // the order lists no lines; only the table depends on them.
        items.push_back(fields_item(json::array(
            {detail_row(more.order_value_label,
                        fmt::format("{} {}", TRY(format_amount(d.order->value, language)), d.currency_code), true)})));
        if (!d.order->lines.empty()) items.push_back(TRY(order_table(d.order->lines, language)));
        sections.push_back(section(more.order_label, std::move(items)));
    }
    return sections;
}

// Gives up to two sections: the terms, then the further descriptions. Within the terms the plain
// rows come first, followed by a subheading and a block of rows for each transport.
Result<json> terms_sections(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& more = pdf_document_labels(language);
    auto sections = json::array();
    if (d.transaction_terms) {
        const auto& t = *d.transaction_terms;
        auto rows = json::array();
        for (const auto& contract : t.contracts)
            rows.push_back(detail_row(more.contract_label, reference_text(contract.number, contract.date), false));
        for (const auto& order : t.orders)
            rows.push_back(detail_row(more.terms_order_label, reference_text(order.number, order.date), false));
        for (const auto& batch : t.batch_numbers) rows.push_back(detail_row(more.batch_label, batch, false));
        if (t.delivery_terms) rows.push_back(detail_row(more.delivery_terms_label, *t.delivery_terms, false));
        if (t.contract_rate) {
            const auto rate = TRY(format_exchange_rate(*t.contract_rate, language));
            // The contract's own currency comes first, then the invoice's unless that is PLN. With
            // EUR the row reads "1 EUR = rate PLN"; for a PLN invoice without a contract currency
            // the rate stands alone, as a rate of PLN to PLN would say nothing.
            const auto currency = t.contract_currency        ? *t.contract_currency
                                  : d.currency_code != "PLN" ? d.currency_code
                                                             : std::string();
            rows.push_back(detail_row(more.contract_rate_label,
                                      currency.empty() ? rate : fmt::format("1 {} = {} PLN", currency, rate), false));
        }
        auto items = json::array();
        if (!rows.empty()) items.push_back(fields_item(std::move(rows)));
        for (std::size_t i = 0; i < t.transports.size(); ++i) {
            const auto& transport = t.transports[i];
            // A single transport has the bare label. With two or more, each gets its number
            // counted from 1, which is why the loop runs over an index.
            items.push_back(subheading_item(t.transports.size() > 1 ? fmt::format("{} {}", more.transport_label, i + 1)
                                                                    : std::string(more.transport_label)));
            auto transport_rows = field_rows(transport.fields, language);
            if (transport.carrier)
                transport_rows.push_back(
                    detail_row(more.carrier_label, party_text(*transport.carrier, language), false));
            for (const auto& [name, address] : transport.places)
                transport_rows.push_back(detail_row(
                    field_label(name).value_or(name),
                    fmt::format("{}", fmt::join(address_lines(address, abroad(address), language), ", ")), false));
            items.push_back(fields_item(std::move(transport_rows)));
        }
        // The terms can be present and still leave nothing to print here, for instance when they
        // only carry the intermediary mark, which annotation_lines prints. The test avoids a
        // heading with nothing under it.
        if (!items.empty()) sections.push_back(section(more.transaction_terms_label, std::move(items)));
    }
    auto descriptions = json::array();
    for (const auto& description : d.additional_descriptions) {
        if (description.key == "Uwagi") continue; // the notes
        const std::string label =
            description.line_number
                ? fmt::format("{} ({} {})", description.key, more.line_reference_label, *description.line_number)
                : description.key;
        descriptions.push_back(detail_row(label, description.value, false));
    }
    // Tested after the loop and not on the source list, because a document whose only descriptions
    // are notes leaves no rows.
    if (!descriptions.empty())
        sections.push_back(section(more.additional_info_label, json::array({fields_item(std::move(descriptions))})));
    return sections;
}

// Returns plain json and not a Result: numbers in attachment tables that cannot be read keep their
// written form, so no step here can fail.
json closing_sections(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& more = pdf_document_labels(language);
    auto sections = json::array();
    if (!d.footer_texts.empty() || !d.registries.empty()) {
        auto items = json::array();
        // The lines of all footer texts are gathered into one text item, ahead of the registry
        // entries.
        std::vector<std::string> lines;
        for (const auto& text : d.footer_texts)
            for (auto& line : text_lines(text)) lines.push_back(std::move(line));
        if (!lines.empty()) items.push_back(text_item(lines));
        for (const auto& registry : d.registries) {
            auto rows = json::array();
            if (registry.full_name) rows.push_back(detail_row(more.full_name_label, *registry.full_name, false));
            if (registry.krs) rows.push_back(detail_row("KRS", *registry.krs, false));
            if (registry.regon) rows.push_back(detail_row("REGON", *registry.regon, false));
            if (registry.bdo) rows.push_back(detail_row("BDO", *registry.bdo, false));
            // An entry with none of the four values adds no item, which avoids an empty block of
            // rows.
            if (!rows.empty()) items.push_back(fields_item(std::move(rows)));
        }
        sections.push_back(section(more.footer_label, std::move(items)));
    }
    // The loop variable must stay a reference: the first block is recognised below by comparing
    // its address with that of front(), and a copy would never match, leaving the attachment
    // without its heading.
    for (const auto& block : d.attachment) {
        auto items = json::array();
        if (block.heading) items.push_back(subheading_item(*block.heading));
        if (!block.meta.empty()) items.push_back(fields_item(key_value_rows(block.meta)));
        // Paragraphs go in as written, unlike the footer texts, which are split and trimmed.
        if (!block.paragraphs.empty()) items.push_back(text_item(block.paragraphs));
        for (const auto& table : block.tables) {
            if (!table.meta.empty()) items.push_back(fields_item(key_value_rows(table.meta)));
            if (table.description) items.push_back(text_item({*table.description}));
            auto align = json::array();
            std::vector<bool> numeric;
            for (std::size_t c = 0; c < table.header.size(); ++c) {
                // There may be fewer types than headers; a column without one counts as plain
                // text. Types "date" and "dec" under three headers align as center, right, left,
                // and only the second column is numeric.
                const auto type = c < table.column_types.size() ? table.column_types[c] : std::string();
                numeric.push_back(type == "dec" || type == "int");
                align.push_back(numeric.back() ? "right" : type == "date" ? "center" : "left");
            }
            // The numbers of the numeric columns in the language's form; a
            // cell that is no number ("-") stays as written.
            auto cells = [&](const std::vector<std::string>& row) {
                auto out = json::array();
                for (std::size_t c = 0; c < row.size(); ++c) {
                    // The bounds test comes first because a row may hold more cells than the
                    // header; the extra ones are copied as written.
                    auto number =
                        c < numeric.size() && numeric[c] ? format_stated_number(row[c], language) : std::nullopt;
                    out.push_back(number ? std::move(*number) : row[c]);
                }
                return out;
            };
            auto rows = json::array();
            for (const auto& row : table.rows) rows.push_back(cells(row));
            // The sum row passes through the same conversion as the others, so its numbers match
            // the column above. An empty sum gives an empty array, the same as a table without a
            // total.
            items.push_back(table_item(table.header, std::move(align), std::move(rows), cells(table.sum)));
        }
        // Every block under the attachment's heading; the first carries it.
        sections.push_back(section(&block == &d.attachment.front() ? more.attachment_label : "", std::move(items)));
    }
    return sections;
}

// Builds a flat list of rows, not sections. Due dates, account numbers and the split payment row
// are bold, the rest is plain.
Result<json> stated_payment_details(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& labels = pdf_labels(language);
    const auto& more = pdf_document_labels(language);
    const auto& p = d.payment;
    auto rows = json::array();
    // A term may state a date, a description or both. Amount "14", unit "dni" and event "dostawa"
    // give "(14 dni, dostawa)", preceded by the date and a space when there is one.
    for (const auto& term : p.terms) {
        std::vector<std::string> description;
        if (term.amount || term.unit)
            description.push_back(fmt::format("{} {}", term.amount.value_or(""), term.unit.value_or("")));
        if (term.start_event) description.push_back(*term.start_event);
        std::string value = term.date.value_or("");
        if (!description.empty())
            value += fmt::format("{}({})", value.empty() ? "" : " ", fmt::join(description, ", "));
        rows.push_back(detail_row(labels.due_date_label, std::move(value), true));
    }
    // The single due date is a fallback for a document without listed terms; as soon as one term
    // exists, it is ignored here.
    if (p.terms.empty() && d.due_date) rows.push_back(detail_row(labels.due_date_label, *d.due_date, true));
    if (d.payment_date) rows.push_back(detail_row(more.paid_date_label, *d.payment_date, false));
    // Only "1", ignoring surrounding blanks, means paid in part. Any other value of the mark is
    // printed as paid in full, and without the mark there is no row.
    if (p.partial_payment_mark)
        rows.push_back(detail_row(
            labels.paid_label,
            std::string(util::trim(*p.partial_payment_mark) == "1" ? more.paid_in_part_text : more.paid_in_full_text),
            false));
    for (const auto& part : p.partial_payments) {
        // Reads amount, currency and date, then the method and description where stated, separated
        // by commas. A method code without a name in the document's language is printed as the
        // code.
        std::string value =
            fmt::format("{} {}, {}", TRY(format_amount(part.amount, language)), d.currency_code, part.date);
        if (part.payment_method)
            value +=
                ", " + std::string(payment_method_name(*part.payment_method, language).value_or(*part.payment_method));
        if (part.description) value += ", " + *part.description;
        rows.push_back(detail_row(more.partial_payment_label, std::move(value), false));
    }
    if (d.payment_description) rows.push_back(detail_row(labels.description_label, *d.payment_description, false));
    for (const auto& account : d.bank_accounts)
        add_account_rows(rows, account, labels.account_number_label, labels, more);
    for (const auto& account : p.factor_accounts)
        add_account_rows(rows, account, more.factor_account_label, labels, more);
    // Either part is enough for the row. Both are joined by a colon, so conditions "7 dni" and
    // amount "2%" read "7 dni: 2%", while one alone has no colon.
    if (p.discount_conditions || p.discount_amount) {
        std::vector<std::string> parts;
        if (p.discount_conditions) parts.push_back(*p.discount_conditions);
        if (p.discount_amount) parts.push_back(*p.discount_amount);
        rows.push_back(detail_row(more.discount_terms_label, fmt::format("{}", fmt::join(parts, ": ")), false));
    }
    if (p.link) rows.push_back(detail_row(more.payment_link_label, *p.link, false));
    if (p.ipksef) rows.push_back(detail_row(more.ipksef_label, *p.ipksef, false));
    if (d.is_split_payment) rows.push_back(detail_row(labels.split_payment_label, std::string(labels.yes_label), true));
    return rows;
}

// Each annotation becomes one finished line. Values are taken as text and no amounts are
// formatted, so a plain vector is enough and there is no failure to pass on.
std::vector<std::string> annotation_lines(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& labels = pdf_labels(language);
    const auto& more = pdf_document_labels(language);
    const auto& a = d.annotations;
    std::vector<std::string> lines;
    // A stated basis counts as an exemption even without the mark. It is then added to the text
    // with its label and value; the mark alone gives the bare text.
    if (a.exempt || a.exemption_basis) {
        if (a.exemption_basis)
            lines.push_back(fmt::format("{} ({}): {}", more.exemption_text,
                                        field_label(a.exemption_basis->name).value_or(a.exemption_basis->name),
                                        a.exemption_basis->value));
        else
            lines.emplace_back(more.exemption_text);
    }
    if (a.new_means_of_transport) lines.emplace_back(more.new_means_text);
    // The mark "1" is shown as yes; any other content is printed as it stands, so an unexpected
    // value remains visible.
    if (a.art_42_5)
        lines.push_back(fmt::format("{}: {}", field_label("P_42_5").value_or("P_42_5"),
                                    util::trim(*a.art_42_5) == "1" ? std::string(labels.yes_label) : *a.art_42_5));
    // One line for each vehicle, with its fields joined by commas. The values are printed raw,
    // without the conversions of field_text.
    for (const auto& means : a.new_means) {
        std::vector<std::string> parts;
        for (const auto& field : means)
            parts.push_back(fmt::format("{}: {}", field_label(field.name).value_or(field.name), field.value));
        lines.push_back(fmt::format("{}", fmt::join(parts, ", ")));
    }
    if (a.simplified_procedure) lines.emplace_back(more.simplified_procedure_text);
    // The general margin text appears only when no particular margin procedure is set on the
    // document.
    if (a.margin && !d.margin_procedure_type) lines.emplace_back(more.margin_text);
    if (d.fp) lines.emplace_back(more.fp_text);
    if (d.tp) lines.emplace_back(more.tp_text);
    if (d.excise_refund) lines.emplace_back(more.excise_refund_text);
    // The mark is stored with the transaction terms, which may be absent, so they have to be
    // tested before it is read.
    if (d.transaction_terms && d.transaction_terms->intermediary) lines.emplace_back(more.intermediary_text);
    return lines;
}

// The rows depend on the fields alone, not on the invoice type; a document that states none of
// them gives an empty array.
Result<json> correction_lines(const ParsedFaInvoice& d, PdfLanguage language) {
    const auto& more = pdf_document_labels(language);
    auto rows = json::array();
    if (d.correction_period) rows.push_back(detail_row(more.correction_period_label, *d.correction_period, false));
    // The decrease the rebate makes.
    if (is_collective_correction(d) && d.gross_total < 0)
        rows.push_back(detail_row(more.rebate_total_label,
                                  fmt::format("{} {}", TRY(format_amount(-d.gross_total, language)), d.currency_code),
                                  false));
    if (d.corrected_number) rows.push_back(detail_row(more.corrected_number_label, *d.corrected_number, false));
    if (d.gross_before_correction)
        rows.push_back(detail_row(
            more.gross_before_correction_label,
            fmt::format("{} {}", TRY(format_amount(*d.gross_before_correction, language)), d.currency_code), false));
    if (d.vat_exchange_rate_before_correction)
        rows.push_back(detail_row(more.rate_before_correction_label,
                                  TRY(format_exchange_rate(*d.vat_exchange_rate_before_correction, language)), false));
    if (d.corrected_seller)
        rows.push_back(detail_row(more.corrected_seller_label, party_text(*d.corrected_seller, language), false));
    // There can be several corrected buyers but one seller, so each buyer has a row of its own
    // under the same label.
    for (const auto& buyer : d.corrected_buyers)
        rows.push_back(detail_row(more.corrected_buyer_label, party_text(buyer, language), false));
    return rows;
}

} // namespace app_lib::invoice_pdf

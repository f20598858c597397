/*
 * Turns parsed invoice lines, payment adjustments and further subjects into JSON whose amounts and
 * labels are already worded in the chosen language. line_items_to_pdf_json first settles the
 * columns from the lines as a whole, then fills one object per line, taking deposit and discount
 * from the stored row at the same index when there is one. additional_subjects_to_pdf_json is
 * built on tax_id_text, address_lines and party_detail_lines. Functions returning a Result leave
 * through TRY at the first value that cannot be formatted, so the caller gets no half-filled table
 * or list. No state is kept between calls.
 */
#include "invoice_pdf/pdf_lists.hpp"

#include <cmath>

#include <fmt/format.h>

#include "db/validation.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/formatting.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

using db::PaymentAdjustmentKind;
using db::models::InvoiceLineItem;
using db::models::PaymentAdjustment;
using ksef::xml_parser::ParsedFaLine;
using ksef::xml_parser::TaxIdType;
using nlohmann::json;

// The deposit for the whole line, not per unit: label, amount and currency, or an empty text when
// there is nothing to charge.
Result<std::string> line_deposit_text(const InvoiceLineItem& line, const PdfLabels& labels, PdfLanguage language,
                                      std::string_view currency) {
    // Non-finite factors are dropped before the product, because NaN or infinity has no whole
    // number of cents to become.
    if (!line.deposit_per_unit || !std::isfinite(*line.deposit_per_unit) || !std::isfinite(line.quantity)) return "";
    // Going through whole cents makes the test below and the printed amount agree: 0.50 × 24 gives
    // 1200 here, and 1200 / 100.0 prints as 12.
    const std::int64_t cents = util::to_grosze(*line.deposit_per_unit * line.quantity);
    // Tested after the conversion, so a negative quantity or a product that comes to zero cents
    // prints no deposit either.
    if (cents <= 0) return "";
    return fmt::format("{} {} {}", labels.deposit_label,
                       TRY(format_amount(static_cast<double>(cents) / 100.0, language)), currency);
}

// One candidate column: the key its cells have in each row object, and its heading. The heading is
// a view into the label tables; the JSON header takes its own copy.
struct Column {
    const char* key;
    std::string_view header;
};

} // namespace

// Collects the stated parts in a fixed order, which is the order they are printed in, and joins
// them with commas. A line that states none of them gives an empty text.
Result<std::string> line_details_text(const ParsedFaLine& line, PdfLanguage language) {
    const auto& labels = pdf_document_labels(language);
    std::vector<std::string> parts;
    // An absent value adds nothing; an empty label prints the value alone, as for gtu_code below.
    auto add = [&](std::string_view label, const std::optional<std::string>& value) {
        if (value) parts.push_back(label.empty() ? *value : fmt::format("{}: {}", label, *value));
    };
    add(labels.index_label, line.index);
    add("GTIN", line.gtin);
    add("PKWiU", line.pkwiu);
    add("CN", line.cn_code);
    add("PKOB", line.pkob);
    add("", line.gtu_code);
    add(labels.procedure_label, line.procedure);
    add(labels.supply_date_label, line.supply_date);
    // Formatted numbers do not go through `add`: TRY returns from the function it stands in, and
    // inside the lambda that would not end line_details_text.
    if (line.excise_amount)
        parts.push_back(fmt::format("{}: {}", labels.excise_label, TRY(format_amount(*line.excise_amount, language))));
    if (line.oss_rate)
        parts.push_back(fmt::format("{}: {}%", labels.oss_rate_label, TRY(format_quantity(*line.oss_rate, language))));
    if (line.annex_15) parts.emplace_back(labels.annex_15_text);
    if (line.exchange_rate)
        parts.push_back(
            fmt::format("{}: {}", labels.line_rate_label, TRY(format_exchange_rate(*line.exchange_rate, language))));
    add("UU_ID", line.uu_id);
    if (line.is_before_correction) parts.emplace_back(labels.before_correction_text);
    // With gtin "123" and cn_code "456" alone this yields "GTIN: 123, CN: 456".
    return fmt::format("{}", fmt::join(parts, ", "));
}

Result<PdfItemsTable> line_items_to_pdf_json(const std::vector<ParsedFaLine>& lines,
                                             const std::vector<InvoiceLineItem>* stored, std::string_view currency,
                                             PdfLanguage language) {
    const PdfLabels& labels = pdf_labels(language);
    const PdfDocumentLabels& more = pdf_document_labels(language);
    // Whether the lines come from stored rows. This forces most columns on, even when no line
    // states a value for them.
    const bool rows = stored != nullptr;
    // True as soon as one line satisfies the predicate; a column is shown for the whole table if a
    // single line needs it. With no lines it is false, leaving the unconditional columns and those
    // `rows` forces.
    auto any = [&](auto&& states) {
        for (const auto& line : lines)
            if (states(line)) return true;
        return false;
    };
    PdfItemsTable table;
    // Stored rows carry a discount percentage, where zero counts as no discount. Parsed lines
    // carry an amount, whose mere presence counts.
    if (rows) {
        for (const auto& line : *stored)
            table.has_discount = table.has_discount || (line.discount_percent && *line.discount_percent != 0);
    } else {
        table.has_discount = any([](const ParsedFaLine& l) { return l.discount.has_value(); });
    }
    // The order of these push_backs is the order of the columns in the header.
    std::vector<Column> columns{{"line_number", labels.col_line_number}, {"name", labels.col_name}};
    if (rows || any([](const ParsedFaLine& l) { return l.unit.has_value(); }))
        columns.push_back({"unit", labels.col_unit});
    if (rows || any([](const ParsedFaLine& l) { return l.has_quantity; }))
        columns.push_back({"quantity", labels.col_quantity});
    if (rows || any([](const ParsedFaLine& l) { return l.has_unit_net_price; }))
        columns.push_back({"unit_net_price", labels.col_unit_net_price});
    // Unlike its neighbours this column ignores `rows`: it appears only if a line states a gross
    // unit price.
    if (any([](const ParsedFaLine& l) { return l.has_unit_gross_price; }))
        columns.push_back({"unit_gross_price", more.col_unit_gross_price});
    if (table.has_discount) columns.push_back({"discount", labels.col_discount});
    if (rows || any([](const ParsedFaLine& l) { return l.has_net_amount; }))
        columns.push_back({"net_amount", labels.col_net});
    // The rate column is unconditional, like the number and the name.
    columns.push_back({"vat_rate", vat_column_header});
    if (rows || any([](const ParsedFaLine& l) { return l.stated_vat_amount.has_value(); }))
        columns.push_back({"vat_amount", labels.col_vat_amount});
    if (rows || any([](const ParsedFaLine& l) { return l.has_gross_amount; }))
        columns.push_back({"gross_amount", labels.col_gross});
    // Header and keys are filled in step, so the heading at index n belongs to the key at index n.
    // Adding to one array alone would shift the headings against the cells.
    for (const auto& column : columns) {
        table.header.push_back(column.header);
        table.keys.push_back(column.key);
    }

    const std::string none(no_value_text);
    // Each row object gets the full set of keys, including those of columns left out above; `keys`
    // tells which of them are columns. deposit_text and details_text have no column of their own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Pairs by position, so `stored` must be in the order of `lines`. Past its end the pointer
        // is null and the line is treated as one without a deposit, with its own parsed discount.
        const InvoiceLineItem* row = rows && i < stored->size() ? &(*stored)[i] : nullptr;
        json item = json::object();
        item["line_number"] = line.line_number;
        item["name"] = line.name;
        item["deposit_text"] = row ? TRY(line_deposit_text(*row, labels, language, currency)) : std::string();
        item["details_text"] = TRY(line_details_text(line, language));
        // The default unit is for stored rows; a document line without a unit gets an empty cell,
        // not the dash.
        item["unit"] = line.unit ? *line.unit : rows ? std::string(labels.default_unit) : std::string();
        item["quantity"] = line.has_quantity ? TRY(format_quantity(line.quantity, language)) : none;
        item["unit_net_price"] = line.has_unit_net_price ? TRY(format_unit_price(line.unit_net_price, language)) : none;
        item["unit_gross_price"] =
            line.has_unit_gross_price ? TRY(format_unit_price(line.unit_gross_price, language)) : none;
        // The two sources differ in kind: a stored discount is a percentage and gets "%", a parsed
        // one is an amount. If another row has switched the column on, a stored zero is still
        // printed as a percentage, while an absent one shows the dash.
        if (row)
            item["discount"] = row->discount_percent ? db::plain_decimal(*row->discount_percent) + "%" : none;
        else
            item["discount"] = line.discount ? TRY(format_unit_price(*line.discount, language)) : none;
        item["net_amount"] = line.has_net_amount ? TRY(format_amount(line.net_amount, language)) : none;
        // A document line without P_12 states no rate; the reader's "0" is its default.
        if (!rows && line.vat_rate == "0")
            item["vat_rate"] = line.oss_rate ? TRY(format_quantity(*line.oss_rate, language)) + "%" : none;
        else
            item["vat_rate"] = vat_rate_label(line.vat_rate, language);
        // An untaxed rate shows the dash even when a VAT amount is stated, so the rate is tested
        // first.
        item["vat_amount"] = is_untaxed_rate(line.vat_rate) || !line.stated_vat_amount
                                 ? none
                                 : TRY(format_amount(*line.stated_vat_amount, language));
        item["gross_amount"] = line.has_gross_amount ? TRY(format_amount(line.declared_gross_amount, language)) : none;
        table.rows.push_back(std::move(item));
    }
    return table;
}

// Keeps the order of the items. Only the Deduction kind gets a sign, put in front of the formatted
// amount, so a deduction of 50 is held as positive 50 and not as -50.
Result<json> payment_adjustments_to_pdf_json(const std::vector<PaymentAdjustment>& items, PdfLanguage language) {
    auto list = json::array();
    for (const auto& item : items) {
        std::string amount = item.kind == PaymentAdjustmentKind::Deduction ? std::string(deduction_sign) : "";
        amount += TRY(format_amount(item.amount, language));
        // Nested pairs that begin with a string make nlohmann::json build an object with two
        // members, not an array.
        list.push_back(json{{"reason", item.reason}, {"amount", std::move(amount)}});
    }
    return list;
}

// The prefixes are fixed Polish texts and do not follow the document's language, hence no language
// parameter.
std::string tax_id_text(TaxIdType type, const std::optional<std::string>& value,
                        const std::optional<std::string>& id_country) {
    if (!value || value->empty()) return "";
    switch (type) {
    case TaxIdType::Nip: return "NIP: " + *value;
    case TaxIdType::VatEu: return "VAT UE: " + *value;
    case TaxIdType::Pesel: return "PESEL: " + *value;
    // For example "DE" with "123" gives "Inny: DE 123"; a missing or blank country leaves "Inny:
    // 123".
    case TaxIdType::Other:
        if (id_country && !util::is_blank(*id_country))
            return fmt::format("Inny: {} {}", util::trim(*id_country), *value);
        return "Inny: " + *value;
    case TaxIdType::Idwew: return "IDWew: " + *value;
    // None yields no text even when a value is present. The switch has no default, so a compiler
    // can point out an enumerator added later.
    case TaxIdType::None: break;
    }
    return "";
}

// No address gives an empty list, so callers can join the result without testing first.
std::vector<std::string> address_lines(const std::optional<ksef::xml_parser::ParsedFaAddress>& address,
                                       bool with_country, PdfLanguage language) {
    std::vector<std::string> lines;
    if (!address) return lines;
    // Iterates over pointers to the two optionals, which avoids copying them. Absent and blank
    // lines are left out, so joining does not produce empty pieces.
    for (const auto* line : {&address->line1, &address->line2})
        if (*line && !util::is_blank(**line)) lines.emplace_back(util::trim(**line));
    if (with_country && !util::trim(address->country_code).empty())
        lines.push_back(country_name(address->country_code, language));
    return lines;
}

// The order of the tests is the order of the printed lines. Emails and phones are not included;
// additional_subjects_to_pdf_json adds those itself.
std::vector<std::string> party_detail_lines(const ksef::xml_parser::ParsedFaPartyDetails& details, bool with_country,
                                            PdfLanguage language) {
    const auto& labels = pdf_document_labels(language);
    std::vector<std::string> lines;
    if (details.prefix) lines.push_back(fmt::format("{}: {}", labels.prefix_label, *details.prefix));
    if (details.eori) lines.push_back(fmt::format("EORI: {}", *details.eori));
    if (details.address && details.address->gln) lines.push_back(fmt::format("GLN: {}", *details.address->gln));
    if (details.buyer_key) lines.push_back(fmt::format("{}: {}", labels.buyer_key_label, *details.buyer_key));
    // A status code without a known text is printed as it was given, so the statement is not lost.
    if (details.status)
        lines.push_back(fmt::format("{}: {}", labels.status_label,
                                    taxpayer_status_text(util::trim(*details.status)).value_or(*details.status)));
    if (details.correspondence_address) {
        auto parts = address_lines(details.correspondence_address, with_country, language);
        lines.push_back(fmt::format("{}: {}", labels.correspondence_label, fmt::join(parts, ", ")));
    }
    return lines;
}

json additional_subjects_to_pdf_json(const std::vector<ksef::xml_parser::ParsedFaSubject>& subjects, bool with_country,
                                     PdfLanguage language) {
    const auto& labels = pdf_document_labels(language);
    auto list = json::array();
    for (const auto& subject : subjects) {
        std::string role;
        // A numbered role prints its number and text, as in "4. …". Without a number, text 0
        // stands for the role, followed by the subject's own description if it has one.
        if (subject.rola)
            role = fmt::format("{}. {}", *subject.rola, subject_role_text(*subject.rola));
        else
            role = subject.opis_roli ? fmt::format("{}: {}", subject_role_text(0), *subject.opis_roli)
                                     : std::string(subject_role_text(0));
        // Share and client number come first, then emails and phones, then the party details. The
        // share is printed as stated, without number formatting.
        auto extra = json::array();
        if (subject.udzial) extra.push_back(fmt::format("{}: {}%", labels.share_label, *subject.udzial));
        if (subject.nr_klienta) extra.push_back(fmt::format("{}: {}", labels.client_number_label, *subject.nr_klienta));
        for (const auto& email : subject.details.emails) extra.push_back(email);
        for (const auto& phone : subject.details.phones) extra.push_back("tel. " + phone);
        // The returned vector is a temporary that lives until the loop ends, so its strings can be
        // moved out.
        for (auto& line : party_detail_lines(subject.details, with_country, language)) extra.push_back(std::move(line));
        list.push_back(json{
            {"rola_text", std::move(role)},
            {"name", subject.name},
            {"tax_id", tax_id_text(subject.tax_id_type, subject.tax_id_value, subject.details.id_country)},
            {"address",
             fmt::format("{}", fmt::join(address_lines(subject.details.address, with_country, language), ", "))},
            {"extra_lines", std::move(extra)},
        });
    }
    return list;
}

} // namespace app_lib::invoice_pdf

/*
 * Builds the document a PDF prints from one of two sources. pdf_document takes the stored XML of a
 * synchronised invoice whole; otherwise document_from_rows fills the same structure from the
 * database rows through small converters for party, subject and line. company_as_stated sits
 * between the two: the rows of an issued invoice past its draft still take their seller from the
 * stored XML. An XML that does not parse is logged and replaced by row or company data.
 */
#include "invoice_pdf/pdf_document.hpp"

#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/document_data.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

using db::models::AdditionalSubject;
using db::models::CompanyConfig;
using db::models::ContractorSnapshot;
using db::models::InvoiceWithDetails;
using ksef::xml_parser::ParsedFaAddress;
using ksef::xml_parser::ParsedFaInvoice;
using ksef::xml_parser::ParsedFaLine;
using ksef::xml_parser::ParsedFaParty;
using ksef::xml_parser::ParsedFaSubject;
using ksef::xml_parser::TaxIdType;

// The two lines a stored party prints: its own free lines abroad, else the
// structured fields in the order of its country.
template <class Party>
ParsedFaAddress address_of(const Party& party, const std::optional<std::string>& street,
                           const std::optional<std::string>& building, const std::optional<std::string>& apartment,
                           const std::optional<std::string>& postal, const std::optional<std::string>& city) {
    ParsedFaAddress address;
    address.country_code = party.country_code;
    // Free lines win outright: the structured fields are not consulted once they exist.
    if (auto lines = db::models::foreign_address_lines(party)) {
        address.line1 = std::string(lines->line1);
        if (lines->line2) address.line2 = std::string(*lines->line2);
        return address;
    }
    // A missing apartment stays missing for the formatter, while the other missing fields go in as
    // empty text. An empty line that comes back is left unset rather than stored as "".
    std::optional<std::string_view> apartment_view;
    if (apartment) apartment_view = *apartment;
    auto [line1, line2] = format_foreign_address(party.country_code, street.value_or(""), building.value_or(""),
                                                 apartment_view, postal.value_or(""), city.value_or(""));
    if (!line1.empty()) address.line1 = std::move(line1);
    if (!line2.empty()) address.line2 = std::move(line2);
    return address;
}

TaxIdType tax_id_type_of(std::string_view text) {
    return ksef::xml_parser::tax_id_type_from_text(text).value_or(TaxIdType::Other);
}

// Another country's identifier is stated with that country's code, as the
// FA(3) writer states it.
std::optional<std::string> id_country_of(TaxIdType type, std::string_view country_code) {
    // Only Other carries a country: a NIP gets none, and neither does an Other identifier whose
    // country code is not foreign.
    if (type != TaxIdType::Other || !db::is_foreign_country_code(country_code)) return std::nullopt;
    return std::string(util::trim(country_code));
}

// The prefix stays unset here; document_from_rows adds it once it knows all the parties.
ParsedFaParty company_party(const CompanyConfig& company) {
    ParsedFaParty party;
    party.name = company.company_name;
    party.country_code = company.country_code;
    party.tax_id_type = TaxIdType::Nip;
    party.tax_id_value = company.nip;
    party.details.address = address_of(company, company.street, company.building_number, company.apartment_number,
                                       company.postal_code, company.city);
    if (company.email && !company.email->empty()) party.details.emails.push_back(*company.email);
    if (company.phone && !company.phone->empty()) party.details.phones.push_back(*company.phone);
    return party;
}

// The seller of an invoice we issued, as its stored document names it
// (name, NIP, address): an invoice once finalised is the document KSeF has,
// whatever the company is called or wherever it sits today. Only a draft
// follows the company.
std::optional<ParsedFaParty> issued_seller(const InvoiceWithDetails& details) {
    const auto& invoice = details.invoice;
    if (invoice.direction != db::Direction::Issued || invoice.ksef_status == db::KsefStatus::Draft) return std::nullopt;
    // The copy in the details is preferred to the one on the invoice row; pdf_document chooses in
    // the same order, so both read the same text.
    const auto& xml = details.xml_content ? details.xml_content : invoice.xml_content;
    if (!xml || xml->empty()) return std::nullopt;
    auto read = ksef::xml_parser::parse_fa_xml(*xml);
    if (!read) {
        log::warn(generator_log_target,
                  "Invoice {}: stored FA(3) document does not read ({}); PDF shows the company's data as it is now",
                  invoice.id, read.error().text());
        return std::nullopt;
    }
    return std::move(read->seller);
}

// The two flags are kept on the invoice, not in the snapshot, so the caller hands them in.
ParsedFaParty snapshot_party(const ContractorSnapshot& snapshot, bool is_jst, bool is_gv) {
    ParsedFaParty party;
    party.name = snapshot.name;
    party.country_code = snapshot.country_code;
    // No kind is no identifier; a kind the register does not know prints as another one.
    party.tax_id_type = snapshot.tax_id_type.empty() ? TaxIdType::None : tax_id_type_of(snapshot.tax_id_type);
    party.tax_id_value = snapshot.tax_id_value;
    party.details.id_country = id_country_of(party.tax_id_type, snapshot.country_code);
    party.details.address = address_of(snapshot, snapshot.street, snapshot.building_number, snapshot.apartment_number,
                                       snapshot.postal_code, snapshot.city);
    party.is_jst = is_jst;
    party.is_gv = is_gv;
    return party;
}

ParsedFaSubject subject_of(const AdditionalSubject& stored) {
    ParsedFaSubject subject;
    subject.rola = stored.rola;
    subject.name = stored.name;
    subject.country_code = stored.country_code;
    subject.tax_id_type = tax_id_type_of(stored.tax_id_type);
    // The row keeps a NIP in one field and other identifiers in another, so the kind, set just
    // before, decides which one is read.
    subject.tax_id_value = subject.tax_id_type == TaxIdType::Nip ? stored.nip : stored.tax_id_value;
    subject.details.id_country = id_country_of(subject.tax_id_type, stored.country_code);
    subject.details.address = address_of(stored, stored.street, stored.building_number, stored.apartment_number,
                                         stored.postal_code, stored.city);
    subject.rola_inna = stored.rola_inna;
    subject.opis_roli = stored.opis_roli;
    subject.udzial = stored.udzial;
    subject.nr_klienta = stored.nr_klienta;
    return subject;
}

// As the FA(3) writer states a stored line: a gross-priced line by its gross
// unit price; every value the row holds.
ParsedFaLine line_of(const db::models::InvoiceLineItem& row) {
    ParsedFaLine line;
    line.line_number = static_cast<std::uint32_t>(row.line_number);
    line.name = row.name;
    line.vat_rate = row.vat_rate;
    line.pkwiu = row.pkwiu;
    line.gtu_code = row.gtu_code;
    line.unit = row.unit;
    line.cn_code = row.cn_code;
    // The figures are plain values on the row, so each is stored with its flag: a 0 here is a
    // stated 0, not a missing one.
    line.quantity = row.quantity;
    line.has_quantity = true;
    line.unit_net_price = row.unit_net_price;
    line.has_unit_net_price = true;
    // Gross 246 for quantity 2 gives a unit gross price of 123. Quantity 0 would divide by zero,
    // so such a line keeps only its net unit price.
    if (row.calc_mode == "w_stu" && row.quantity != 0) {
        line.unit_gross_price = row.gross_amount / row.quantity;
        line.has_unit_gross_price = true;
    }
    line.net_amount = row.net_amount;
    line.has_net_amount = true;
    // The row holds a single VAT and a single gross figure, so each fills both the plain field and
    // the stated or declared one.
    line.vat_amount = row.vat_amount;
    line.stated_vat_amount = row.vat_amount;
    line.gross_amount = row.gross_amount;
    line.declared_gross_amount = row.gross_amount;
    line.has_gross_amount = true;
    line.is_before_correction = row.is_before_correction;
    return line;
}

} // namespace

ParsedFaParty company_as_stated(const InvoiceWithDetails& details, const CompanyConfig& company) {
    auto stated = issued_seller(details);
    return stated ? std::move(*stated) : company_party(company);
}

// company_party copies company.nip, so the fallback matters only for a stored document whose
// seller has no tax number.
std::string seller_nip_as_stated(const InvoiceWithDetails& details, const CompanyConfig& company) {
    auto stated = company_as_stated(details, company);
    return stated.tax_id_value ? std::move(*stated.tax_id_value) : company.nip;
}

ParsedFaInvoice document_from_rows(const InvoiceWithDetails& details, const CompanyConfig& company) {
    const auto& invoice = details.invoice;
    const bool issued = invoice.direction == db::Direction::Issued;
    // For a received invoice issued_seller gives nothing, so own is today's company, which becomes
    // the buyer below.
    ParsedFaParty own = company_as_stated(details, company);
    bool foreign_party =
        db::is_foreign_country_code(own.country_code) ||
        (details.contractor_snapshot && db::is_foreign_country_code(details.contractor_snapshot->country_code));
    for (const auto& subject : details.additional_subjects)
        foreign_party = foreign_party || db::is_foreign_country_code(subject.country_code);
    // The view points into own, so it must be used up before own is moved into the document.
    const std::string_view nip = own.tax_id_value ? std::string_view(*own.tax_id_value) : std::string_view();
    const bool nip_has_prefix = nip.size() >= 2 && util::to_upper_ascii(nip.substr(0, 2)) == "PL";
    // With a foreign buyer, "1234567890" gets the prefix PL, while "PL1234567890" or
    // "pl1234567890" already carries it and is left alone. A prefix read from the stored document
    // is kept.
    if (issued && foreign_party && !nip_has_prefix && !own.details.prefix) own.details.prefix = "PL";

    ParsedFaInvoice d;
    std::optional<ParsedFaParty> other;
    if (details.contractor_snapshot)
        other = snapshot_party(*details.contractor_snapshot, invoice.contractor_is_jst, invoice.contractor_is_gv);
    if (issued) {
        d.seller = std::move(own);
        d.buyer = std::move(other);
    } else {
        // Without a snapshot the seller keeps its default value; an issued invoice in the same
        // case gets an empty buyer.
        if (other) d.seller = std::move(*other);
        d.buyer = std::move(own);
        // company_party does not set these two flags, so on a received invoice they are put on our
        // company, the buyer, here; on an issued one snapshot_party has already given them to the
        // buyer.
        d.buyer->is_jst = invoice.contractor_is_jst;
        d.buyer->is_gv = invoice.contractor_is_gv;
    }
    d.invoice_number = invoice.invoice_number;
    d.issue_date = invoice.issue_date;
    d.currency_code = invoice.currency_code;
    for (const auto& row : details.line_items) d.line_items.push_back(line_of(row));
    d.vat_summary = details.vat_summary;
    for (const auto& link : details.correction_links)
        d.corrected_invoice_refs.push_back(
            {link.original_issue_date, link.original_invoice_number, link.original_ksef_number});
    for (const auto& subject : details.additional_subjects) d.additional_subjects.push_back(subject_of(subject));
    // The same list goes in twice, as the rows hold one set of adjustments for both fields.
    d.payment_adjustments = details.payment_adjustments;
    d.stated_adjustments = details.payment_adjustments;
    // The document names an advance invoice by one of its numbers; the PDF prints both.
    for (const auto& link : details.advance_links)
        d.advance_invoices.push_back({link.advance_invoice_number, link.advance_ksef_number});
    d.order = details.order;
    d.sale_date = invoice.sale_date;
    d.period_start = invoice.period_start;
    d.period_end = invoice.period_end;
    d.payment_method = invoice.payment_method;
    d.due_date = invoice.due_date;
    d.issue_place = invoice.issue_place;
    d.payment_date = invoice.payment_date;
    d.payment_description = invoice.payment_description;
    d.client_number = invoice.client_number;
    d.margin_procedure_type = invoice.margin_procedure_type;
    d.correction_reason = invoice.correction_reason;
    d.correction_type = invoice.correction_type;
    d.correction_period = invoice.correction_period;
    d.gross_total = invoice.gross_total;
    d.net_total = invoice.net_total;
    d.vat_total = invoice.vat_total;
    d.is_cash_accounting = invoice.is_cash_accounting;
    d.is_self_billing = invoice.is_self_billing;
    d.is_reverse_charge = invoice.is_reverse_charge;
    d.is_split_payment = invoice.is_split_payment;
    d.is_paid = invoice.is_paid;
    d.invoice_type = invoice.invoice_type;
    d.amount_due = invoice.amount_due;
    // Only the rate is taken from the exchange data; without that data the field keeps its
    // default, while the VAT rate is copied either way.
    if (invoice.exchange_rate_info) d.exchange_rate = invoice.exchange_rate_info->rate;
    d.vat_exchange_rate = invoice.vat_exchange_rate;
    return d;
}

PdfDocument pdf_document(const InvoiceWithDetails& details, const CompanyConfig& company) {
    const auto& invoice = details.invoice;
    const auto& xml = details.xml_content ? details.xml_content : invoice.xml_content;
    // Only a Synced invoice prints the stored XML whole; an issued one that is past its draft but
    // not Synced takes just its seller from it, inside document_from_rows.
    if (invoice.ksef_status == db::KsefStatus::Synced && xml && !xml->empty()) {
        auto read = ksef::xml_parser::parse_fa_xml(*xml);
        if (read) return {std::move(*read), true};
        log::warn(generator_log_target,
                  "Invoice {}: stored FA(3) document does not read ({}); PDF shows the invoice rows", invoice.id,
                  read.error().text());
    }
    // Reached also by a Synced invoice whose XML failed to parse. If it is an issued one,
    // issued_seller parses the same text again and logs a second warning before the company's data
    // is used.
    return {document_from_rows(details, company), false};
}

} // namespace app_lib::invoice_pdf

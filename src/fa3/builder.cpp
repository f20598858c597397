/*
 * Turns an invoice and its snapshots into the text of an FA(3) XML document. build_invoice_xml
 * drives one XmlWriter through the header, the seller, the buyer, the further parties and the Fa
 * element, and the order of these calls is the order of the elements in the output. The first
 * writer that fails ends the build, so the caller gets an error and no partial document. The
 * finished text is checked for valid UTF-8, and build_checked_invoice_xml adds validation against
 * the schema. Nothing is kept between calls.
 */
#include "fa3/builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/models/party_address.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "version.hpp"
#include "xml/address_lines.hpp"
#include "xml/schema.hpp"

namespace app_lib::invoice_xml {

using namespace db::models;
using xml::format_postal_line;
using xml::format_street_line;
using xml::write_address_lines;
using xml::XmlWriter;

namespace {

// None becomes an empty view. The view points into the optional's own string and must not outlive
// it.
std::string_view text_of(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

using detail::present;
using util::utf8_length;

// Surrounding spaces and ASCII case do not matter, so " pl " counts as Poland. The answer decides
// whether a postal code is required.
bool is_poland(std::string_view country_code) { return util::to_upper_ascii(util::trim(country_code)) == "PL"; }

// Splits "DE123456789" after its first two characters (not bytes).
std::pair<std::string_view, std::string_view> split_vat_eu(std::string_view value) {
    // Each decode moves pos past one character, so a letter of several bytes is not cut in half.
    // Both parts are views into value. Callers first make sure of at least three characters,
    // otherwise the second part could be empty.
    std::size_t pos = 0;
    for (int i = 0; i < 2 && pos < value.size(); ++i) util::decode_utf8(value, pos);
    return {value.substr(0, pos), value.substr(pos)};
}

std::string missing_list(const std::vector<std::string_view>& parts) {
    return fmt::format("{}", fmt::join(parts, ", "));
}

// ---- Naglowek and parties

void write_naglowek(XmlWriter& w, util::SysTime created_at) {
    w.start("Naglowek");
    w.text_element("KodFormularza", "FA", {{"kodSystemowy", "FA (3)"}, {"wersjaSchemy", "1-0E"}});
    w.text_element("WariantFormularza", "3");
    w.text_element("DataWytworzeniaFa", util::rfc3339(created_at, util::SecondsFormat::Secs, util::UtcSuffix::Z));
    w.text_element("SystemInfo", fmt::format("Tolvka/{}", app_lib::version));
    w.end();
}

// Checks nothing itself: check_company_address has to pass first, as build_invoice_xml arranges.
void write_podmiot1(XmlWriter& w, const CompanyConfig& company) {
    w.start("Podmiot1");
    w.start("DaneIdentyfikacyjne");
    w.text_element("NIP", company.nip);
    w.text_element("Nazwa", company.company_name);
    w.end();
    w.start("Adres");
    w.text_element("KodKraju", util::trim(company.country_code));
    if (auto lines = foreign_address_lines(company)) {
        write_address_lines(w, lines->line1, lines->line2);
    } else {
        w.text_element("AdresL1", util::trim(format_street_line(company.street, company.building_number,
                                                                company.apartment_number, company.city)));
        w.text_element("AdresL2", format_postal_line(company.postal_code, company.city));
    }
    w.end();
    w.end();
}

// Tests only that the two optionals it dereferences are set; write_podmiot2 has already refused
// blank ones. Street and postal code may be absent and then count as empty text.
Result<void> write_buyer_address_lines(XmlWriter& w, const ContractorSnapshot& buyer) {
    if (!buyer.building_number)
        return fail(fmt::format("Kontrahent \"{}\" ma niekompletne dane adresowe. Brakuje: numer budynku", buyer.name));
    if (!buyer.city)
        return fail(fmt::format("Kontrahent \"{}\" ma niekompletne dane adresowe. Brakuje: miasto", buyer.name));
    w.text_element("AdresL1", util::trim(format_street_line(text_of(buyer.street), *buyer.building_number,
                                                            buyer.apartment_number, *buyer.city)));
    w.text_element("AdresL2", format_postal_line(text_of(buyer.postal_code), *buyer.city));
    return {};
}

// A party outside the EU named by its own country's tax identifier.
void write_foreign_id(XmlWriter& w, std::string_view country_code, std::string_view id) {
    const auto country = util::trim(country_code);
    // The country goes in only when it is on the FA(3) list and is not PL; otherwise NrID stands
    // alone.
    if (is_fa3_country_code(country) && country != "PL") w.text_element("KodKraju", country);
    w.text_element("NrID", id);
}

Result<void> write_podmiot2(XmlWriter& w, const ContractorSnapshot& buyer) {
    // All gaps are gathered before anything is written, so the user sees them in one message: a
    // Polish buyer lacking two fields gets "numer budynku, kod pocztowy".
    std::vector<std::string_view> missing;
    if (util::trim(buyer.country_code).empty()) missing.push_back("kod kraju");
    const auto foreign = foreign_address_lines(buyer);
    // An address that comes as ready lines takes the place of the single fields, so none of them
    // is required.
    if (foreign) {
        missing.clear();
    } else {
        if (!present(buyer.building_number)) missing.push_back("numer budynku");
        if (is_poland(buyer.country_code) && !present(buyer.postal_code)) missing.push_back("kod pocztowy");
        if (!present(buyer.city)) missing.push_back("miasto");
    }
    if (!missing.empty())
        return fail(fmt::format("Kontrahent \"{}\" ma niekompletne dane adresowe. Brakuje: {}", buyer.name,
                                missing_list(missing)));

    w.start("Podmiot2");
    w.start("DaneIdentyfikacyjne");
    // From here on an error can return with elements still open. The writer is then abandoned,
    // since build_invoice_xml returns the error without reaching finish.
    if (buyer.tax_id_type == "VAT_EU") {
        if (!buyer.tax_id_value) return fail("Kontrahent UE musi mieć wypełniony numer VAT");
        // Two characters for the country and at least one for the number: "DE1" passes, "DE" does
        // not.
        if (utf8_length(*buyer.tax_id_value) < 3) return fail("Numer VAT UE musi zawierać kod kraju (2 znaki) i numer");
        auto [country, number] = split_vat_eu(*buyer.tax_id_value);
        w.text_element("KodUE", country);
        w.text_element("NrVatUE", number);
    } else if (buyer.tax_id_type == "NIP") {
        if (!buyer.nip) return fail("Kontrahent z typem NIP musi mieć wypełniony numer NIP");
        w.text_element("NIP", *buyer.nip);
    } else if (buyer.tax_id_type == "OTHER" && present(buyer.tax_id_value)) {
        write_foreign_id(w, buyer.country_code, *buyer.tax_id_value);
    } else {
        // Taken for OTHER without a value and also for every type not named above; write_podmiot3
        // refuses an unknown type instead.
        w.text_element("BrakID", "1");
    }
    if (!buyer.name.empty()) w.text_element("Nazwa", buyer.name); // the schema takes no empty name
    w.end();
    w.start("Adres");
    w.text_element("KodKraju", util::trim(buyer.country_code));
    if (foreign)
        write_address_lines(w, foreign->line1, foreign->line2);
    else
        TRY(write_buyer_address_lines(w, buyer));
    w.end();
    // Both markers are written for every buyer: 1 for yes and 2 for no, never left out.
    w.text_element("JST", buyer.is_jst ? "1" : "2");
    w.text_element("GV", buyer.is_gv ? "1" : "2");
    w.end();
    return {};
}

void write_trimmed_if_present(XmlWriter& w, std::string_view name, const std::optional<std::string>& text) {
    if (present(text)) w.text_element(name, util::trim(*text));
}

// Writes one further party. Unlike the buyer's, its address may be missing, but its identifier
// type must be one of the five handled here.
Result<void> write_podmiot3(XmlWriter& w, const AdditionalSubject& party) {
    w.start("Podmiot3");
    w.start("DaneIdentyfikacyjne");
    const auto& type = party.tax_id_type;
    if (type == "NIP") {
        if (!party.nip) return fail("Podmiot3 z typem NIP musi mieć wypełniony numer NIP");
        w.text_element("NIP", *party.nip);
    } else if (type == "IDWEW") {
        if (!party.tax_id_value) return fail("Podmiot3 z typem IDWEW musi mieć wypełniony identyfikator wewnętrzny");
        if (!is_valid_idwew(*party.tax_id_value))
            return fail(
                fmt::format("IDWew '{}' nie pasuje do formatu NIP-XXXXX (np. 1234567890-00001)", *party.tax_id_value));
        w.text_element("IDWew", *party.tax_id_value);
    } else if (type == "VAT_EU") {
        if (!party.tax_id_value) return fail("Podmiot3 UE musi mieć wypełniony numer VAT");
        if (utf8_length(*party.tax_id_value) < 3)
            return fail("Numer VAT UE Podmiot3 musi zawierać kod kraju (2 znaki) i numer");
        auto [country, number] = split_vat_eu(*party.tax_id_value);
        w.text_element("KodUE", country);
        w.text_element("NrVatUE", number);
    } else if (type == "OTHER" && present(party.tax_id_value)) {
        write_foreign_id(w, party.country_code, *party.tax_id_value);
    } else if (type == "NONE" || type == "OTHER") {
        // OTHER gets here only when its value is absent or blank, because the branch above takes
        // the rest; swapping the two would lose the identifier.
        w.text_element("BrakID", "1");
    } else {
        return fail(fmt::format("Nieobsługiwany typ identyfikatora podatkowego dla Podmiot3: '{}'", type));
    }
    if (!party.name.empty()) w.text_element("Nazwa", party.name);
    w.end();

    // Ready lines come first. Otherwise a building number and at least a street or a city are
    // needed; with less than that the whole Adres element is left out and the build goes on.
    if (auto lines = foreign_address_lines(party)) {
        w.start("Adres");
        w.text_element("KodKraju", util::trim(party.country_code));
        write_address_lines(w, lines->line1, lines->line2);
        w.end();
    } else if (present(party.building_number) && (present(party.street) || present(party.city))) {
        w.start("Adres");
        w.text_element("KodKraju", util::trim(party.country_code));
        w.text_element("AdresL1", util::trim(format_street_line(text_of(party.street), *party.building_number,
                                                                party.apartment_number, text_of(party.city))));
        auto postal = format_postal_line(text_of(party.postal_code), text_of(party.city));
        if (!postal.empty()) w.text_element("AdresL2", postal);
        w.end();
    }

    // The schema takes either a coded role or the other-role marker with its description.
    if (present(party.rola_inna)) {
        write_trimmed_if_present(w, "RolaInna", party.rola_inna);
        write_trimmed_if_present(w, "OpisRoli", party.opis_roli);
    } else {
        w.text_element("Rola", fmt::format("{}", party.rola));
        if (present(party.opis_roli))
            log::warn(builder_log_target, "Podmiot3 '{}' has a role description but no RolaInna; writing Rola {} only",
                      party.name, party.rola);
    }
    write_trimmed_if_present(w, "Udzial", party.udzial);
    write_trimmed_if_present(w, "NrKlienta", party.nr_klienta);
    w.end();
    return {};
}

} // namespace

// Text made only of whitespace counts as absent, so "  " neither satisfies a required field nor
// produces an element.
bool detail::present(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }

// ---- document

Result<std::string> build_invoice_xml(
    const Invoice& invoice, const std::vector<InvoiceLineItem>& line_items,
    const std::vector<InvoiceVatSummary>& vat_summary, const CompanyConfig& company,
    const std::optional<ContractorSnapshot>& buyer, const std::vector<BankAccountSnapshot>& bank_accounts,
    const std::vector<InvoiceAdvanceLink>& advance_links, const std::vector<InvoiceCorrectionLink>& correction_links,
    const std::vector<AdditionalSubject>& further_parties, const std::vector<PaymentAdjustment>& settlement_items,
    const std::optional<InvoiceOrder>& order, std::optional<util::SysTime> created_at) {
    // A document may state its totals without lines (a correction by totals,
    // an advance invoice for an order); an invoice with neither has nothing to say.
    if (line_items.empty() && vat_summary.empty())
        return fail("Faktura musi mieć co najmniej jedną pozycję, aby wygenerować XML");
    XmlWriter w;
    w.start("Faktura", {{"xmlns", fa3_namespace}});
    // A given created_at fixes the header's time stamp, which otherwise differs from one build to
    // the next.
    write_naglowek(w, created_at.value_or(util::now()));
    // Has to precede write_podmiot1, which writes the address without checking it.
    TRY(check_company_address(company));
    write_podmiot1(w, company);
    if (buyer) TRY(write_podmiot2(w, *buyer));
    // Pointers are sorted because the input is const and copying whole parties is needless. They
    // stay valid, as further_parties is not changed here.
    std::vector<const AdditionalSubject*> parties;
    parties.reserve(further_parties.size());
    for (const auto& party : further_parties) parties.push_back(&party);
    // Stable, so parties with equal sort_order keep the order they were given in: orders 2, 1, 1
    // come out as the second, the third, then the first.
    std::ranges::stable_sort(parties, {}, &AdditionalSubject::sort_order);
    for (const auto* party : parties) TRY(write_podmiot3(w, *party));
    TRY(write_fa_element(w, invoice, line_items, vat_summary, bank_accounts, advance_links, correction_links,
                         settlement_items, order));
    w.end();
    std::string document = w.finish();
    // Checked once on the whole text, which covers every field. The index in the message therefore
    // counts from the start of the document, not of the faulty field.
    if (auto at = util::invalid_utf8_at(document))
        return fail(fmt::format("invalid utf-8 sequence from index {}", *at));
    return document;
}

// Builds from the loaded invoice and returns the text only when it also passes the FA(3) schema.
// build_invoice_xml alone does not check that.
Result<std::string> build_checked_invoice_xml(const InvoiceWithDetails& full, const CompanyConfig& company,
                                              std::optional<util::SysTime> created_at) {
    auto document =
        TRY(build_invoice_xml(full.invoice, full.line_items, full.vat_summary, company, full.contractor_snapshot,
                              full.bank_accounts, full.advance_links, full.correction_links, full.additional_subjects,
                              full.payment_adjustments, full.order, created_at));
    TRY(xml::require_schema_valid(xml::Schema::Fa3, document));
    return document;
}

// Refuses a seller address that write_podmiot1 could not write in full. The country is checked
// first and has its own message, because the later rules depend on it; the remaining gaps are
// listed together.
Result<void> check_company_address(const CompanyConfig& company) {
    if (util::trim(company.country_code).empty())
        return fail("Brak kodu kraju sprzedawcy. Uzupełnij kraj w Ustawieniach, w danych firmy.");
    if (foreign_address_lines(company)) return {};
    std::vector<std::string_view> missing;
    if (util::trim(company.building_number).empty()) missing.push_back("numer budynku");
    // A seller outside Poland may leave the postal code empty.
    if (is_poland(company.country_code) && util::trim(company.postal_code).empty()) missing.push_back("kod pocztowy");
    if (util::trim(company.city).empty()) missing.push_back("miasto");
    if (!missing.empty())
        return fail(fmt::format(
            "Dane firmy mają niekompletny adres. Brakuje: {}. Uzupełnij adres w Ustawieniach, w danych firmy.",
            missing_list(missing)));
    return {};
}

bool is_valid_idwew(std::string_view text) {
    // The length test comes first and makes the fixed indexes below valid: ten digits, a hyphen at
    // index 10 and five digits.
    if (text.size() != 16 || text[10] != '-') return false;
    if (!util::is_ascii_digits(text.substr(0, 10)) || !util::is_ascii_digits(text.substr(11))) return false;
    if (text[0] == '0') return false;
    // The second and third digits may not both be 0: 1003456789-00001 is refused, while
    // 1013456789-00001 passes. Only the form is checked, with no checksum.
    return !(text[1] == '0' && text[2] == '0');
}

} // namespace app_lib::invoice_xml

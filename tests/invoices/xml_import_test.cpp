// The FA(3) import command on a real database: issued or received by the
// company's NIP, links to the corrected invoices the database holds, the
// warnings in the order they arise, the duplicate flag, the payload's JSON
// form, and the mappings of the document's parts. Every official sample
// imports.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/invoices/xml_import.hpp"
#include "core_fixture.hpp"
#include "fa3/import_mappings.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/money.hpp"

namespace {

using namespace app_lib;
using app_lib::log::Level;
using invoices_test::InvoiceDb;
using ksef::xml_parser::ParsedFaInvoice;
using nlohmann::ordered_json;
using test_support::LogCapture;

// The log target under which the command writes its warnings; the capture checks match on it
// together with level and text.
constexpr std::string_view xml_import_target = "app_lib::commands::invoices::xml_import";
constexpr std::string_view company_nip = "5260000001"; // company 1 of the fixture

std::filesystem::path samples_dir() { return test_support::fa3_samples_dir(); }

// Builds the smallest invoice the tests need: number FV/1, dated 2025-01-02, in PLN, with a fixed
// seller address. The fa text is placed inside the Fa element after the number, the buyer text
// between seller and Fa. There is no P_15, so a test that depends on the gross total has to pass
// one in fa.
std::string document(std::string_view seller_nip, std::string_view fa = "", std::string_view buyer = "") {
    // An empty NIP leaves the whole element out instead of writing an empty one; this is how the
    // tests get a seller without a NIP.
    const auto seller_id = seller_nip.empty() ? std::string() : fmt::format("<NIP>{}</NIP>", seller_nip);
    return fmt::format("<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>"
                       "</Naglowek><Podmiot1><DaneIdentyfikacyjne>{}<Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne>"
                       "<Adres><KodKraju>PL</KodKraju><AdresL1>Prosta 1</AdresL1><AdresL2>00-001 Warszawa</AdresL2>"
                       "</Adres></Podmiot1>{}<Fa><KodWaluty>PLN</KodWaluty><P_1>2025-01-02</P_1><P_2>FV/1</P_2>{}"
                       "</Fa></Faktura>",
                       seller_id, buyer, fa);
}

// The address is written as free lines, so the import has to split it: "Krzywa 2/3" into street,
// building 2 and apartment 3, and "30-002 Kraków" into postal code and city.
const std::string buyer = "<Podmiot2><DaneIdentyfikacyjne><NIP>7770000007</NIP><Nazwa>Nabywca</Nazwa>"
                          "</DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>Krzywa 2/3</AdresL1>"
                          "<AdresL2>30-002 Kraków</AdresL2></Adres><JST>1</JST></Podmiot2>";

// Text for the fa argument of document(). The refs are one or more results of ref() joined
// together.
std::string correction(std::string_view refs) {
    return fmt::format("<RodzajFaktury>KOR</RodzajFaktury><PrzyczynaKorekty>błąd</PrzyczynaKorekty>{}", refs);
}
// One corrected-invoice entry. An empty argument drops its element, so ref("", "", "KSEF-B") gives
// an entry with a KSeF number alone. All three arguments are text, so mind the order: number,
// date, KSeF number.
std::string ref(std::string_view number, std::string_view date, std::string_view ksef) {
    std::string out = "<DaneFaKorygowanej>";
    if (!date.empty()) out += fmt::format("<DataWystFaKorygowanej>{}</DataWystFaKorygowanej>", date);
    if (!number.empty()) out += fmt::format("<NrFaKorygowanej>{}</NrFaKorygowanej>", number);
    if (!ksef.empty()) out += fmt::format("<NrKSeFFaKorygowanej>{}</NrKSeFFaKorygowanej>", ksef);
    return out + "</DaneFaKorygowanej>";
}

// Runs the command the way the application calls it, by name with JSON arguments, against the
// fixture's database.
class XmlImport : public InvoiceDb {
  protected:
    // The reply is an object with payload, warnings and duplicate_exists on success, and a plain
    // JSON text with the message on failure. Tests that go on to read the payload can check
    // is_object() first to get the message printed.
    ordered_json import(const std::string& xml) { return call("parse_invoice_xml", {{"xmlContent", xml}}); }
    std::vector<std::string> warnings(const ordered_json& reply) const {
        return reply.at("warnings").get<std::vector<std::string>>();
    }
    // Stores an invoice and gives back its id for later comparison. The KSeF number is set by a
    // second statement on that id and goes into the SQL as it stands, so it must not contain an
    // apostrophe.
    std::int64_t stored(invoices_test::Row row, std::optional<std::string> ksef_number = std::nullopt) {
        const auto id = insert(row);
        if (ksef_number) sql(fmt::format("UPDATE invoices SET ksef_number = '{}' WHERE id = {}", *ksef_number, id));
        return id;
    }
};

// The counterparty is whichever side is not the company: with the company's NIP as seller the
// contractor fields come from the buyer, with any other seller NIP they come from the seller.
TEST_F(XmlImport, DirectionFollowsTheCompanyNipByteForByte) {
    auto issued = import(document(company_nip, "", buyer));
    ASSERT_TRUE(issued.is_object()) << issued.dump();
    const auto& p = issued.at("payload");
    EXPECT_EQ(p.at("direction"), "issued");
    EXPECT_EQ(p.at("contractor_name"), "Nabywca");
    EXPECT_EQ(p.at("contractor_nip"), "7770000007");
    EXPECT_EQ(p.at("contractor_tax_id_type"), "NIP");
    EXPECT_EQ(p.at("contractor_street"), "Krzywa");
    EXPECT_EQ(p.at("contractor_building_number"), "2");
    EXPECT_EQ(p.at("contractor_apartment_number"), "3");
    EXPECT_EQ(p.at("contractor_city"), "Kraków");
    EXPECT_EQ(p.at("contractor_is_jst"), true);
    EXPECT_TRUE(warnings(issued).empty());

    auto received = import(document("1111111111", "", buyer));
    EXPECT_EQ(received.at("payload").at("direction"), "received");
    EXPECT_EQ(received.at("payload").at("contractor_name"), "Sprzedawca");
    EXPECT_EQ(received.at("payload").at("contractor_nip"), "1111111111");

    // The stored NIP is not normalised: with hyphens it no longer matches.
    sql("UPDATE company_config SET nip = '526-000-00-01' WHERE id = 1");
    // The same document as in the first import; only the company's stored NIP has changed, so the
    // flip to received comes from the comparison alone.
    EXPECT_EQ(import(document(company_nip, "", buyer)).at("payload").at("direction"), "received");

    LogCapture capture;
    // Without a seller NIP there is nothing to compare. The import still succeeds, falls back to
    // received and tells the user to check the direction.
    auto no_nip = import(document("", "", buyer));
    EXPECT_EQ(no_nip.at("payload").at("direction"), "received");
    EXPECT_EQ(warnings(no_nip), (std::vector<std::string>{"Faktura XML nie zawiera NIP sprzedawcy -- kierunek "
                                                          "ustawiono na 'Otrzymana'. Sprawdź poprawność."}));
    EXPECT_TRUE(capture.contains(Level::Warn, xml_import_target,
                                 "XML invoice FV/1 has no seller NIP; defaulting direction to Received"));
}

// Missing data stays visible in the payload as a null key, not as an absent one, so the key count
// is the same as for a complete invoice.
TEST_F(XmlImport, IssuedInvoiceWithoutBuyerHasNoCounterparty) {
    auto reply = import(document(company_nip));
    const auto& p = reply.at("payload");
    EXPECT_EQ(p.size(), 55u);
    // The two flags are null here as well, not false: without a buyer nothing is known about them.
    for (const auto* key : {"contractor_name", "contractor_tax_id_type", "contractor_country_code", "contractor_is_jst",
                            "contractor_is_gv", "contractor_address_line2"})
        EXPECT_TRUE(p.at(key).is_null()) << key;
    EXPECT_EQ(p.at("save_contractor"), false);
    EXPECT_EQ(p.at("bank_accounts"), ordered_json::array());
    // The empty forms differ and have to stay apart: the id lists are null when there is nothing
    // to link, while the corrected references and bank accounts are empty arrays.
    EXPECT_TRUE(p.at("advance_invoice_ids").is_null());
    EXPECT_TRUE(p.at("original_invoice_ids").is_null());
    EXPECT_EQ(p.at("corrected_invoice_refs"), ordered_json::array());
    EXPECT_EQ(reply.at("duplicate_exists"), false);
}

// Each failure replaces the whole reply with its message. The cases run on one database, and the
// company's NIP is cleared only near the end because the cases before it rely on it.
TEST_F(XmlImport, FailuresEndTheCommandWithTheirTexts) {
    const std::string broken = "<Faktura>";
    // The expected text is taken from the parser itself, so this checks that the command passes
    // the parser's error on unchanged, whatever its wording.
    EXPECT_EQ(import(broken), ordered_json(ksef::xml_parser::parse_fa_xml(broken).error().text()));
    // The last argument is the active company; none at all gives a different message from a
    // company without a NIP.
    EXPECT_EQ(call("parse_invoice_xml", {{"xmlContent", document(company_nip)}}, std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    // A number that would show reversed is refused by the invoice's own text rule.
    std::string reversed = document(company_nip, "", buyer);
    // The 9 characters replaced are "<P_2>FV/1", five for the tag and four for the number; the
    // closing tag stays, so the document remains well formed and only the number is at fault.
    reversed.replace(reversed.find("<P_2>FV/1"), 9, "<P_2>FV/\u202e1");
    EXPECT_EQ(call("save_invoice_xml", {{"xmlContent", reversed}}),
              "Numer faktury: tekst zawiera niedozwolony znak (U+202E).");
    sql("UPDATE company_config SET nip = '' WHERE id = 1");
    EXPECT_EQ(import(document(company_nip)),
              "Firma nie ma skonfigurowanego NIP. Uzupełnij dane firmy w Ustawieniach przed importem XML.");
    // With 5 as the active company, an id the fixture's company 1 does not match, the user gets
    // the same message as for an empty NIP.
    EXPECT_EQ(call("parse_invoice_xml", {{"xmlContent", document(company_nip)}}, 5),
              "Firma nie ma skonfigurowanego NIP. Uzupełnij dane firmy w Ustawieniach przed importem XML.");
}

// Tests both sides of the limit: 10001 lines are refused with a message that names the invoice,
// 10000 are imported in full.
TEST_F(XmlImport, AtMostTheLinesFa3Carries) {
    // Gives count complete lines numbered from 1, each with a name, quantity, price, value and VAT
    // rate, so the number of lines is what separates the two documents.
    const auto lines = [](int count) {
        std::string out;
        for (int i = 1; i <= count; ++i)
            out += fmt::format("<FaWiersz><NrWierszaFa>{}</NrWierszaFa><P_7>Usługa</P_7><P_8B>1</P_8B>"
                               "<P_9A>1</P_9A><P_11>1</P_11><P_12>23</P_12></FaWiersz>",
                               i);
        return out;
    };
    EXPECT_EQ(import(document(company_nip, lines(10001), buyer)),
              "Faktura FV/1: więcej niż 10000 pozycji FaWiersz (FA(3) dopuszcza najwyżej 10000)");
    const ordered_json whole = import(document(company_nip, lines(10000), buyer));
    // The reply may hold ten thousand lines, so a failure prints only its first 300 characters.
    ASSERT_TRUE(whole.is_object()) << whole.dump().substr(0, 300);
    EXPECT_EQ(whole.at("payload").at("line_items").size(), 10000u);
}

// The imported document is an issued invoice, and the stored one is a received proforma with the
// same number. It still counts as a duplicate, so neither direction nor kind narrows the search.
// The first import, without that row, ties the change to the insert.
TEST_F(XmlImport, DuplicateCoversProformasAndBothDirections) {
    EXPECT_EQ(import(document(company_nip)).at("duplicate_exists"), false);
    insert({.number = "FV/1", .direction = "received", .kind = "proforma"});
    EXPECT_EQ(import(document(company_nip)).at("duplicate_exists"), true);
}

// Seven entries in one correction go through the different outcomes of the search. Found originals
// become ids, in the order of the entries; the others turn into warnings. Only issued invoices can
// match here, because the correction itself is issued.
TEST_F(XmlImport, CorrectionsLinkToStoredOriginals) {
    // Two issued invoices share a KSeF number (possible only without the
    // unique index, as in a database restored from an old backup).
    sql("DROP INDEX idx_invoices_company_ksef");
    // The first entry names KSEF-A, which two invoices share, but it also carries the number and
    // date of this one, which settles the choice. KSEF-B is shared too, and its entry has nothing
    // else to go by, so it stays open.
    const auto a = stored({.number = "FV/A", .issue_date = "2024-01-10"}, "KSEF-A");
    stored({.number = "FV/A2", .issue_date = "2024-01-11"}, "KSEF-A");
    stored({.number = "FV/B", .issue_date = "2024-01-12"}, "KSEF-B");
    stored({.number = "FV/B2", .issue_date = "2024-01-12"}, "KSEF-B");
    // A draft is not accepted as an original: FV/D ends up among the invoices not found.
    stored({.number = "FV/D", .status = "draft"});
    // An issued correction must not find this received invoice, while the received correction
    // further down must.
    const auto r = stored({.number = "FV/R", .direction = "received"});

    LogCapture capture;
    auto reply = import(document(company_nip, correction(ref("FV/A", "2024-01-10", "KSEF-A") + ref("", "", "KSEF-B") +
                                                         ref("FV/D", "2024-03-10", "") + ref("", "", "KSEF-NONE") +
                                                         ref("", "2024-01-01", "") + ref("FV/R", "2024-03-10", "") +
                                                         ref("FV/A", "", ""))));
    const auto& p = reply.at("payload");
    EXPECT_EQ(p.at("invoice_type"), "VAT_CORRECTING");
    // The same id appears twice because the first and the last entry both lead to FV/A; repeated
    // entries are not merged.
    EXPECT_EQ(p.at("original_invoice_ids"), ordered_json::array({a, a}));
    // Unresolved entries of an issued correction end in no list.
    EXPECT_EQ(p.at("corrected_invoice_refs"), ordered_json::array());
    // Warnings about single entries come first, in document order. The invoices that were not
    // found are gathered into one warning at the end, which is why FV/D, the third entry, is named
    // after KSEF-NONE, the fourth.
    EXPECT_EQ(warnings(reply),
              (std::vector<std::string>{
                  "Faktura korygowana KSEF-B pasuje do kilku faktur w aplikacji — wskaż ją ręcznie w formularzu.",
                  "Pominięto fakturę korygowaną KSEF-NONE: w XML brakuje jej numeru albo daty wystawienia.",
                  "Powiązanie korekty nie zawiera numeru KSeF ani numeru faktury — nie można wyszukać oryginalnej "
                  "faktury.",
                  "Nie znaleziono w aplikacji faktury korygowanej FV/D, FV/R. Wskaż ją ręcznie w formularzu na liście "
                  "\"Korygowane faktury\".",
              }));
    // An ambiguous KSeF number is logged even when number and date settle it, so KSEF-A appears in
    // the log but not among the warnings shown to the user.
    EXPECT_TRUE(
        capture.contains(Level::Warn, xml_import_target, "Correction link by KSeF KSEF-A: more than one candidate"));
    EXPECT_TRUE(
        capture.contains(Level::Warn, xml_import_target, "Correction link by KSeF KSEF-B: more than one candidate"));
    EXPECT_TRUE(capture.contains(Level::Warn, xml_import_target,
                                 "Corrected invoice entry KSEF-NONE lacks number or issue date"));
    EXPECT_TRUE(capture.contains(Level::Warn, xml_import_target,
                                 "Corrected invoice entry has no ksef_number or invoice_number"));

    // A received correction looks among received invoices and keeps what it cannot find.
    auto received =
        import(document("1111111111", correction(ref("FV/R", "2024-03-10", "") + ref("FV/A", "2024-01-10", "KSEF-A"))));
    EXPECT_EQ(received.at("payload").at("original_invoice_ids"), ordered_json::array({r}));
    // FV/A exists, but as an issued invoice, so a received correction does not link to it. Its
    // number, date and KSeF number are copied from the XML instead, and the warning says so.
    EXPECT_EQ(received.at("payload").at("corrected_invoice_refs"),
              ordered_json::parse(R"([{"invoice_number":"FV/A","issue_date":"2024-01-10","ksef_number":"KSEF-A"}])"));
    EXPECT_EQ(warnings(received), (std::vector<std::string>{"Nie znaleziono w aplikacji faktury korygowanej FV/A. Jej "
                                                            "dane przepisano z XML do pól faktury spoza aplikacji."}));
}

// The document states 99, while gross 100 plus a charge of 10 gives 110. The correction entry
// causes a warning of its own, so the order of the two can be checked.
TEST_F(XmlImport, AmountDueWarningComesLast) {
    const auto fa = "<P_15>100</P_15><Rozliczenie><Obciazenia><Kwota>10</Kwota><Powod>kaucja</Powod></Obciazenia>"
                    "<DoZaplaty>99</DoZaplaty></Rozliczenie>" +
                    correction(ref("", "", "KSEF-X"));
    LogCapture capture;
    auto reply = import(document(company_nip, fa));
    const std::string text = "Kwota do zapłaty w pliku XML (99,00) różni się od wyliczonej z sumy brutto i pozycji "
                             "rozliczenia (110,00). Po zapisie faktura będzie miała kwotę wyliczoną — sprawdź pozycje.";
    EXPECT_EQ(warnings(reply), (std::vector<std::string>{"Pominięto fakturę korygowaną KSEF-X: w XML brakuje jej "
                                                         "numeru albo daty wystawienia.",
                                                         text}));
    // The log line is the user's text with the invoice number in front.
    EXPECT_TRUE(capture.contains(Level::Warn, xml_import_target, "XML invoice FV/1: " + text));
    EXPECT_EQ(reply.at("payload").at("payment_adjustments"),
              ordered_json::parse(R"([{"kind":"charge","amount":10.0,"reason":"kaucja","origin":"manual"}])"));
}

// The check computes gross plus charges minus deductions and compares it with the stated amount
// after rounding both to whole grosze. A document that states no amount due is not checked.
TEST(XmlAmountDue, ComparesWholeGrosze) {
    using app_lib::db::PaymentAdjustmentKind;
    struct Case {
        std::optional<double> amount_due;
        double gross_total;
        std::vector<ksef::xml_parser::ParsedFaAdjustment> items;
        std::optional<std::string> warning;
    };
    // Amounts in the message have two decimals and a comma, whatever the precision of the input.
    const auto text = [](std::string_view stated, std::string_view computed) {
        return fmt::format("Kwota do zapłaty w pliku XML ({}) różni się od wyliczonej z sumy brutto i pozycji "
                           "rozliczenia ({}). Po zapisie faktura będzie miała kwotę wyliczoną — sprawdź pozycje.",
                           stated, computed);
    };
    // Together these add 5.50 to the gross total: 10.00 charged less 4.50 deducted, so a gross of
    // 100.00 gives 105.50 to pay.
    const std::vector<ksef::xml_parser::ParsedFaAdjustment> items = {
        {PaymentAdjustmentKind::Charge, 10.0, "a", {}},
        {PaymentAdjustmentKind::Deduction, 4.5, "b", {}},
    };
    // 1230.004 rounds to 1230.00 and passes, while 1229.99 is one grosz away and warns. The last
    // two cases share gross and items; only the stated amount that includes the items, 105.50, is
    // accepted.
    const Case cases[] = {
        {std::nullopt, 1229.99, {}, std::nullopt},          {1230.00, 1230.004, {}, std::nullopt},
        {1230.00, 1229.99, {}, text("1230,00", "1229,99")}, {105.50, 100.00, items, std::nullopt},
        {100.00, 100.00, items, text("100,00", "105,50")},
    };
    for (const auto& c : cases) {
        ParsedFaInvoice parsed;
        parsed.amount_due = c.amount_due;
        parsed.gross_total = c.gross_total;
        parsed.payment_adjustments = c.items;
        EXPECT_EQ(commands::invoice_commands::check_xml_amount_due(parsed), c.warning) << c.gross_total;
    }
}

// Calls the mapping functions directly with hand-filled parser structs, so no XML or database is
// involved.
TEST(XmlImportMappings, PartiesLinesAndSettlementItems) {
    using namespace ksef::xml_parser;
    ParsedFaSubject eu;
    eu.name = "EU";
    eu.tax_id_type = TaxIdType::VatEu;
    eu.tax_id_value = "DE123";
    eu.country_code = "DE";
    eu.rola = 4;
    // Neither the identifier type nor the role is set here, so the results below show the
    // defaults: type NIP and role 1.
    ParsedFaSubject no_role;
    no_role.name = "Bez roli";
    no_role.tax_id_value = "1111111111";
    no_role.udzial = "50";
    const auto subjects = invoice_xml::map_xml_additional_subjects({eu, no_role});
    ASSERT_EQ(subjects.size(), 2u);
    // Only an identifier of type NIP is copied into nip; an EU VAT number stays in tax_id_value
    // alone.
    EXPECT_EQ(subjects[0].nip, std::nullopt);
    EXPECT_EQ(subjects[0].tax_id_type, "VAT_EU");
    EXPECT_EQ(subjects[0].tax_id_value, "DE123");
    EXPECT_EQ(subjects[0].country_code, "DE");
    EXPECT_EQ(subjects[0].rola, 4);
    EXPECT_EQ(subjects[0].contractor_id, std::nullopt);
    EXPECT_EQ(subjects[1].nip, "1111111111");
    EXPECT_EQ(subjects[1].tax_id_type, "NIP");
    EXPECT_EQ(subjects[1].rola, 1);
    EXPECT_EQ(subjects[1].udzial, "50");

    ParsedFaAdjustment item;
    item.kind = db::PaymentAdjustmentKind::Deduction;
    item.amount = 12.5;
    // Tabs, line breaks and repeated spaces inside the reason shrink to one space, and those at
    // the ends go away.
    item.reason = " \tzwrot\n  opakowań \r\n";
    const auto adjustments = invoice_xml::map_xml_payment_adjustments({item});
    ASSERT_EQ(adjustments.size(), 1u);
    // Items read from XML are marked Manual, the same origin the command's JSON shows.
    EXPECT_EQ(adjustments[0], (db::models::PaymentAdjustment{db::PaymentAdjustmentKind::Deduction, 12.5,
                                                             "zwrot opakowań", db::PaymentAdjustmentOrigin::Manual}));

    ParsedFaLine line;
    line.name = "Usługa";
    line.vat_rate = "zw";
    line.quantity = 2;
    line.unit_net_price = 7.5;
    line.net_amount = 15;
    line.unit = "h";
    const auto lines = invoice_xml::map_xml_line_items({line});
    ASSERT_EQ(lines.size(), 1u);
    db::models::CreateInvoiceLinePayload expected;
    expected.name = "Usługa";
    expected.unit = "h";
    expected.quantity = 2;
    expected.unit_net_price = 7.5;
    expected.vat_rate = "zw";
    expected.is_before_correction = false; // never none
    // Compares the whole struct, so a field the mapping fills in without being asked fails here
    // too, not just a wrong value.
    EXPECT_EQ(lines[0], expected);

    // P_10 is a discount on the unit price; a gross-priced line stays gross.
    ParsedFaLine discounted;
    // 100 off a unit price of 1000 is 10 percent, and 20 units at 900 give the stated 18000. The
    // payload carries the percentage, not the amount.
    discounted.quantity = 20;
    discounted.unit_net_price = 1000;
    discounted.has_unit_net_price = true;
    discounted.discount = 100;
    discounted.net_amount = 18000;
    discounted.has_net_amount = true;
    ParsedFaLine gross;
    gross.quantity = 2;
    gross.unit_gross_price = 250;
    // The parser struct holds a net price as well, but the mapping keeps the stated gross price of
    // 250 and sets the net price to 0, so the line's value follows from the gross side.
    gross.unit_net_price = 203.25;
    gross.has_gross_amount = true;
    gross.gross_amount = 500;
    const auto mapped = invoice_xml::map_xml_line_items({discounted, gross});
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].discount_percent, 10.0);
    EXPECT_EQ(mapped[0].calc_mode, std::nullopt);
    EXPECT_EQ(mapped[1].calc_mode, "w_stu");
    EXPECT_EQ(mapped[1].unit_gross_price, 250.0);
    EXPECT_EQ(mapped[1].unit_net_price, 0.0);
    EXPECT_TRUE(invoice_xml::map_xml_line_items({}).empty());
}

// A line that states its value but no unit price gets the price, with the
// fewest decimals, that gives the value; without a quantity it is one unit.
TEST(XmlImportMappings, AValueWithoutAUnitPriceGivesThePrice) {
    using ksef::xml_parser::ParsedFaLine;
    struct Case {
        const char* what;
        std::optional<double> quantity; // P_8B
        std::optional<double> net;      // P_11
        std::optional<double> gross;    // P_11A
        double want_quantity;
        double want_net_price;
        std::optional<double> want_gross_price;
    };
    // 146.33 for 2 units needs 73.165, because 73.16 gives 146.32 and 73.17 gives 146.34. A gross
    // value of 100 for 3 units stops at 33.333: three times that is 99.999, which rounds to
    // 100.00, while 33.33 would give 99.99.
    const Case cases[] = {
        {"a price of three decimals", 2, 146.33, {}, 2, 73.165, {}},
        {"a price of eight decimals", 288.52, 1408.8, {}, 288.52, 4.88285, {}},
        {"no quantity", {}, 50, {}, 1, 50, {}},
        {"a gross value", 3, {}, 100, 3, 0, 33.333},
        {"a gross value and no quantity", {}, {}, 123, 1, 0, 123},
    };
    for (const auto& c : cases) {
        ParsedFaLine line;
        line.vat_rate = "23";
        // The parser struct keeps plain numbers, so a separate flag tells a stated value from an
        // absent one. Both have to be set together, or the mapping would treat the value as
        // missing.
        if (c.quantity) {
            line.quantity = *c.quantity;
            line.has_quantity = true;
        }
        if (c.net) {
            line.net_amount = *c.net;
            line.has_net_amount = true;
        }
        if (c.gross) {
            line.declared_gross_amount = *c.gross;
            line.has_gross_amount = true;
        }
        // Takes a copy of the line; a reference would point into the temporary list, which is gone
        // after this statement.
        const auto mapped = invoice_xml::map_xml_line_items({line}).at(0);
        EXPECT_EQ(mapped.quantity, c.want_quantity) << c.what;
        EXPECT_EQ(mapped.unit_net_price, c.want_net_price) << c.what;
        EXPECT_EQ(mapped.unit_gross_price, c.want_gross_price) << c.what;
        // Relies on each case stating a net or a gross value; a new case with neither would read
        // an empty optional.
        const double value = c.net ? *c.net : *c.gross;
        const double price = c.want_gross_price ? *c.want_gross_price : c.want_net_price;
        // Recomputes the value from the price and quantity that came out, in whole grosze, so the
        // remainder in 99.999 against 100 does not count.
        EXPECT_EQ(util::to_grosze(price * mapped.quantity), util::to_grosze(value)) << c.what;
    }
}

// Feeds whole documents through the command to show that none of them is refused; the details of
// the mapping are left to the tests above.
TEST_F(XmlImport, EveryOfficialSampleImports) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(samples_dir())) {
        if (entry.path().extension() != ".xml") continue;
        auto reply = import(test_support::read_file(entry.path()));
        ASSERT_TRUE(reply.is_object()) << entry.path().filename() << ": " << reply.dump();
        // The same key count as for an invoice without a buyer. A key added to the payload changes
        // both numbers.
        EXPECT_EQ(reply.at("payload").size(), 55u) << entry.path().filename();
        ++count;
    }
    // Guards the loop: with an empty directory or a different file extension it would check
    // nothing and still pass.
    EXPECT_GT(count, 10u);
}

} // namespace

// FA(3) documents built to order and a migrated database with companies, for
// the tests of storing synchronised invoices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "fa3/fa_invoice.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace ksef_sync_test {

// Turns small invoice descriptions into FA(3) XML and prepares a database to store them in. A Doc
// becomes text in fa_xml, and parsed sends that same text through the program's parser, so a test
// can store the parsed invoice and still compare the saved XML with fa_xml(doc). SyncDbTest opens
// a migrated database in its own temporary directory, builds the app state over the same pool and
// offers SQL shortcuts and an event sink. The three KSeF numbers share NIP and date and differ in
// the tail, so one test can store several distinct documents.
inline constexpr const char* ksef_a = "5265877635-20260302-0123456789AB-CD";
inline constexpr const char* ksef_b = "5265877635-20260302-0123456789AC-EF";
inline constexpr const char* ksef_c = "5265877635-20260302-0123456789AD-01";

struct Line {
    std::string name = "Usługa";
    std::string rate = "23";
    // Written as both the unit price and the line total, which agree because fa_xml fixes the
    // quantity at 1.
    double net = 100.0;
};

// The defaults describe a purchase: the buyer NIP is the one both companies of SyncDbTest carry. A
// test that needs a sale sets seller_nip to 3935777054 instead.
struct Doc {
    std::string number = "FV/1/2026";
    std::string issue_date = "2026-03-02";
    std::string seller_nip = "5265877635";
    std::string seller_name = "Sprzedawca sp. z o.o.";
    // Read only when buyer_name is set; without it the buyer is written with BrakID in place of a
    // NIP.
    std::optional<std::string> buyer_nip = "3935777054";
    // Decides whether there is a buyer at all: when empty, the whole Podmiot2 element is left out.
    std::optional<std::string> buyer_name = "Nabywca S.A.";
    std::string currency = "PLN";
    std::vector<Line> lines{Line{}};
    std::vector<std::string> accounts; // NrRB
    bool paid = false;
    std::optional<std::string> payment_date;
    bool self_billing = false;                                     // P_17
    std::vector<std::pair<std::string, std::string>> descriptions; // DodatkowyOpis
    // Makes the document a correction: the invoice kind turns from VAT to KOR. corrected_ksef and
    // correction_type have no effect while this is empty.
    std::optional<std::string> corrected_number;                   // NrFaKorygowanej
    std::optional<std::string> corrected_ksef;
    std::optional<std::string> correction_type;
    std::vector<std::string> third_parties; // Podmiot3 names (Rola 2 for the first, none after)
    std::optional<double> charge;           // Rozliczenie/Obciazenia
};

// Builds each optional part as a string that stays empty when the Doc lacks it, then joins them in
// one template. Values are inserted as they are, without escaping, so they must already be valid
// XML text.
inline std::string fa_xml(const Doc& d) {
    std::string buyer;
    if (d.buyer_name)
        buyer = fmt::format("<Podmiot2><DaneIdentyfikacyjne>{}<Nazwa>{}</Nazwa></DaneIdentyfikacyjne>"
                            "<Adres><KodKraju>PL</KodKraju><AdresL1>ul. Polna 2</AdresL1></Adres><JST>2</JST><GV>2</GV>"
                            "</Podmiot2>",
                            d.buyer_nip ? "<NIP>" + *d.buyer_nip + "</NIP>" : "<BrakID>1</BrakID>", *d.buyer_name);
    std::string third;
    // The index completes nine ones to a ten-digit NIP, 1111111110 for the first party, so the
    // shape holds for up to ten parties.
    for (std::size_t i = 0; i < d.third_parties.size(); ++i)
        third += fmt::format("<Podmiot3><DaneIdentyfikacyjne><NIP>111111111{}</NIP><Nazwa>{}</Nazwa>"
                             "</DaneIdentyfikacyjne>{}</Podmiot3>",
                             i, d.third_parties[i], i == 0 ? "<Rola>2</Rola>" : "");
    double net = 0, vat = 0;
    std::string lines;
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        const auto& l = d.lines[i];
        net += l.net;
        // Only the rate "23" adds VAT; a line with another rate still counts towards net. Lines of
        // 100 at "23" and 50 at "zw" give net 150, VAT 23 and gross 173.
        vat += l.rate == "23" ? l.net * 0.23 : 0;
        lines += fmt::format("<FaWiersz><NrWierszaFa>{}</NrWierszaFa><P_7>{}</P_7><P_8A>szt</P_8A><P_8B>1</P_8B>"
                             "<P_9A>{:.2f}</P_9A><P_11>{:.2f}</P_11><P_12>{}</P_12></FaWiersz>",
                             i + 1, l.name, l.net, l.net, l.rate);
    }
    std::string descriptions;
    for (const auto& [k, v] : d.descriptions)
        descriptions += fmt::format("<DodatkowyOpis><Klucz>{}</Klucz><Wartosc>{}</Wartosc></DodatkowyOpis>", k, v);
    std::string correction;
    if (d.corrected_number)
        correction = fmt::format(
            "<PrzyczynaKorekty>błąd</PrzyczynaKorekty>{}<DaneFaKorygowanej>"
            "<DataWystFaKorygowanej>2026-02-01</DataWystFaKorygowanej>"
            "<NrFaKorygowanej>{}</NrFaKorygowanej>{}</DaneFaKorygowanej>",
            d.correction_type ? "<TypKorekty>" + *d.correction_type + "</TypKorekty>" : "", *d.corrected_number,
            d.corrected_ksef ? "<NrKSeF>1</NrKSeF><NrKSeFFaKorygowanej>" + *d.corrected_ksef + "</NrKSeFFaKorygowanej>"
                             : "<NrKSeFN>1</NrKSeFN>");
    std::string settlement;
    // The charge is the sole entry, so it is also the sum of charges, and the amount to pay is
    // gross plus charge: 173 + 10 = 183.00.
    if (d.charge)
        settlement = fmt::format("<Rozliczenie><Obciazenia><Kwota>{0:.2f}</Kwota><Powod>Kaucja</Powod></Obciazenia>"
                                 "<SumaObciazen>{0:.2f}</SumaObciazen><DoZaplaty>{1:.2f}</DoZaplaty></Rozliczenie>",
                                 *d.charge, net + vat + *d.charge);
    std::string accounts;
    for (const auto& a : d.accounts)
        accounts += fmt::format("<RachunekBankowy><NrRB>{}</NrRB><NazwaBanku>Bank</NazwaBanku></RachunekBankowy>", a);
    std::string payment = fmt::format(
        "<Platnosc>{}{}<FormaPlatnosci>6</FormaPlatnosci>{}</Platnosc>", d.paid ? "<Zaplacono>1</Zaplacono>" : "",
        d.payment_date ? "<DataZaplaty>" + *d.payment_date + "</DataZaplaty>" : "", accounts);
    // The arguments fill the placeholders by position, so a new element needs its argument at the
    // matching place. The whole net and VAT go into P_13_1 and P_14_1, whatever the rates of the
    // lines.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Faktura xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\">"
        "<Naglowek><KodFormularza kodSystemowy=\"FA (3)\" wersjaSchemy=\"1-0E\">FA</KodFormularza>"
        "<WariantFormularza>3</WariantFormularza><DataWytworzeniaFa>2026-03-02T10:00:00Z</DataWytworzeniaFa>"
        "</Naglowek><Podmiot1><DaneIdentyfikacyjne><NIP>{}</NIP><Nazwa>{}</Nazwa></DaneIdentyfikacyjne>"
        "<Adres><KodKraju>PL</KodKraju><AdresL1>ul. Kwiatowa 1</AdresL1></Adres></Podmiot1>{}{}"
        "<Fa><KodWaluty>{}</KodWaluty><P_1>{}</P_1><P_2>{}</P_2><P_13_1>{:.2f}</P_13_1><P_14_1>{:.2f}</P_14_1>"
        "<P_15>{:.2f}</P_15><Adnotacje><P_16>2</P_16><P_17>{}</P_17><P_18>2</P_18><P_18A>2</P_18A>"
        "<Zwolnienie><P_19N>1</P_19N></Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu>"
        "<P_23>2</P_23><PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje><RodzajFaktury>{}</RodzajFaktury>"
        "{}{}{}{}{}</Fa></Faktura>",
        d.seller_nip, d.seller_name, buyer, third, d.currency, d.issue_date, d.number, net, vat, net + vat,
        d.self_billing ? 1 : 2, d.corrected_number ? "KOR" : "VAT", correction, descriptions, lines, payment,
        settlement);
}

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. If parsing
// fails, the test is marked failed and goes on with an empty invoice.
inline app_lib::ksef::xml_parser::ParsedFaInvoice parsed(const Doc& d) {
    auto result = app_lib::ksef::xml_parser::parse_fa_xml(fa_xml(d));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result ? *result : app_lib::ksef::xml_parser::ParsedFaInvoice{};
}

// Two companies by default: 1 "Jan Kowalski" and 2 "Kowalski Najem", both NIP 3935777054.
class SyncDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        state_ = app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, temp_.path(), 1);
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Jan Kowalski', '3935777054'), "
            "(2, 'Kowalski Najem', ' 3935777054 ')");
        // Both profiles active with the same stored NIP unless a test says otherwise.
        sql("UPDATE company_config SET nip = '3935777054', is_active = 1");
    }
    // Stopped as the program stops them: a pass a run scheduled for later ends
    // at once instead of being waited out.
    void TearDown() override { state_->background.shutdown(); }

    // Accepts several statements separated by semicolons and borrows a connection just for this
    // call.
    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    // The type defaults to an integer, so a text or floating-point result must be asked for, as in
    // scalar<std::string>.
    template <class T = std::int64_t> T scalar(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<T>(text));
    }
    void enable_routing() { sql("INSERT INTO app_preferences (key, value) VALUES ('split_profiles_by_name', 'true')"); }

    // Declared before the pool and the state, so it is destroyed after them and the directory
    // outlives the database opened in it.
    test_support::TempDir temp_;
    app_lib::db::Pool pool_;
    app_lib::app_state::SharedAppState state_;
    app_lib::core_events::RecordingSink sink_;
};

} // namespace ksef_sync_test

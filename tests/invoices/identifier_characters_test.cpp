// A number, a code or an identifier holds no format or invisible character,
// whichever door it comes through: each is refused naming its field and the
// character, so two numbers that look the same are one number.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/products.hpp"
#include "commands/smtp.hpp"
#include "companies/companies.hpp"
#include "core_fixture.hpp"
#include "integrations/webhook.hpp"
#include "invoices/create.hpp"
#include "recurring/source_templates.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "util/text.hpp"

namespace identifier_characters_test {

using namespace app_lib;
using db::models::CreateInvoicePayload;
using db::models::CreateProductPayload;

// Answers each request for a rate with an error, so no invoice here can depend on a rate from
// outside. The test invoices state no currency, and the accepted ones show that such an invoice is
// saved although this source fails.
class NoRateSource final : public invoices::ExchangeRateSource {
  public:
    Result<db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view) override {
        return fail("brak kursu");
    }
};

// Format characters (Cf), the other invisible ones, and the selectors and
// tags that change how the character before them looks.
const char32_t hidden[] = {
    0x00AD, 0x034F, 0x0600, 0x061C, 0x115F,  0x1160,  0x180E,  0x200B,  0x200C,  0x200D,  0x200E,  0x200F,  0x202A,
    0x202C, 0x202D, 0x202E, 0x2060, 0x2061,  0x2064,  0x2066,  0x2069,  0x206A,  0x206F,  0x3164,  0xFE00,  0xFE0F,
    0xFEFF, 0xFFA0, 0xFFF9, 0xFFFB, 0x110BD, 0x13430, 0x1BCA0, 0x1D173, 0xE0001, 0xE0020, 0xE007F, 0xE0100, 0xE01EF,
};

// One door and one identifier field of it.
struct Door {
    const char* what;
    const char* label;  // the field's name in the refusal
    std::string value;  // a plain identifier the door takes
    // A byte offset for std::string::insert, which throws past the end of the value. The values
    // are ASCII, so no offset splits a character, and each offset lies inside the value, where
    // trimming the ends would not remove what was put in: "FZ/777/2026" with 6 becomes "FZ/777",
    // the character, "/2026".
    std::size_t insert; // where a character is put into it
    // The door's refusal of the value, or "" when it takes it.
    std::function<std::string(const std::string&)> save;
};

// Success becomes the empty string, so one EXPECT_EQ on the full text covers both outcomes.
std::string refusal(const auto& outcome) { return outcome ? std::string() : outcome.error().text(); }

class IdentifierCharacters : public invoices_test::InvoiceDb {
  protected:
    // The plain base that a door changes for the field it tests, so that a refusal can be traced
    // to that field. It states neither a direction nor a number; received() adds both.
    CreateInvoicePayload invoice() const {
        CreateInvoicePayload p;
        p.issue_date = "2026-03-15";
        p.contractor_name = "Dostawca";
        db::models::CreateInvoiceLinePayload line;
        line.name = "Usługa";
        line.quantity = 1;
        line.unit_net_price = 10;
        line.vat_rate = "23";
        p.line_items = {line};
        return p;
    }
    CreateInvoicePayload received(std::string number) const {
        auto p = invoice();
        p.direction = db::Direction::Received;
        p.invoice_number = std::move(number);
        return p;
    }
    // An accepted invoice stays in the database for the rest of the test, and a repeated number is
    // refused. The doors that state a number therefore use different ones: FZ/777/2026,
    // FZ/778/2026 and FZK/1/2026.
    std::string create(const CreateInvoicePayload& p) {
        return refusal(invoices::create_invoice_entry(p, pool, rates, recurring::StoredTemplates(pool), 1));
    }
    // The pointer to member picks which optional field gets the value, so one helper serves
    // several doors. The rate is "zw", the exempt one, to which a basis of exemption belongs.
    std::string save_product(std::optional<std::string> CreateProductPayload::*field, const std::string& value) {
        CreateProductPayload p;
        p.name = "Usługa";
        p.vat_rate = "zw";
        p.*field = value;
        return refusal(commands::products::create_product_for_company(pool, 1, p));
    }
    // An FA(3) document received by company 1 (NIP 5260000001).
    static std::string received_xml(std::string_view number) {
        // The number goes into P_2 without XML escaping, so a value with & or < would break the
        // document itself instead of testing the number.
        return fmt::format(
            "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>"
            "</Naglowek><Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Sprzedawca</Nazwa>"
            "</DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>Prosta 1</AdresL1></Adres></Podmiot1>"
            "<Podmiot2><DaneIdentyfikacyjne><NIP>5260000001</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne>"
            "<JST>2</JST><GV>2</GV></Podmiot2><Fa><KodWaluty>PLN</KodWaluty><P_1>2026-01-02</P_1><P_2>{}</P_2>"
            "</Fa></Faktura>",
            number);
    }
    // A text reply is the refusal; any other reply counts as accepted and becomes "", as in
    // refusal().
    std::string save_xml(const std::string& xml) {
        const auto reply = call("save_invoice_xml", {{"xmlContent", xml}});
        return reply.is_string() ? reply.get<std::string>() : std::string();
    }

    // Closures that use the fixture capture this, so the list must not outlive it. Positions in
    // the labels count from 1: element 0 of a list is "Pozycja 1" or "Rachunek 1".
    std::vector<Door> doors() {
        return {
            {"received invoice, manual entry", "Numer faktury", "FZ/777/2026", 6,
             [this](const std::string& v) { return create(received(v)); }},
            {"received invoice, XML import", "Numer faktury", "FZ/778/2026", 6,
             [this](const std::string& v) { return save_xml(received_xml(v)); }},
            {"invoice bank account", "Rachunek 1, numer rachunku", "61109010140000071219812874", 10,
             [this](const std::string& v) {
                 auto p = invoice();
                 p.bank_accounts.push_back({});
                 p.bank_accounts[0].account_number = v;
                 return create(p);
             }},
            {"invoice buyer NIP", "NIP kontrahenta", "5260250274", 4,
             [this](const std::string& v) {
                 auto p = invoice();
                 p.contractor_nip = v;
                 return create(p);
             }},
            {"invoice line PKWiU", "Pozycja 1, PKWiU", "62.01.11.0", 2,
             [this](const std::string& v) {
                 auto p = invoice();
                 p.line_items[0].pkwiu = v;
                 return create(p);
             }},
            {"KSeF number of a corrected invoice", "Faktura korygowana 1, numer KSeF",
             "5260250274-20260101-0123456789AB-CD", 10,
             [this](const std::string& v) {
                 // The correction gets its reason, its type and a reference with number and date,
                 // which leaves the KSeF number, the third value of the reference, as the one
                 // thing to refuse. Offset 10 puts the character between the NIP and the first
                 // hyphen.
                 auto p = received("FZK/1/2026");
                 p.invoice_type = db::InvoiceType::VatCorrecting;
                 p.correction_reason = "Błąd";
                 p.correction_type = "2";
                 p.corrected_invoice_refs =
                     std::vector<db::models::CorrectedInvoiceRefPayload>{{"FZ/1/2026", "2026-01-02", v}};
                 return create(p);
             }},
            {"register bank account", "Numer konta", "61109010140000071219812874", 10,
             [this](const std::string& v) {
                 db::models::CreateBankAccountPayload p;
                 p.account_name = "Główne";
                 p.account_number = v;
                 return refusal(registers::bank_accounts::create_bank_account_for_company(pool, 1, p));
             }},
            {"register product PKWiU", "PKWiU produktu", "62.01.11.0", 2,
             [this](const std::string& v) { return save_product(&CreateProductPayload::pkwiu, v); }},
            {"register product VAT exemption basis type", "Rodzaj podstawy zwolnienia produktu", "statute", 3,
             [this](const std::string& v) {
                 return save_product(&CreateProductPayload::vat_exemption_reason_type, v);
             }},
            {"register contractor REGON", "REGON kontrahenta", "123456785", 4,
             [this](const std::string& v) {
                 db::models::CreateContractorPayload p;
                 p.name = "Kontrahent";
                 p.regon = v;
                 return refusal(registers::contractors::create_contractor_for_company(pool, 1, p));
             }},
            {"company KRS", "KRS firmy", "0000123456", 4,
             [](const std::string& v) {
                 db::models::CreateCompanyPayload p;
                 p.company_name = "Firma";
                 p.nip = "5260250274";
                 p.krs = v;
                 return refusal(companies::check_company_fields(p));
             }},
            {"company VAT exemption basis type", "Rodzaj podstawy zwolnienia", "USTAWA", 3,
             [this](const std::string& v) {
                 const auto reply = call("save_vat_exemption_defaults",
                                         {{"companyId", 1}, {"reasonType", v}, {"reason", "art. 43 ust. 1"}});
                 return reply.is_string() ? reply.get<std::string>() : std::string();
             }},
            {"register contractor e-mail", "E-mail kontrahenta", "biuro@kupiec.pl", 7,
             [this](const std::string& v) {
                 // Offset 7 falls after the first letter of the domain, since "biuro@k" has seven
                 // characters, so it is the domain that holds the hidden character.
                 db::models::CreateContractorPayload p;
                 p.name = "Kupiec";
                 p.email = v;
                 return refusal(registers::contractors::create_contractor_for_company(pool, 1, p));
             }},
            {"company e-mail", "E-mail firmy", "biuro@firma.pl", 7,
             [](const std::string& v) {
                 db::models::CreateCompanyPayload p;
                 p.company_name = "Firma";
                 p.nip = "5260250274";
                 p.email = v;
                 return refusal(companies::check_company_fields(p));
             }},
            {"mail sender", "Adres e-mail nadawcy", "faktury@firma.pl", 9,
             [](const std::string& v) {
                 return refusal(commands::smtp::validate_smtp_config({587, true, "smtp.firma.pl", v}));
             }},
            {"webhook address", "Adres webhooka", "https://example.test/hook", 8,
             [this](const std::string& v) {
                 const auto reply = call("set_webhook_url", {{"url", v}});
                 return reply.is_object() ? reply.value("message", std::string()) : std::string();
             }},
        };
    }
    NoRateSource rates;
};

// The plain value is saved last: its acceptance shows that the refusals came from the added
// character, and that no refused attempt left a record standing in its way.
TEST_F(IdentifierCharacters, EachDoorRefusesEveryHiddenCharacterAndTakesThePlainValue) {
    for (auto& door : doors()) {
        SCOPED_TRACE(door.what);
        for (const char32_t c : hidden) {
            // fmt does not format a char32_t into a char string, so the code goes in as a number.
            // {:04X} pads to at least four digits: 0xAD gives U+00AD, 0xE0001 gives U+E0001.
            const auto code = static_cast<unsigned>(c);
            std::string character;
            util::append_utf8(character, c);
            std::string value = door.value;
            value.insert(door.insert, character);
            EXPECT_EQ(door.save(value),
                      fmt::format("{}: tekst zawiera niedozwolony znak (U+{:04X}).", door.label, code))
                << fmt::format("U+{:04X}", code);
        }
        EXPECT_EQ(door.save(door.value), "");
    }
}

// Characters just outside the set are letters and signs one sees: an
// identifier may hold them.
TEST_F(IdentifierCharacters, VisibleCharactersNextToTheSetPass) {
    // U+00AC and U+00AE stand on both sides of the refused U+00AD, U+2010 follows U+200F, U+2070
    // follows U+206F, U+FE10 follows U+FE0F and U+FFFC follows U+FFFB. A refused range that
    // reached one character too far at these ends would fail here.
    for (const char* visible : {"\u00ac", "\u00ae", "\u0606", "\u2010", "\u2070", "\ufe10", "\ufffc", "ą"}) {
        SCOPED_TRACE(visible);
        EXPECT_EQ(create(received(fmt::format("FZ/{}/2026", visible))), "");
        auto p = invoice();
        p.line_items[0].pkwiu = fmt::format("62{}01", visible);
        EXPECT_EQ(create(p), "");
    }
}

// The same number with a hidden character is the number already stored:
// refused at the door, also when the user asks to keep a duplicate.
TEST_F(IdentifierCharacters, AHiddenCharacterMakesNoSecondNumber) {
    // This first save gets id 1, which the duplicate refusal below quotes together with the date
    // from invoice(); a save added before it would change that text.
    ASSERT_EQ(create(received("FZ/777/2026")), "");
    EXPECT_EQ(create(received("FZ/777/2026")),
              "Faktura o numerze FZ/777/2026 już istnieje (id: 1, data: 2026-03-15, status: local)");
    // Byte for byte this differs from the stored number, so a plain comparison would not see a
    // duplicate. The refusal expected is the one for the character.
    auto hidden_copy = received("FZ/777\u200b/2026");
    EXPECT_EQ(create(hidden_copy), "Numer faktury: tekst zawiera niedozwolony znak (U+200B).");
    hidden_copy.allow_duplicate = true;
    EXPECT_EQ(create(hidden_copy), "Numer faktury: tekst zawiera niedozwolony znak (U+200B).");
    // The one row is the first save; none of the three refused ones left anything behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 1);
}

// A name keeps what a name may hold: Polish letters and a closed pair of
// direction marks.
TEST_F(IdentifierCharacters, NamesKeepTheirOwnRule) {
    auto p = invoice();
    p.contractor_name = "Zakład Łąkowy \u202eabc\u202c Sp. z o.o.";
    // U+200B is refused in an identifier but accepted in a line's name, so the identifier check
    // must not be applied to names.
    p.line_items[0].name = "Usługa\u200bdruga";
    EXPECT_EQ(create(p), "");
}

} // namespace identifier_characters_test

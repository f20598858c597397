// The contractor register: own and shared rows, listing and search, create
// with its duplicate checks, full-replacement update, soft delete, the
// duplicate check's answer and the upsert of an invoice's buyer.
#include <gtest/gtest.h>

#include "register_db.hpp"
#include "registers/contractors.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::registers::contractors;
using app_lib::log::Level;
using nlohmann::json;

namespace {

// Seeds five contractors and runs the register's commands and two of its functions against them,
// mostly as company 1. The seed rows cover the visibility cases the tests lean on: own, shared,
// foreign and deleted. Most tests send a JSON payload through call() or refusal() and then read
// the row back by command or by SQL; the upsert tests and the text-rule table call the C++
// functions directly. Tables of cases run in order against one database, so a row accepted early
// is still there for later cases.
class Contractors : public registers_test::RegisterDb {
  protected:
    // The base constructor has already opened the database and inserted companies 1 and 2, which
    // these rows refer to. GoogleTest builds a new fixture for each test, so changes made in one
    // test don't reach the next. The ids are fixed because expected lists and messages name them,
    // and id 99 is used elsewhere as one that doesn't exist.
    Contractors() {
        // 1, 2: company 1; 3: shared; 4: company 2; 5: company 1, deleted.
        sql("INSERT INTO contractors (id, name, nip, tax_id_value, company_id, is_active) VALUES "
            "(1, 'beta', '1111111111', NULL, 1, 1), (2, 'Alfa', '2222222222', 'DE123', 1, 1), "
            "(3, 'Ćma', '3333333333', NULL, NULL, 1), (4, 'Obcy', '4444444444', NULL, 2, 1), "
            "(5, 'Usunięty', '5555555555', NULL, 1, 0)");
    }

    // Keeps the order of the reply, so comparing with a vector checks sorting as well as
    // membership. It asks as company 1. An error reply is a JSON string, on which at("id") throws,
    // so a refused listing fails the test instead of looking empty.
    std::vector<std::int64_t> listed(json args) {
        std::vector<std::int64_t> ids;
        for (const auto& c : call("list_contractors", std::move(args))) ids.push_back(c.at("id").get<std::int64_t>());
        return ids;
    }
};

TEST_F(Contractors, ListsOwnThenSharedAndDeletedOnlyOnRequest) {
    // Byte order of names: upper-case ASCII before lower-case.
    EXPECT_EQ(listed(json::object()), (std::vector<std::int64_t>{2, 1, 3}));
    // The deleted "Usunięty" falls between "Alfa" and "beta" because 'U' is byte 0x55 and 'b' is
    // 0x62. The shared row 3 still follows company 1's own rows.
    EXPECT_EQ(listed({{"activeOnly", false}}), (std::vector<std::int64_t>{2, 5, 1, 3}));
    EXPECT_EQ(call("list_contractors", json::object(), 2).size(), 2u); // its own and the shared one
}

// As the invoice list searches: every letter without regard to case, Polish
// ones too; "%" and "_" are the characters they are; a NIP typed with
// blanks, hyphens or "PL" by its digits, the other columns as typed.
TEST_F(Contractors, SearchIgnoresTheCaseOfEveryLetterAndFindsANipByItsDigits) {
    // An empty search filters nothing. "222-222-22-22" is reduced to digits and finds row 2, and
    // "de1" finds the same row through its tax id DE123. "DE-1" finds nothing, because hyphens are
    // dropped only for the NIP comparison. "cma" does not find "Ćma": case is folded, accents are
    // not.
    struct Case {
        std::string search;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"", {2, 1, 3}},  {"%", {}},    {"_", {}},    {"ALF", {2}},  {"ćma", {3}},
        {"ĆMA", {3}},     {"Ćma", {3}}, {"cma", {}},  {"2222", {2}}, {"222-222-22-22", {2}},
        {"PL 2222", {2}}, {"de1", {2}}, {"DE-1", {}}, {"4444", {}}, // another company's contractor
    };
    for (const auto& c : cases) EXPECT_EQ(listed({{"search", c.search}}), c.ids) << c.search;
}

TEST_F(Contractors, UnknownStoredEmailLanguageReadsAsPolishWithWarning) {
    // Written by SQL because the value has to be in the table already; the read must cope with it.
    // Upper-case 'EN' counts as unknown, so the language code is compared with its case.
    sql("UPDATE contractors SET email_language = 'EN' WHERE id = 1");
    // The capture has to exist before the command runs, since the warning is logged during the
    // read.
    test_support::LogCapture logs;
    EXPECT_EQ(call("get_contractor", {{"id", 1}}).at("email_language"), "pl");
    EXPECT_TRUE(logs.contains(Level::Warn, log_target, "Nieznany email_language 'EN' dla kontrahenta, domyslnie 'pl'"));
}

TEST_F(Contractors, GetSeesOnlyActiveOwnAndShared) {
    EXPECT_EQ(call("get_contractor", {{"id", 3}}).at("company_id"), nullptr);
    // Another company's row, a deleted row and an id that was never used get the same message, so
    // the reply doesn't tell a caller that id 4 exists elsewhere.
    for (int id : {4, 5, 99})
        EXPECT_EQ(refusal("get_contractor", {{"id", id}}),
                  fmt::format("Kontrahent o ID {} nie istnieje lub został usunięty", id));
    // With no active company the command is refused even for id 1, which company 1 can read.
    EXPECT_EQ(refusal("get_contractor", {{"id", 1}}, std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

TEST_F(Contractors, CreateRefusesDuplicatesUnlessAllowed) {
    // The NIP and the name are trimmed before comparison, and the message shows the trimmed form:
    // " ALFA " is reported as "ALFA" and matches "Alfa". The shared row 3 counts as a duplicate,
    // while rows 4 and 5 don't. The allow_duplicate case adds a second "beta" with NIP 1111111111,
    // so it stands after the cases whose message must name id 1.
    struct Case {
        json payload;
        std::string error; // empty: created
    } cases[] = {
        {{{"name", "Nowy"}, {"nip", " 1111111111 "}}, "Kontrahent o NIP 1111111111 już istnieje (id: 1, nazwa: beta)."},
        {{{"name", " ALFA "}}, "Kontrahent o nazwie \"ALFA\" już istnieje (id: 2, nazwa: Alfa)."},
        {{{"name", "Inny"}, {"nip", "3333333333"}}, "Kontrahent o NIP 3333333333 już istnieje (id: 3, nazwa: Ćma)."},
        // Checked before the country code.
        {{{"name", "beta"}, {"country_code", "XX"}}, "Kontrahent o nazwie \"beta\" już istnieje (id: 1, nazwa: beta)."},
        {{{"name", "ćma"}}, ""},                             // LOWER folds ASCII only
        {{{"name", "Obcy"}, {"nip", "4444444444"}}, ""},     // another company's
        {{{"name", "Usunięty"}, {"nip", "5555555555"}}, ""}, // deleted
        // Compared in its ten-digit form.
        {{{"name", "Myślnik"}, {"nip", "111-111-11-11"}},
         "Kontrahent o NIP 1111111111 już istnieje (id: 1, nazwa: beta)."},
        {{{"name", "beta"}, {"nip", "1111111111"}, {"allow_duplicate", true}}, ""},
        {{{"name", "   "}}, "Nazwa kontrahenta nie może być pusta"},
        {{{"name", "Pusty NIP"}, {"nip", "   "}}, ""}, // a blank NIP skips its look-up
    };
    for (const auto& c : cases) {
        // The reply is an object when the row was created and a plain string when it was refused,
        // so one call serves both kinds of case.
        auto reply = call("create_contractor", {{"payload", c.payload}});
        if (c.error.empty())
            EXPECT_EQ(reply.at("name"), c.payload.at("name")) << c.payload.dump();
        else
            EXPECT_EQ(reply, c.error) << c.payload.dump();
    }
}

// What no contractor may hold, refused by the field it is in, the same on
// creation and on update; a NIP is kept in its ten-digit form.
TEST_F(Contractors, DoorRefusesWhatNoDocumentCanCarry) {
    // The NIP check digit is the weighted sum of the first nine digits modulo 11. For 526025027
    // with weights 6, 5, 7, 2, 3, 4, 5, 6, 7 the sum is 169, and 169 mod 11 = 4, the last digit of
    // the accepted number. For 123456789 the sum is 230 and the remainder 10, which no digit can
    // match. Ten zeros would pass that sum, so they have a refusal of their own.
    struct Case {
        json payload;
        std::string expected; // the stored NIP, or the refusal
    } cases[] = {
        {{{"name", "Nowy A"}, {"nip", "PL 526-025-02-74"}}, "5260250274"},
        {{{"name", "Nowy B"}, {"nip", "1234567890"}}, "NIP kontrahenta: NIP 1234567890 ma błędną cyfrę kontrolną."},
        {{{"name", "Nowy C"}, {"nip", "52602502"}}, "NIP kontrahenta: NIP musi składać się z 10 cyfr."},
        {{{"name", "Nowy D"}, {"nip", "0000000000"}}, "NIP kontrahenta: NIP 0000000000 jest nieprawidłowy."},
        {{{"name", "Nowy E"}, {"tax_id_type", "IDWEW"}},
         "Rodzaj identyfikatora podatkowego \"IDWEW\" jest nieznany. Dozwolone: NIP, PESEL, VAT_EU, OTHER, NONE."},
        {{{"name", std::string(513, 'n')}}, "Nazwa kontrahenta: tekst może mieć najwyżej 512 znaków (ma 513)."},
        {{{"name", std::string(512, 'n')}}, ""},
        {{{"name", "Nowy F"}, {"city", std::string(600, 'm')}},
         "Miejscowość kontrahenta: tekst może mieć najwyżej 512 znaków (ma 600)."},
        {{{"name", "Nowy G"}, {"phone", "+48 22 123 45 678"}},
         "Telefon kontrahenta: tekst może mieć najwyżej 16 znaków (ma 17)."},
    };
    for (const auto& c : cases) {
        // Creation runs first, so an accepted payload is already stored as a new row when the
        // update gives row 2 the same name and NIP. That the update still succeeds shows that the
        // duplicate refusal belongs to creation only.
        for (const char* command : {"create_contractor", "update_contractor"}) {
            json args = {{"payload", c.payload}};
            // Only the update takes an id; row 2 is an active contractor of company 1, so a
            // refusal can come only from the payload.
            if (std::string_view(command) == "update_contractor") args["id"] = 2;
            const auto reply = call(command, args);
            const std::string shown = c.payload.dump().substr(0, 60) + " " + command;
            // An accepted payload answers with the row, and its NIP is compared. A null NIP is
            // read as "", which is what the case with a 512-character name expects.
            if (reply.is_object())
                EXPECT_EQ(reply.at("nip").is_null() ? "" : reply.at("nip").get<std::string>(), c.expected) << shown;
            else
                EXPECT_EQ(reply, c.expected) << shown;
        }
    }
    // A payload refused for its check digit must leave no row behind from either command.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors WHERE name = 'Nowy B'"), 0);
}

TEST_F(Contractors, DoorHoldsTheInvoiceTextRulesAndContactForms) {
    using db::models::CreateContractorPayload;
    // Starts from a payload that is valid with its name alone and changes what the case is about,
    // so a refusal can be put down to that change. The generic lambda lets each case set fields
    // directly on the struct.
    const auto with = [](auto change) {
        CreateContractorPayload p;
        p.name = "Nowy";
        change(p);
        return p;
    };
    // These payloads are C++ structs, which can carry bytes that JSON text can't, such as the lone
    // "\xc3" in the REGON. The name with U+0000 is built with an explicit length of 3, since a
    // plain literal would end at the zero byte. Tab and line breaks are accepted in the notes but
    // refused in the name, and a name made of invisible characters counts as empty, while an
    // apartment number made of them gets a message of its own.
    struct Case {
        CreateContractorPayload payload;
        std::string field, error; // empty: accepted
    } cases[] = {
        {with([](auto& p) { p.name = "\u200b"; }), "name", "Nazwa kontrahenta nie może być pusta"},
        {with([](auto& p) { p.name = " \u200b\u00a0\ufeff"; }), "name", "Nazwa kontrahenta nie może być pusta"},
        {with([](auto& p) { p.name = std::string("A\0B", 3); }), "name",
         "Nazwa kontrahenta: tekst zawiera niedozwolony znak sterujący (U+0000)."},
        {with([](auto& p) { p.name = "A\tB"; }), "name",
         "Nazwa kontrahenta: tekst zawiera niedozwolony znak sterujący (U+0009)."},
        {with([](auto& p) { p.short_name = "A\nB"; }), "short_name",
         "Nazwa skrócona kontrahenta: tekst zawiera niedozwolony znak sterujący (U+000A)."},
        {with([](auto& p) { p.street = "A\x7f"; }), "street",
         "Ulica kontrahenta: tekst zawiera niedozwolony znak sterujący (U+007F)."},
        {with([](auto& p) { p.city = "Kra\xc2\x85ków"; }), "city",
         "Miejscowość kontrahenta: tekst zawiera niedozwolony znak sterujący (U+0085)."},
        {with([](auto& p) { p.city = "Kraków\uffff"; }), "city",
         "Miejscowość kontrahenta: tekst zawiera niedozwolony znak (U+FFFF)."},
        {with([](auto& p) { p.building_number = "1\u20282"; }), "building_number",
         "Numer budynku kontrahenta: tekst zawiera niedozwolony znak (U+2028)."},
        {with([](auto& p) { p.name = "\ufeffFirma"; }), "name",
         "Nazwa kontrahenta: tekst zawiera niedozwolony znak (U+FEFF)."},
        {with([](auto& p) { p.nip = "526\u202e0250274"; }), "nip",
         "NIP kontrahenta: tekst zawiera niedozwolony znak (U+202E)."},
        {with([](auto& p) { p.name = "\u2068Firma"; }), "name",
         "Nazwa kontrahenta: tekst zawiera znak kierunku pisma bez pary (U+2068)."},
        {with([](auto& p) { p.apartment_number = "\u200b"; }), "apartment_number",
         "Numer lokalu kontrahenta: tekst składa się wyłącznie z niewidocznych znaków."},
        {with([](auto& p) { p.regon = "\xc3"; }), "regon",
         "REGON kontrahenta: tekst nie jest poprawnie zapisany w UTF-8."},
        {with([](auto& p) { p.notes = "Linia 1\r\nLinia 2\tkoniec"; }), "", ""},
        {with([](auto& p) { p.notes = "Linia\u2029"; }), "notes",
         "Notatki o kontrahencie: tekst zawiera niedozwolony znak (U+2029)."},
        // Polish postal codes NN-NNN; a foreign address keeps its own form.
        {with([](auto& p) { p.postal_code = "abc"; }), "postal_code",
         "Kod pocztowy kontrahenta: kod pocztowy musi mieć postać NN-NNN (np. 00-950)."},
        {with([](auto& p) {
             p.postal_code = "00950";
             // The lower-case "pl" still means Poland here, so the postal code must have its
             // hyphen. The case before it sets no country and is held to the same form.
             p.country_code = "pl";
         }),
         "postal_code", "Kod pocztowy kontrahenta: kod pocztowy musi mieć postać NN-NNN (np. 00-950)."},
        {with([](auto& p) { p.postal_code = "00-950"; }), "", ""},
        {with([](auto& p) {
             p.postal_code = "10115";
             // The same kind of five-digit code that is refused for Poland passes once the country
             // is DE.
             p.country_code = "DE";
         }),
         "", ""},
        {with([](auto& p) { p.postal_code = ""; }), "", ""},
        // E-mail addresses in their plain form.
        {with([](auto& p) { p.email = "not an email"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "jan@localhost"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "jan..k@firma.pl"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "jan@-firma.pl"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "a@b@firma.pl"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "Jan <jan@firma.pl>"; }), "email",
         "E-mail kontrahenta: adres e-mail ma nieprawidłową postać."},
        {with([](auto& p) { p.email = "jan.kowalski+faktury@poczta.firma-x.com.pl"; }), "", ""},
        {with([](auto& p) { p.nip = "1234567890"; }), "nip",
         "NIP kontrahenta: NIP 1234567890 ma błędną cyfrę kontrolną."},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Calls the check itself, with no command and no database, which is what lets the test see
        // the kind and the field of the error as well as its text.
        auto checked = checked_contractor(c.payload);
        const std::string shown = fmt::format("case {}", ++row);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // read from a result that holds a value.
            EXPECT_TRUE(checked.has_value()) << shown << ": " << checked.error().text();
            continue;
        }
        // An assertion rather than an expectation, because the lines below read error(), which
        // needs a failed result.
        ASSERT_FALSE(checked.has_value()) << shown;
        EXPECT_EQ(checked.error().text(), c.error) << shown;
        EXPECT_EQ(checked.error().kind, ErrorKind::Invalid) << shown;
        EXPECT_EQ(checked.error().field, c.field) << shown;
    }
    // The commands refuse at the same door, and nothing is written.
    EXPECT_EQ(refusal("create_contractor", {{"payload", {{"name", "\u200b"}}}}),
              "Nazwa kontrahenta nie może być pusta");
    EXPECT_EQ(refusal("update_contractor", {{"id", 2}, {"payload", {{"name", "Alfa"}, {"email", "x"}}}}),
              "E-mail kontrahenta: adres e-mail ma nieprawidłową postać.");
    // The seeds end at id 5, so a higher id would be a row the refused creation had left behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors WHERE name != 'Alfa' AND id > 5"), 0);
    // No seed row has an e-mail address, so a value here could only come from the refused update
    // of row 2.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors WHERE email IS NOT NULL AND email != ''"), 0);
}

TEST_F(Contractors, CreateFillsDefaultsAndChecksCountryAndLines) {
    // Only the name is sent. The remaining fields show which ones get a default and which, like
    // the e-mail, stay null; the company comes from the calling context, not from the payload.
    auto created = call("create_contractor", {{"payload", {{"name", "Nowy"}}}});
    EXPECT_EQ(created.at("country_code"), "PL");
    EXPECT_EQ(created.at("tax_id_type"), "NIP");
    EXPECT_EQ(created.at("email_language"), "pl");
    EXPECT_EQ(created.at("is_jst"), false);
    EXPECT_EQ(created.at("company_id"), 1);
    EXPECT_EQ(created.at("email"), nullptr);

    // The country code is stored in upper case, and the address line is trimmed with its inner
    // runs of blanks reduced to one: "  Haupt   str. 1 " becomes "Haupt str. 1".
    auto foreign = call("create_contractor", {{"payload",
                                               {{"name", "GmbH"},
                                                {"country_code", "de"},
                                                {"address_line1", "  Haupt   str. 1 "},
                                                {"email_language", "de"}}}});
    EXPECT_EQ(foreign.at("country_code"), "DE");
    EXPECT_EQ(foreign.at("address_line1"), "Haupt str. 1");
    EXPECT_EQ(foreign.at("email_language"), "de");

    // An absent country code becomes PL, as above, but one sent empty is an error. The two must
    // not be treated alike.
    EXPECT_EQ(refusal("create_contractor", {{"payload", {{"name", "X"}, {"country_code", ""}}}}),
              "Kod kraju jest wymagany.");
    // No country is sent, so the default PL applies before the address rule is tested, and a free
    // address line is refused for Poland.
    EXPECT_EQ(refusal("create_contractor", {{"payload", {{"name", "X"}, {"address_line1", "ul. Prosta"}}}}),
              "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, "
              "numer budynku, kod pocztowy i miasto.");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors WHERE name = 'X'"), 0);
}

TEST_F(Contractors, UpdateReplacesEveryFieldOfVisibleActiveRows) {
    // Gives row 2 values that the update below doesn't mention, so that replacing them can be told
    // from leaving them alone.
    sql("UPDATE contractors SET email = 'a@b.pl', country_code = 'DE', address_line1 = 'Weg 1' WHERE id = 2");
    test_support::LogCapture logs;
    EXPECT_EQ(refusal("update_contractor", {{"id", 2}, {"payload", {{"name", " "}}}}),
              "Nazwa kontrahenta nie może być pusta");
    // The payload holds just a name, yet the e-mail and address line become null and the country
    // goes from DE back to the default PL. A caller must therefore send the whole contractor, not
    // only what changed.
    auto updated = call("update_contractor", {{"id", 2}, {"payload", {{"name", "Alfa bis"}}}});
    EXPECT_EQ(updated.at("name"), "Alfa bis");
    EXPECT_EQ(updated.at("email"), nullptr);
    EXPECT_EQ(updated.at("country_code"), "PL");
    EXPECT_EQ(updated.at("address_line1"), nullptr);
    EXPECT_EQ(updated.at("tax_id_type"), "NIP");
    // Falling back to PL overwrites a stored DE, and that loss is reported in the log.
    EXPECT_TRUE(logs.any_message_contains("zapisany kod \"DE\" zostanie nadpisany na \"PL\""));

    // A shared contractor stays shared.
    EXPECT_EQ(call("update_contractor", {{"id", 3}, {"payload", {{"name", "Ćma 2"}}}}, 2).at("company_id"), nullptr);

    // Rows of another company, deleted rows and unknown ids are refused alike, so an update can't
    // bring a deleted contractor back.
    for (int id : {4, 5, 99})
        EXPECT_EQ(refusal("update_contractor", {{"id", id}, {"payload", {{"name", "Z"}}}}),
                  "Kontrahent nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(scalar<std::string>("SELECT name FROM contractors WHERE id = 5"), "Usunięty");
}

TEST_F(Contractors, UpdateCountryCodeAndAddressLineRules) {
    sql("UPDATE contractors SET country_code = 'DE' WHERE id = 1");
    const std::string long_line(513, 'a');
    // The limit is tested on both sides: 512 characters are stored and 513 refused. The code is
    // put in upper case before the look-up, so "zz" is reported as "ZZ", and one made of blanks
    // counts as missing.
    struct Case {
        json payload;
        std::string expected; // the stored country, or the refusal
    } cases[] = {
        {{{"name", "b"}, {"country_code", "de"}}, "DE"},
        {{{"name", "b"}, {"country_code", "zz"}},
         "Kod kraju \"ZZ\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
        {{{"name", "b"}, {"country_code", "   "}}, "Kod kraju jest wymagany."},
        {{{"name", "b"}, {"country_code", "DE"}, {"address_line2", "x"}},
         "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1."},
        {{{"name", "b"}, {"country_code", "DE"}, {"address_line1", long_line}},
         "Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        {{{"name", "b"}, {"country_code", "DE"}, {"address_line1", std::string(512, 'a')}}, "DE"},
    };
    for (const auto& c : cases) {
        // The cases share row 1. Those that succeed store DE, the value it started with, so a
        // refusal in between doesn't depend on what ran before.
        auto reply = call("update_contractor", {{"id", 1}, {"payload", c.payload}});
        if (reply.is_object())
            EXPECT_EQ(reply.at("country_code"), c.expected) << c.payload.dump().substr(0, 80);
        else
            EXPECT_EQ(reply, c.expected) << c.payload.dump().substr(0, 80);
    }
}

TEST_F(Contractors, DeleteIsSoftAndRepeatable) {
    // Deleting a row that is already inactive succeeds with null, so repeating the command is
    // harmless, unlike reading or updating such a row, which is refused.
    EXPECT_EQ(call("delete_contractor", {{"id", 5}}), nullptr);    // already deleted: again
    EXPECT_EQ(call("delete_contractor", {{"id", 3}}, 2), nullptr); // shared: from any company
    // The row stays in the table with is_active cleared. As it is shared, the deletion by company
    // 2 hides it from company 1 too.
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_active FROM contractors WHERE id = 3"), 0);
    EXPECT_EQ(refusal("delete_contractor", {{"id", 4}}), "Kontrahent o ID 4 nie istnieje lub nie należy do tej firmy");
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_active FROM contractors WHERE id = 4"), 1);
}

TEST_F(Contractors, DuplicateCheckAnswersMatchOrNull) {
    // The two fields point at different rows, the NIP at row 1 and the name at row 2. The NIP
    // decides, and the name is tried only when the NIP finds nothing, as in the next call.
    auto by_nip = call("check_contractor_duplicate", {{"nip", " 1111111111"}, {"name", "Alfa"}});
    EXPECT_EQ(by_nip.at("match_type"), "nip");
    EXPECT_EQ(by_nip.at("contractor").at("id"), 1);
    auto by_name = call("check_contractor_duplicate", {{"nip", "9999999999"}, {"name", "alfa"}});
    EXPECT_EQ(by_name.at("match_type"), "name");
    EXPECT_EQ(by_name.at("contractor").at("id"), 2);
    // A null NIP and a blank name leave nothing to look up, and the answer is null rather than an
    // error.
    EXPECT_EQ(call("check_contractor_duplicate", {{"nip", nullptr}, {"name", " "}}), nullptr);
    EXPECT_EQ(call("check_contractor_duplicate", {{"name", "Obcy"}}), nullptr);
}

// Adds the means to call the upsert directly, as company 1, with an invoice's view of the buyer
// instead of a contractor payload.
class Upsert : public Contractors {
  protected:
    // The connection is held until the upsert has returned and is then given up, before the test
    // reads the table through call() or count().
    Result<std::int64_t> upsert(db::models::ContractorSnapshot s) {
        auto connection = MUST(pool->acquire());
        return upsert_contractor_by_nip(*connection, s, 1);
    }
    // Sets is_jst to true, which the tests below expect not to reach the contractor. The street is
    // left unset, so an update can be seen to clear it.
    static db::models::ContractorSnapshot snapshot(std::optional<std::string> nip, std::string name = "Faktura") {
        db::models::ContractorSnapshot s;
        s.name = std::move(name);
        s.nip = std::move(nip);
        s.tax_id_type = "NIP";
        s.country_code = "PL";
        s.city = "Kraków";
        s.is_jst = true;
        return s;
    }
    // Counts inactive rows and other companies' rows too, so an insert shows up whatever its
    // company or state.
    std::int64_t count() const { return scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"); }
};

TEST_F(Upsert, UpdatesTheVisibleActiveEntryWithTheTrimmedNip) {
    // Plants three values to tell the fields apart: the street is overwritten from the snapshot,
    // even by nothing, while the e-mail and REGON survive the update.
    sql("UPDATE contractors SET email = 'x@y.pl', street = 'Stara', regon = '123' WHERE id = 3");
    EXPECT_EQ(MUST(upsert(snapshot(" 3333333333 "))), 3);
    auto row = call("get_contractor", {{"id", 3}});
    EXPECT_EQ(row.at("nip"), "3333333333");
    EXPECT_EQ(row.at("name"), "Faktura");
    EXPECT_EQ(row.at("street"), nullptr); // absent in the snapshot
    EXPECT_EQ(row.at("email"), "x@y.pl");
    EXPECT_EQ(row.at("regon"), "123");
    EXPECT_EQ(row.at("is_jst"), false);
    EXPECT_EQ(row.at("company_id"), nullptr); // stays shared
}

TEST_F(Upsert, CreatesAnEntryWhenNothingVisibleMatches) {
    // The name "beta" is that of row 1, yet each case adds a row: the upsert matches by NIP alone.
    // A blank NIP matches nothing and is stored untrimmed.
    struct Case {
        std::optional<std::string> nip;
        std::optional<std::string> stored_nip;
    } cases[] = {
        {"4444444444", "4444444444"}, // another company's
        {"5555555555", "5555555555"}, // deleted
        {std::nullopt, std::nullopt},
        {"   ", "   "}, // blanks are kept as sent
    };
    for (const auto& c : cases) {
        const auto before = count();
        const auto id = MUST(upsert(snapshot(c.nip, "beta")));
        // Exactly one more row proves an insert; an update of an existing entry would leave the
        // count as it was.
        EXPECT_EQ(count(), before + 1);
        auto row = call("get_contractor", {{"id", id}});
        EXPECT_EQ(row.at("nip"), c.stored_nip ? json(*c.stored_nip) : json(nullptr));
        EXPECT_EQ(row.at("company_id"), 1);
        EXPECT_EQ(row.at("is_jst"), false);
        EXPECT_EQ(row.at("email_language"), "pl");
    }
}

TEST_F(Upsert, RefusesABlankNameBeforeTouchingTheRegister) {
    const auto before = count();
    // The NIP is that of row 1, so without the name check this call would find that row and
    // overwrite its name with blanks.
    auto refused = upsert(snapshot("1111111111", " \t"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Nazwa kontrahenta nie może być pusta");
    EXPECT_EQ(count(), before);
    EXPECT_EQ(scalar<std::string>("SELECT name FROM contractors WHERE id = 1"), "beta");
}

} // namespace

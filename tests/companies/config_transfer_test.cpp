/*
 * Exercises moving a company's settings between data folders: the export gives one JSON document,
 * and the import writes such a document into the active company. The fixture seeds company 1 and
 * makes it active; most tests export it, alter a copy of the document, send it through the import
 * command and compare both the answer and the rows then stored. A refused import answers with an
 * error text and leaves the database as it was. An accepted one answers with an object whose
 * warnings name the values replaced and the rows left out.
 */
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "backup/backup_warnings.hpp"
#include "commands/config.hpp"
#include "companies/config.hpp"
#include "fixture.hpp"
#include "support/migrated_db.hpp"

namespace companies_test {
namespace {

using namespace app_lib;
using nlohmann::json;

// The seeded rows differ in what the export has to decide on: an active and an inactive bank
// account, a contractor owned by company 1 and one with a NULL company_id that belongs to no
// company.
class Transfer : public CompanyDb {
  protected:
    Transfer() {
        sql("INSERT INTO company_config (id, company_name, nip, street, city, country_code, address_line1, "
            "invoice_number_pattern, accent_color) VALUES (1, 'Źródło', '5260250274', '', 'Berlin', 'DE', 'Haupt 1', "
            "'A/{N}', 'teal')");
        // The export and import calls below pass no company id, so they depend on this active id.
        // Without it they would have no company to work on.
        state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
        sql("INSERT INTO bank_accounts (kind, account_name, account_number, iban, company_id) VALUES "
            "('bank', 'Główne', '61109010140000071219812874', '', 1)");
        // Stays out of the export because is_active is 0: two accounts are stored, yet the
        // document holds one.
        sql("INSERT INTO bank_accounts (kind, account_name, account_number, iban, company_id, is_active) VALUES "
            "('bank', 'Stare', '10109010140000071219812874', '', 1, 0)");
        sql("INSERT INTO contractors (name, nip, company_id, email_language) VALUES ('Klient', '1234563218', 1, 'en'), "
            "('Wspólny', '', NULL, 'pl')");
        sql("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp) VALUES "
            "('KSEF-1', 1, 'V1', '2025-01-01T10:00:00Z')");
    }
    // A successful export answers with the document as one JSON string, so callers still have to
    // parse it. If the answer is of another type, get throws and the test ends there.
    std::string exported() { return call("export_config").get<std::string>(); }
};

TEST_F(Transfer, ExportedDocumentImportsIntoANewDataFolder) {
    const std::string text = exported();
    const auto doc = json::parse(text);
    EXPECT_EQ(doc["version"], "1.0");
    EXPECT_TRUE(doc["exported_at"].get<std::string>().ends_with("+00:00"));
    // One of the two accounts is inactive and is missing here, while the contractor without a
    // company is exported beside the company's own, which makes two.
    EXPECT_EQ(doc["bank_accounts"].size(), 1u);
    EXPECT_EQ(doc["contractors"].size(), 2u);
    EXPECT_EQ(doc["invoice_upo_data"].size(), 1u);
    // Looks at the raw text because parsing drops the whitespace: the document is indented by two
    // spaces, with each key on its own line.
    EXPECT_TRUE(text.find("\n  \"version\": \"1.0\"") != std::string::npos) << text.substr(0, 60);

    // Another data folder with a company of its own, and one contractor whose language is unusable.
    test_support::TempDir other;
    auto other_pool = MUST(test_support::open_migrated_pool(other.path(), db::KsefEnvironment::Test));
    {
        auto c = MUST(other_pool->acquire());
        MUST(c->execute_batch("INSERT INTO company_config (id, company_name, nip) VALUES (4, 'Cel', '1111111111')"));
    }
    // The last argument makes company 4 the active one. The document comes from company 1, so the
    // checks below show that the import writes to the active company and ignores the exported id.
    auto other_state = app_state::new_app_state(other_pool, db::KsefEnvironment::Test, other.path(), 4);
    auto changed = doc;
    // Element 1 is "Wspólny". Its unusable language is replaced by the default and reported,
    // whereas the key erased from element 0 is filled in silently, so exactly one warning is
    // expected.
    changed["contractors"][1]["email_language"] = "fr";
    changed["contractors"][0].erase("is_jst");
    auto result =
        MUST(commands::config::import_config_export(other_state->ksef_session, other_state->db_pool, changed.dump()));
    EXPECT_EQ(result.config.id, 4);
    EXPECT_EQ(result.config.company_name, "Źródło");
    EXPECT_EQ(result.config.country_code, "DE");
    EXPECT_EQ(result.config.address_line1, "Haupt 1");
    EXPECT_EQ(result.config.invoice_number_pattern, "A/{N}");
    // The document says teal, but the target keeps its own colour.
    EXPECT_EQ(result.config.accent_color, db::AccentColor::Blue); // not applied
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"Kontrahenci: pole \"język wiadomości e-mail\" (email_language) w kopii ma "
                                       "nieprawidłową wartość, aplikacja przyjęła \"polski\". Dotyczy: \"Wspólny\" (w "
                                       "kopii: \"fr\")."});
    auto c = MUST(other_pool->acquire());
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE company_id = 4")), 1);
    // Both contractors now carry company_id 4, including the one that had no company in the
    // source. "fr" was stored as "pl".
    EXPECT_EQ(MUST(c->query_scalar<std::string>("SELECT group_concat(email_language) FROM contractors "
                                                "WHERE company_id = 4 ORDER BY id")),
              "en,pl");
    EXPECT_EQ(MUST(c->query_scalar<std::string>("SELECT verification_code FROM invoice_upo_data WHERE company_id = 4")),
              "V1");

    // A second import updates the account in place but adds the contractors again.
    MUST(commands::config::import_config_export(other_state->ksef_session, other_state->db_pool, doc.dump()));
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE company_id = 4")), 1);
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM contractors WHERE company_id = 4")), 4);
}

// Each case breaks one thing in a fresh copy of a valid document, so the answer can come from that
// change alone. The answer is compared whole, as it is the text the user reads.
TEST_F(Transfer, RefusalsBeforeAnyWrite) {
    auto doc = json::parse(exported());
    struct Case {
        std::function<void(json&)> change;
        std::string answer;
    };
    const Case cases[] = {
        {[](json& d) { d["version"] = "2.0"; }, "Nieobsługiwana wersja formatu: 2.0. Wymagana: 1.0"},
        {[](json& d) {
             // Positions are counted from 1, so the number 5 at index 2 is "element 3". The two
             // empty objects before it draw no complaint, which shows that the type of the
             // elements is checked ahead of their content.
             d["contractors"] = json::array({json::object(), json::object(), 5});
         },
         "Nieprawidłowe dane kontrahentów: element 3 nie jest obiektem"},
        {[](json& d) { d["company"]["country_code"] = "PL"; },
         "Firma: Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, "
         "numer budynku, kod pocztowy i miasto."},
        {[](json& d) {
             d["contractors"][0]["address_line2"] = "x";
             // Free address lines are for addresses outside Poland, so the country is moved to DE.
             // That leaves the missing first line as the thing to refuse.
             d["contractors"][0]["country_code"] = "DE";
         },
         "Kontrahent \"Klient\": Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1."},
    };
    for (const auto& c : cases) {
        auto changed = doc;
        c.change(changed);
        EXPECT_EQ(call("import_config", {{"json", changed.dump()}}), c.answer);
    }
    // The parser's own detail follows the colon, so the test compares just the prefix.
    EXPECT_TRUE(call("import_config", {{"json", "{"}}).get<std::string>().starts_with("Nieprawidłowy format: "));
    EXPECT_EQ(scalar<std::string>("SELECT company_name FROM company_config WHERE id = 1"), "Źródło");
}

// The typed next numbers at the doors that take them, on both sides of the
// numbering's bound: the settings of a given company and of the active one,
// and the configuration file, which is held to the same checks although it
// leaves the counters as they are.
TEST_F(Transfer, NextNumbersStayWithinTheNumberingBoundAtEveryDoor) {
    // Eighteen nines, or 10^18 - 1. INT64_MAX is about 9.22 * 10^18, so max + 1 still fits the
    // type and the refusal comes from the bound, not from an overflow.
    constexpr std::int64_t max = 999'999'999'999'999'999;
    const std::string doc = exported();
    // One way of setting a next number. The function returns the command's answer, or "-" when the
    // door is not tried with that key, and the loop then skips the case.
    struct Door {
        const char* name;
        std::function<json(const char* key, std::int64_t value)> set;
    };
    const Door doors[] = {
        {"update_company",
         [&](const char* key, std::int64_t value) -> json {
             return call("update_company",
                         {{"id", 1}, {"payload", {{key, value}, {"correction_number_pattern", "K/{N}"}}}});
         }},
        {"update_company_config",
         [&](const char* key, std::int64_t value) -> json {
             // The key is a plain pointer, so it is wrapped in a string_view to compare the
             // characters and not the addresses.
             if (std::string_view(key) != "next_invoice_sequence") return "-";
             return call("update_company_config", {{"payload", {{key, value}}}});
         }},
        {"import_config",
         [&](const char* key, std::int64_t value) -> json {
             // Parsed anew for each case, so a number set by one case does not reach the next.
             auto changed = json::parse(doc);
             changed["company"][key] = value;
             return call("import_config", {{"json", changed.dump()}});
         }},
    };
    struct Case {
        const char* key;
        std::int64_t value;
        std::string refusal; // "" when taken
    };
    // The highest accepted value stands next to the first refused one, and 0 sits just under the
    // lower bound of 1. INT64_MAX shows that the largest value the type holds gets the same
    // refusal.
    const Case cases[] = {
        {"next_invoice_sequence", max, ""},
        {"next_invoice_sequence", max + 1, "Numer sekwencyjny musi być <= 999999999999999999"},
        {"next_invoice_sequence", INT64_MAX, "Numer sekwencyjny musi być <= 999999999999999999"},
        {"next_invoice_sequence", 0, "Numer sekwencyjny musi być >= 1"},
        {"next_correction_sequence", max, ""},
        {"next_correction_sequence", max + 1, "Numer sekwencyjny korygujących musi być <= 999999999999999999"},
    };
    for (const auto& door : doors)
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}={}", door.name, c.key, c.value));
            // Puts both counters back before each case. 7 is none of the values tried, so a stored
            // 7 means that the door wrote nothing to the counter.
            sql("UPDATE company_config SET next_invoice_sequence = 7, next_correction_sequence = 7 WHERE id = 1");
            const json answer = door.set(c.key, c.value);
            if (answer == "-") continue;
            const bool import = std::string_view(door.name) == "import_config";
            if (c.refusal.empty()) {
                EXPECT_TRUE(answer.is_object()) << answer;
                // The two update doors return the company's fields at the top level of the answer,
                // so the new number can be read back there. The import leaves the counter alone,
                // so there is no new number to compare.
                if (!import) {
                    EXPECT_EQ(answer[c.key], c.value);
                }
            } else {
                // The import puts "Firma: " before the same text, because its document also holds
                // contractors and accounts and the user must know which part is meant.
                EXPECT_EQ(answer, (import ? "Firma: " : "") + c.refusal);
            }
            // For example, max through update_company is stored as max, the same max through
            // import_config leaves 7, and max + 1 leaves 7 at each door.
            const std::int64_t stored = c.refusal.empty() && !import ? c.value : 7;
            EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT {} FROM company_config WHERE id = 1", c.key)), stored);
        }
}

TEST_F(Transfer, AFailingImportChangesNothing) {
    auto doc = json::parse(exported());
    // Differs from the stored name, so a company write that outlived the failure would show in the
    // check of the name below.
    doc["company"]["company_name"] = "Nowa";
    doc["bank_accounts"][0]["account_number"] = "99109010140000071219812874";
    // The last contractor's insert fails, after the company and the account were written.
    sql("CREATE TRIGGER refuse_copy BEFORE INSERT ON contractors WHEN NEW.name = 'Wspólny' BEGIN "
        "SELECT RAISE(ABORT, 'zapis odrzucony'); END");
    auto answer = call("import_config", {{"json", doc.dump()}});
    // RAISE(ABORT) undoes the failing statement alone, so the rows written earlier go away only if
    // the import runs in one transaction and rolls it back.
    EXPECT_TRUE(answer.get<std::string>().find("baza danych odrzuciła zapis") != std::string::npos) << answer;
    EXPECT_EQ(scalar<std::string>("SELECT company_name FROM company_config WHERE id = 1"), "Źródło");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts"), 2);
    // "Klient" comes first in the document and its insert passes the trigger. A count of 3 would
    // mean that its copy had stayed.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"), 2);
}

TEST_F(Transfer, ImportHoldsToTheRegisterRules) {
    const auto doc = json::parse(exported());
    // The company is the target: a value its checks refuse fails the whole import.
    struct Refused {
        std::function<void(json&)> change;
        std::string answer;
    };
    // A name made of nothing but a zero-width space counts as empty, while such a character inside
    // other text is named by its code point. The NIP fails on its check digit: the weighted sum of
    // the first nine digits is 230, and 230 mod 11 is 10, which no single digit can match.
    const Refused refused[] = {
        {[](json& d) { d["company"]["company_name"] = "\u200b"; }, "Firma: Nazwa firmy nie może być pusta"},
        {[](json& d) { d["company"]["city"] = "Ber\u2028lin"; },
         "Firma: Miejscowość firmy: tekst zawiera niedozwolony znak (U+2028)."},
        {[](json& d) { d["company"]["krs"] = "0000\u200b123456"; },
         "Firma: KRS firmy: tekst zawiera niedozwolony znak (U+200B)."},
        {[](json& d) { d["company"]["nip"] = "1234567890"; },
         "Firma: NIP firmy: NIP 1234567890 ma błędną cyfrę kontrolną."},
        {[](json& d) { d["company"]["email"] = "not an email"; },
         "Firma: E-mail firmy: adres e-mail ma nieprawidłową postać."},
        {[](json& d) {
             d["company"]["country_code"] = "PL";
             // The exported company has a free address line, which a Polish address may not have.
             // It is cleared so that the postal code is what gets refused.
             d["company"]["address_line1"] = nullptr;
             d["company"]["postal_code"] = "abc";
         },
         "Firma: Kod pocztowy firmy: kod pocztowy musi mieć postać NN-NNN (np. 00-950)."},
    };
    for (const auto& c : refused) {
        auto changed = doc;
        c.change(changed);
        EXPECT_EQ(call("import_config", {{"json", changed.dump()}}), c.answer);
    }
    // The contractors in these documents were valid, yet none was added: a refused company stops
    // the rest of the import too.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"), 2);

    // A contractor or an account the register would refuse is left out and named in the report.
    auto changed = doc;
    changed["contractors"][0]["postal_code"] = "abc";
    // Four bytes: W, s, U+0001 and p. The hex escape ends before p because p is not a hex digit.
    changed["contractors"][1]["name"] = std::string("Ws\x01p", 4);
    // An unaltered copy becomes contractor 3, the one that should get through while the two before
    // it are left out. Its NIP is written with a prefix, spaces and hyphens to show that the
    // stored form is the bare ten digits.
    changed["contractors"].push_back(doc["contractors"][1]);
    changed["contractors"][2]["nip"] = "PL 526-025-02-74";
    // The explicit length keeps the NUL byte in the string; without it the text would end after G.
    changed["bank_accounts"][0]["account_name"] = std::string("G\0", 2);
    auto result = call("import_config", {{"json", changed.dump()}});
    // The warnings list contractors before accounts, each numbered from 1 by its place in the
    // document. If the import were refused the answer would be a string, and at() would throw.
    EXPECT_EQ(result.at("warnings"),
              json::array({"Kontrahent 1 pominięty: Kod pocztowy kontrahenta: kod pocztowy musi mieć postać NN-NNN "
                           "(np. 00-950).",
                           "Kontrahent 2 pominięty: Nazwa kontrahenta: tekst zawiera niedozwolony znak sterujący "
                           "(U+0001).",
                           "Rachunek 1 pominięty: Nazwa konta: tekst zawiera niedozwolony znak sterujący (U+0000)."}))
        << result;
    // The fixture's contractors hold ids 1 and 2, so a higher id can only come from the import.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(nip) FROM contractors WHERE id > 2"), "5260250274");
    // The one match is the fixture's "Główne"; the refused account added no second row starting
    // with G.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE account_name LIKE 'G%'"), 1);
}

// An account or a row of UPO data the store's rule refuses is left out and
// told; the same row with a plain value is stored.
TEST_F(Transfer, RefusedAccountsAndUpoRowsAreTold) {
    auto doc = json::parse(exported());
    // The seeded accounts have an empty IBAN and the seeded UPO row is 'KSEF-1'. Giving the
    // document other values lets the counts below tell imported rows from seeded ones.
    doc["bank_accounts"][0]["iban"] = "PL61109010140000071219812874";
    auto& upo = doc["invoice_upo_data"][0];
    upo["ksef_number"] = "5260250274-20260101-0123456789AB-CD";
    upo["ksef_reference_number"] = "20260101-SE-0123456789-ABCDEF0123-45";
    upo["qr_code_url"] = "https://ksef-test.mf.gov.pl/client-app/invoice/5260250274/01-01-2026/abc";
    // Builds a change that puts a zero-width space into one field. The inner lambda copies key and
    // at, since it runs after this call has returned.
    const auto hide = [](const char* key, std::size_t at) {
        return [=](json& d) {
            auto& field = d.at(key == std::string("iban") ? "bank_accounts" : "invoice_upo_data")[0][key];
            // The position counts bytes, which equal characters here because the fields are ASCII.
            // For example, hide("iban", 4) splits the value after "PL61".
            field = field.get<std::string>().insert(at, "\u200b");
        };
    };
    // The first case is the control: with plain values both rows are stored without a warning, so
    // a 0 in a later case is due to its one change. The other row of the same document is still
    // imported.
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::vector<std::string> warnings;
        std::int64_t accounts, upo_rows; // stored from the document
    } cases[] = {
        {"plain values", [](json&) {}, {}, 1, 1},
        {"IBAN", hide("iban", 4), {"Rachunek 1 pominięty: IBAN: tekst zawiera niedozwolony znak (U+200B)."}, 0, 1},
        {"KSeF number",
         hide("ksef_number", 10),
         {"Dane UPO 1 pominięte: Numer KSeF: tekst zawiera niedozwolony znak (U+200B)."},
         1,
         0},
        {"reference number",
         hide("ksef_reference_number", 8),
         {"Dane UPO 1 pominięte: Numer referencyjny KSeF: tekst zawiera niedozwolony znak (U+200B)."},
         1,
         0},
        {"verification code",
         hide("verification_code", 1),
         {"Dane UPO 1 pominięte: Kod weryfikacyjny: tekst zawiera niedozwolony znak (U+200B)."},
         1,
         0},
        {"time of receipt",
         hide("upo_timestamp", 4),
         {"Dane UPO 1 pominięte: Czas przyjęcia w KSeF: tekst zawiera niedozwolony znak (U+200B)."},
         1,
         0},
        {"verification link",
         hide("qr_code_url", 8),
         {"Dane UPO 1 pominięte: Link weryfikacyjny: tekst zawiera niedozwolony znak (U+200B)."},
         1,
         0},
        {"blank verification code",
         [](json& d) { d["invoice_upo_data"][0]["verification_code"] = " "; },
         {"Dane UPO 1 pominięte: Kod weryfikacyjny nie może być pusty."},
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = doc;
        c.change(changed);
        const auto result = call("import_config", {{"json", changed.dump()}});
        EXPECT_EQ(result.at("warnings"), json(c.warnings)) << result;
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE iban != ''"), c.accounts);
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_upo_data WHERE ksef_number != 'KSEF-1'"),
                  c.upo_rows);
        // Removes what the case stored, so the next one counts from zero again.
        sql("DELETE FROM bank_accounts WHERE iban != ''; DELETE FROM invoice_upo_data WHERE ksef_number != 'KSEF-1'");
    }
}

// A contractor's yes or no, or its language, of another type than its door
// reads is never taken as "nie" or "polski": the contractor is left out with
// the line that names it, its field and the value, and the other contractors
// are imported. An empty one takes its door's default, with the line that
// says so.
TEST_F(Transfer, AValueOfAnotherTypeLeavesItsContractorOut) {
    const auto doc = json::parse(exported());
    // The expected lines say "Kontrahent 1", which holds only while "Klient" is first in the
    // export.
    ASSERT_EQ(doc["contractors"][0]["name"], "Klient");
    // Contractors with a higher id were added by an import; the query and the cleanup below both
    // rely on this.
    const auto before = scalar<std::int64_t>("SELECT max(id) FROM contractors");
    const auto left_out = [](const std::string& field, const std::string& found) {
        return "Kontrahent 1 pominięty: pole " + field + " w kopii ma nieprawidłową wartość (w kopii: " + found + ").";
    };
    const std::string jst = "\"jednostka samorządu terytorialnego (JST)\" (is_jst)";
    const std::string language = "\"język wiadomości e-mail\" (email_language)";
    const std::string only_shared = "Wspólny 0 0 pl";
    struct Case {
        const char* name;
        const char* key;
        json value;
        std::vector<std::string> warnings;
        std::string imported; // name, is_jst, is_gv and language of each contractor the import added
    };
    // A value of the wrong type drops "Klient" and leaves "Wspólny 0 0 pl". A null is treated as
    // empty, so "Klient" is kept with 0 and a warning, and a real true is stored as 1 without one.
    const Case cases[] = {
        {"JST as a number", "is_jst", 1, {left_out(jst, "1")}, only_shared},
        {"JST as a text", "is_jst", "tak", {left_out(jst, "\"tak\"")}, only_shared},
        {"JST as a list", "is_jst", json::array(), {left_out(jst, "[]")}, only_shared},
        {"JST as an object", "is_jst", json::object(), {left_out(jst, "{}")}, only_shared},
        {"VAT group as a text",
         "is_gv",
         "nie",
         {left_out("\"członek grupy VAT (GV)\" (is_gv)", "\"nie\"")},
         only_shared},
        {"language as a number", "email_language", 5, {left_out(language, "5")}, only_shared},
        {"language as an object", "email_language", json::object(), {left_out(language, "{}")}, only_shared},
        {"JST empty",
         "is_jst",
         nullptr,
         {"Kontrahenci: pole " + jst + " w kopii jest puste, aplikacja przyjęła \"nie\". Dotyczy: \"Klient\"."},
         "Klient 0 0 en; " + only_shared},
        {"JST yes", "is_jst", true, {}, "Klient 1 0 en; " + only_shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = doc;
        changed["contractors"][0][c.key] = c.value;
        const auto result = call("import_config", {{"json", changed.dump()}});
        EXPECT_EQ(result.at("warnings"), json(c.warnings)) << result;
        // The inner query sorts by id so that the names come out in the order they were added.
        // With no rows group_concat yields NULL, which ifnull turns into an empty text.
        EXPECT_EQ(scalar<std::string>(fmt::format(
                      "SELECT ifnull(group_concat(name || ' ' || is_jst || ' ' || is_gv || ' ' || email_language, '; "
                      "'), '') FROM (SELECT * FROM contractors WHERE id > {} ORDER BY id)",
                      before)),
                  c.imported);
        sql(fmt::format("DELETE FROM contractors WHERE id > {}", before));
    }
}

// Without UPO rows the key holds null, not an empty list.
TEST_F(Transfer, CompanyWithoutUpoExportsNull) {
    sql("DELETE FROM invoice_upo_data");
    EXPECT_TRUE(json::parse(exported())["invoice_upo_data"].is_null());
}

TEST(BackupContractors, MissingKeysAreSilentAndBadValuesWarnOncePerKind) {
    // "A" lacks all three settings, "B" has an empty one and an unusable one, and the last has no
    // name, so its id must identify it in the report.
    auto values = json::parse(R"([{"name":"A"},{"name":"B","is_gv":null,"email_language":"fr"},
                                  {"id":7,"email_language":"xx"}])");
    commands::backup_warnings::BackupReport report;
    for (auto& reading : MUST(commands::backup_warnings::import_backup_contractors(values)))
        commands::backup_warnings::append_backup_report(report, std::move(reading.lines));
    // The reading changes the passed array in place: the missing settings now hold their defaults,
    // although no line reports them.
    EXPECT_EQ(values[0], (json{{"name", "A"}, {"is_jst", false}, {"is_gv", false}, {"email_language", "pl"}}));
    // Lines about the same field and the same kind of problem are merged: the bad languages of two
    // contractors give one sentence that names both, with the value found for each.
    EXPECT_EQ(commands::backup_warnings::backup_report_lines(report),
              (std::vector<std::string>{
                  "Kontrahenci: pole \"członek grupy VAT (GV)\" (is_gv) w kopii jest puste, aplikacja przyjęła "
                  "\"nie\". Dotyczy: \"B\".",
                  "Kontrahenci: pole \"język wiadomości e-mail\" (email_language) w kopii ma nieprawidłową wartość, "
                  "aplikacja przyjęła \"polski\". Dotyczy: \"B\" (w kopii: \"fr\"), bez nazwy (id 7) (w kopii: "
                  "\"xx\")."}));
}

} // namespace
} // namespace companies_test

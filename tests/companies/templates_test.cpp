/*
 * Drives the invoice template commands through JSON payloads, then tests the rules for additional
 * parties by calling their functions directly. The Templates fixture sets up two companies with
 * bank accounts and makes the first one active; a command answers an object, a list, null or a
 * refusal as a plain string. Several refusals are followed by row counts or a reread, to show that
 * a rejected or failed write leaves nothing behind. The Parties fixture goes below the commands:
 * it builds payload structs, validates them under a chosen country code policy and saves them
 * against one template row.
 */
#include <functional>

#include <fmt/format.h>

#include "commands/templates.hpp"
#include "fixture.hpp"
#include "invoices/additional_subjects.hpp"
#include "recurring/store_subjects.hpp"
#include "support/log_capture.hpp"

namespace companies_test {
namespace {

using namespace app_lib;
using nlohmann::json;
namespace subjects = invoices::additional_subjects;

// One answer for a foreign template, a deleted one and an id that was never used, so the caller
// cannot tell which it was.
constexpr const char* missing = "Szablon nie istnieje lub nie należy do aktywnej firmy";

class Templates : public CompanyDb {
  protected:
    Templates() {
        add_company(1);
        add_company(2);
        // The payloads name no company: the commands take it from the session, so this has to be
        // set before the first call.
        state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
        // The kinds matter to the payment rules: account 11, of kind other, can describe the
        // payment method "other", while account 10, of kind bank, cannot. Account 20 belongs to
        // the second company.
        sql("INSERT INTO bank_accounts (id, kind, account_name, account_number, iban, company_id) VALUES "
            "(10, 'bank', 'Główne', '61109010140000071219812874', '', 1), "
            "(11, 'other', 'PayPal', '', '', 1), (20, 'bank', 'Obce', '', '', 2)");
        sql("UPDATE bank_accounts SET identifier = 'pay@x.pl' WHERE id = 11");
    }
    // Adds an empty line list when the payload has none, so a test states only the fields it is
    // about. The payload is a copy, and the caller's object stays as it was.
    nlohmann::ordered_json create(json payload) {
        if (!payload.contains("line_items")) payload["line_items"] = json::array();
        return call("create_invoice_template", {{"payload", payload}});
    }
    // Sends the payload untouched, because in an update an absent field has a meaning of its own:
    // the stored value stays.
    nlohmann::ordered_json update(std::int64_t id, json payload) {
        return call("update_invoice_template", {{"id", id}, {"payload", payload}});
    }
    // Counts rows of whatever company or state. The table name is pasted into the SQL, since a
    // placeholder cannot stand for it, so pass only literals.
    std::int64_t count(std::string_view table) {
        return scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
    }
};

TEST_F(Templates, MinimalCreateStoresDefaults) {
    auto t = create({{"name", "Abonament"}});
    ASSERT_TRUE(t.is_object()) << t;
    EXPECT_EQ(t["currency_code"], "PLN");
    EXPECT_EQ(t["invoice_type"], "VAT");
    EXPECT_EQ(t["bank_accounts"], json::array());
    EXPECT_EQ(t["additional_subjects"], json::array());
    EXPECT_TRUE(t["payment_days"].is_null());
    EXPECT_TRUE(t["use_iban"].is_null());
    EXPECT_EQ(t["is_paid"], false);
    // No WHERE is needed while this template is the only row. The lines are kept as JSON text, and
    // an empty list is "[]", not NULL.
    EXPECT_EQ(scalar<std::string>("SELECT line_items_json FROM invoice_templates"), "[]");
    // Pins the number of fields in the answer, so a field added or removed must be matched here.
    EXPECT_EQ(t.size(), 24u);
}

TEST_F(Templates, ListIsByNameBytesAndOnlyTheActiveCompanysLiveTemplates) {
    EXPECT_EQ(call("list_invoice_templates"), json::array());
    // Created out of order on purpose. By bytes "A" (65) comes before "a" (97) and "b" (98),
    // whereas a sort that ignores case would not settle the order of "A" and "a".
    for (const char* name : {"b", "A", "a", "gone"}) create({{"name", name}});
    sql("INSERT INTO invoice_templates (company_id, name) VALUES (2, 'obca')");
    const auto gone = scalar<std::int64_t>("SELECT id FROM invoice_templates WHERE name = 'gone'");
    EXPECT_TRUE(call("delete_invoice_template", {{"id", gone}}).is_null());
    // Deleting a template again answers null just like the first time; only an id that the company
    // never had is refused, as 999 is below.
    EXPECT_TRUE(call("delete_invoice_template", {{"id", gone}}).is_null());
    auto list = call("list_invoice_templates");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "A");
    EXPECT_EQ(list[1]["name"], "a");
    EXPECT_EQ(list[2]["name"], "b");
    const auto foreign = scalar<std::int64_t>("SELECT id FROM invoice_templates WHERE company_id = 2");
    EXPECT_EQ(call("get_invoice_template", {{"id", foreign}}), missing);
    EXPECT_EQ(call("get_invoice_template", {{"id", gone}}), missing);
    EXPECT_EQ(call("delete_invoice_template", {{"id", 999}}), missing);
    // The deleted template keeps its name taken.
    EXPECT_EQ(create({{"name", "gone"}}),
              fmt::format("Szablon o nazwie \"gone\" już istnieje (id: {}, usunięty): usunięty szablon zachowuje "
                          "swoją nazwę, więc wybierz inną.",
                          gone));
}

// A name is its company's one template's, deleted ones included: a create
// or an update to a name taken is refused by the name and its holder, and
// writes nothing; the template's own name, another company's and a name
// that differs only in its letters' case are free.
TEST_F(Templates, ANameTakenIsRefusedByTheNameAndWritesNothing) {
    // Only for names that are free: a refusal is a string, and looking up "id" in it throws.
    const auto id_of = [&](const char* name) { return create({{"name", name}})["id"].get<std::int64_t>(); };
    const auto held = id_of("Abonament");
    const auto deleted = id_of("Stary");
    EXPECT_TRUE(call("delete_invoice_template", {{"id", deleted}}).is_null());
    const auto other = id_of("Inny");
    sql("INSERT INTO invoice_templates (company_id, name) VALUES (2, 'Obcy')");
    const auto taken = [](const char* name, std::int64_t id) {
        return fmt::format("Szablon o nazwie \"{}\" już istnieje (id: {}).", name, id);
    };
    const auto taken_by_deleted = fmt::format("Szablon o nazwie \"Stary\" już istnieje (id: {}, usunięty): usunięty "
                                              "szablon zachowuje swoją nazwę, więc wybierz inną.",
                                              deleted);
    const struct {
        const char* name;
        // Held as a function so that each save runs inside the loop, after the rows were counted.
        // Plain calls would all run while the table is being built.
        std::function<nlohmann::ordered_json()> save;
        std::string answer; // the refusal, or "" when saved
    } cases[] = {
        {"a create with an active template's name",
         [&] {
             return create({{"name", "Abonament"}});
         },
         taken("Abonament", held)},
        {"a create with a deleted template's name",
         [&] {
             return create({{"name", "Stary"}});
         },
         taken_by_deleted},
        {"an update to an active template's name",
         [&] {
             // The notes travel with the refused name, so the reread at the end can tell whether
             // part of the update got through.
             return update(other, {{"name", "Abonament"}, {"notes", "zmiana"}});
         },
         taken("Abonament", held)},
        {"an update to a deleted template's name",
         [&] {
             return update(other, {{"name", "Stary"}});
         },
         taken_by_deleted},
        {"an update that keeps its own name",
         [&] {
             return update(held, {{"name", "Abonament"}});
         },
         ""},
        {"a create with another company's name",
         [&] {
             return create({{"name", "Obcy"}});
         },
         ""},
        {"a create with a name in other letters' case",
         [&] {
             return create({{"name", "abonament"}});
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = count("invoice_templates");
        const auto answer = c.save();
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.is_object()) << answer;
            // An accepted create adds a row, so the unchanged count below applies to refusals
            // only. Accepted rows stay for the cases that follow.
            continue;
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(count("invoice_templates"), before);
    }
    // Neither refused update touched this row: the name is the first one and the notes are still
    // NULL. coalesce is needed because joining a NULL with || would make the whole text NULL.
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT name || ' ' || coalesce(notes, '-') FROM invoice_templates "
                                              "WHERE id = {}",
                                              other)),
              "Inny -");
}

TEST_F(Templates, UnreadableStoredRows) {
    // Planted by SQL, as the line list is cut-off JSON. The id is fixed at 7 because the messages
    // quote it.
    sql("INSERT INTO invoice_templates (id, company_id, name, line_items_json) VALUES (7, 1, 'x', '[')");
    auto answer = call("get_invoice_template", {{"id", 7}});
    EXPECT_TRUE(answer.get<std::string>().starts_with("Nieprawidłowe dane pozycji szablonu (id: 7): ")) << answer;
    // One unreadable row makes the whole list answer with that row's error; it is not skipped
    // quietly.
    EXPECT_EQ(call("list_invoice_templates"), answer);
    // The lines are repaired in the same statement, so the lower-case type is the only thing left
    // to fail on.
    sql("UPDATE invoice_templates SET line_items_json = '[]', invoice_type = 'vat'");
    EXPECT_TRUE(call("get_invoice_template", {{"id", 7}})
                    .get<std::string>()
                    .starts_with("Nieznany typ faktury 'vat' w szablonie (id: 7): "));
    // Reading knows more types than saving allows: this one is returned from a stored row, though
    // a create that asks for it is refused.
    sql("UPDATE invoice_templates SET invoice_type = 'VAT_CORRECTING'");
    EXPECT_EQ(call("get_invoice_template", {{"id", 7}})["invoice_type"], "VAT_CORRECTING");
}

TEST_F(Templates, RulesRefuseBeforeAnythingIsWritten) {
    // Lowers the limit from its default of 120 to 14, which is why 30 days are refused and the
    // messages say 0–14.
    sql("INSERT INTO app_preferences (key, value) VALUES ('max_template_payment_days', '14')");
    const std::string other_text = "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))";
    struct Case {
        json fields;
        std::string answer;
    };
    // Each entry is laid over a payload that would otherwise pass. Account 10 is of kind bank, so
    // the method "other" still lacks its description. A zero-width space alone counts as an empty
    // name, and in a party's name it has a message of its own. The text with a NUL needs its
    // explicit length of 2, or the string would end after "a".
    const Case cases[] = {
        {{{"invoice_type", "VAT_CORRECTING"}},
         "Szablon nie obsługuje typu faktury VAT_CORRECTING. Dozwolone typy: VAT, ADVANCE, MARGIN."},
        {{{"payment_days", 30}},
         "Termin płatności w szablonie musi mieścić się w zakresie 0–14 dni, podano: 30. Granicę zmienisz w "
         "Ustawienia → Faktury."},
        {{{"payment_days", -1}},
         "Termin płatności w szablonie musi mieścić się w zakresie 0–14 dni, podano: -1. Granicę zmienisz w "
         "Ustawienia → Faktury."},
        {{{"payment_method", "Cash"}},
         "Nieznana forma płatności 'Cash'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
         "compensation, other"},
        {{{"payment_method", "other"}, {"bank_accounts", {{{"bank_account_id", 10}}}}}, other_text},
        {{{"additional_subjects", {{{"name", "Acme"}, {"rola", 1}, {"country_code", "XX"}}}}},
         "Podmiot3 \"Acme\": Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
        {{{"derived_from_invoice_id", 55}}, "Dokument źródłowy nie istnieje lub nie należy do aktywnej firmy"},
        // The invoice's text rules, for the template's own texts, its lines and its parties.
        {{{"name", "\u200b"}}, "Nazwa szablonu nie może być pusta"},
        {{{"notes", "\ufeffUwaga"}}, "Uwagi: tekst zawiera niedozwolony znak (U+FEFF)."},
        {{{"issue_place", "Kra\nków"}}, "Miejsce wystawienia: tekst zawiera niedozwolony znak sterujący (U+000A)."},
        {{{"line_items", {{{"name", "A\u2029"}, {"quantity", 1}, {"unit_net_price", 1}, {"vat_rate", "23"}}}}},
         "Pozycja 1, nazwa: tekst zawiera niedozwolony znak (U+2029)."},
        {{{"additional_subjects", {{{"name", "\u200b"}, {"rola", 1}}}}},
         "Podmiot trzeci 1, nazwa: tekst składa się wyłącznie z niewidocznych znaków."},
        {{{"bank_accounts", {{{"bank_account_id", 10}, {"opis_rachunku", std::string("a\0", 2)}}}}},
         "Rachunek 1, opis rachunku: tekst zawiera niedozwolony znak sterujący (U+0000)."},
    };
    for (const auto& c : cases) {
        json payload{{"name", "T"}};
        // Overwrites keys that are already there, so a case with its own name replaces "T".
        payload.update(c.fields);
        EXPECT_EQ(create(payload), c.answer) << c.fields;
    }
    // One count after the loop serves all the cases: had any of them written a template, it would
    // not be 0.
    EXPECT_EQ(count("invoice_templates"), 0);
    // An update holds to the same rules.
    const auto id = create({{"name", "T"}})["id"].get<std::int64_t>();
    EXPECT_EQ(update(id, {{"line_items",
                           {{{"name", "Usługa"},
                             {"unit", "szt\x01"},
                             {"quantity", 1},
                             {"unit_net_price", 1},
                             {"vat_rate", "23"}}}}}),
              "Pozycja 1, jednostka miary: tekst zawiera niedozwolony znak sterujący (U+0001).");
    // A space and an invisible word joiner together still make an empty name.
    EXPECT_EQ(update(id, {{"name", " \u2060"}}), "Nazwa szablonu nie może być pusta");
    // No more lines than an FA(3) invoice carries, neither made nor edited in.
    json lines = json::array();
    // One line past the limit of 10000. The lines are valid in themselves, so only their number
    // can be refused.
    for (int i = 0; i < 10'001; ++i)
        lines.push_back({{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 1}, {"vat_rate", "23"}});
    const std::string too_many = "Faktura może mieć najwyżej 10000 pozycji (ma 10001).";
    // Compared whole, so a failure does not print ten thousand stored lines.
    EXPECT_TRUE(create({{"name", "Długi"}, {"line_items", lines}}) == too_many) << "a long template was made";
    EXPECT_TRUE(update(id, {{"line_items", lines}}) == too_many) << "a template was edited past the limit";
    // The one template left still has no lines and its first name, so neither the refused create
    // nor the refused updates left a trace.
    EXPECT_EQ(scalar<std::string>("SELECT line_items_json FROM invoice_templates"), "[]");
    EXPECT_EQ(scalar<std::string>("SELECT name FROM invoice_templates"), "T");
    sql("DELETE FROM invoice_templates");
    // Accepted edges: the maximum itself, "other" described by an entry of kind other.
    auto t = create({{"name", "ok"},
                     {"payment_days", 14},
                     {"payment_method", "other"},
                     {"bank_accounts", {{{"bank_account_id", 20}}, {{"bank_account_id", 11}}}},
                     {"payment_description", "   "}});
    ASSERT_TRUE(t.is_object()) << t;
    // The blank description is reduced to null, so it is the entry for account 11, not this text,
    // that satisfies the rule for "other".
    EXPECT_TRUE(t["payment_description"].is_null());
    EXPECT_EQ(t["bank_accounts"].size(), 2u);
}

TEST_F(Templates, AFailingWriteLeavesNoTemplateAndTheNameFree) {
    // A party whose row the database refuses (no such contractor) fails after the template row was written.
    auto answer = create({{"name", "Pełny"},
                          {"bank_accounts", {{{"bank_account_id", 10}, {"opis_rachunku", " opis "}}}},
                          {"additional_subjects", {{{"name", "Acme"}, {"rola", 1}, {"contractor_id", 4242}}}}});
    EXPECT_TRUE(answer.get<std::string>().find("baza danych odrzuciła zapis") != std::string::npos) << answer;
    // All three tables are empty again, so the template, its accounts and its parties are written
    // as one unit. The create below can then reuse the name.
    EXPECT_EQ(count("invoice_templates"), 0);
    EXPECT_EQ(count("template_bank_accounts"), 0);
    EXPECT_EQ(count("template_additional_subjects"), 0);

    auto t =
        create({{"name", "Pełny"},
                {"bank_accounts", {{{"bank_account_id", 11}}, {{"bank_account_id", 10}, {"opis_rachunku", " opis "}}}},
                {"additional_subjects",
                 {{{"name", "B"}, {"rola", 2}, {"country_code", " de "}}, {{"name", "A"}, {"rola", 1}}}}});
    ASSERT_TRUE(t.is_object()) << t;
    // The accounts come back in the order sent, not by id, and the account description keeps its
    // outer spaces. The country code, in contrast, is trimmed and upper-cased: " de " becomes
    // "DE".
    EXPECT_EQ(t["bank_accounts"][1], (json{{"bank_account_id", 10}, {"opis_rachunku", " opis "}}));
    EXPECT_EQ(t["additional_subjects"][0]["country_code"], "DE");
    // A party sent without a tax id type gets "NIP". Its sort order is its place in the payload
    // counted from 0, whatever its name or rola: "A" was sent second and has 1.
    EXPECT_EQ(t["additional_subjects"][1]["tax_id_type"], "NIP");
    EXPECT_EQ(t["additional_subjects"][1]["sort_order"], 1);

    // An update whose party write fails keeps the row, the parties and the list as they were.
    const auto id = t["id"].get<std::int64_t>();
    // The new name and the emptied account list would be fine by themselves; contractor 4242,
    // which does not exist, is what fails.
    auto failed = update(id, {{"name", "Nowa"},
                              {"bank_accounts", json::array()},
                              {"additional_subjects", {{{"name", "C"}, {"rola", 1}, {"contractor_id", 4242}}}}});
    EXPECT_TRUE(failed.get<std::string>().find("baza danych odrzuciła zapis") != std::string::npos) << failed;
    // Comparing the whole object covers every field the answer carries, the accounts and parties
    // included.
    EXPECT_EQ(call("get_invoice_template", {{"id", id}}), t);
}

TEST_F(Templates, UpdateMergesFieldByField) {
    // The 90 days are accepted here because the default limit of 120 still holds.
    auto t = create({{"name", "T"},
                     {"notes", "n"},
                     {"contractor_id", nullptr},
                     {"payment_days", 90},
                     {"bank_accounts", {{{"bank_account_id", 11}}}}});
    ASSERT_TRUE(t.is_object()) << t;
    const auto id = t["id"].get<std::int64_t>();
    sql("INSERT INTO contractors (id, name) VALUES (5, 'K')");
    // Lowered only now, so the stored 90 days lie above the limit for the updates that follow.
    sql("INSERT INTO app_preferences (key, value) VALUES ('max_template_payment_days', '60')");

    // A null for the notes keeps the stored "n", while the contractor changes from null to 5.
    auto u = update(id, {{"name", "T2"}, {"notes", nullptr}, {"contractor_id", 5}});
    EXPECT_EQ(u["name"], "T2");
    EXPECT_EQ(u["notes"], "n");
    EXPECT_EQ(u["contractor_id"], 5);
    EXPECT_EQ(u["payment_days"], 90);
    // Sending the stored 90 again passes although the limit is now 60, but 80 is refused: the
    // limit binds a changed value, even a smaller one, and not one that stays.
    EXPECT_EQ(update(id, {{"payment_days", 90}})["payment_days"], 90);
    EXPECT_EQ(update(id, {{"payment_days", 80}}),
              "Termin płatności w szablonie musi mieścić się w zakresie 0–60 dni, podano: 80. Granicę zmienisz w "
              "Ustawienia → Faktury.");
    // For these two fields null does clear the value, unlike the null sent for the notes above.
    u = update(id, {{"payment_days", nullptr}, {"contractor_id", nullptr}});
    EXPECT_TRUE(u["payment_days"].is_null());
    EXPECT_TRUE(u["contractor_id"].is_null());

    // "other" without a description: the stored list's entry of kind other describes it.
    EXPECT_TRUE(update(id, {{"payment_method", "other"}})["payment_description"].is_null());
    // The empty list in the payload counts in place of the stored one when the rule is checked, so
    // account 11 no longer describes the payment.
    EXPECT_EQ(update(id, {{"payment_method", "other"}, {"bank_accounts", json::array()}}),
              "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))");
    EXPECT_EQ(update(id, {{"invoice_type", "MARGIN"}})["invoice_type"], "MARGIN");
    EXPECT_EQ(update(id, {{"invoice_type", "RR"}}),
              "Szablon nie obsługuje typu faktury RR. Dozwolone typy: VAT, ADVANCE, MARGIN.");
    // Switched off directly in the table, the template is answered for as if it did not exist.
    sql("UPDATE invoice_templates SET is_active = 0");
    EXPECT_EQ(update(id, {{"name", "x"}}), missing);
}

// ---- additional parties

class Parties : public CompanyDb {
  protected:
    // Template 3 is the owner whose parties the save test writes and loads.
    Parties() {
        add_company(1);
        sql("INSERT INTO invoice_templates (id, company_id, name) VALUES (3, 1, 'T')");
    }
    // Leaves the code out of the payload when no country is given, which is not the same as an
    // empty text: validation reads a missing code as Poland.
    db::models::AdditionalSubjectPayload party(std::string name, std::optional<std::string> country = std::nullopt,
                                               std::optional<std::string> line1 = std::nullopt,
                                               std::optional<std::string> line2 = std::nullopt) {
        db::models::AdditionalSubjectPayload p;
        p.name = std::move(name);
        p.rola = 1;
        p.country_code = std::move(country);
        p.address_line1 = std::move(line1);
        p.address_line2 = std::move(line2);
        return p;
    }
};

TEST_F(Parties, CountryPolicies) {
    using Policy = subjects::CountryCodePolicy;
    // The keys are upper-case names, yet " acme " finds "ACME": case and outer spaces do not
    // matter in the match. The lower-case "xx" shows later that the stored spelling is returned,
    // not the "XX" of the payload.
    const auto previous = Policy::previous_codes({{"ACME", {"xx"}}, {"BETA", {"DE"}}});
    const std::string dictionary = "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.";
    const std::string polish_lines = "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w "
                                     "Polsce wypełnij ulicę, numer budynku, kod pocztowy i miasto.";
    struct Case {
        const char* what;
        db::models::AdditionalSubjectPayload payload;
        const Policy* policy;
        std::string answer; // the stored country "|" line 1, or the refusal
    };
    // The cases keep pointers to these policies, so they must be named objects that outlive the
    // table.
    const Policy strict = Policy::strict(), derived = Policy::derived();
    // Strict checks the code against the dictionary and refuses free address lines for Poland,
    // where derived drops the lines and passes with "PL|". Derived also drops a second line that
    // has no first. The previous policy lets a code outside the dictionary stand only if it was
    // stored under the same name: "XX" passes for acme, "YY" does not. A missing code becomes PL
    // even where DE was stored.
    const Case cases[] = {
        {"strict trims and upper-cases", party("A", " de "), &strict, "DE|"},
        {"strict refuses outside the dictionary", party("A", "XX"), &strict, "Podmiot3 \"A\": " + dictionary},
        {"missing code is Poland", party("A"), &strict, "PL|"},
        {"stored code of the same name stays", party(" acme ", "XX"), &previous, "xx|"},
        {"another code must be in the dictionary", party("acme", "YY"), &previous,
         "Podmiot3 \"acme\": Kod kraju \"YY\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
        {"missing code overrides the stored one", party("Beta"), &previous, "PL|"},
        {"derived reduces Polish lines", party("A", "PL", "ul. X 1"), &derived, "PL|"},
        {"derived reduces line 2 alone", party("A", "CN", std::nullopt, "x"), &derived, "CN|"},
        {"strict refuses Polish lines", party("A", "PL", "ul. X 1"), &strict, "Podmiot3 \"A\": " + polish_lines},
        {"foreign lines are normalised", party("A", "FR", "  1  rue  ", " "), &strict, "FR|1 rue"},
    };
    for (const auto& c : cases) {
        auto v = subjects::validate_additional_subject(c.payload, *c.policy);
        // Folds both outcomes into one text. A missing first line shows as nothing after the bar,
        // and the second line is not shown at all.
        const std::string got = v ? v->country_code + "|" + v->address_line1.value_or("") : v.error().text();
        EXPECT_EQ(got, c.answer) << c.what;
    }
}

TEST_F(Parties, SaveReplacesTheWholeListOrNothing) {
    auto connection = MUST(pool->acquire());
    const auto strict = subjects::CountryCodePolicy::strict();
    auto c = party("C");
    c.tax_id_type = "VAT_EU";
    MUST(subjects::save_additional_subjects(*connection, app_lib::recurring::template_subjects, 3,
                                            {party("B"), party("A"), c}, strict));
    auto loaded = MUST(app_lib::recurring::load_template_additional_subjects(*connection, 3));
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1].name, "A");
    // The order is the position in the list from 0, so the third party has 2, and loading keeps B,
    // A, C rather than sorting by name.
    EXPECT_EQ(loaded[2].sort_order, 2);
    EXPECT_EQ(loaded[2].tax_id_type, "VAT_EU");
    EXPECT_EQ(loaded[0].tax_id_type, "NIP");

    auto bad = party("D");
    bad.contractor_id = 4242;
    // Party E is fine and only the one after it names a contractor that does not exist, so the
    // failure comes from the second entry of the list.
    EXPECT_FALSE(subjects::save_additional_subjects(*connection, app_lib::recurring::template_subjects, 3,
                                                    {party("E"), bad}, strict));
    // Equal to the list loaded before: the old parties are still there and E is not among them.
    EXPECT_EQ(MUST(app_lib::recurring::load_template_additional_subjects(*connection, 3)), loaded);

    // An empty list is a valid save that removes all parties, not a request to leave them alone.
    MUST(subjects::save_additional_subjects(*connection, app_lib::recurring::template_subjects, 3, {}, strict));
    EXPECT_TRUE(MUST(app_lib::recurring::load_template_additional_subjects(*connection, 3)).empty());
    // With no parties left the country map is empty too, and asking for it is not an error.
    auto map = MUST(app_lib::recurring::template_podmiot3_countries(*connection, 3));
    EXPECT_TRUE(map.empty());
}

} // namespace
} // namespace companies_test

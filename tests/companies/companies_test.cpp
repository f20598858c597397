/*
 * Runs the company loaders and commands against a fixture database and checks four things: the
 * answer, the row left behind, the log and the events sent to the frontend. Most command tests go
 * through call, which yields the JSON result on success and the refusal on failure, as bare text
 * or, for some settings, as an object with a message. Direct SQL sets up rows that the commands
 * would refuse to write, such as removed companies and damaged values. Commands without a company
 * id work on the active id held in the shared session state, so the tests that use them set it
 * first. The expected numbering periods rest on a test date in March 2025.
 */
#include <fmt/format.h>

#include "companies/companies.hpp"
#include "companies/config.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace companies_test {
namespace {

using namespace app_lib;
using nlohmann::json;

// Expected word for word when a query that needs one row finds none. Tests use it to tell a plain
// missing row from the refusals that commands put into their own words.
constexpr const char* no_row = "no rows returned by a query that expected to return at least one row";

// A payload that creation accepts as it stands, so a test can spoil one field and know which rule
// answered. The NIP has to pass its check digit: the weights 6 5 7 2 3 4 5 6 7 over 526025027 give
// 169, and 169 mod 11 is 4, the last digit.
json minimal_company(std::string_view name = "Alfa") {
    return json{{"company_name", name},   {"nip", "5260250274"},     {"street", "Prosta"},
                {"building_number", "1"}, {"postal_code", "00-001"}, {"city", "Warszawa"}};
}

// ---- loaders and the row reader

class Loaders : public CompanyDb {};

// The three loaders part ways on a row with is_active = 0: the first returns it, the second
// refuses it with its own text, and the configuration loader reports it exactly as if the row were
// missing.
TEST_F(Loaders, RemovedCompanyIsSeenOnlyByTheAnyCompanyLoader) {
    add_company(1);
    add_company(2);
    sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
    // The loaders get the id as an argument, so having the removed company as the active one must
    // not make it loadable.
    state->ksef_session.active_company_id.write([](auto& id) { id = 2; });

    auto any = MUST(companies::load_company_by_id(pool, 2));
    EXPECT_FALSE(any.is_active);
    EXPECT_EQ(companies::load_active_company_by_id(pool, 2).error().text(),
              "Firma o ID 2 nie istnieje lub jest nieaktywna");
    EXPECT_EQ(companies::config::load_company_config(pool, 2).error().text(), no_row);
    // Even the loader that accepts removed companies fails on an id without a row; it does not
    // return an empty record.
    EXPECT_EQ(companies::load_company_by_id(pool, 99).error().text(), no_row);
}

TEST_F(Loaders, ReadsSelectStarLikeTheColumnListAndNormalisesTheTwoIdentifiers) {
    add_company(1);
    struct Case {
        const char* filter;
        const char* context;
        // The two columns are read by different rules. A blank filter becomes none but other text
        // keeps its outer spaces, while the context is trimmed as well.
        std::optional<std::string> filter_read;
        std::optional<std::string> context_read;
    };
    const Case cases[] = {
        {"   ", "", std::nullopt, std::nullopt},
        {" 5260000001-00001 ", " 5260000001-00001 ", " 5260000001-00001 ", "5260000001-00001"},
        {"5260000001-00002", "  ", "5260000001-00002", std::nullopt},
    };
    for (const auto& c : cases) {
        auto connection = MUST(pool->acquire());
        // Written by SQL and not by the update commands, so the spaces reach the table and the
        // clean-up seen below is the work of the read.
        MUST(connection->execute("UPDATE company_config SET podmiot3_filter = ?, auth_context_idwew = ? WHERE id = 1",
                                 c.filter, c.context));
        auto listed = MUST(companies::load_company_by_id(pool, 1));
        // SELECT * gives the columns in table order, so equality with the loader's record shows
        // that the row reader does not depend on how the query lists them.
        auto star = MUST(
            connection->query_one("SELECT * FROM company_config WHERE id = 1", companies::read_company_config_row));
        EXPECT_EQ(star, listed);
        EXPECT_EQ(listed.podmiot3_filter, c.filter_read) << c.filter;
        EXPECT_EQ(listed.auth_context_idwew, c.context_read) << c.context;
        // Columns that were left unset must come back as none, not as an empty text or a zero.
        EXPECT_FALSE(listed.correction_number_pattern);
        EXPECT_FALSE(listed.next_correction_sequence);
        EXPECT_FALSE(listed.last_correction_period);
    }
}

TEST_F(Loaders, AnUnknownEnvironmentTextFailsTheRead) {
    add_company(1);
    sql("PRAGMA ignore_check_constraints = ON; UPDATE company_config SET ksef_environment = 'staging' WHERE id = 1");
    auto read = companies::load_company_by_id(pool, 1);
    ASSERT_FALSE(read);
    // Only the start of the message is fixed here; whatever follows the quoted value may change
    // without failing the test.
    EXPECT_TRUE(read.error().text().starts_with("Nieprawidłowa wartość ksef_environment: 'staging'"))
        << read.error().text();
}

// A yes/no column of the company holding what the program never writes
// fails the read of the record at every door that reads it, in words that
// name the table and the column; 0 and 1 read as they are.
TEST_F(Loaders, AYesNoOtherThanZeroOrOneFailsTheReadNamingTableAndColumn) {
    add_company(1);
    // get_company_config takes no id, so without this it would have no company to read in the loop
    // below.
    state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    // The value found is shown the way SQL would write it: text in quotes, numbers bare. That lets
    // the reader of the message tell a stored 'tak' from a number.
    const auto refusal = [](std::string_view column, std::string_view found) {
        return fmt::format("Nieprawidłowa wartość tak/nie w bazie danych: kolumna {} tabeli company_config ma {}, a "
                           "może mieć tylko 0 (nie) albo 1 (tak).",
                           column, found);
    };
    struct Case {
        const char* stored;
        std::optional<bool> read; // none: refused
        const char* shown;
    };
    const Case cases[] = {
        {"0", false, ""}, {"1", true, ""}, {"'tak'", {}, "'tak'"}, {"2", {}, "2"}, {"0.5", {}, "0.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The value is spliced in as an SQL literal so that it keeps its own type: 'tak' is stored
        // as text, 2 as an integer and 0.5 as a real.
        sql(fmt::format("UPDATE company_config SET payment_qr_on_pdf = {} WHERE id = 1", c.stored));
        auto loaded = companies::load_company_by_id(pool, 1);
        const auto shown = call("get_company_config");
        if (c.read) {
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(loaded->payment_qr_on_pdf, *c.read);
            EXPECT_EQ(shown["payment_qr_on_pdf"], *c.read);
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), refusal("payment_qr_on_pdf", c.shown));
        // The command passes the loader's text on unchanged, with no prefix of its own.
        EXPECT_EQ(shown, refusal("payment_qr_on_pdf", c.shown));
    }
    // The first column is put back to 0 so that is_active is the only damaged one. With both
    // damaged, the column named would depend on the order in which they are read.
    sql("UPDATE company_config SET payment_qr_on_pdf = 0, is_active = 'tak' WHERE id = 1");
    EXPECT_EQ(companies::load_company_by_id(pool, 1).error().text(), refusal("is_active", "'tak'"));
}

// One company's damaged yes/no fails no list of companies: both are listed,
// the damaged column stands as its text where the window asks for that
// value, logged once per listing. The active company and a switch to
// either answer in the same form.
TEST_F(Loaders, AYesNoOfOneCompanyLeavesTheListWithBothAndItsTextInItsPlace) {
    add_company(1);
    add_company(2);
    state->ksef_session.active_company_id.write([](auto& id) { id = 2; });
    sql("UPDATE company_config SET payment_qr_on_pdf = 'tak' WHERE id = 2");
    const std::string refusal = "Nieprawidłowa wartość tak/nie w bazie danych: kolumna payment_qr_on_pdf tabeli "
                                "company_config ma 'tak', a może mieć tylko 0 (nie) albo 1 (tak).";

    // Has to exist before the listing, since the log entry counted below is written while the rows
    // are read.
    test_support::LogCapture capture;
    const auto listed = call("list_companies");
    ASSERT_TRUE(listed.is_array()) << listed;
    ASSERT_EQ(listed.size(), 2u) << listed;
    // The undamaged company keeps a plain boolean, so the window can meet both forms of the same
    // field in one list.
    EXPECT_EQ(listed[0]["payment_qr_on_pdf"], false);
    EXPECT_EQ(listed[1]["company_name"], "Firma 2");
    EXPECT_EQ(listed[1]["nip"], "5260000002");
    EXPECT_EQ(listed[1]["invoice_number_pattern"], "FV/{YYYY}/{MM}/{NNN}");
    // In place of the boolean stands an object whose single key holds the refusal. Code that takes
    // this field for a boolean has to look at its type first.
    EXPECT_EQ(listed[1]["payment_qr_on_pdf"], json({{"unreadable", refusal}}));
    // Counted before the commands below run, because they read the same damaged row again and
    // could add entries of their own.
    EXPECT_EQ(capture.count(log::Level::Error, "app_lib::db",
                            "Nieprawidłowa wartość tak/nie: kolumna payment_qr_on_pdf tabeli company_config ma typ "
                            "TEXT i wartość 'tak'"),
              1u);

    EXPECT_EQ(call("get_active_company"), listed[1]);
    EXPECT_EQ(call("switch_company", {{"companyId", 1}}), listed[0]);
    EXPECT_EQ(call("switch_company", {{"companyId", 2}}), listed[1]);
    EXPECT_EQ(call("get_active_company"), listed[1]);
    // Only the two switches announce something; the listing and the two reads of the active
    // company add no event.
    ASSERT_EQ(frontend->events().size(), 2u);
    // The event is its name, a space and the company as JSON text. The text can be compared
    // exactly because nlohmann::json writes object keys in sorted order.
    EXPECT_EQ(frontend->events()[1], "company:switched " + json(listed[1]).dump());
}

// ---- lifecycle

class Lifecycle : public CompanyDb {};

TEST_F(Lifecycle, FirstCompanyBecomesActiveAndIsAnnounced) {
    auto created = call("create_company", {{"payload", minimal_company()}});
    ASSERT_TRUE(created.is_object()) << created;
    EXPECT_EQ(created["country_code"], "PL");
    EXPECT_EQ(created["invoice_number_pattern"], "FV/{YYYY}/{MM}/{NNN}");
    EXPECT_EQ(created["download_filename_pattern"], "{KIERUNEK}-{NUMER}");
    EXPECT_EQ(created["accent_color"], "blue");
    // The environment of the database it is created in, before any token is saved.
    EXPECT_EQ(created["ksef_environment"], "test");
    EXPECT_TRUE(created["regon"].is_null());
    EXPECT_TRUE(created["email"].is_null());
    const auto id = created["id"].get<std::int64_t>();
    // The choice is kept in the preferences table as text, besides the id in the session state, so
    // both places have to be written when the active company changes.
    EXPECT_EQ(scalar<std::string>("SELECT value FROM app_preferences WHERE key = 'active_company_id'"),
              std::to_string(id));
    EXPECT_EQ(call("get_active_company")["id"], id);
    ASSERT_EQ(frontend->events().size(), 1u);
    EXPECT_EQ(frontend->events()[0], "company:switched " + json(created).dump());

    // A second company must not take over: the active id stays with the first one and no further
    // event is sent.
    auto second = call("create_company", {{"payload", minimal_company("Beta")}});
    EXPECT_EQ(second["company_name"], "Beta");
    EXPECT_EQ(call("get_active_company")["id"], id);
    EXPECT_EQ(frontend->events().size(), 1u);
}

TEST_F(Lifecycle, CreationChecksCountryAddressAndPattern) {
    struct Case {
        json fields;
        std::string answer; // the stored country, or the refusal
    };
    // Each row changes the valid payload just enough to meet one rule. For 1234567890 the weighted
    // sum is 230, and 230 mod 11 is 10, which no single digit can match. 526-025-02-7 has nine
    // digits once the hyphens are gone, so its length is refused before any check digit. The
    // patterns with no sequence symbol, with two and with no text at all share one answer.
    const Case cases[] = {
        {{{"country_code", " de "}}, "DE"},
        {{{"country_code", "  "}}, "Kod kraju jest wymagany."},
        {{{"address_line1", "1 Main St"}},
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
        {{{"invoice_number_pattern", "FV/{YYYY}"}},
         "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
        {{{"invoice_number_pattern", "{NN}/{NNN}"}},
         "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
        {{{"invoice_number_pattern", ""}},
         "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"},
        {{{"nip", "1234567890"}}, "NIP firmy: NIP 1234567890 ma błędną cyfrę kontrolną."},
        {{{"nip", "526-025-02-7"}}, "NIP firmy: NIP musi składać się z 10 cyfr."},
        {{{"company_name", std::string(513, 'g')}}, "Nazwa firmy: tekst może mieć najwyżej 512 znaków (ma 513)."},
        // The invoice's text rules and the contact forms.
        {{{"company_name", "\u200b "}}, "Nazwa firmy nie może być pusta"},
        {{{"street", "Prosta\t1"}}, "Ulica firmy: tekst zawiera niedozwolony znak sterujący (U+0009)."},
        {{{"city", "War\u2028szawa"}}, "Miejscowość firmy: tekst zawiera niedozwolony znak (U+2028)."},
        {{{"invoice_number_pattern", "FV/\u202e{NNN}"}},
         "Wzorzec numeracji faktur: tekst zawiera niedozwolony znak (U+202E)."},
        {{{"postal_code", "abc"}}, "Kod pocztowy firmy: kod pocztowy musi mieć postać NN-NNN (np. 00-950)."},
        {{{"postal_code", "10115"}, {"country_code", "DE"}}, "DE"},
        {{{"email", "biuro@"}}, "E-mail firmy: adres e-mail ma nieprawidłową postać."},
    };
    const int accepted = 2; // the two foreign companies
    for (const auto& c : cases) {
        auto payload = minimal_company(" Gamma ");
        // update overwrites the keys that the case names and keeps the rest, so the other fields
        // stay valid.
        payload.update(c.fields);
        auto answer = call("create_company", {{"payload", payload}});
        // The form of the answer picks the check. A payload accepted by mistake still fails, since
        // its country code would be compared with the refusal text.
        if (answer.is_object()) {
            EXPECT_EQ(answer["country_code"], c.answer);
            // The outer spaces survive, so creation stores the name as given although it refuses
            // one that is blank.
            EXPECT_EQ(answer["company_name"], " Gamma ");
        } else {
            EXPECT_EQ(answer, c.answer) << c.fields;
        }
    }
    // Counting rows at the end shows that the refused payloads left nothing behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM company_config"), accepted);
}

TEST_F(Lifecycle, ListLeavesRemovedCompaniesOutInIdOrder) {
    EXPECT_EQ(call("list_companies"), json::array());
    // Inserted as 3, 1, 2 so that insertion order cannot pass for id order. With 2 removed, the
    // list has to be 1, 3.
    add_company(3);
    add_company(1);
    add_company(2);
    sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
    auto listed = call("list_companies");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], 1);
    EXPECT_EQ(listed[1]["id"], 3);
}

TEST_F(Lifecycle, StaleActiveCompanyIsClearedOnceWithAWarning) {
    test_support::LogCapture logs;
    // With no active id at all the answer is null too, but this adds no warning; the single one
    // counted below belongs to the stale id.
    EXPECT_TRUE(call("get_active_company").is_null());
    add_company(1);
    sql("UPDATE company_config SET is_active = 0 WHERE id = 1");
    state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    EXPECT_TRUE(call("get_active_company").is_null());
    // The call before has already cleared the id, so this one finds nothing stale and must not
    // warn again.
    EXPECT_TRUE(call("get_active_company").is_null());
    EXPECT_EQ(logs.count(log::Level::Warn, "app_lib::commands::companies",
                         "Active company_id=1 not found in DB or inactive - clearing stale state"),
              1u);
    EXPECT_FALSE(app_state::read_active_company_id(*state));
}

TEST_F(Lifecycle, DeletionRules) {
    add_company(1);
    add_company(2);
    add_company(3);
    state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    // Company 2 has an issued draft and a received local invoice, neither of which blocks
    // deletion. Company 3 has an issued invoice in ready_to_send, which already does.
    sql("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, company_id) VALUES "
        "('A', '2025-01-01', 'issued', 'draft', 2), ('B', '2025-01-01', 'received', 'local', 2), "
        "('C', '2025-01-01', 'issued', 'ready_to_send', 3)");
    EXPECT_EQ(call("delete_company", {{"id", 1}}), "Nie można usunąć aktywnej firmy. Przełącz na inną firmę najpierw.");
    EXPECT_EQ(call("delete_company", {{"id", 3}}),
              "Nie można usunąć firmy z fakturami wysłanymi/zaakceptowanymi w KSeF");
    EXPECT_TRUE(call("delete_company", {{"id", 2}}).is_null());
    // The invoices outlive the removal and keep their company_id, so code that reads them must be
    // ready for a company that is no longer active.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE company_id = 2"), 2);
    EXPECT_EQ(call("delete_company", {{"id", 2}}), "Firma nie istnieje lub została już usunięta");
}

// ---- updates

class Updates : public CompanyDb {
  protected:
    // Makes company 1 active because update_company_config takes no id and works on the active
    // company.
    Updates() {
        add_company(1);
        state->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    }
    // Returns the company as it stands after the write, or the refusal as a JSON string. Indexing
    // the answer by a field name is therefore right only where success is expected.
    json update(json payload, std::int64_t id = 1) {
        return call("update_company", {{"id", id}, {"payload", payload}});
    }
    // Reads the stored text past the loaders, so their trimming and checks do not colour the
    // result. NULL comes back as a marker, which keeps it apart from an empty text. A column name
    // cannot be a bound parameter, hence the formatting.
    std::string column(std::string_view name) {
        auto connection = MUST(pool->acquire());
        auto value = MUST(connection->query_scalar<std::optional<std::string>>(
            fmt::format("SELECT {} FROM company_config WHERE id = 1", name)));
        return value.value_or("<null>");
    }
};

TEST_F(Updates, EmptyPayloadWritesNothingEvenForARemovedCompany) {
    // The old timestamp would give away any write, even one that changed no other column.
    sql("UPDATE company_config SET updated_at = '2000-01-01 00:00:00', is_active = 0 WHERE id = 1");
    auto answer = update(json::object());
    EXPECT_EQ(answer["is_active"], false);
    EXPECT_EQ(answer["updated_at"], "2000-01-01 00:00:00");
    // One real field is enough to bring the active check back: the same removed row that could be
    // read cannot be written.
    EXPECT_EQ(update({{"company_name", "X"}}), "Firma nie istnieje lub została usunięta");
}

// The company's NIP is stored as its ten digits; one that is no NIP is refused and the stored one stays.
TEST_F(Updates, NipIsNormalisedOrRefused) {
    EXPECT_EQ(update({{"nip", "PL 526-025-02-74"}})["nip"], "5260250274");
    EXPECT_EQ(update({{"nip", "1234567890"}}), "NIP firmy: NIP 1234567890 ma błędną cyfrę kontrolną.");
    // Still the digits from the first update, so the refused NIP did not touch the row.
    EXPECT_EQ(column("nip"), "5260250274");
    EXPECT_EQ(update({{"city", std::string(600, 'w')}}),
              "Miejscowość firmy: tekst może mieć najwyżej 512 znaków (ma 600).");
}

// A postal code alone is judged by the country the company keeps; the KSeF token by its form.
TEST_F(Updates, PostalCodeEMailAndTokenForms) {
    // Kept from before the refusals, to be compared at the end.
    const std::string email = column("email"), token = column("ksef_token_encrypted");
    EXPECT_EQ(update({{"postal_code", "00950"}}),
              "Kod pocztowy firmy: kod pocztowy musi mieć postać NN-NNN (np. 00-950).");
    // Country and code arrive together, so the code is judged by the new country. This also leaves
    // DE stored, which the next update, sending a code alone, relies on.
    EXPECT_EQ(update({{"postal_code", "10115"}, {"country_code", "DE"}})["postal_code"], "10115");
    EXPECT_EQ(update({{"postal_code", "D-10117"}})["postal_code"], "D-10117");
    EXPECT_EQ(update({{"email", "biuro firma.pl"}}), "E-mail firmy: adres e-mail ma nieprawidłową postać.");
    EXPECT_EQ(
        update({{"ksef_token", "abc def"}}),
        "Token KSeF może zawierać tylko litery, cyfry i znaki drukowalne ASCII, bez spacji i znaków sterujących.");
    // 1 << 20 is 1048576 characters. The message gives the length but does not repeat the token.
    EXPECT_EQ(update({{"ksef_token", std::string(1 << 20, 'a')}}),
              "Token KSeF może mieć najwyżej 256 znaków (ma 1048576).");
    EXPECT_EQ(column("email"), email);
    EXPECT_EQ(column("ksef_token_encrypted"), token);
}

TEST_F(Updates, MissingCompany) {
    // A missing company is met at three different steps. An empty payload only reads the row, so
    // the plain query error comes through. Ordinary fields fail at the write. A sequence number
    // needs the stored pattern first, to work out its period, and fails while fetching that.
    EXPECT_EQ(update(json::object(), 9), no_row);
    EXPECT_EQ(update({{"company_name", "X"}}, 9), "Firma nie istnieje lub została usunięta");
    EXPECT_EQ(update({{"next_invoice_sequence", 2}}, 9),
              std::string("Nie udało się pobrać wzorca numeracji faktur: ") + no_row);
}

TEST_F(Updates, PatternsAndSequencesWithTheirPeriods) {
    struct Case {
        json payload;
        std::string answer; // "" for success
        std::string period;
    };
    const std::string pattern_text =
        "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";
    // The period follows the date symbols in the pattern: {YYYY} with {MM} gives 2025-03, {YY}
    // alone gives the full year 2025, and no date symbol gives an empty text. Sequence numbers
    // start at 1, so 0 and -4 are refused.
    const Case cases[] = {
        {{{"invoice_number_pattern", "FV/{YYYY}/{MM}/{NNN}"}}, "", "2025-03"},
        {{{"invoice_number_pattern", "F/{YY}/{N}"}}, "", "2025"},
        {{{"invoice_number_pattern", "F-{N}"}}, "", ""},
        {{{"invoice_number_pattern", "FV/{YYYY}"}}, pattern_text, ""},
        {{{"invoice_number_pattern", "{NN}{NNN}"}}, pattern_text, ""},
        {{{"invoice_number_pattern", ""}}, pattern_text, ""},
        {{{"next_invoice_sequence", 0}}, "Numer sekwencyjny musi być >= 1", ""},
        {{{"next_invoice_sequence", -4}}, "Numer sekwencyjny musi być >= 1", ""},
    };
    for (const auto& c : cases) {
        // Put back before each case. The period 'old' is a value no pattern yields, so a success
        // must replace it and a refusal must leave it there.
        sql("UPDATE company_config SET invoice_number_pattern = 'K/{N}', last_sequence_period = 'old'");
        auto answer = update(c.payload);
        if (c.answer.empty()) {
            EXPECT_EQ(answer["last_sequence_period"], c.period) << c.payload;
        } else {
            EXPECT_EQ(answer, c.answer) << c.payload;
            EXPECT_EQ(column("last_sequence_period"), "old");
        }
    }
    // A month without a year in the pattern still gives a period with the year, 2025-03. The
    // payload holds only the sequence, so the period comes from the stored pattern.
    sql("UPDATE company_config SET invoice_number_pattern = 'A/{MM}/{N}'");
    EXPECT_EQ(update({{"next_invoice_sequence", 1}})["last_sequence_period"], "2025-03");
}

TEST_F(Updates, ActiveCompanyUpdateChecksThePatternAndWritesTheFileNamePattern) {
    auto refused = call("update_company_config", {{"payload", {{"invoice_number_pattern", "bez"}}}});
    EXPECT_EQ(refused, "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
    auto answer = call("update_company_config", {{"payload", {{"download_filename_pattern", "{NUMER}"}}}});
    EXPECT_EQ(answer["download_filename_pattern"], "{NUMER}");
    // The mere presence of a correction field is refused, even when it is false. The answer is
    // about that field and not about the pattern, which is invalid as well, so this check comes
    // first.
    EXPECT_EQ(call("update_company_config",
                   {{"payload", {{"disable_correction_numbering", false}, {"invoice_number_pattern", "bez"}}}}),
              "Pola numeracji korygujących są obsługiwane przez update_company");
}

TEST_F(Updates, CorrectionNumbering) {
    sql("UPDATE company_config SET invoice_number_pattern = 'FV/{N}'");
    // Equal to the regular pattern set just above. With the same text, corrections and ordinary
    // invoices could be given the same numbers.
    EXPECT_EQ(update({{"correction_number_pattern", "FV/{N}"}}),
              "Wzorzec korygujących musi się różnić od wzorca faktur regularnych");
    auto answer = update({{"correction_number_pattern", "fv/{YYYY}/{N}"}});
    EXPECT_EQ(answer["correction_number_pattern"], "fv/{YYYY}/{N}");
    EXPECT_EQ(answer["last_correction_period"], "2025");
    // Switching off wins over a pattern sent in the same payload: both the pattern and its period
    // are cleared.
    answer = update({{"disable_correction_numbering", true}, {"correction_number_pattern", "K/{N}"}});
    EXPECT_TRUE(answer["correction_number_pattern"].is_null());
    EXPECT_TRUE(answer["last_correction_period"].is_null());
    // The next number may be set while no correction pattern is stored. There is then nothing to
    // derive a period from, so it stays null.
    answer = update({{"next_correction_sequence", 4}});
    EXPECT_EQ(answer["next_correction_sequence"], 4);
    EXPECT_TRUE(answer["last_correction_period"].is_null());
    EXPECT_EQ(update({{"next_correction_sequence", 0}}), "Numer sekwencyjny korygujących musi być >= 1");
}

TEST_F(Updates, CountryAndAddressLines) {
    const std::string polish_lines = "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w "
                                     "Polsce wypełnij ulicę, numer budynku, kod pocztowy i miasto.";
    struct Case {
        const char* stored_country;
        std::optional<std::string> stored_line1;
        json payload;
        std::string answer; // "" for success
        std::string country, line1, line2;
    };
    // A code is put in capitals and must be in the dictionary. Free address lines belong to
    // foreign addresses only: DE with Alt 1 loses the line on moving to PL but keeps it on moving
    // to FR. A second line alone is accepted when the stored row already has a first one. Runs of
    // spaces shrink, so the spaced Haupt Str 1 is stored with single ones.
    const Case cases[] = {
        {"PL", std::nullopt, {{"country_code", "pl"}}, "", "PL", "<null>", "<null>"},
        {"PL", std::nullopt, {{"country_code", "de"}}, "", "DE", "<null>", "<null>"},
        {"PL",
         std::nullopt,
         {{"country_code", "XX"}},
         "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.",
         "PL",
         "<null>",
         "<null>"},
        {"DE", std::nullopt, {{"address_line1", "  Haupt   Str  1 "}}, "", "DE", "Haupt Str 1", "<null>"},
        {"DE", "Alt 1", {{"country_code", "PL"}}, "", "PL", "<null>", "<null>"},
        {"PL", std::nullopt, {{"address_line1", "x"}}, polish_lines, "PL", "<null>", "<null>"},
        {"DE", "Alt 1", {{"address_line2", "Berlin"}}, "", "DE", "Alt 1", "Berlin"},
        {"DE",
         std::nullopt,
         {{"address_line2", "Berlin"}},
         "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.",
         "DE",
         "<null>",
         "<null>"},
        {"DE", "Alt 1", {{"country_code", "FR"}}, "", "FR", "Alt 1", "<null>"},
    };
    for (const auto& c : cases) {
        auto connection = MUST(pool->acquire());
        // Each case starts from its own stored country and first line; an empty optional is
        // written as NULL. The second line is cleared so that Berlin from an earlier case cannot
        // linger.
        MUST(connection->execute(
            "UPDATE company_config SET country_code = ?, address_line1 = ?, address_line2 = NULL WHERE id = 1",
            c.stored_country, c.stored_line1));
        auto answer = update(c.payload);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer) << c.payload;
        }
        // Checked after refusals too, where the expected values are the stored ones: a refused
        // update must not write part of its payload.
        EXPECT_EQ(column("country_code"), c.country) << c.payload;
        EXPECT_EQ(column("address_line1"), c.line1) << c.payload;
        EXPECT_EQ(column("address_line2"), c.line2) << c.payload;
    }
}

TEST_F(Updates, TokenIsStoredProtectedEvenWhenEmpty) {
    update({{"ksef_token", ""}, {"accent_color", "teal"}, {"ksef_environment", "demo"}});
    // The prefix marks the protected form; the column is compared by prefix only, as the rest is
    // not fixed by the test.
    EXPECT_TRUE(column("ksef_token_encrypted").starts_with("enc1:"));
    EXPECT_EQ(column("accent_color"), "teal");
    EXPECT_EQ(column("ksef_environment"), "demo");
}

// ---- KSeF context and invoice settings

class Settings : public CompanyDb {
  protected:
    // Sets just the id, name and NIP and leaves the other columns to the table's defaults. The NIP
    // matters, because the authentication context has to begin with it.
    Settings() { sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"); }
    std::optional<std::string> stored(std::string_view column) {
        return scalar<std::optional<std::string>>(fmt::format("SELECT {} FROM company_config WHERE id = 1", column));
    }
};

TEST_F(Settings, IdwewForms) {
    struct Case {
        const char* given;
        std::string context_answer; // "" for success
        // The filter is held to the form alone, while the context must also match the company's
        // own NIP. One input can therefore pass here and be refused there.
        bool filter_accepts;
        std::optional<std::string> stored;
    };
    const auto refused = [](std::string_view v) {
        return fmt::format("Niepoprawny IDWew '{}' — oczekiwano formatu NIP-XXXXX (np. 1234567890-00001)", v);
    };
    // The malformed ones begin with 0, have zeros in both the second and third place, use an
    // underscore, or end in four digits instead of five. 1234567890-00001 has the right form, so
    // the filter takes it, but it does not begin with 5260250274 and the context refuses it. Blank
    // input clears the stored value.
    const Case cases[] = {
        {" 5260250274-00001 ", "", true, "5260250274-00001"},
        {"   ", "", true, std::nullopt},
        {"0260250274-00001", refused("0260250274-00001"), false, std::nullopt},
        {"5000250274-00001", refused("5000250274-00001"), false, std::nullopt},
        {"5260250274_00001", refused("5260250274_00001"), false, std::nullopt},
        {"5260250274-0001", refused("5260250274-0001"), false, std::nullopt},
        {"1234567890-00001",
         "IDWew '1234567890-00001' nie pasuje do NIP firmy (5260250274) — kontekst uwierzytelniania musi zaczynać się "
         "od NIP profilu",
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this, a context stored by an earlier case could satisfy the check of a later
        // one.
        sql("UPDATE company_config SET auth_context_idwew = NULL, podmiot3_filter = NULL");
        auto answer = call("update_auth_context_idwew", {{"companyId", 1}, {"idwew", c.given}});
        if (c.context_answer.empty()) {
            EXPECT_TRUE(answer.is_null()) << c.given << answer;
            EXPECT_EQ(stored("auth_context_idwew"), c.stored);
        } else {
            EXPECT_EQ(answer, c.context_answer);
        }
        answer = call("update_podmiot3_filter", {{"companyId", 1}, {"idwew", c.given}});
        EXPECT_EQ(answer.is_null(), c.filter_accepts) << c.given << answer;
    }
}

TEST_F(Settings, ContextChangeDropsTheCachedSessionAndNeedsARow) {
    // Stands for a session opened under the old context. It must go when the context changes, or
    // later calls would go on using a login made for another one.
    state->ksef_session.sessions.write([](auto& sessions) { sessions[1] = {"ref", "token"}; });
    // The company is removed but its row is still there, and that is enough for the context to be
    // changed.
    sql("UPDATE company_config SET is_active = 0");
    EXPECT_TRUE(call("update_auth_context_idwew", {{"companyId", 1}, {"idwew", "5260250274-00009"}}).is_null());
    EXPECT_TRUE(state->ksef_session.sessions.copy().empty());
    // A value has to be compared with the company's NIP, so the missing row shows up before the
    // write. The blank value below has nothing to compare, and its answer speaks of the failed
    // write instead.
    EXPECT_EQ(call("update_auth_context_idwew", {{"companyId", 7}, {"idwew", "5260250274-00009"}}),
              "Nie znaleziono firmy o id 7");
    EXPECT_EQ(call("update_auth_context_idwew", {{"companyId", 7}, {"idwew", ""}}),
              "Nie udało się zapisać kontekstu uwierzytelniania — nie znaleziono firmy o id 7");
}

TEST_F(Settings, ExemptionDefaultsExtraTextAndQr) {
    // One blank part is enough for a refusal, even with the other filled in; spaces count as
    // blank.
    EXPECT_EQ(call("save_vat_exemption_defaults", {{"companyId", 1}, {"reasonType", "  "}, {"reason", "x"}}),
              "reason_type and reason must not be empty");
    EXPECT_TRUE(
        call("save_vat_exemption_defaults", {{"companyId", 1}, {"reasonType", " statute "}, {"reason", " art. "}})
            .is_null());
    EXPECT_EQ(stored("last_vat_exemption_reason_type"), "statute");
    EXPECT_EQ(stored("last_vat_exemption_reason"), "art.");
    EXPECT_EQ(call("save_vat_exemption_defaults", {{"companyId", 5}, {"reasonType", "a"}, {"reason", "b"}}),
              "Company 5 not found — VAT exemption defaults were not saved");
    EXPECT_EQ(
        call("save_vat_exemption_defaults", {{"companyId", 1}, {"reasonType", "other"}, {"reason", "art.\u2028 5"}}),
        "Podstawa zwolnienia: tekst zawiera niedozwolony znak (U+2028).");
    // The refused call has left the earlier reason in place.
    EXPECT_EQ(stored("last_vat_exemption_reason"), "art.");

    std::string polish;
    // This letter takes two bytes in UTF-8, so the text has 500 characters in 1000 bytes. It
    // passes only if the limit counts characters; one more letter makes the 501 of the next
    // answer.
    for (int i = 0; i < 500; ++i) polish += "ż";
    EXPECT_TRUE(call("update_invoice_extra_text", {{"companyId", 1}, {"text", polish}}).is_null());
    EXPECT_EQ(call("update_invoice_extra_text", {{"companyId", 1}, {"text", polish + "a"}})["message"],
              "Dodatkowy tekst moze miec maksymalnie 500 znakow (otrzymano: 501)");
    EXPECT_EQ(call("update_invoice_extra_text", {{"companyId", 1}, {"text", "Dzi\u0119kujemy\x01"}})["message"],
              "Dodatkowy tekst: tekst zawiera niedozwolony znak sterujący (U+0001).");
    // A line break is allowed in this text, unlike the control character U+0001 refused above.
    EXPECT_TRUE(call("update_invoice_extra_text", {{"companyId", 1}, {"text", "Linia 1\nLinia 2"}}).is_null());
    EXPECT_TRUE(call("update_invoice_extra_text", {{"companyId", 1}, {"text", ""}}).is_null());
    // Empty text is stored as NULL, so there is one form for having no extra text.
    EXPECT_EQ(stored("invoice_extra_text"), std::nullopt);
    // One event for each of the three accepted texts, clearing included; the two refused ones
    // announced nothing.
    EXPECT_EQ(frontend->events(),
              (std::vector<std::string>{"company:personalization-updated 1", "company:personalization-updated 1",
                                        "company:personalization-updated 1"}));

    // A company id without a row is refused and announces nothing.
    auto missing = call("update_invoice_extra_text", {{"companyId", 9}, {"text", "x"}});
    EXPECT_EQ(missing, (json{{"code", "UNKNOWN"}, {"message", "Firma o ID 9 nie istnieje lub jest nieaktywna"}}));
    EXPECT_EQ(frontend->events().size(), 3u);

    EXPECT_TRUE(call("update_payment_qr_on_pdf", {{"companyId", 1}, {"enabled", true}}).is_null());
    // Stored as the integer 1, one of the two values that the yes/no reader accepts.
    EXPECT_EQ(scalar<std::int64_t>("SELECT payment_qr_on_pdf FROM company_config"), 1);
    EXPECT_EQ(call("update_payment_qr_on_pdf", {{"companyId", 4}, {"enabled", true}})["message"],
              "Nie udało się zapisać ustawienia kodu QR — nie znaleziono firmy o id 4");
}

} // namespace
} // namespace companies_test

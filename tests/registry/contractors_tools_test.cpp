// The contractor tools: the look-up that pre-fills a new contractor, the
// duplicate hint of each face, the merge of an update (address lines, the
// tax identifier alias) in one transaction, the JSON forms, and the company
// look-up tool's reply.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/registry/contractors.hpp"
#include "db/sqlite.hpp"
#include "support/fake_http.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::contractors;
using nlohmann::json;

namespace {

using tools_test::with;

// Calls the contractor tools directly, in the test's own process, on a test database and with a
// local HTTP server in place of the company look-up service. A test puts rows in with plain SQL,
// takes a context for a company and a face (console or agent), and compares the returned JSON or
// the refusal's text. A test that needs the look-up must call lookup_answers first, since that
// starts the server and publishes its address in an environment variable. That variable belongs to
// the whole process, so the destructor removes it; otherwise a later test would be sent to a
// server that is gone.
class ContractorTools : public tools_test::ToolDb {
  protected:
    ~ContractorTools() override { ::unsetenv("TOLVKA_COMPANY_LOOKUP_URL"); }

    // The text is a raw SQL tuple in the column order below. Writing past the tools lets a test
    // have rows such as a shared contractor (company NULL) or a deleted one (is_active 0). The id
    // returned is the highest in the table, that is, the row just inserted.
    std::int64_t stored(std::string_view values) {
        sql(fmt::format("INSERT INTO contractors (company_id, name, nip, country_code, address_line1, address_line2, "
                        "phone, is_jst, is_active) VALUES ({})",
                        values));
        return scalar<std::int64_t>("SELECT MAX(id) FROM contractors");
    }

    // The look-up service answering every NIP with `body` and `status`.
    void lookup_answers(int status, std::string body) {
        // Status and body are captured by value because the handler runs after this function has
        // returned.
        peer_.server().Get("/api/company", [status, body](const httplib::Request& request, httplib::Response& out) {
            queried_nip = request.get_param_value("nip");
            out.status = status;
            out.set_content(body, "application/json");
        });
        // The handler is registered before the start, and the address is published only once the
        // server is running.
        peer_.start();
        ::setenv("TOLVKA_COMPANY_LOOKUP_URL", peer_.base_url().c_str(), 1);
    }

    // Static, so the handler can write it without capturing the fixture. It keeps its value from
    // one test to the next until another look-up overwrites it.
    static inline std::string queried_nip;
    test_support::FakeHttpPeer peer_;
};

// Three kinds of missing value on purpose: a space for regon, an empty street and a tab for the
// apartment number. They do not all end up the same in the stored contractor.
constexpr const char* found_company = R"({"nip": "5261040828", "name": "Alfa Sp. z o.o.", "regon": " ",
    "street": "", "building_number": "12", "apartment_number": "\t", "postal_code": "00-950", "city": "Warszawa"})";

// Dereferences the result unchecked, so it is only for calls expected to succeed. The order of the
// list is kept, which lets the tests check sorting too.
std::vector<std::string> names(const app_lib::Result<nlohmann::ordered_json>& list) {
    std::vector<std::string> out;
    for (const auto& c : *list) out.push_back(c["name"]);
    return out;
}

// The rows go in out of order, so the result cannot come from the ids. Wspólny stands after Zeta
// although it sorts before it by name, because shared rows follow the company's own; Beta stands
// before Zeta although it was inserted later. Obcy belongs to company 2 and stays out of both
// lists.
TEST_F(ContractorTools, ListsOwnThenSharedAndDeletedOnlyWithAll) {
    stored("NULL, 'Wspólny', NULL, 'PL', NULL, NULL, NULL, 0, 1");
    stored("1, 'Zeta', NULL, 'PL', NULL, NULL, NULL, 0, 1");
    stored("1, 'Beta', NULL, 'PL', NULL, NULL, NULL, 0, 0");
    stored("2, 'Obcy', NULL, 'PL', NULL, NULL, NULL, 0, 1");
    auto c = context();
    EXPECT_EQ(names(list_contractors(c, {})), (std::vector<std::string>{"Zeta", "Wspólny"}));
    EXPECT_EQ(names(list_contractors(c, with<ListContractorsParams>([&](auto& p) { p.all = true; }))),
              (std::vector<std::string>{"Beta", "Zeta", "Wspólny"}));
}

TEST_F(ContractorTools, DuplicateRefusalCarriesTheHintOfTheFace) {
    stored("1, 'Alfa', '5261040828', 'PL', NULL, NULL, NULL, 0, 1");
    const std::string duplicate = "Kontrahent o NIP 5261040828 już istnieje (id: 1, nazwa: Alfa).";
    // The name differs from the stored Alfa, so only the NIP can match, and it does so despite the
    // spaces around it.
    CreateContractorParams p{};
    p.name = "Alfa 2";
    p.nip = " 5261040828 ";
    // The second argument picks the face. The refusal is the same for both; the console adds a
    // line naming its flag, the agent a sentence naming the JSON field.
    auto cli = context(1, false);
    auto mcp = context(1, true);
    EXPECT_EQ(refusal(create_contractor(cli, p)), duplicate + "\nUżyj --allow-duplicate żeby mimo to dodać.");
    EXPECT_EQ(refusal(create_contractor(mcp, p)), duplicate + " Ustaw allow_duplicate na true, żeby mimo to utworzyć.");
    // Without a NIP the name is compared, ignoring case: ALFA meets the stored Alfa. The message
    // repeats the name as it was typed.
    EXPECT_EQ(refusal(create_contractor_from_json(cli, json{{"name", "ALFA"}})),
              "Kontrahent o nazwie \"ALFA\" już istnieje (id: 1, nazwa: Alfa).\nUżyj --allow-duplicate żeby mimo to "
              "dodać.");
    // Other refusals pass unchanged.
    EXPECT_EQ(refusal(create_contractor(cli, with<CreateContractorParams>([&](auto& p) {
                                            p.name = "Beta";
                                            p.country_code = "XX";
                                        }))),
              "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
    EXPECT_EQ(refusal(create_contractor(cli, with<CreateContractorParams>([&](auto& p) {
                                            p.name = "Beta";
                                            p.tax_id_type = "IDWEW";
                                        }))),
              "Rodzaj identyfikatora podatkowego \"IDWEW\" jest nieznany. Dozwolone: NIP, PESEL, VAT_EU, OTHER, NONE.");
    // The same request that was refused twice above now passes, so the flag alone makes the
    // difference.
    p.allow_duplicate = true;
    EXPECT_EQ(MUST(create_contractor(cli, p))["name"], "Alfa 2");
}

// Two creations of one NIP: the one that waits for the write lock sees the
// row the other committed and refuses, instead of inserting a second one.
TEST_F(ContractorTools, CreationChecksDuplicatesInsideItsTransaction) {
    auto writer = MUST(pool->acquire());
    // An immediate transaction takes SQLite's write lock at once, so the creation in the other
    // thread has to wait for the commit.
    auto held = MUST(app_lib::db::Transaction::begin(*writer, app_lib::db::Begin::Immediate));
    // Not yet committed, so another connection cannot see this row. A duplicate check made before
    // getting the lock would find nothing and let a second contractor in.
    MUST(writer->execute("INSERT INTO contractors (company_id, name, nip) VALUES (1, 'Alfa', '5261040828')"));

    auto c = context();
    // Written by the thread and read only after join(), so it needs no lock of its own.
    std::optional<ToolResult> result;
    std::thread create([&] {
        result = create_contractor(c, with<CreateContractorParams>([&](auto& p) {
                                       p.name = "Alfa bis";
                                       p.nip = "5261040828";
                                   }));
    });
    // Gives the thread time to reach the lock. If it starts later, it finds the row committed and
    // refuses all the same, so a slow start does not fail the test. The pause must stay shorter
    // than the time the creation is willing to wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The commit has to come before the join: the thread is waiting for the lock held here.
    MUST(held.commit());
    create.join();

    EXPECT_TRUE(refusal(*result).starts_with("Kontrahent o NIP 5261040828 już istnieje")) << refusal(*result);
    // The one row is the one the held transaction inserted.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"), 1);
}

TEST_F(ContractorTools, FromNipFillsWhatTheCallerLeftOut) {
    lookup_answers(200, found_company);
    auto c = context();
    // The typed city must win over the found Warszawa, while the name, left out here, is taken
    // from the service.
    const auto created = MUST(create_contractor(c, with<CreateContractorParams>([&](auto& p) {
                                                    p.city = "Kraków";
                                                    p.from_nip = "526-104-08-28";
                                                })));
    // The dashes are gone before the service is asked: 526-104-08-28 arrives as 5261040828.
    EXPECT_EQ(queried_nip, "5261040828");
    EXPECT_EQ(created["name"], "Alfa Sp. z o.o.");
    EXPECT_EQ(created["nip"], "5261040828");
    EXPECT_EQ(created["city"], "Kraków");
    // An empty street is stored as an empty text, whereas the regon and apartment number, made
    // only of white space, become null below.
    EXPECT_EQ(created["street"], "");
    EXPECT_EQ(created["building_number"], "12");
    EXPECT_TRUE(created["regon"].is_null());
    EXPECT_TRUE(created["apartment_number"].is_null());
    EXPECT_EQ(created["country_code"], "PL");

    // The look-up alone shows what creation adds: regon is still a single space here and becomes
    // null only when the contractor is stored. The tab in the apartment number is already null at
    // this point.
    const auto answer = MUST(lookup_company_by_nip(c, {"5261040828"}));
    // An ordered_json compares its members in sequence, so the order of the keys is checked along
    // with their values.
    const nlohmann::ordered_json expected = {{"name", "Alfa Sp. z o.o."},
                                             {"nip", "5261040828"},
                                             {"regon", " "},
                                             {"street", ""},
                                             {"building_number", "12"},
                                             {"apartment_number", nullptr},
                                             {"postal_code", "00-950"},
                                             {"city", "Warszawa"},
                                             {"country_code", "PL"}};
    EXPECT_EQ(answer, expected);
}

// A name typed beside `--from-nip` wins over the found one, even an empty
// one, which the register refuses; only a name left out on the command line
// gets the flag hint, never an agent's call.
TEST_F(ContractorTools, AGivenNameIsKeptAndAnEmptyOneRefused) {
    lookup_answers(200, found_company);
    // name_given tells a name typed as empty from one left out, which the text alone cannot, since
    // it is empty in both cases.
    struct Case {
        const char* name;
        bool from_mcp;
        std::string given;
        bool name_given;
        std::optional<std::string> from_nip;
        std::string outcome; // the stored name or the refusal
    };
    // The third and fourth rows differ only in the face: the same missing name gets the flag hint
    // on the console and the register's own refusal for an agent. The last row shows that a name
    // of spaces counts as empty.
    const Case cases[] = {
        {"typed name beside the look-up", false, "Beta", true, "5261040828", "Beta"},
        {"typed empty name beside the look-up", false, "", true, "5261040828", "Nazwa kontrahenta nie może być pusta"},
        {"no name on the command line", false, "", false, std::nullopt, "Wymagana flaga --name (lub użyj --from-json)"},
        {"agent's empty name", true, "", false, std::nullopt, "Nazwa kontrahenta nie może być pusta"},
        {"agent's blank name", true, "  ", false, std::nullopt, "Nazwa kontrahenta nie może być pusta"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = context(1, k.from_mcp);
        auto created = create_contractor(c, with<CreateContractorParams>([&](auto& p) {
                                             p.name = k.given;
                                             p.name_given = k.name_given;
                                             p.from_nip = k.from_nip;
                                             // The first row stores the NIP that the second looks
                                             // up again. Without this, the duplicate check could
                                             // answer in place of the check on the name.
                                             p.allow_duplicate = true;
                                         }));
        EXPECT_EQ(created ? (*created)["name"].get<std::string>() : created.error().text(), k.outcome);
    }
}

// Covers a company the service does not know and a number that cannot be a NIP. The eight digits
// get a message of their own although the server would answer 404, so the length is judged apart
// from the service's reply.
TEST_F(ContractorTools, FailedLookUpStoresNothing) {
    lookup_answers(404, "{}");
    auto c = context();
    EXPECT_EQ(refusal(create_contractor(c, with<CreateContractorParams>([&](auto& p) { p.from_nip = "5261040828"; }))),
              "Nie znaleziono firmy o podanym NIP");
    EXPECT_EQ(refusal(create_contractor(c, with<CreateContractorParams>([&](auto& p) { p.from_nip = "52610408"; }))),
              "NIP musi składać się z 10 cyfr");
    EXPECT_EQ(refusal(lookup_company_by_nip(c, {"5261040828"})), "Nie znaleziono firmy o podanym NIP");
    // Neither refused creation left a half-filled row behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"), 0);
}

// Only the exact word EU_VAT, in any mix of case, is turned into VAT_EU. A hyphen or a leading
// space makes it another text, which is passed on unchanged, and a value left out stays left out.
TEST_F(ContractorTools, TaxIdentifierAlias) {
    struct Case {
        std::optional<std::string> given, expected;
    } cases[] = {
        {"EU_VAT", "VAT_EU"},   {"eu_vat", "VAT_EU"}, {"Eu_Vat", "VAT_EU"},         {"EU-VAT", "EU-VAT"},
        {" EU_VAT", " EU_VAT"}, {"VAT_EU", "VAT_EU"}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_tax_id_type_alias(c.given), c.expected) << c.given.value_or("-");
}

// For a foreign country, a line left out keeps its stored value: DE with only "Mitte" as line two
// gives "Hauptstr. 1" and "Mitte". A blank first line clears both, the stored second one included.
// For Poland, also when written " pl ", or with no country at all, stored lines are not carried
// over and only the given ones remain.
TEST_F(ContractorTools, AddressLinesOfAnUpdate) {
    using O = std::optional<std::string>;
    const O s1 = "Hauptstr. 1", s2 = "10115 Berlin";
    struct Case {
        O country, given1, given2;
        // Empty braces mean that both lines are absent, which is not the same as two empty texts.
        AddressLines expected;
    } cases[] = {
        {"DE", {}, {}, {s1, s2}},
        {"DE", {}, "Mitte", {s1, "Mitte"}},
        {"DE", "  ", {}, {}},
        {"DE", "Neue 2", {}, {"Neue 2", s2}},
        {"DE", "Neue 2", "Mitte", {"Neue 2", "Mitte"}},
        {" pl ", {}, {}, {}},
        {"PL", "Neue 2", {}, {"Neue 2", {}}},
        {{}, {}, "Mitte", {{}, "Mitte"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_contractor_address_lines(c.country, c.given1, c.given2, s1, s2), c.expected)
            << c.country.value_or("-") << " " << c.given1.value_or("-") << " " << c.given2.value_or("-");
}

TEST_F(ContractorTools, UpdateChangesOnlyWhatIsGiven) {
    // A German contractor, because only a foreign address keeps its stored lines when an update
    // leaves them out.
    const auto id = stored("1, 'Müller GmbH', NULL, 'DE', 'Hauptstr. 1', '10115 Berlin', '111', 1, 1");
    auto c = context();
    // Only the phone is given; the checks below make sure that the merge did not reset the other
    // fields to their defaults.
    const auto phoned = MUST(update_contractor(c, with<UpdateContractorParams>([&](auto& p) {
                                                   p.id = id;
                                                   p.phone = "222";
                                               })));
    EXPECT_EQ(phoned["phone"], "222");
    EXPECT_EQ(phoned["name"], "Müller GmbH");
    EXPECT_EQ(phoned["country_code"], "DE");
    EXPECT_EQ(phoned["address_line2"], "10115 Berlin");
    EXPECT_EQ(phoned["is_jst"], true);

    // The given second line joins the stored first one, and the tax identifier alias is resolved
    // on the way to the database.
    const auto moved = MUST(update_contractor(c, with<UpdateContractorParams>([&](auto& p) {
                                                  p.id = id;
                                                  p.address_line2 = "Mitte";
                                                  p.tax_id_type = "eu_vat";
                                              })));
    EXPECT_EQ(moved["address_line1"], "Hauptstr. 1");
    EXPECT_EQ(moved["address_line2"], "Mitte");
    EXPECT_EQ(moved["tax_id_type"], "VAT_EU");

    // Deletes the row first, to show that neither form of update brings a deleted contractor back.
    MUST(delete_contractor(c, {id}));
    EXPECT_EQ(refusal(update_contractor(c, with<UpdateContractorParams>([&](auto& p) {
                                            p.id = id;
                                            p.phone = "3";
                                        }))),
              fmt::format("Kontrahent o ID {} nie istnieje lub został usunięty", id));
    // The JSON form refuses the same deleted row in words of its own, without the id.
    EXPECT_EQ(refusal(update_contractor_from_json(c, json{{"id", id}, {"name", "X"}})),
              "Kontrahent nie istnieje lub nie należy do aktywnej firmy");
}

// Unlike the update by fields, a JSON document stands for the whole record: what it omits goes
// back to the default. The German contractor with a phone becomes one with country PL, identifier
// type NIP, no phone, no address line and is_jst false.
TEST_F(ContractorTools, JsonUpdateReplacesEveryField) {
    const auto id = stored("1, 'Müller GmbH', NULL, 'DE', 'Hauptstr. 1', NULL, '111', 1, 1");
    auto c = context();
    const auto replaced = MUST(update_contractor_from_json(c, json{{"id", id}, {"name", "Nowak"}}));
    EXPECT_EQ(replaced["name"], "Nowak");
    EXPECT_EQ(replaced["country_code"], "PL");
    EXPECT_EQ(replaced["tax_id_type"], "NIP");
    EXPECT_TRUE(replaced["phone"].is_null());
    EXPECT_TRUE(replaced["address_line1"].is_null());
    EXPECT_EQ(replaced["is_jst"], false);

    // The id has to be a whole number inside an object. A missing one, the text "1", 1.5 and an
    // array all get the same refusal.
    for (const char* bad : {R"({"name": "A"})", R"({"id": "1", "name": "A"})", R"({"id": 1.5, "name": "A"})", "[1]"})
        EXPECT_EQ(refusal(update_contractor_from_json(c, json::parse(bad))), "Brak ID kontrahenta") << bad;
    // With a valid id the check moves on to the name, which a full replacement cannot do without.
    EXPECT_EQ(refusal(update_contractor_from_json(c, json{{"id", id}})), "Pole name: brak wymaganej wartości.");
}

TEST_F(ContractorTools, DeleteAnswersAndRepeats) {
    const auto id = stored("1, 'Alfa', NULL, 'PL', NULL, NULL, NULL, 0, 1");
    auto c = context();
    const nlohmann::ordered_json expected = {{"deleted", true}, {"id", id}};
    EXPECT_EQ(MUST(delete_contractor(c, {id})), expected);
    // Deleting again gives the same answer as the first time, so a caller may repeat the call
    // without handling a special case.
    EXPECT_EQ(MUST(delete_contractor(c, {id})), expected);
    // The deletion shows in reading, which treats the row as missing.
    EXPECT_EQ(refusal(get_contractor(c, {id})), fmt::format("Kontrahent o ID {} nie istnieje lub został usunięty", id));
    auto other = context(2);
    // Ownership counts even for a row already deleted: company 1 gets the usual answer for it,
    // company 2 a refusal.
    EXPECT_EQ(refusal(delete_contractor(other, {id})),
              fmt::format("Kontrahent o ID {} nie istnieje lub nie należy do tej firmy", id));
}

} // namespace

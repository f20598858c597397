// Automatic numbers under concurrency: several callers creating and
// finalising through the dispatcher at once, as the desktop program, the
// service and the console do on one database; and the numbers given and
// proposed around the year's end by each way of creating an invoice.
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "invoices/create.hpp"
#include "records/record.hpp"
#include "recurring/source_templates.hpp"

using namespace app_lib;
using nlohmann::json;

namespace {

// Fixture for the threaded test. The constructor puts in place what finalising draws on, and
// create_and_finalise is the unit of work that each thread repeats through the command table.
class NumberingRace : public invoices_test::InvoiceDb {
  protected:
    NumberingRace() {
        today_is(2026, 3, 15); // a document made now must be dated after FA(3) began
        // The race test expects every invoice to end as ready_to_send, so company 1 gets its
        // active offline certificate, NIP and full address before any thread starts.
        sql("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number) "
            "VALUES (1, 'offline', 'active', '2999-01-01 00:00:00', 'S1'); UPDATE company_config SET nip = "
            "'5260250274', street = 'Prosta', building_number = '1', postal_code = '00-001', city = 'Warszawa' WHERE "
            "id = 1");
    }

    // One create and one finalise; the error text of the first that fails.
    std::string create_and_finalise(const commands::CommandContext& context) {
        // The payload names no invoice number, so the program has to pick one itself. That choice
        // is what the threads compete for.
        auto created = commands::call_command(
            commands::command_table(), context, workers, "create_invoice",
            nlohmann::json::parse(R"({"payload":{"issue_date":"2026-03-15","contractor_name":"Kupiec",
                "contractor_nip":"1234563218","contractor_building_number":"2","contractor_postal_code":"00-002",
                "contractor_city":"Warszawa",
                "payment_method":"cash",
                "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":10,"vat_rate":"23"}]}})"));
        // A failed create returns here, before the finalise that would need its id. An empty
        // string is kept for success, so the caller can test the result with empty().
        if (!created) return created.error().dump();
        auto id = (*created)["invoice"]["id"].get<std::int64_t>();
        auto finalised = commands::call_command(commands::command_table(), context, workers, "finalize_invoice",
                                                {{"invoiceId", id}});
        return finalised ? "" : finalised.error().dump();
    }

    // As many workers as the program runs.
    commands::TaskPool workers{4};
};

// Four threads of fifteen rounds make 60 invoices. The checks then look at the stored rows rather
// than at the answers of the commands, so a number given twice or skipped shows up whichever
// thread caused it.
TEST_F(NumberingRace, ConcurrentCreatesAndFinalisesGetDistinctNumbers) {
    constexpr int threads = 4;
    constexpr int rounds = 15;
    const auto ctx = context();
    // Sized before the threads start and never resized while they run. Each thread appends only to
    // its own inner list, so no lock is needed.
    std::vector<std::vector<std::string>> failures(threads);
    {
        // The destructor of std::jthread joins, so the closing brace of this block waits for every
        // caller. Without the block the lists below would be read while threads still write to
        // them.
        std::vector<std::jthread> callers;
        // The index t is captured by value because the loop changes it while earlier threads are
        // running; the other variables outlive the threads and are captured by reference.
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i)
                    if (auto failure = create_and_finalise(ctx); !failure.empty()) failures[t].push_back(failure);
            });
    }
    // The message after << is evaluated only when the expectation fails, so front() is not reached
    // on an empty list.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();

    auto connection = MUST(pool->acquire());
    auto numbers =
        MUST(connection->query_all("SELECT invoice_number || '|' || ksef_status FROM invoices ORDER BY invoice_number",
                                   [](const db::Row& row) { return row.get_first<std::string>(); }));
    // Fatal on purpose: the first and last elements of the set are dereferenced below, which needs
    // at least one row.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(threads * rounds));
    std::set<std::string> distinct;
    for (const auto& entry : numbers) {
        EXPECT_TRUE(entry.ends_with("|ready_to_send")) << entry;
        distinct.insert(entry.substr(0, entry.find('|')));
    }
    EXPECT_EQ(distinct.size(), numbers.size());
    EXPECT_EQ(*distinct.begin(), "FV/2026/03/001");
    // The set sorts as text, which matches numeric order here because the sequence is padded to
    // three digits. With 60 distinct numbers, a first of 001 and a last of 060 leave no room for a
    // gap.
    EXPECT_EQ(*distinct.rbegin(), fmt::format("FV/2026/03/{:03}", threads * rounds));
    // The stored counter points one past the last number given: 61 after 60 invoices.
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config")),
              threads * rounds + 1);
}

// Three ways of creating an invoice, brought to one signature: a date goes in, the number given
// comes out. This lets a test combine them freely through member pointers. Each throws on failure,
// since the fatal assertions of GoogleTest work only in functions returning void.
class NumberRoutes : public invoices_test::InvoiceDb {
  public:
    NumberRoutes() {
        // The clock stands in late December, so issue dates on both sides of the new year can be
        // tried while today stays in 2026.
        today_is(2026, 12, 29);
        sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', '5555555555', 1)");
    }

    // A buyer and one line, dated `date`.
    static json payload(std::string_view date) {
        // The additional brace level around the line makes a JSON array holding one object;
        // without it line_items would itself become the object.
        return {{"issue_date", date},
                {"contractor_id", 5},
                {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}}}}};
    }
    // The window's command table; the number given.
    std::string by_window(std::string_view date) {
        auto made = call("create_invoice", {{"payload", payload(date)}});
        if (!made.contains("invoice")) throw std::runtime_error("create_invoice: " + made.dump());
        return made["invoice"]["invoice_number"].get<std::string>();
    }
    // The console's and MCP's entry to the create core.
    std::string by_console(std::string_view date) {
        // Skips the command table: the JSON is first turned into the typed payload, then handed
        // straight to the create function.
        auto made =
            invoices::create_invoice_entry(MUST(records::from_value<db::models::CreateInvoicePayload>(payload(date))),
                                           pool, rates, recurring::StoredTemplates(pool), 1);
        if (!made) throw std::runtime_error("create_invoice_entry: " + made.error().text());
        return made->invoice.invoice.invoice_number;
    }
    // "Wystaw teraz" on a monthly schedule whose occurrence falls on `date`.
    std::string by_schedule(std::string_view date) {
        auto schedule =
            call("create_recurring_invoice", {{"payload", json::parse(R"({"name":"Abonament","contractor_id":5,
            "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"}]})")}});
        if (!schedule.contains("id")) throw std::runtime_error("create_recurring_invoice: " + schedule.dump());
        const auto id = schedule["id"].get<std::int64_t>();
        // The date is set by SQL after the schedule exists, so that the occurrence falls exactly
        // on the date asked for. Every call makes a new schedule, so no call depends on how far an
        // earlier one advanced.
        sql(fmt::format("UPDATE recurring_invoices SET next_occurrence_date = '{}' WHERE id = {}", date, id));
        auto made = call("generate_recurring_invoice", {{"id", id}});
        if (!made.contains("invoice_number")) throw std::runtime_error("generate_recurring_invoice: " + made.dump());
        return made["invoice_number"].get<std::string>();
    }

    // Fails every request, so a route that needed an exchange rate would surface as an error
    // instead of reaching a real source.
    struct NoRates final : invoices::ExchangeRateSource {
        Result<db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view) override {
            return fail("brak kursów");
        }
    } rates;
};

// Runs all nine ordered pairs of routes, a route with itself included, with two date orders each.
// That makes 18 rounds and 36 invoices in one database.
TEST_F(NumberRoutes, InvoicesDatedInEitherYearGetDifferentNumbers) {
    using Route = std::string (NumberRoutes::*)(std::string_view);
    const std::pair<const char*, Route> routes[] = {
        {"okno", &NumberRoutes::by_window},
        {"konsola", &NumberRoutes::by_console},
        {"harmonogram", &NumberRoutes::by_schedule},
    };
    std::set<std::string> given;
    for (const auto& [first_name, first] : routes) {
        for (const auto& [second_name, second] : routes) {
            // Here early means made first, not dated first: in the first pair the invoice of
            // 2027-01-29 is created before the one of 2026-12-29.
            for (const auto& [early, late] : {std::pair{"2027-01-29", "2026-12-29"}, {"2026-12-29", "2027-01-02"}}) {
                SCOPED_TRACE(fmt::format("{} {}, then {} {}", first_name, early, second_name, late));
                const auto a = (this->*first)(early);
                const auto b = (this->*second)(late);
                EXPECT_NE(a, b);
                // The set lives across all rounds, so a number also fails when it repeats one from
                // an earlier pair of routes.
                EXPECT_TRUE(given.insert(a).second) << a;
                EXPECT_TRUE(given.insert(b).second) << b;
            }
        }
    }
    // The greatest of the 36 numbers must be FV/2026/12/036. A number of 2027 would sort after it,
    // so this also shows that invoices dated in January 2027 were numbered under December 2026.
    EXPECT_EQ(*given.rbegin(), fmt::format("FV/2026/12/{:03}", given.size()));
}

// The proposal is the number the next save gives, and so is the bumper of the
// duplicate warning, when an invoice dated early in the year holds a number
// of this month.
TEST_F(NumberRoutes, ProposalIsTheNumberTheNextSaveGives) {
    insert({.number = "FV/2026/12/001", .issue_date = "2026-12-01"});
    insert({.number = "FV/2026/12/002", .issue_date = "2026-01-02"});
    // Leaves 003 free and puts the highest number on a draft dated next year. The rounds below
    // must go on from 004, giving 005, 006 and 007, and not fill the gap.
    insert({.number = "FV/2026/12/004", .issue_date = "2027-01-02", .status = "draft"});
    for (int round = 0; round < 3; ++round) {
        // The proposal and the bumper are both read before the save, because the save uses up the
        // number they announce.
        const auto proposed = call("get_next_invoice_number");
        const auto bumper = call("check_invoice_duplicate",
                                 {{"invoiceNumber", "FV/2026/12/001"}, {"direction", "issued"}})["suggested_next"];
        const auto saved = by_window("2026-12-29");
        SCOPED_TRACE(saved);
        EXPECT_EQ(proposed, saved);
        EXPECT_EQ(bumper, saved);
    }
    // Three saves after 004 end at 007, so the next proposal is 008.
    EXPECT_EQ(call("get_next_invoice_number"), "FV/2026/12/008");
}

} // namespace

// Automatic numbers under concurrency: several callers creating and
// finalising through the dispatcher at once, as the desktop program, the
// service and the console do on one database.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"

using namespace app_lib;

namespace {

class NumberingRace : public invoices_test::InvoiceDb {
  protected:
    NumberingRace() {
        today_is(2026, 3, 15); // a document made now must be dated after FA(3) began
        sql("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number) "
            "VALUES (1, 'offline', 'active', '2999-01-01 00:00:00', 'S1'); UPDATE company_config SET nip = "
            "'5260250274', street = 'Prosta', building_number = '1', postal_code = '00-001', city = 'Warszawa' WHERE "
            "id = 1");
    }

    // One create and one finalise; the error text of the first that fails.
    std::string create_and_finalise(const commands::CommandContext& context) {
        auto created = commands::call_command(
            commands::command_table(), context, workers, "create_invoice",
            nlohmann::json::parse(R"({"payload":{"issue_date":"2026-03-15","contractor_name":"Kupiec",
                "contractor_nip":"1234563218","contractor_building_number":"2","contractor_postal_code":"00-002",
                "contractor_city":"Warszawa",
                "payment_method":"cash",
                "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":10,"vat_rate":"23"}]}})"));
        if (!created) return created.error().dump();
        auto id = (*created)["invoice"]["id"].get<std::int64_t>();
        auto finalised = commands::call_command(commands::command_table(), context, workers, "finalize_invoice",
                                                {{"invoiceId", id}});
        return finalised ? "" : finalised.error().dump();
    }

    // As many workers as the program runs.
    commands::TaskPool workers{4};
};

TEST_F(NumberingRace, ConcurrentCreatesAndFinalisesGetDistinctNumbers) {
    constexpr int threads = 4;
    constexpr int rounds = 15;
    const auto ctx = context();
    std::vector<std::vector<std::string>> failures(threads);
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i)
                    if (auto failure = create_and_finalise(ctx); !failure.empty()) failures[t].push_back(failure);
            });
    }
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();

    auto connection = MUST(pool->acquire());
    auto numbers =
        MUST(connection->query_all("SELECT invoice_number || '|' || ksef_status FROM invoices ORDER BY invoice_number",
                                   [](const db::Row& row) { return row.get_first<std::string>(); }));
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(threads * rounds));
    std::set<std::string> distinct;
    for (const auto& entry : numbers) {
        EXPECT_TRUE(entry.ends_with("|ready_to_send")) << entry;
        distinct.insert(entry.substr(0, entry.find('|')));
    }
    EXPECT_EQ(distinct.size(), numbers.size());
    EXPECT_EQ(*distinct.begin(), "FV/2026/03/001");
    EXPECT_EQ(*distinct.rbegin(), fmt::format("FV/2026/03/{:03}", threads * rounds));
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config")),
              threads * rounds + 1);
}

} // namespace

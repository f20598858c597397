// The window's commands that ask KSeF themselves (the sign-in, the re-fetch
// of an invoice, the UPO fetch, the synchronisation) under KSeF's 429: a
// block on the company's NIP, recorded by any process for any company of
// that NIP, holds each of them before any request, and a 429 one of them
// meets is that block, for every process and every company of the NIP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "ksef/orchestration/session.hpp"
#include "util/time.hpp"

using namespace app_lib;

namespace blocked_doors_test {

constexpr const char* ksef_number = "5265877635-20260301-0A1B2C3D4E5F-01";

std::string block_text(int minutes) {
    return fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.", minutes);
}

class BlockedDoors : public ksef_auth_test::AccessTest {
  protected:
    void SetUp() override {
        AccessTest::SetUp();
        add_company(2); // another profile of the same taxpayer
        execute("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, currency_code, "
                "net_total, vat_total, gross_total, ksef_status, ksef_number) VALUES (1, 'issued', 'VAT', 'FV/1', "
                "'2026-03-01', 'PLN', 100, 23, 123, 'accepted', ?)",
                std::string(ksef_number));
        invoice_id_ = MUST(MUST(pool_->acquire())->query_scalar<std::int64_t>("SELECT MAX(id) FROM invoices"));
    }

    // A command of the real table run by another program on the same
    // database (its own blocks in memory, none of this one's), for `company`.
    nlohmann::ordered_json call_elsewhere(std::int64_t company, std::string_view name) {
        auto other = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), company);
        commands::CommandContext context;
        context.state = other;
        commands::TaskPool tasks{1};
        auto outcome =
            commands::call_command(commands::command_table(), context, tasks, name, nlohmann::json::object());
        return outcome ? *outcome : outcome.error();
    }

    // The seconds the stored block of `company` has left; none without a row.
    std::optional<double> stored_block_left(std::int64_t company) {
        auto connection = MUST(pool_->acquire());
        auto until = MUST(connection->query_optional(
            "SELECT blocked_until FROM ksef_rate_limits WHERE company_id = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, company));
        if (!until) return std::nullopt;
        const auto at = util::parse_rfc3339(*until);
        EXPECT_TRUE(at) << *until;
        if (!at) return std::nullopt;
        return std::chrono::duration<double>(*at - util::now()).count();
    }

    struct Door {
        const char* name;
        std::string command;
        nlohmann::json args;
        std::string context; // what the door puts before the block's words
    };
    std::vector<Door> doors() const {
        return {
            {"sign-in", "ksef_authenticate", nlohmann::json::object(), ""},
            {"re-fetch", "ksef_refetch_invoice", {{"invoiceId", invoice_id_}}, ""},
            {"UPO fetch", "ksef_fetch_missing_upo", {{"invoiceId", invoice_id_}}, "Nie udało się pobrać UPO: "},
            {"synchronisation", "ksef_sync_invoices", nlohmann::json::object(), ""},
        };
    }

    std::int64_t invoice_id_ = 0;
};

} // namespace blocked_doors_test

using blocked_doors_test::block_text;
using blocked_doors_test::BlockedDoors;

// Another program kept the block, for the other company of the NIP: this
// program knows it from the database alone.
TEST_F(BlockedDoors, ABlockOfTheNipHoldsEveryDoorBeforeAnyRequest) {
    execute("INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (2, ?)",
            util::rfc3339(std::chrono::floor<std::chrono::milliseconds>(util::now() + std::chrono::seconds(150)),
                          util::SecondsFormat::Millis, util::UtcSuffix::Z));
    for (const auto& door : doors()) {
        SCOPED_TRACE(door.name);
        peer().clear_journal();
        EXPECT_EQ(call(door.command, door.args), door.context + block_text(3));
        EXPECT_TRUE(peer().journal().empty()) << peer().journal().front().path;
    }
}

TEST_F(BlockedDoors, A429ADoorMeetsIsTheNipsBlockForEveryProgram) {
    struct Case {
        const char* name;
        std::string route;
        std::size_t door; // of doors()
        bool signed_in;   // a session is cached (KSeF knows neither of its tokens: a 401, then a log-in)
        int skip = 0;     // requests of the route let through first
    };
    const Case cases[] = {
        {"sign-in", "POST /auth/challenge", 0, false},
        {"re-fetch's log-in", "POST /auth/challenge", 1, false},
        {"re-fetch's download", "GET /invoices/ksef/", 1, true},
        {"re-fetch's renewal", "POST /auth/challenge", 1, true},
        {"re-fetch's download after its renewal", "GET /invoices/ksef/", 1, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program of its own each time: no block of the case before in its memory or the table.
        sql("DELETE FROM ksef_rate_limits");
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        install_client();
        if (c.signed_in) ksef::orchestration::store_session(state_->ksef_session, 1, {"access", "refresh"});
        peer().clear_faults();
        auto fault = ksef_peer::Fault::rate_limited(c.route, "120");
        fault.skip = c.skip;
        peer().add_fault(fault);
        peer().clear_journal();

        const auto door = doors()[c.door];
        EXPECT_EQ(call(door.command, door.args), block_text(2));
        ASSERT_FALSE(peer().journal().empty());
        EXPECT_EQ(peer().journal().back().status, 429);
        const auto left = stored_block_left(1);
        ASSERT_TRUE(left);
        EXPECT_NEAR(*left, 120, 2);

        // The other company of the NIP, in another program, asks KSeF nothing until the block ends.
        const auto asked = peer().journal().size();
        EXPECT_EQ(call_elsewhere(2, "ksef_authenticate"), block_text(2));
        EXPECT_EQ(peer().journal().size(), asked);
    }
}

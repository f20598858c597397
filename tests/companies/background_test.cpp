// The companies background work serves, the readers around them and the two
// front-end commands of the per-company switch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "background/fixture.hpp"
#include "commands/background_work.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "companies/background.hpp"
#include "companies/companies.hpp"
#include "companies/credential_error.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "db/sqlite.hpp"
#include "ksef/sync_failures.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using background_test::BackgroundDbTest;
using test_support::LogCapture;

namespace {

std::vector<std::int64_t> ids(const std::vector<companies::BackgroundCompany>& companies) {
    std::vector<std::int64_t> out;
    for (const auto& company : companies) out.push_back(company.id);
    return out;
}

// The failure the inactive pass records after a persistent 401.
Error revoked() {
    return ksef::refused_after_reauthentication("KSeF: persistent 401 after re-auth — token may be revoked");
}

} // namespace

class Companies : public BackgroundDbTest {
  protected:
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        commands::CommandContext context;
        context.state = state_;
        auto outcome = commands::call_command(commands::command_table(), context, tasks_, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }
    commands::TaskPool tasks_{1};
};

TEST_F(Companies, OnlyCompaniesWithUsableCredentialsAreListed) {
    // Company 2 keeps its token; 3 loses it and gets a certificate of one kind per case.
    struct Case {
        const char* certificate; // type, status; none for no row
        const char* status;
        bool listed;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"offline", "active", false},
        {"authentication", "revoked", false},
        {"authentication", "active", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate ? c.certificate : "no certificate");
        sql("DELETE FROM ksef_certificates; UPDATE company_config SET ksef_token_encrypted = '' WHERE id = 3");
        if (c.certificate)
            sql(fmt::format("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, "
                            "serial_number) VALUES (3, '{}', '{}', 'S1')",
                            c.certificate, c.status));
        EXPECT_EQ(ids(MUST(companies::list_background_companies(pool_))),
                  c.listed ? (std::vector<std::int64_t>{1, 2, 3}) : (std::vector<std::int64_t>{1, 2}));
    }

    sql("UPDATE company_config SET background_enabled = 0 WHERE id = 1; UPDATE company_config SET is_active = 0 "
        "WHERE id = 2");
    EXPECT_EQ(ids(MUST(companies::list_background_companies(pool_))), (std::vector<std::int64_t>{3}));
}

// KSeF's refusal of the credentials keeps the company served, with the time
// of the refusal, until its credentials change.
TEST_F(Companies, ACredentialErrorIsToldWithTheCompanyUntilItsCredentialsChange) {
    core_events::RecordingSink sink;
    const util::FixedClock clock(util::parse_rfc3339("2026-12-15T10:00:00Z").value());
    {
        const util::ScopedClock pinned(clock);
        ASSERT_TRUE(ksef::record_credential_error(pool_, 2, revoked(), std::nullopt, sink));
    }
    auto listed = MUST(companies::list_background_companies(pool_));
    EXPECT_EQ(ids(listed), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(listed[1].credential_error_at, clock.now());
    EXPECT_EQ(listed[0].credential_error_at, std::nullopt);
    sql("UPDATE company_config SET ksef_token_encrypted = 'new token' WHERE id = 2");
    listed = MUST(companies::list_background_companies(pool_));
    EXPECT_EQ(ids(listed), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(listed[1].credential_error_at, std::nullopt);
}

TEST_F(Companies, StampsAreReadAsRfc3339WithAnOffset) {
    using namespace std::chrono;
    const auto at = sys_days{2026y / 12 / 15} + 10h;
    struct Case {
        std::optional<std::string> stored;
        std::optional<util::SysTime> read;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},          {"2026-12-15T10:00:00+00:00", at},
        {"2026-12-15 10:00:00Z", at},          {"2026-12-15T11:00:00.5+01:00", at + 500ms},
        {"2026-12-15T10:00:00", std::nullopt}, {"wczoraj", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("NULL"));
        LogCapture capture;
        EXPECT_EQ(companies::parse_last_background_sync_at(c.stored, 4), c.read);
        EXPECT_EQ(capture.any_message_contains("praca w tle: zły last_background_sync_at"),
                  c.stored.has_value() && !c.read.has_value());
    }

    sql("UPDATE company_config SET last_background_sync_at = '2026-12-15T10:00:00Z' WHERE id = 1; "
        "UPDATE company_config SET last_background_sync_at = 'zepsute' WHERE id = 2");
    const auto listed = MUST(companies::list_background_companies(pool_));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (companies::BackgroundCompany{1, "5260250274", at}));
    EXPECT_EQ(listed[1].last_background_sync_at, std::nullopt);
}

TEST_F(Companies, CompanyNameFallsBackToTheId) {
    EXPECT_EQ(companies::load_company_name(pool_, 2), "Beta");
    EXPECT_EQ(companies::load_company_name(pool_, 7), "Firma 7");
}

TEST_F(Companies, BackgroundSwitchCommand) {
    LogCapture capture;
    EXPECT_EQ(call("set_company_background_enabled", {{"companyId", 2}, {"enabled", false}}), nullptr);
    EXPECT_EQ(scalar("SELECT background_enabled FROM company_config WHERE id = 2"), 0);
    // The same value again still changes one row and logs again.
    EXPECT_EQ(call("set_company_background_enabled", {{"companyId", 2}, {"enabled", false}}), nullptr);
    EXPECT_EQ(capture.count(log::Level::Info, "app_lib::background::companies", "Praca w tle firmy 2: wyłączona"), 2u);

    sql("UPDATE company_config SET is_active = 0 WHERE id = 3");
    for (std::int64_t missing : {3, 9})
        EXPECT_EQ(call("set_company_background_enabled", {{"companyId", missing}, {"enabled", true}}),
                  fmt::format("Nie udało się zapisać ustawienia pracy w tle: nie znaleziono firmy o id {}", missing));
    EXPECT_EQ(scalar("SELECT background_enabled FROM company_config WHERE id = 3"), 1);
}

TEST_F(Companies, BackgroundStatesOfActiveCompanies) {
    sql(R"sql(
        UPDATE company_config SET ksef_token_encrypted = NULL WHERE id = 3;
        UPDATE company_config SET background_enabled = 0 WHERE id = 2;
        INSERT INTO invoices (company_id, direction, document_kind, invoice_number, issue_date, ksef_status) VALUES
          (1, 'issued', 'invoice', 'F/1', '2026-12-01', 'ready_to_send'),
          (1, 'issued', 'invoice', 'F/2', '2026-12-01', 'ready_to_send'),
          (1, 'received', 'invoice', 'Z/1', '2026-12-01', 'ready_to_send'),
          (1, 'issued', 'proforma', 'PF/1', '2026-12-01', 'ready_to_send'),
          (1, 'issued', 'invoice', 'F/3', '2026-12-01', 'draft'),
          (1, 'issued', 'invoice', 'F/4', '2026-12-01', 'sending'),
          (1, 'received', 'invoice', 'Z/2', '2026-12-01', 'sending'),
          (2, 'issued', 'proforma', 'PF/2', '2026-12-01', 'sending');
    )sql");
    core_events::RecordingSink sink;
    ASSERT_TRUE(ksef::record_credential_error(pool_, 1, revoked(), std::nullopt, sink));
    ASSERT_TRUE(ksef::record_credential_error(pool_, 2, revoked(), std::nullopt, sink));
    // Company 2's credentials changed since: its stored error no longer applies.
    sql("UPDATE company_config SET ksef_token_encrypted = 'other' WHERE id = 2");

    const auto states = call("list_background_states");
    ASSERT_TRUE(states.is_array()) << states.dump();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0]["company_id"], 1);
    EXPECT_EQ(states[0]["background_enabled"], true);
    EXPECT_EQ(states[0]["has_credentials"], true);
    EXPECT_EQ(states[0]["credential_error"]["kind"], "no_permission");
    EXPECT_EQ(states[0]["ready_to_send_count"], 2);
    EXPECT_EQ(states[0]["sending_count"], 1);
    std::vector<std::string> keys;
    for (const auto& [key, value] : states[0].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"company_id", "background_enabled", "has_credentials", "credential_error",
                                        "ready_to_send_count", "sending_count", "served", "last_successful_sync_at",
                                        "last_failed_sync_at", "last_sync_failure", "last_sync_failure_stands"}));
    // Served as the background loop's list has it: company 1 stays in the work with its refusal, company 2's
    // refusal no longer applies but its switch is off, and company 3 has no credentials; with company 2's switch
    // on, it is served too.
    const auto served = [&] {
        std::vector<bool> out;
        for (const auto& state : call("list_background_states")) out.push_back(state["served"].get<bool>());
        return out;
    };
    EXPECT_EQ(served(), (std::vector<bool>{true, false, false}));
    sql("UPDATE company_config SET background_enabled = 1 WHERE id = 2");
    EXPECT_EQ(served(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(states[1]["background_enabled"], false);
    EXPECT_EQ(states[1]["credential_error"], nullptr);
    EXPECT_EQ(states[2]["has_credentials"], false);
    EXPECT_EQ(states[2]["ready_to_send_count"], 0);
    EXPECT_EQ(states[1]["sending_count"], 0);
}

// The window's own background run failed while another program held the
// database, so the failure could not be written: the window's list tells it
// by its cause, as the service's status would, until an outcome is written.
TEST_F(Companies, BackgroundStatesTellAFailureTheDatabaseCouldNotTake) {
    const auto record = [&](std::optional<std::string> failure) {
        ksef::SyncRunEnd end;
        end.ended(std::move(failure));
        ksef::record_sync_attempt(*state_, state_->environment_epoch.current(), 1, end);
    };
    const auto alfa = [&] { return call("list_background_states")[0]; };
    record(std::nullopt);
    const auto succeeded = alfa();
    ASSERT_TRUE(succeeded["last_successful_sync_at"].is_string()) << succeeded.dump();
    EXPECT_EQ(succeeded["last_sync_failure"], nullptr);
    EXPECT_EQ(succeeded["last_sync_failure_stands"], false);

    const std::string held_text(coordination::lease_lost_sync_text(coordination::LeaseLost::Unconfirmed));
    {
        // Held as `sqlite3 DB 'BEGIN EXCLUSIVE'` holds it, while the run fails on it.
        auto holder = MUST(db::Connection::open({.path = pool_->options().connect.path}));
        MUST(holder.execute("BEGIN EXCLUSIVE"));
        record(held_text);
        MUST(holder.execute("ROLLBACK"));
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_sync_attempts WHERE failed_at IS NOT NULL"), 0);
    const auto held = alfa();
    EXPECT_EQ(held["last_sync_failure"], held_text);
    EXPECT_EQ(held["last_sync_failure_stands"], true);
    ASSERT_TRUE(held["last_failed_sync_at"].is_string()) << held.dump();
    EXPECT_EQ(held["last_successful_sync_at"], succeeded["last_successful_sync_at"]);
    // Another company's outcomes stay its own.
    EXPECT_EQ(call("list_background_states")[1]["last_sync_failure"], nullptr);

    // The next run's outcome is written, and is the company's last word.
    record(std::nullopt);
    const auto after = alfa();
    EXPECT_EQ(after["last_failed_sync_at"], nullptr);
    EXPECT_EQ(after["last_sync_failure"], nullptr);
}

// A failed synchronisation stands in the window's list until any later
// success with KSeF: a login KSeF took, or an invoice it accepted, ends it
// as a synchronisation does; one before the failure does not.
TEST_F(Companies, BackgroundStatesEndAFailureWithALaterLoginOrSend) {
    const auto fail_sync = [&] {
        ksef::SyncRunEnd end;
        end.ended(std::string("KSeF nie odpowiada"));
        ksef::record_sync_attempt(*state_, state_->environment_epoch.current(), 1, end);
    };
    const auto stands = [&] { return call("list_background_states")[0]["last_sync_failure_stands"].get<bool>(); };
    const std::pair<const char*, std::function<void()>> successes[] = {
        {"login", [&] { ksef::record_login_succeeded(pool_, 1); }},
        {"send",
         [&] {
             auto connection = MUST(pool_->acquire());
             ksef::record_send_succeeded(*connection, 1);
         }},
    };
    for (const auto& [name, succeed] : successes) {
        SCOPED_TRACE(name);
        sql("DELETE FROM ksef_sync_attempts");
        succeed();
        // RFC 3339 moments to the second: the failure is a second later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        fail_sync();
        EXPECT_TRUE(stands());
        succeed();
        EXPECT_FALSE(stands());
    }
}

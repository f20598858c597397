/*
 * Checks the lease that lets one process at a time work on a company, kept as a row of sync_lease
 * with a token per acquisition. Two application states open the same database file and compete for
 * it, while a pinned clock is moved by hand so that expiry can be tested to the millisecond. Tests
 * compare the returned value with the raw row and the captured log, and also change the row by SQL
 * to imitate takeovers, failures and dead holders. A derived fixture adds real threads, where the
 * heartbeat and the release of a dropped lease run on their own and the tests have to poll or wait
 * for idle.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app_state.hpp"
#include "coordination/lease.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/background.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using coordination::LeaseAcquired;
using coordination::LeaseHeld;
using coordination::LeaseLost;
using db::KsefEnvironment;
using log::Level;
using test_support::LogCapture;

namespace {

// Log target that the tests expect on the lease messages; a match needs the level, this target and
// the text.
constexpr const char* lease_target = "app_lib::daemon::lease";

// Copy of the lease columns the tests compare. The host and start mark columns are left out, so
// tests that need those write them by SQL.
struct Row {
    std::string owner;
    std::int64_t pid;
    std::string token, heartbeat_at, expires_at;
};

// Builds a UTC time on one fixed day, so expected timestamps can be written out as literals:
// at(14, 5, 9, 9) is 2026-12-17T14:05:09.009Z.
util::SysTime at(int hour, int minute, int second, int millis) {
    using namespace std::chrono;
    return sys_days{2026y / December / 17} + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
}

// Two processes on one database file: the desktop program and the service.
class SyncLeaseTest : public test_support::SandboxTest {
  protected:
    SyncLeaseTest() {
        // Both states open a pool on the same directory and environment, so they share one
        // database file as two processes would. The process ids are made up, which keeps the
        // expected texts constant.
        gui = app_state::new_app_state(MUST(test_support::open_migrated_pool(temp_.path(), KsefEnvironment::Test)),
                                       KsefEnvironment::Test, temp_.path(), 1);
        gui->process_id = 1001;
        service = app_state::new_app_state(MUST(test_support::open_migrated_pool(temp_.path(), KsefEnvironment::Test)),
                                           KsefEnvironment::Test, temp_.path(), 1);
        // Only the service's kind is changed; the other state keeps its default, which shows up as
        // owner "gui" in the rows.
        service->process_kind = "daemon";
        service->process_id = 2002;
    }

    // Borrows the pool of the gui state. Since both states use the same file, SQL sent through it
    // also affects what the service sees.
    db::Pool pool() { return *app_state::read_db_pool(*gui); }
    void sql(const std::string& text) { MUST(MUST(pool()->acquire())->execute_batch(text)); }
    // Reads the lease row past the coordination code. An empty optional means that the company has
    // no row, which is how tests recognise a finished release.
    std::optional<Row> row(std::int64_t company_id) {
        auto connection = MUST(pool()->acquire());
        return MUST(connection->query_optional(
            "SELECT owner, pid, token, heartbeat_at, expires_at FROM sync_lease WHERE company_id = ?",
            [](const db::Row& r) -> Result<Row> {
                return Row{r.text(0), r.int64(1), r.text(2), r.text(3), r.text(4)};
            },
            company_id));
    }
    // Acquires and expects success. If the lease is held instead, the EXPECT only records the
    // failure and std::get then throws, so the test cannot go on with a lease it does not have.
    coordination::SyncLease acquired(app_state::AppState& state, std::int64_t company_id) {
        auto result = MUST(coordination::acquire_sync_lease(state, company_id));
        EXPECT_TRUE(std::holds_alternative<LeaseAcquired>(result));
        // Moved out of the local result, so the caller becomes the one owner and decides when to
        // release.
        return std::move(std::get<LeaseAcquired>(result).lease);
    }
    // Counterpart of acquired(): expects a refusal and returns who holds the company. Being held
    // is a normal result here, not an error.
    coordination::LeaseHolder held(app_state::AppState& state, std::int64_t company_id) {
        auto result = MUST(coordination::acquire_sync_lease(state, company_id));
        EXPECT_TRUE(std::holds_alternative<LeaseHeld>(result));
        return std::get<LeaseHeld>(result).holder;
    }

    // Declaration order matters: the clock must exist before it is pinned and be unpinned before
    // it is destroyed. Both are ready before the constructor body opens the pools.
    util::FixedClock clock{at(14, 5, 9, 9)};
    util::ScopedClock pinned{clock};
    app_state::SharedAppState gui;
    app_state::SharedAppState service;
};

TEST(LeaseTimestamp, FixedWidthMillisecondsTruncated) {
    using namespace std::chrono;
    EXPECT_EQ(coordination::format_lease_timestamp(at(14, 5, 9, 9)), "2026-12-17T14:05:09.009Z");
    // 9 ms plus 999 µs is 9.999 ms; rounding would print .010, truncation keeps .009.
    EXPECT_EQ(coordination::format_lease_timestamp(at(14, 5, 9, 9) + 999us), "2026-12-17T14:05:09.009Z");
    EXPECT_EQ(coordination::format_lease_timestamp(at(3, 0, 0, 0)), "2026-12-17T03:00:00.000Z");
    // The zero-padded fields make text order equal to time order: "009Z" sorts before "010Z",
    // whereas an unpadded "9" would sort after "10".
    EXPECT_LT(coordination::format_lease_timestamp(at(14, 5, 9, 9)),
              coordination::format_lease_timestamp(at(14, 5, 9, 10)));
}

TEST_F(SyncLeaseTest, HeldByOneProcessAtATimeUntilReleased) {
    auto lease = acquired(*gui, 7);
    const auto stored = row(7);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->owner, "gui");
    EXPECT_EQ(stored->pid, 1001);
    EXPECT_EQ(stored->token, lease.token());
    EXPECT_EQ(stored->token.size(), 36u);
    EXPECT_EQ(stored->heartbeat_at, "2026-12-17T14:05:09.009Z");
    // Expiry is the heartbeat plus 120 s: 14:05:09.009 becomes 14:07:09.009.
    EXPECT_EQ(stored->expires_at, "2026-12-17T14:07:09.009Z");

    // The refusal has to report exactly what the row holds, so the expected holder is built from
    // the stored times.
    const coordination::LeaseHolder expected{"gui", 1001, stored->heartbeat_at, stored->expires_at};
    EXPECT_EQ(held(*service, 7), expected);
    EXPECT_EQ(expected.display(), "gui (PID 1001)");
    // Not re-entrant: the holder itself is told the lease is held.
    EXPECT_EQ(held(*gui, 7), expected);
    // Another company is free.
    auto other = acquired(*service, 8);

    LogCapture logs;
    // Release takes the lease by move and deletes its row. The service can then take company 7
    // with the clock unmoved, so the release and not expiry made it free.
    coordination::release_sync_lease(std::move(lease));
    EXPECT_TRUE(logs.contains(Level::Debug, lease_target, "sync lease: firma 7 zwolniona"));
    EXPECT_FALSE(row(7));
    auto taken = acquired(*service, 7);
    EXPECT_EQ(row(7)->owner, "daemon");
    coordination::release_sync_lease(std::move(taken));
    coordination::release_sync_lease(std::move(other));
}

// A takeover replaces the token in the row. The old holder is not notified; it finds out when its
// next renewal no longer matches the row.
TEST_F(SyncLeaseTest, ExpiredLeaseIsTakenOverAndTheOldHolderLearnsIt) {
    auto lease = acquired(*gui, 7);
    // Expiry equal to the new heartbeat is still held; a millisecond later it is not.
    clock.advance(120s);
    EXPECT_EQ(held(*service, 7).owner, "gui");
    clock.advance(1ms);
    auto taken = acquired(*service, 7);
    EXPECT_EQ(row(7)->token, taken.token());

    // Renews through the registry of held leases instead of the lease object. The lease object
    // still sees the loss afterwards, so the registry entry and the object share that flag.
    EXPECT_EQ(coordination::renew_sync_lease(gui->environment, gui->held_leases, 7),
              std::unexpected(LeaseLost::TakenOrReleased));
    EXPECT_TRUE(lease.lost());
    EXPECT_EQ(coordination::confirm_sync_lease(lease), std::unexpected(LeaseLost::TakenOrReleased));
    // Once lost, a renewal does not look at the database again, even when
    // a row with its token is back.
    sql("UPDATE sync_lease SET token = '" + lease.token() + "' WHERE company_id = 7");
    EXPECT_EQ(coordination::confirm_sync_lease(lease), std::unexpected(LeaseLost::TakenOrReleased));
    // Puts the new holder's token back, so that the old lease's release below meets a foreign row
    // and the new holder's release finds its own.
    sql("UPDATE sync_lease SET token = '" + taken.token() + "' WHERE company_id = 7");

    LogCapture logs;
    coordination::release_sync_lease(std::move(lease));
    EXPECT_TRUE(logs.contains(Level::Warn, lease_target,
                              "sync lease: firma 7 — wiersz już nie należał do tego pobrania (lease przejęty po braku "
                              "heartbeatu); przebieg, który go trzymał, biegł bez ochrony"));
    // A release removes the row only under its own token. Without that condition a late release by
    // the old holder would free the company while the new holder is working.
    EXPECT_EQ(row(7)->token, taken.token());
    coordination::release_sync_lease(std::move(taken));
}

TEST_F(SyncLeaseTest, RenewalMovesExpiryAlsoPastExpiryWhenNobodyTookOver) {
    auto lease = acquired(*gui, 7);
    // 200 s takes the clock to 14:08:29.009, past the expiry at 14:07:09.009. An expired row is
    // merely open to takeover; as nobody replaced the token, the renewal still succeeds.
    clock.advance(200s);
    EXPECT_TRUE(coordination::confirm_sync_lease(lease));
    EXPECT_EQ(row(7)->heartbeat_at, "2026-12-17T14:08:29.009Z");
    EXPECT_EQ(row(7)->expires_at, "2026-12-17T14:10:29.009Z");
    // Now 14:10:09.009, which is 20 s before the renewed expiry. The new expiry counts from the
    // time of renewal, not from the old expiry, hence 14:12:09.009.
    clock.advance(100s);
    EXPECT_TRUE(coordination::renew_sync_lease(gui->environment, gui->held_leases, 7));
    EXPECT_EQ(row(7)->expires_at, "2026-12-17T14:12:09.009Z");
    EXPECT_EQ(held(*service, 7).owner, "gui");
    coordination::release_sync_lease(std::move(lease));
}

// Renewing by state looks for a lease in this process's own registry. With none registered for the
// company there is nothing to lose, so the call succeeds whatever the table says.
TEST_F(SyncLeaseTest, RenewByStateSucceedsWithoutARegisteredLease) {
    // Never acquired here, although the service holds it.
    auto theirs = acquired(*service, 7);
    EXPECT_TRUE(coordination::renew_sync_lease(gui->environment, gui->held_leases, 7));

    auto mine = acquired(*gui, 8);
    // The registry is per environment: after a switch the old lease is not consulted.
    gui->environment.write([](auto& environment) { environment = KsefEnvironment::Demo; });
    // The row disappears while the state points at another environment, so the first renewal
    // succeeds without noticing. Switching back makes the same lease visible again and the loss is
    // reported.
    sql("DELETE FROM sync_lease WHERE company_id = 8");
    EXPECT_TRUE(coordination::renew_sync_lease(gui->environment, gui->held_leases, 8));
    gui->environment.write([](auto& environment) { environment = KsefEnvironment::Test; });
    EXPECT_EQ(coordination::renew_sync_lease(gui->environment, gui->held_leases, 8),
              std::unexpected(LeaseLost::TakenOrReleased));

    // Releasing also removes the registry entry, even though the row is already gone. The next
    // renewal therefore succeeds again, as for a company never acquired.
    coordination::release_sync_lease(std::move(mine));
    EXPECT_TRUE(coordination::renew_sync_lease(gui->environment, gui->held_leases, 8));
    EXPECT_TRUE(gui->held_leases.with([](auto& leases) { return leases.empty(); }));
    coordination::release_sync_lease(std::move(theirs));
}

TEST_F(SyncLeaseTest, DatabaseErrorLeavesTheLeaseUnconfirmedNotLost) {
    auto lease = acquired(*gui, 7);
    const std::string token = lease.token();
    // Renaming the table makes the renewal's SQL fail while keeping the row, so the same lease can
    // be confirmed once the name is restored.
    sql("ALTER TABLE sync_lease RENAME TO sync_lease_aside");
    LogCapture logs;
    EXPECT_EQ(coordination::confirm_sync_lease(lease), std::unexpected(LeaseLost::Unconfirmed));
    // A failed query says nothing about who owns the row. Marking the lease lost here would be
    // final, as a lost lease is not checked against the database again.
    EXPECT_FALSE(lease.lost());
    EXPECT_TRUE(
        logs.contains(Level::Error, lease_target,
                      "sync lease: nie udało się potwierdzić lease firmy 7: Nie udało się odświeżyć lease syncu "
                      "firmy 7: wewnętrzny błąd bazy danych programu; szczegóły są w logu programu"));
    sql("ALTER TABLE sync_lease_aside RENAME TO sync_lease");
    EXPECT_TRUE(coordination::confirm_sync_lease(lease));
    EXPECT_EQ(coordination::lease_lost_text(LeaseLost::Unconfirmed), "lease niepotwierdzony (błąd bazy)");
    coordination::release_sync_lease(std::move(lease));
}

using test_support::ended_pid;

// A holder is judged by machine, process id and start mark together, and its row is taken before
// expiry only when these show that the run has ended. Each row below expires at 14:07:00.000 and
// the clock stands at 14:05:09.009, so expiry cannot explain a takeover.
TEST_F(SyncLeaseTest, HolderOfThisMachineThatNoLongerRunsIsTakenOverAtOnce) {
    const std::string host = platform::this_machine_identifier();
    if (host.empty()) GTEST_SKIP() << "no machine identifier";
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    // A process id can be reused, so the start mark tells whether the id still belongs to the
    // process that wrote the row.
    const std::string own_start = *platform::process_start_mark(own_pid);
    // The parent serves as a running process other than this one, with a start mark that really
    // matches.
    const auto parent_pid = static_cast<std::uint32_t>(::getppid());
    const std::string parent_start = *platform::process_start_mark(parent_pid);
    constexpr const char* interrupted = "został przerwany (proces już nie działa)";
    constexpr const char* ended_here = "sync lease: firma 7 przejęta przez gui (PID 1001) — wcześniejszy przebieg "
                                       "tego procesu już się zakończył";
    // One stored holder and the expected outcome. An absent start becomes SQL NULL; told stays
    // null where no takeover, and so no takeover message, is expected.
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::optional<std::string> host, start;
        bool taken;
        const char* told = nullptr;
    };
    // The last two cases stay held although their process has ended: an id from another machine
    // cannot be looked up here, and without a start mark the holder's identity cannot be checked.
    const Case cases[] = {
        {"ended process", ended_pid(), host, own_start, true, interrupted},
        {"its id taken by another process", own_pid, host, "boot:1", true, interrupted},
        // A run of this very process that holds no lease now: its release was never written.
        {"this process, its run ended", own_pid, host, own_start, true, ended_here},
        {"still running", parent_pid, host, parent_start, false},
        {"another machine", ended_pid(), "other-machine", own_start, false},
        {"no start mark", ended_pid(), host, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto connection = MUST(pool()->acquire());
        MUST(connection->execute_batch("DELETE FROM sync_lease"));
        // The INSERT names no columns, so the values must follow the table's order: company,
        // owner, pid, token, heartbeat, expiry, host, start mark.
        MUST(connection->execute("INSERT INTO sync_lease VALUES (7, 'cli', ?, 'dead-token', "
                                 "'2026-12-17T14:05:00.000Z', '2026-12-17T14:07:00.000Z', ?, ?)",
                                 static_cast<std::int64_t>(c.pid), c.host, c.start));
        LogCapture logs;
        auto result = MUST(coordination::acquire_sync_lease(*gui, 7));
        // ASSERT rather than EXPECT, because the std::get calls below would throw on the wrong
        // alternative.
        ASSERT_EQ(std::holds_alternative<LeaseAcquired>(result), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(std::get<LeaseHeld>(result).holder.owner, "cli") << c.name;
            continue;
        }
        auto& lease = std::get<LeaseAcquired>(result).lease;
        EXPECT_EQ(row(7)->token, lease.token()) << c.name;
        EXPECT_EQ(row(7)->expires_at, "2026-12-17T14:07:09.009Z") << c.name;
        // Compares pointers, not text; this works because the table stores the very pointer
        // ended_here. That message names no earlier owner or PID, while the other is formatted
        // with both.
        const std::string told = c.told == ended_here
                                     ? std::string(ended_here)
                                     : fmt::format("sync lease: firma 7 przejęta przez gui (PID 1001) — wcześniejszy "
                                                   "przebieg cli (PID {}) {}",
                                                   c.pid, interrupted);
        EXPECT_TRUE(logs.contains(Level::Info, lease_target, told)) << c.name;
        coordination::release_sync_lease(std::move(lease));
    }
}

// The process's own release is refused by the database (the disk full):
// the row of its ended run never makes it wait, it takes the company again
// at once, and the release is written once the database takes it, so other
// processes need not wait for the row to expire either.
TEST_F(SyncLeaseTest, ARunWhoseReleaseWasNotWrittenHoldsNothing) {
    if (platform::this_machine_identifier().empty()) GTEST_SKIP() << "no machine identifier";
    // The row must name a process that really runs. Otherwise the takeover could be explained by a
    // dead holder instead of by a run that has ended inside a live process.
    service->process_id = static_cast<std::uint32_t>(::getpid());
    for (const bool same_company : {true, false}) {
        SCOPED_TRACE(same_company ? "the same company again" : "another company");
        sql("DELETE FROM sync_lease");
        auto lease = acquired(*service, 7);
        const std::string token = lease.token();
        // A trigger stands in for the refused write.
        sql("CREATE TRIGGER refuse_release BEFORE DELETE ON sync_lease BEGIN SELECT RAISE(ABORT, 'no room'); END");
        LogCapture logs;
        // The failed delete is not reported to the caller. The log announces a retry, and the row
        // stays behind with the old token.
        coordination::release_sync_lease(std::move(lease));
        EXPECT_TRUE(logs.any_message_contains("zwolnienie zostanie ponowione"));
        ASSERT_TRUE(row(7));
        EXPECT_EQ(row(7)->token, token);
        sql("DROP TRIGGER refuse_release");
        // Acquiring the same company replaces the leftover row under a new token. Acquiring
        // company 8 instead shows that the pending release of 7 is written along the way, without
        // anyone asking for 7 again.
        if (same_company) {
            auto again = acquired(*service, 7);
            EXPECT_NE(again.token(), token);
            EXPECT_EQ(row(7)->token, again.token());
            coordination::release_sync_lease(std::move(again));
        } else {
            auto other = acquired(*service, 8);
            EXPECT_FALSE(row(7));
            coordination::release_sync_lease(std::move(other));
        }
        EXPECT_FALSE(row(7));
    }
}

// A row that cannot be read gives an error, neither a free company nor a holder. The PID must fit
// 32 unsigned bits: -1 and 4294967296 are refused, 4294967295 is still accepted.
TEST_F(SyncLeaseTest, UnreadableHolderRows) {
    struct Case {
        const char* pid;
        const char* error;
    };
    const Case cases[] = {
        {"-1", "Lease syncu firmy 7 ma nieprawidłowy PID -1 w bazie"},
        {"4294967296", "Lease syncu firmy 7 ma nieprawidłowy PID 4294967296 w bazie"},
        {"'abc'", "Lease syncu firmy 7 ma nieprawidłowy wiersz: error occurred while decoding column \"pid\": "
                  "mismatched types; expected SQL type `INTEGER`, found `TEXT`"},
    };
    for (const auto& c : cases) {
        sql(std::string("DELETE FROM sync_lease; INSERT INTO sync_lease VALUES (7, 'cli', ") + c.pid +
            ", 't', '2026-12-17T14:05:00.000Z', '2026-12-17T14:07:00.000Z', NULL, NULL)");
        auto result = coordination::acquire_sync_lease(*gui, 7);
        ASSERT_FALSE(result) << c.pid;
        EXPECT_EQ(result.error().text(), c.error);
    }
    sql("DELETE FROM sync_lease; INSERT INTO sync_lease VALUES (7, 'cli', 4294967295, 't', "
        "'2026-12-17T14:05:00.000Z', '2026-12-17T14:07:00.000Z', NULL, NULL)");
    EXPECT_EQ(held(*gui, 7).pid, 4294967295u);

    // With the table gone the acquisition itself fails. The caller gets a general database message
    // that points to the log for the details.
    sql("DROP TABLE sync_lease");
    auto result = coordination::acquire_sync_lease(*gui, 7);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().text(),
        "Nie udało się pobrać lease syncu firmy 7: wewnętrzny błąd bazy danych programu; szczegóły są w logu programu");
}

// The heartbeat and the background release run on the runtime's threads.
class LeaseRuntimeTest : public SyncLeaseTest {
  protected:
    // Acquires directly on the pool and hands over the thread owner with a 10 ms interval, so that
    // heartbeats come quickly in real time although the lease's clock is pinned.
    coordination::SyncLease started(std::int64_t company_id) {
        auto result = MUST(coordination::acquire_sync_lease(pool(), company_id, {"daemon", 5}, {&threads, 10ms}));
        return std::move(std::get<LeaseAcquired>(result).lease);
    }
    // Polls up to 500 times with 10 ms pauses, so about 5 s at worst, and returns as soon as the
    // condition holds. Needed because the heartbeat acts on another thread at no fixed moment.
    template <class Pred> static bool eventually(Pred pred) {
        for (int i = 0; i < 500; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // As a member of the derived class this is destroyed before the base's clock, pools and
    // states, so its threads are joined while everything they use still exists.
    util::BackgroundThreads threads;
};

TEST_F(LeaseRuntimeTest, HeartbeatRenewsAndNoticesATakeover) {
    LogCapture logs;
    auto lease = started(7);
    // Moves only the pinned clock; the next real heartbeat writes the new time, 14:06:09.009.
    clock.advance(60s);
    EXPECT_TRUE(eventually([&] { return row(7)->heartbeat_at == "2026-12-17T14:06:09.009Z"; }));
    // Deleting the row looks to the heartbeat like a takeover: its token is no longer there, so it
    // marks the lease lost and stops.
    sql("DELETE FROM sync_lease");
    EXPECT_TRUE(eventually([&] { return lease.lost(); }));
    EXPECT_TRUE(logs.contains(Level::Error, lease_target,
                              "sync lease: lease firmy 7 przejęty po braku heartbeatu albo zwolniony — heartbeat "
                              "zatrzymany, przebieg przerwie się przy następnym sprawdzeniu"));
    coordination::release_sync_lease(std::move(lease));
}

TEST_F(LeaseRuntimeTest, ReleaseStopsTheHeartbeat) {
    LogCapture logs;
    auto lease = started(7);
    coordination::release_sync_lease(std::move(lease));
    // Gives a heartbeat that wrongly went on several intervals in which to find its row missing
    // and log it. The check for "heartbeat" in the log would catch that message.
    std::this_thread::sleep_for(50ms);
    threads.wait_idle();
    EXPECT_FALSE(row(7));
    EXPECT_FALSE(logs.any_message_contains("heartbeat"));
}

TEST_F(LeaseRuntimeTest, DroppedLeaseIsReleasedInTheBackgroundOrLeftToExpire) {
    { auto lease = started(7); }
    // The destructor leaves the release to a background thread, so the row may be read only after
    // that thread has finished.
    threads.wait_idle();
    EXPECT_FALSE(row(7));

    LogCapture logs;
    {
        // No thread owner is passed, so dropping this lease has nowhere to run its release. The
        // row stays until it expires, and a warning says so.
        auto result = MUST(coordination::acquire_sync_lease(pool(), 8, {"cli", 5}));
        ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(result));
    }
    EXPECT_TRUE(logs.contains(Level::Warn, lease_target,
                              "sync lease: strażnik firmy 8 upuszczony poza runtime — lease wygaśnie po 120 s"));
    EXPECT_TRUE(row(8));
}

} // namespace

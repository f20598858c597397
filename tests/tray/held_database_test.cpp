// A background synchronisation that failed while another program held the
// database, so that its failure could not be written: the service keeps it
// for its status, the tray tells it by its cause, and an outcome written
// later takes its place.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_state.hpp"
#include "commands/ksef.hpp"
#include "coordination/lease.hpp"
#include "daemon/status.hpp"
#include "db/sqlite.hpp"
#include "ksef/sync_failures.hpp"
#include "status_lines.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "tray/view.hpp"
#include "util/text.hpp"

namespace {

using namespace app_lib;

class TrayHeldDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(
            "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (1, 'Alfa', '5260250274', 1)"));
        snapshots_.start(state_);
    }

    // Alfa's lines in the tray, from the status the service would answer now.
    std::vector<std::string> alfa_lines() { return tray_test::company_lines(snapshots_, "Alfa"); }

    void record(std::optional<std::string> failure) {
        ksef::SyncRunEnd end;
        end.ended(std::move(failure));
        ksef::record_sync_attempt(*state_, state_->environment_epoch.current(), 1, end);
    }

    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    daemon::StatusSnapshots snapshots_;
};

TEST_F(TrayHeldDatabase, AFailureTheDatabaseCouldNotTakeIsShownByItsCauseUntilAnOutcomeIsWritten) {
    ASSERT_EQ(alfa_lines(), std::vector<std::string>{"Alfa: nic nowego"});

    // Held as `sqlite3 DB 'BEGIN EXCLUSIVE'` holds it, while the run fails on it.
    auto holder = MUST(db::Connection::open({.path = pool_->options().connect.path}));
    MUST(holder.execute("BEGIN EXCLUSIVE"));
    record(std::string(coordination::lease_lost_sync_text(coordination::LeaseLost::Unconfirmed)));
    const auto held = alfa_lines();
    ASSERT_EQ(held.size(), 2u) << testing::PrintToString(held);
    EXPECT_TRUE(held[1].starts_with("Alfa: błąd ")) << held[1];
    EXPECT_NE(held[1].find(": Synchronizacja przerwana — baza danych jest chwilowo zajęta"), std::string::npos)
        << held[1];
    EXPECT_LE(util::utf8_length(held[1]), tolvka_tray::action_line_length);
    MUST(holder.execute("ROLLBACK"));

    // The next run's outcome is written, and is the company's last word.
    record(std::nullopt);
    EXPECT_EQ(alfa_lines(), std::vector<std::string>{"Alfa: nic nowego"});
}

// The window's own "Synchronizuj teraz" while another program holds the
// database: the run cannot take its lease, and that is its failure, told by
// its cause until an outcome is written.
TEST_F(TrayHeldDatabase, ASynchronisationTheHeldDatabaseDidNotLetStartIsShownByItsCause) {
    auto holder = MUST(db::Connection::open({.path = pool_->options().connect.path}));
    MUST(holder.execute("BEGIN EXCLUSIVE"));
    const auto run = commands::sync_active_company(state_, std::make_shared<core_events::RecordingSink>(),
                                                   ksef::orchestration::SyncDirection::Forward);
    ASSERT_FALSE(run);
    const auto held = alfa_lines();
    ASSERT_EQ(held.size(), 2u) << testing::PrintToString(held);
    EXPECT_TRUE(held[1].starts_with("Alfa: błąd ")) << held[1];
    // The cause in short, as the menu's action line has it (the moment between).
    EXPECT_TRUE(held[1].ends_with(": baza danych jest zajęta")) << held[1];
    MUST(holder.execute("ROLLBACK"));

    record(std::nullopt);
    EXPECT_EQ(alfa_lines(), std::vector<std::string>{"Alfa: nic nowego"});
}

} // namespace

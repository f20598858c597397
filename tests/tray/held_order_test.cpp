// "Synchronizuj teraz" while another program holds the database: the
// background work cannot take the company's lease, so the run never starts.
// It is told as a failed one, by its cause: the service records it for its
// status, the tray's company line says it in place of "Synchronizacja
// zlecona", and the run that follows once the database is free ends it.
#include <gtest/gtest.h>

#include "background/loop_fixture.hpp"

#include "daemon/status.hpp"
#include "db/sqlite.hpp"
#include "status_lines.hpp"
#include "tray/view.hpp"

namespace held_order_test {

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;

class TrayHeldOrder : public loop_fixture::LoopAtPeer {
  protected:
    void SetUp() override {
        LoopAtPeer::SetUp();
        snapshots_.start(state_);
    }
    void TearDown() override {
        snapshots_.stop();
        LoopAtPeer::TearDown();
    }

    // The tray's notes after the order was taken and the events since came.
    tolvka_tray::TrayNotes notes() {
        tolvka_tray::TrayNotes notes;
        tolvka_tray::note_sync_result(notes, {});
        for (const auto& [kind, payload] : sink_.events())
            (void)tolvka_tray::note_daemon_event(notes, core_events::core_event_name(kind), payload);
        return notes;
    }
    std::vector<nlohmann::json> failures() { return sink_.payloads_of(CoreEvent::KsefBackgroundSyncError); }
    std::vector<std::string> firma_lines() { return tray_test::company_lines(snapshots_, "Firma"); }

    daemon::StatusSnapshots snapshots_;
};

TEST_F(TrayHeldOrder, AnOrderTheHeldDatabaseDidNotLetStartIsToldByItsCauseUntilTheNextRun) {
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_EQ(firma_lines(), std::vector<std::string>{"Firma: nic nowego"});

    // Held as `sqlite3 DB 'BEGIN EXCLUSIVE'` holds it (here by this process, so unnamed).
    auto holder = MUST(db::Connection::open({.path = pool_->options().connect.path}));
    MUST(holder.execute("BEGIN EXCLUSIVE"));
    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return !failures().empty(); }, 60s));
    const auto told = failures();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("company_id"), 1);
    EXPECT_EQ(told[0].at("requested"), true);
    EXPECT_EQ(told[0].at("message"),
              "Synchronizacja nie ruszyła — baza danych jest zajęta: inny program albo inna operacja zbyt długo ją "
              "zapisuje; poczekaj, aż skończy, i spróbuj ponownie");
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncStarted).empty());
    EXPECT_EQ(notes().last_action_message, std::nullopt);
    const auto held = firma_lines();
    ASSERT_EQ(held.size(), 2u) << testing::PrintToString(held);
    EXPECT_TRUE(held[1].starts_with("Firma: błąd ")) << held[1];
    // The cause in short, as the menu's action line has it (the moment between).
    EXPECT_TRUE(held[1].ends_with(": baza danych jest zajęta")) << held[1];

    // Once the database is free the order is served, and its outcome is the company's last word.
    MUST(holder.execute("ROLLBACK"));
    sink_.clear();
    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return !sink_.payloads_of(CoreEvent::KsefBackgroundSyncDone).empty(); }, 60s));
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefBackgroundSyncDone)[0].at("aborted"), nullptr);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(firma_lines(), std::vector<std::string>{"Firma: nic nowego"});
}

} // namespace held_order_test

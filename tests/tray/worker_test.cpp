#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "daemon/client.hpp"
#include "fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/worker.hpp"
#include "util/text.hpp"

using namespace tolvka_tray;
using tray_test::FakeService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Level = app_lib::log::Level;

namespace {

// A worker on its own thread with a recording event loop.
class WorkerRun {
  public:
    explicit WorkerRun(const fs::path& data_dir)
        : shared_(std::make_shared<TrayShared>(data_dir,
                                               [this](TrayView view) {
                                                   std::lock_guard lock(mutex_);
                                                   views_.push_back(std::move(view));
                                                   changed_.notify_all();
                                                   return true;
                                               })),
          worker_(shared_, FollowedProcess{4242, [this] { return parent_alive.load(); }}, actions,
                  WorkerTiming{60s, 100ms, 20ms, 2s}) {
        thread_ = std::thread([this] { exit_code_ = worker_.run(); });
    }
    ~WorkerRun() {
        parent_alive = false;
        if (thread_.joinable()) thread_.join();
    }
    int end_parent() {
        parent_alive = false;
        thread_.join();
        return exit_code_;
    }
    // Later waits look only at views posted from now on.
    void mark() {
        std::lock_guard lock(mutex_);
        from_ = views_.size();
    }
    // The first posted view that passes the test, within 10 s.
    std::optional<TrayView> wait_for(const std::function<bool(const TrayView&)>& test) {
        std::unique_lock lock(mutex_);
        std::optional<TrayView> found;
        changed_.wait_for(lock, 10s, [&] {
            for (std::size_t i = from_; i < views_.size(); ++i)
                if (const auto& view = views_[i]; test(view)) {
                    found = view;
                    return true;
                }
            return false;
        });
        return found;
    }
    static std::function<bool(const TrayView&)> has_line(std::string line) {
        return [line](const TrayView& view) {
            return std::find(view.lines.begin(), view.lines.end(), "\u200E" + line) != view.lines.end();
        };
    }

    std::atomic<bool> parent_alive{true};
    std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TrayView> views_;
    std::size_t from_ = 0;
    std::shared_ptr<TrayShared> shared_;
    TrayWorker worker_;
    std::thread thread_;
    int exit_code_ = -1;
};

// A worker beside the stand-in service, started once its status is set.
struct BesideService {
    test_support::TempDir dir;
    FakeService service;
    std::optional<WorkerRun> run;

    // Whether the worker showed `line`; then waits until the fetches of its start are over.
    bool start(const std::string& line) {
        service.start(dir.path());
        run.emplace(dir.path());
        if (!run->wait_for(WorkerRun::has_line(line))) return false;
        std::this_thread::sleep_for(1500ms);
        return true;
    }
    int fetches() {
        std::lock_guard lock(service.mutex);
        return service.status_requests;
    }
};

} // namespace

TEST(TrayWorker, ShowsTheServiceFollowsItsEventsAndCarriesOutMenuActions) {
    test_support::TempDir dir;
    test_support::LogCapture capture;
    FakeService service;
    service.start(dir.path());
    WorkerRun run(dir.path());

    auto view = run.wait_for(WorkerRun::has_line("Firma: nowe 2"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tooltip, "Tolvka: nowe 2");
    EXPECT_TRUE(view->badge);
    EXPECT_TRUE(view->sync_enabled);
    EXPECT_TRUE(view->stop_visible);

    // An event that asks for a refresh: the status is fetched again, the note shown.
    service.send_event("ksef:outage-detected", "{}");
    ASSERT_TRUE(run.wait_for(WorkerRun::has_line("KSeF niedostępny")));
    // A failed synchronisation: the service recorded it with its reason before telling of it.
    {
        std::lock_guard lock(service.mutex);
        service.status_body = std::regex_replace(
            service.status_body, std::regex(R"("unread_received":2)"),
            R"("unread_received":2,"last_failed_sync_at":"2026-01-05T09:27:00Z","last_sync_failure":"przerwa")");
    }
    service.send_event("ksef:background-sync-error", R"({"company_id":7,"message":"przerwa"})");
    ASSERT_TRUE(run.wait_for(WorkerRun::has_line("Firma: ostatnia próba 5.01 10:27 nie powiodła się: przerwa")));

    run.actions->send(TrayAction::SyncNow);
    ASSERT_TRUE(run.wait_for(WorkerRun::has_line("Synchronizacja zlecona")));
    {
        std::lock_guard lock(service.mutex);
        service.sync_status = 409;
        service.sync_body = R"({"error":"Żadna firma nie jest obsługiwana"})";
    }
    run.actions->send(TrayAction::SyncNow);
    ASSERT_TRUE(run.wait_for(WorkerRun::has_line("Synchronizacja odrzucona: Żadna firma nie jest obsługiwana")));
    run.mark();
    run.actions->send(TrayAction::Stop);
    // A successful stop clears the last action's line.
    ASSERT_TRUE(run.wait_for([](const TrayView& v) { return v.lines.back() == "\u200EKSeF niedostępny"; }));
    {
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.posts, (std::vector<std::string>{"/sync-now {}", "/sync-now {}", "/shutdown {}"}));
    }
    EXPECT_EQ(capture.count(Level::Info, log_target, "połączono z demonem"), 1u);
    EXPECT_TRUE(capture.contains(Level::Warn, log_target, "Synchronizuj teraz: Żadna firma nie jest obsługiwana"));
    EXPECT_TRUE(capture.contains(Level::Info, log_target, "Zatrzymaj pracę w tle: POST /shutdown"));

    // The stream ends: the view loses its status until it reopens.
    run.mark();
    {
        std::lock_guard lock(service.mutex);
        service.end_stream = true;
    }
    ASSERT_TRUE(run.wait_for(
        [](const TrayView& v) { return v.lines == std::vector<std::string>{"\u200EPraca w tle niedostępna"}; }));
    EXPECT_TRUE(
        capture.contains(Level::Warn, log_target, "strumień zdarzeń: demon zamknął strumień zdarzeń; ponawiam co 0 s"));
    EXPECT_EQ(run.end_parent(), 0);
    EXPECT_TRUE(capture.contains(Level::Info, log_target, "demon (PID 4242) zakończył pracę; zamykam ikonę"));
}

// The service rebuilds its status after the event that announced a change,
// so the fetch the event asks for may still get the reading from before.
// A service that does not answer the menu's request in time (stopped, as by
// SIGSTOP): the line tells the cause within its length and speaks of the
// background work, as the menu's other lines do.
TEST(TrayWorker, AServiceThatDoesNotAnswerIsToldByItsCause) {
    BesideService beside;
    ASSERT_TRUE(beside.start("Firma: nowe 2"));
    {
        std::lock_guard lock(beside.service.mutex);
        beside.service.sync_delay = 4s;
    }
    beside.run->actions->send(TrayAction::SyncNow);
    const auto view = beside.run->wait_for(
        WorkerRun::has_line("Nie udało się zlecić synchronizacji: praca w tle nie odpowiedziała na czas"));
    ASSERT_TRUE(view);
    for (const auto& line : view->lines) {
        EXPECT_LE(app_lib::util::utf8_length(line), action_line_length + 1) << line; // with the direction mark
        EXPECT_EQ(line.find("demon"), std::string::npos) << line;
    }
}

// The service refuses a synchronisation it cannot run, on a data folder
// that takes no writes: the menu says why instead of promising it, the
// cause whole and without the folder's path; the whole answer is in the log.
TEST(TrayWorker, ASynchronisationRefusedForItsDataFolderIsToldByTheCause) {
    BesideService beside;
    ASSERT_TRUE(beside.start("Firma: nowe 2"));
    test_support::LogCapture capture;
    struct Case {
        int code;
        std::string cause, line;
    };
    const Case cases[] = {
        {8,
         "folder danych programu (/dane) jest tylko do odczytu: nadaj prawo zapisu do niego i do jego plików albo "
         "przenieś dane w miejsce z prawem zapisu, potem spróbuj ponownie",
         "Synchronizacja odrzucona: folder danych programu jest tylko do odczytu"},
        {13, "brak miejsca na dysku z danymi programu (/dane): zwolnij miejsce na tym dysku i spróbuj ponownie",
         "Synchronizacja odrzucona: brak miejsca na dysku z danymi programu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        app_lib::Error refused(app_lib::ErrorKind::Database, c.cause);
        refused.sqlite_code = c.code;
        {
            std::lock_guard lock(beside.service.mutex);
            beside.service.sync_status = 507;
            beside.service.sync_body = app_lib::daemon::relayed_error_body(refused).dump();
        }
        beside.run->mark();
        beside.run->actions->send(TrayAction::SyncNow);
        EXPECT_TRUE(beside.run->wait_for(WorkerRun::has_line(c.line)));
        EXPECT_TRUE(
            capture.contains(Level::Warn, log_target, "Synchronizuj teraz: demon odpowiedział 507: " + c.cause));
    }
}

TEST(TrayWorker, AFetchAskedForByAnEventIsRepeatedOnceShortlyAfter) {
    BesideService beside;
    auto& service = beside.service;
    ASSERT_TRUE(beside.start("Firma: nowe 2"));
    const int before = beside.fetches();
    service.send_event("data:changed", R"({"environment":"test"})");
    for (int i = 0; i < 200 && beside.fetches() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(beside.fetches(), before);
    {
        std::lock_guard lock(service.mutex);
        service.status_body =
            std::regex_replace(service.status_body, std::regex(R"("unread_received":2)"), R"("unread_received":5)");
    }
    EXPECT_TRUE(beside.run->wait_for(WorkerRun::has_line("Firma: nowe 5")));
}

// The service sends its queue one invoice at a time and tells each step on
// its event stream; the counts follow every invoice, long before the queue's
// end or the next poll.
TEST(TrayWorker, CountsFollowEachSentInvoiceOfAQueue) {
    BesideService beside;
    auto& service = beside.service;
    auto& run = beside.run;
    const auto status_with = [](int ready) {
        return fmt::format(R"({{"version":"0.19.1","pid":1,"started_at":"2026-01-02T03:04:05Z",)"
                           R"("environment":"test","migrations":[],"leases":[],)"
                           R"("companies":[{{"id":7,"name":"Firma","nip":"1","background":true,)"
                           R"("last_sync_at":[],"ready_to_send":{}}}]}})",
                           ready);
    };
    service.status_body = status_with(4);
    ASSERT_TRUE(beside.start("Firma: do wysłania 4"));
    const auto step = [&](int invoice, const char* name) {
        service.send_event("ksef:send-progress", fmt::format(R"({{"invoice_id":{},"step":"{}"}})", invoice, name));
    };
    const auto status_changed = [&](int invoice, const char* from, const char* to) {
        service.send_event(
            "invoice:status-changed",
            fmt::format(R"({{"invoice_id":{},"old_status":"{}","new_status":"{}"}})", invoice, from, to));
    };
    for (int sent = 1; sent <= 4; ++sent) {
        SCOPED_TRACE(sent);
        const int invoice = 100 + sent;
        run->mark();
        step(invoice, "waiting_for_lease");
        {
            std::lock_guard lock(service.mutex);
            service.status_body = status_with(4 - sent);
        }
        status_changed(invoice, "ready_to_send", "sending");
        step(invoice, "opening_session");
        step(invoice, "sending_xml");
        step(invoice, "polling_status");
        status_changed(invoice, "sending", "accepted");
        const auto view = run->wait_for(
            WorkerRun::has_line(4 - sent == 0 ? "Firma: nic nowego" : fmt::format("Firma: do wysłania {}", 4 - sent)));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->badge, sent < 4);
    }
    service.send_event("ksef:queue-processed", R"({"company_id":7})");
}

// A queue's invoices move on in bursts; the tray asks for the status once per
// burst (and once more shortly after), not once per event.
TEST(TrayWorker, TheInvoiceEventsOfABurstAreAnsweredTogether) {
    BesideService beside;
    ASSERT_TRUE(beside.start("Firma: nowe 2"));
    const int before = beside.fetches();
    for (int invoice = 1; invoice <= 10; ++invoice) {
        beside.service.send_event(
            "invoice:status-changed",
            fmt::format(R"({{"invoice_id":{},"old_status":"sending","new_status":"accepted"}})", invoice));
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(2500ms); // the gathered fetch and the one after it
    EXPECT_GT(beside.fetches(), before);
    EXPECT_LE(beside.fetches() - before, 4);
}

// A storm of events (the service working through thousands of companies
// that all fail) costs the tray one fetch of the status a second, and the
// last of them is still answered.
TEST(TrayWorker, AStormOfEventsCostsOneFetchASecond) {
    BesideService beside;
    ASSERT_TRUE(beside.start("Firma: nowe 2"));
    const int before = beside.fetches();
    const auto started = std::chrono::steady_clock::now();
    for (int company = 1; company <= 300; ++company) {
        beside.service.send_event("ksef:background-sync-error",
                                  fmt::format(R"({{"company_id":{},"message":"awaria"}})", company));
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(beside.service.mutex);
        beside.service.status_body = std::regex_replace(beside.service.status_body,
                                                        std::regex(R"("unread_received":2)"), R"("unread_received":3)");
    }
    beside.service.send_event("ksef:background-sync-error", R"({"company_id":301,"message":"awaria"})");
    EXPECT_TRUE(beside.run->wait_for(WorkerRun::has_line("Firma: nowe 3")));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(beside.fetches() - before, seconds + 2);
}

// The service stamps a company when its synchronisation ran; the markers of
// that run stand 300 s earlier, where the next run starts its overlap.
// The last synchronisation shown is the one that succeeded, not the
// service's later attempt that failed nor the markers that stand before it.
TEST(TrayWorker, TheLastSynchronisationIsTheLastThatSucceeded) {
    test_support::TempDir dir;
    FakeService service;
    const auto ran = app_lib::util::now() - 10min;
    const auto text = [](app_lib::util::SysTime at) {
        return app_lib::util::rfc3339(std::chrono::floor<std::chrono::seconds>(at), app_lib::util::SecondsFormat::Secs,
                                      app_lib::util::UtcSuffix::Z);
    };
    service.status_body = fmt::format(
        R"({{"version":"0.19.1","pid":1,"started_at":"2026-01-02T03:04:05Z","environment":"test",)"
        R"("migrations":[],"leases":[],"companies":[{{"id":7,"name":"Firma","nip":"1","background":true,)"
        R"("last_background_sync_at":"{0}","last_sync_at":[{{"subject_type":"Subject1","last_sync_at":"{1}"}},)"
        R"({{"subject_type":"Subject2","last_sync_at":"{1}"}}],"last_successful_sync_at":"{2}",)"
        R"("last_failed_sync_at":"{0}","last_sync_failure":"awaria"}}]}})",
        text(ran + 5min), text(ran + 4min), text(ran));
    service.start(dir.path());
    WorkerRun run(dir.path());
    const auto view = run.wait_for(WorkerRun::has_line("Firma: nic nowego"));
    ASSERT_TRUE(view);
    // "HH:MM", or "D.MM HH:MM" just past midnight.
    const std::string& line = view->lines.back();
    ASSERT_TRUE(line.starts_with("\u200EOstatnia synchronizacja: ")) << line;
    const int shown = std::stoi(line.substr(line.size() - 5, 2)) * 60 + std::stoi(line.substr(line.size() - 2));
    const std::time_t t = std::chrono::system_clock::to_time_t(ran);
    std::tm local{};
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    const int at = local.tm_hour * 60 + local.tm_min;
    EXPECT_LE((at - shown + 24 * 60) % (24 * 60), 1) << line;
}

TEST(TrayWorker, WithoutAServiceEachFailureIsLoggedOnce) {
    test_support::TempDir dir;
    test_support::LogCapture capture;
    {
        WorkerRun run(dir.path());
        ASSERT_TRUE(run.wait_for(WorkerRun::has_line("Praca w tle niedostępna")));
        std::this_thread::sleep_for(500ms); // a few reopening attempts
        run.actions->send(TrayAction::SyncNow);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(capture.count(Level::Warn, log_target, "GET /status: brak portu w daemon.json"), 1u);
    EXPECT_EQ(capture.count(Level::Warn, log_target, "strumień zdarzeń: brak portu w daemon.json; ponawiam co 0 s"),
              1u);
    EXPECT_FALSE(capture.any_message_contains("Synchronizuj teraz"));

    // A body that is not a status.
    FakeService service;
    service.status_body = R"({"version":"0.19.1"})";
    service.start(dir.path());
    capture.clear();
    {
        WorkerRun run(dir.path());
        for (int i = 0; i < 200 && !capture.any_message_contains("GET /status: "); ++i)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(
        capture.any_message_contains("GET /status: błąd połączenia z demonem: niepoprawna odpowiedź /status: "));
}

TEST(TrayWorker, AnEndedTaskEndsTheProgramWithCodeOne) {
    test_support::TempDir dir;
    test_support::LogCapture capture;
    auto shared = std::make_shared<TrayShared>(dir.path(), [](TrayView) { return true; });
    auto actions = std::make_shared<ActionChannel>();
    actions->close();
    TrayWorker worker(shared, FollowedProcess{1, [] { return true; }}, actions, WorkerTiming{60s, 100ms, 20ms, 2s});
    EXPECT_EQ(worker.run(), 1);
    EXPECT_TRUE(capture.contains(Level::Error, log_target, "zadanie akcji menu zakończyło się: ok"));
}

// The tray program as a process: its exit codes, and its life beside the real
// service. The test executable runs under a virtual display with a private
// session bus.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include <fmt/core.h>

#include "daemon/client.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "tray/worker.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::read_file;
using test_support::sibling_program;

namespace {

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

} // namespace

class TrayProgram : public test_support::SandboxTest {
  protected:
    fs::path out(const char* name) const { return temp_.path() / name; }
    // The real service on a data folder of its own; true once it has started
    // the tray beside itself (its icon appears).
    bool serve() {
        fs::create_directories(app_data_dir());
        test_support::place_migrated_database(app_data_dir() / "tolvka-production.db");
        service_.emplace(sibling_program("tolvka-cli"), std::vector<std::string>{"serve"}, out("serve.out"));
        const bool started =
            eventually([&] { return fs::exists(temp_.path() / "runtime" / "pl.tovo.tolvka" / "tolvka-tray.png"); });
        EXPECT_TRUE(started) << read_file(out("serve.out"));
        return started;
    }
    std::optional<ChildProcess> service_;
};

TEST_F(TrayProgram, ExitCodesOfBadArgumentsAMissingParentAndNoDisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the tests run under a virtual display";
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> unset;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {{}, {}, 2, "tolvka-tray: brak --follow-parent\n"},
        {{"--follow-parent", "-1", "--data-dir", "/d"},
         {},
         2,
         "tolvka-tray: --follow-parent: niepoprawny PID \"-1\"\n"},
        {{"--follow-parent", "0", "--data-dir", "/d"},
         {},
         1,
         "ERROR --follow-parent: nie udało się otworzyć procesu rodzica 0: "},
        {{"--follow-parent", self, "--data-dir", "/d"},
         {"DISPLAY", "WAYLAND_DISPLAY"},
         3,
         "ERROR nie udało się uruchomić pętli zdarzeń\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ChildProcess tray(sibling_program("tolvka-tray"), c.args, out("tray.out"),
                          test_support::environment_without(c.unset));
        EXPECT_EQ(tray.wait(20s), c.code);
        EXPECT_TRUE(read_file(out("tray.out")).starts_with(c.output)) << read_file(out("tray.out"));
    }
}

TEST_F(TrayProgram, ShowsItsIconAndEndsWithTheProcessItFollows) {
    ChildProcess parent("/bin/sleep", {"60"}, out("parent.out"));
    ChildProcess tray(sibling_program("tolvka-tray"),
                      {"--data-dir", (temp_.path() / "data").string(), "--follow-parent", std::to_string(parent.pid())},
                      out("tray.out"));
    EXPECT_TRUE(eventually([&] { return contains(read_file(out("tray.out")), "ikona w pasku menu: pozycja"); }))
        << read_file(out("tray.out"));
    const fs::path icons = temp_.path() / "runtime" / "pl.tovo.tolvka";
    EXPECT_TRUE(fs::exists(icons / "tolvka-tray.png"));
    EXPECT_EQ(fs::status(icons).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(tray.wait(300ms), std::nullopt);

    parent.stop(SIGKILL, 5s);
    EXPECT_EQ(tray.wait(20s), 0);
    const std::string output = read_file(out("tray.out"));
    EXPECT_TRUE(contains(output, "WARN  GET /status: brak portu w daemon.json")) << output;
    EXPECT_TRUE(contains(output, fmt::format("INFO  demon (PID {}) zakończył pracę; zamykam ikonę", parent.pid())))
        << output;
}

TEST_F(TrayProgram, UnderTheRealServiceShowsItsStatusAndPostsSyncNow) {
    ASSERT_TRUE(serve());
    ChildProcess& service = *service_;
    const fs::path data_dir = app_data_dir();

    // The worker's requests against the same service.
    std::mutex mutex;
    std::vector<tolvka_tray::TrayView> views;
    auto shared = std::make_shared<tolvka_tray::TrayShared>(data_dir, [&](tolvka_tray::TrayView view) {
        std::lock_guard lock(mutex);
        views.push_back(std::move(view));
        return true;
    });
    auto actions = std::make_shared<tolvka_tray::ActionChannel>();
    const auto service_pid = static_cast<std::uint32_t>(service.pid());
    tolvka_tray::TrayWorker worker(shared, {service_pid, [&] { return app_lib::daemon::process_alive(service_pid); }},
                                   actions);
    std::thread runner([&] { EXPECT_EQ(worker.run(), 0); });
    auto last_line = [&] {
        std::lock_guard lock(mutex);
        return views.empty() ? std::string() : views.back().lines.back().substr(std::string_view("\u200E").size());
    };
    ASSERT_TRUE(eventually([&] { return last_line() == "Ostatnia synchronizacja: jeszcze nie było"; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(views.back().lines.front(), "\u200EŚrodowisko: Produkcja");
        EXPECT_TRUE(views.back().stop_visible);
    }
    actions->send(tolvka_tray::TrayAction::SyncNow);
    EXPECT_TRUE(eventually([&] {
        // The menu keeps it short; the whole refusal is in the log.
        return last_line() == "Synchronizacja odrzucona: Żadna firma nie jest obsługiwana przez pracę w tle…";
    })) << last_line();

    std::this_thread::sleep_for(1s); // the tray's own first status, fetched as its worker starts
    actions->send(tolvka_tray::TrayAction::Stop);
    EXPECT_EQ(service.wait(30s), 0) << read_file(data_dir / "logs" / "daemon.log") << read_file(out("serve.out"));
    runner.join();
    // The tray's log lines reach the service's log, written out as the service ends.
    const std::string log = read_file(data_dir / "logs" / "daemon.log");
    EXPECT_TRUE(contains(log, "Uruchomiono proces ikony w pasku menu (PID ")) << log;
    EXPECT_TRUE(contains(log, "ikona: INFO  połączono z demonem")) << log;
    EXPECT_TRUE(contains(log, "Demon kończy pracę: POST /shutdown")) << log;
}

// A service that stops answering (stopped by SIGSTOP) is noticed within a
// few seconds by the silence of its event stream, and told by that cause in
// plain words for as long as it stays silent (the stream opened again waits
// for its answer too);
// once it goes on (SIGCONT) the tray shows its state again within a few
// seconds, not at its next poll.
TEST_F(TrayProgram, AServiceThatStopsAnsweringIsToldByItsCauseAndItsReturnSeenAtOnce) {
    ASSERT_TRUE(serve());
    ChildProcess& service = *service_;
    const fs::path data_dir = app_data_dir();

    std::mutex mutex;
    std::vector<std::string> lines;
    int unavailable_views = 0;
    auto shared = std::make_shared<tolvka_tray::TrayShared>(data_dir, [&](tolvka_tray::TrayView view) {
        std::lock_guard lock(mutex);
        lines.clear();
        for (auto& line : view.lines)
            if (!line.empty()) lines.push_back(line.substr(std::string_view("\u200E").size()));
        if (lines.front().starts_with("Praca w tle niedostępna")) ++unavailable_views;
        return true;
    });
    const auto shows = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        return std::ranges::find(lines, line) != lines.end();
    };
    const auto service_pid = static_cast<std::uint32_t>(service.pid());
    auto actions = std::make_shared<tolvka_tray::ActionChannel>();
    tolvka_tray::TrayWorker worker(shared, {service_pid, [&] { return app_lib::daemon::process_alive(service_pid); }},
                                   actions);
    std::thread runner([&] { EXPECT_EQ(worker.run(), 0); });
    ASSERT_TRUE(eventually([&] { return shows("Środowisko: Produkcja"); }));
    // A service that answers, with nothing to tell, is never taken for one that does not.
    {
        std::lock_guard lock(mutex);
        unavailable_views = 0;
    }
    std::this_thread::sleep_for(5s);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(unavailable_views, 0);
    }

    // The status poll and the event stream, opened again, alike: the same plain cause throughout.
    constexpr std::string_view unanswered = "Praca w tle niedostępna: praca w tle nie odpowiedziała na czas";
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    EXPECT_TRUE(eventually([&] { return shows(unanswered); }, 5s));
    std::set<std::string> told;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        {
            std::lock_guard lock(mutex);
            if (!lines.empty()) told.insert(lines.front());
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(told, std::set<std::string>{std::string(unanswered)});
    ASSERT_EQ(::kill(service.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return shows("Środowisko: Produkcja"); }, 5s));

    actions->send(tolvka_tray::TrayAction::Stop);
    EXPECT_EQ(service.wait(30s), 0) << read_file(out("serve.out"));
    runner.join();
}

/*
 * Checks how the tray process is started, restarted and stopped, first through plain functions
 * with made-up inputs and times, then with a real child process. The fixture opens a migrated
 * database, and its `start` writes a shell script that appends its arguments to a file and then
 * runs the body a test chose. Tests see the supervisor's decisions through that file, one line for
 * each run, and through the captured log. The stop flag is shared with the supervisor and has to
 * be set before its end is awaited.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_state.hpp"
#include "daemon/control.hpp"
#include "daemon/tray.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using namespace app_lib::daemon;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::read_file;

constexpr std::string_view tray_target = "app_lib::daemon::tray";

TEST(TrayPieces, PreferenceArgumentsAndSessionLines) {
    LogCapture capture;
    struct Enabled {
        std::optional<std::string> stored;
        bool on;
        bool warns;
    };
    // Surrounding blanks are trimmed, and only lower-case `off` switches the icon off. Any other
    // unknown text, even `false`, counts as on but is logged.
    for (const auto& c : {Enabled{std::nullopt, true, false}, Enabled{" on\n", true, false},
                          Enabled{"  off ", false, false}, Enabled{"false", true, true}, Enabled{"OFF", true, true}}) {
        // Cleared for each row so that a warning from an earlier value is not counted again.
        capture.clear();
        EXPECT_EQ(tray_icon_enabled(c.stored), c.on) << c.stored.value_or("none");
        EXPECT_EQ(
            capture.count(log::Level::Warn, tray_target,
                          fmt::format("Nieznana wartość tray_icon '{}'; przyjmuję włączone", c.stored.value_or(""))),
            c.warns ? 1u : 0u);
    }
    EXPECT_EQ(build_tray_args("/d/pl.tovo.tolvka", 77),
              (std::vector<std::string>{"--follow-parent", "77", "--data-dir", "/d/pl.tovo.tolvka"}));

    struct Line {
        std::string_view line;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    // A name starts with a letter or underscore and ends at the first `=`, so `_X1=a=b` keeps
    // `a=b`. Within `$'...'` escapes are decoded: `\x2f` is a slash and octal `\101` is 65, the
    // letter A. A missing end quote, a bare inner quote, an unknown escape or a single hex digit
    // rejects the line.
    const Line lines[] = {
        {"DISPLAY=:0", std::pair{"DISPLAY", ":0"}},
        {"_X1=a=b", std::pair{"_X1", "a=b"}},
        {"XDG_RUNTIME_DIR=$'/run/user/1000\\x2fa\\t\\101'", std::pair{"XDG_RUNTIME_DIR", "/run/user/1000/a\tA"}},
        {"A=$'it\\'s'", std::pair{"A", "it's"}},
        {"1A=x", std::nullopt},
        {"A-B=x", std::nullopt},
        {"=x", std::nullopt},
        {"novalue", std::nullopt},
        {"A=$'", std::nullopt},
        {"A=$'a'b'", std::nullopt},
        {"A=$'\\q'", std::nullopt},
        {"A=$'\\x4'", std::nullopt},
        {"A=$'\\377'", std::nullopt}, // a lone byte 0xFF is not UTF-8
    };
    for (const auto& c : lines) EXPECT_EQ(parse_env_line(c.line), c.parsed) << c.line;

    // HOME is dropped, as only the session's own variables are kept. An empty DISPLAY counts as
    // none, even beside a valid runtime directory.
    auto vars = graphical_session_vars(parse_session_env("HOME=/h\nDISPLAY=:0\nXDG_RUNTIME_DIR=$'/run/u'\n"));
    ASSERT_TRUE(vars);
    EXPECT_EQ(*vars, (SessionEnv{{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/u"}}));
    EXPECT_FALSE(graphical_session_vars(parse_session_env("DISPLAY=\nXDG_RUNTIME_DIR=/run/u\n")));
}

TEST(TrayPieces, FailuresFarApartNeverHalt) {
    LogCapture capture;
    // The history is carried from call to call. At 601 s apart, each failure falls just outside
    // the ten-minute window, so eight of them, more than the five restarts allowed within it,
    // still get the first delay of 2 s.
    RestartHistory history;
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        auto at = plan_tray_restart(history, true, 2, false, now);
        ASSERT_TRUE(at) << i;
        EXPECT_EQ(*at - now, 2s);
        now += 601s;
    }
    EXPECT_EQ(history.halt, TrayHalt::None);
    // Exit 3 of a tray started with the probe's variables is an ordinary failure.
    EXPECT_TRUE(plan_tray_restart(history, true, 3, true, now));
    EXPECT_EQ(history.halt, TrayHalt::None);
}

class TraySupervisor : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        data_dir = app_data_dir();
        fs::create_directories(data_dir);
        auto pool = test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test);
        ASSERT_TRUE(pool) << pool.error().text();
        app = app_state::new_app_state(*pool, db::KsefEnvironment::Test, data_dir, std::nullopt);
        runs = temp_.path() / "runs.txt";
    }
    // Runs even if a test failed early, when there may be no supervision to wait for. Setting the
    // flag first is what lets the wait finish.
    void TearDown() override {
        stop->set();
        if (supervision) {
            EXPECT_TRUE(supervision->wait_for_end(10s));
        }
    }
    // A stand-in tray that records its arguments and runs `body`.
    void start(const std::string& body, std::optional<std::string> tray_icon = std::nullopt) {
        const fs::path script = temp_.path() / "tolvka-tray";
        test_support::write_file(script, "#!/bin/sh\necho \"$@\" >> '" + runs.string() + "'\n" + body + "\n");
        fs::permissions(script, fs::perms(0755));
        // The preference has to be stored before the supervision starts, because the supervisor
        // reads it from the database.
        if (tray_icon) {
            auto connection = (*app_state::read_db_pool(*app))->acquire();
            ASSERT_TRUE(connection);
            ASSERT_TRUE(
                (*connection)->execute("INSERT INTO app_preferences (key, value) VALUES ('tray_icon', ?)", *tray_icon));
        }
        TrayConfig config;
        config.tray_exe = script;
        config.graphical_session = true;
        // Shortens the waits: a backoff of 2 units takes 20 ms here, although the log still speaks
        // of seconds.
        config.backoff_unit = 10ms;
        supervision = TraySupervision::start(app, config, 1h, stop, 4321);
    }
    std::size_t run_count() const {
        // Before the first run the file does not exist, which means zero runs and not an error.
        if (!fs::exists(runs)) return 0;
        const std::string text = read_file(runs);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path data_dir, runs;
    app_state::SharedAppState app;
    std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
    // Declared last, so it is destroyed first, while the flag and the application state still
    // exist.
    std::unique_ptr<TraySupervision> supervision;
};

TEST_F(TraySupervisor, RepeatedFailuresBackOffThenGiveUp) {
    LogCapture capture;
    start("exit 2");
    // Six runs are the first start plus five restarts. Their waits add up to 2+4+8+16+32 = 62
    // units, about 620 ms, well within the limit of this loop.
    for (int i = 0; i < 1000 && run_count() < 6; ++i) std::this_thread::sleep_for(10ms);
    // The script records its run before it exits, so the supervisor needs a moment more to notice
    // the sixth failure and log that it gives up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run_count(), 6u);
    EXPECT_EQ(read_file(runs).substr(0, read_file(runs).find('\n')),
              "--follow-parent 4321 --data-dir " + data_dir.string());
    for (int backoff : {2, 4, 8, 16, 32})
        EXPECT_EQ(capture.count(log::Level::Warn, tray_target,
                                fmt::format("Proces ikony zakończył się błędem (kod 2); wznowienie za {} s", backoff)),
                  1u)
            << backoff;
    EXPECT_EQ(
        capture.count(log::Level::Error, tray_target,
                      "Proces ikony wyczerpał 5 wznowień w ciągu 10 min (ostatnio kod 2); demon pracuje bez ikony"),
        1u);
}

TEST_F(TraySupervisor, CleanExitAndNoDisplayAreNotRestarted) {
    struct Case {
        const char* body;
        log::Level level;
        const char* line;
    };
    const Case cases[] = {
        {"exit 0", log::Level::Warn, "Proces ikony zakończył się bez błędu; demon pracuje bez ikony"},
        {"exit 3", log::Level::Info,
         "Proces ikony nie znalazł ekranu ani obsługi ikon w pasku (kod 3, na Linuksie np. brak "
         "libayatana-appindicator3); demon pracuje bez ikony"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        fs::remove(runs);
        // The previous round left its flag set, and a supervisor given that one would be told to
        // stop at once.
        stop = std::make_shared<StopFlag>();
        start(c.body);
        for (int i = 0; i < 1000 && capture.count(c.level, tray_target, c.line) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms); // a restart would come 20 ms after the exit
        EXPECT_EQ(run_count(), 1u) << c.body;
        EXPECT_EQ(capture.count(c.level, tray_target, c.line), 1u) << c.body;
        stop->set();
        EXPECT_TRUE(supervision->wait_for_end(5s));
        supervision.reset();
    }
}

TEST_F(TraySupervisor, PreferenceOffKeepsTheTrayStopped) {
    LogCapture capture;
    start("exit 2", "  off ");
    std::this_thread::sleep_for(200ms);
    // No run at all: the preference is honoured before the first start, not only on a restart.
    EXPECT_EQ(run_count(), 0u);
    EXPECT_EQ(capture.count(log::Level::Info, tray_target, "Ikona w pasku menu wyłączona w ustawieniach"), 1u);
}

TEST_F(TraySupervisor, StopEndsARunningTrayAndKillsOneThatIgnoresTheRequest) {
    struct Case {
        const char* body;
        bool forced;
    };
    // With `exec` the sleep replaces the shell and receives SIGTERM itself, so it ends at once.
    // The second body ignores the signal and loops, so it must be killed.
    for (const auto& c : {Case{"exec sleep 60", false}, Case{"trap '' TERM\nwhile :; do sleep 0.05; done", true}}) {
        LogCapture capture;
        fs::remove(runs);
        stop = std::make_shared<StopFlag>();
        start(c.body);
        for (int i = 0; i < 300 && run_count() < 1; ++i) std::this_thread::sleep_for(10ms);
        // The run is recorded before the body begins; the pause gives the shell time to set its
        // trap, without which SIGTERM would simply end it.
        std::this_thread::sleep_for(100ms);
        stop->set();
        EXPECT_TRUE(supervision->wait_for_end(10s)) << c.body;
        supervision.reset();
        EXPECT_EQ(capture.count(log::Level::Warn, tray_target, "Proces ikony nie zakończył się po SIGTERM; wymuszam"),
                  c.forced ? 1u : 0u)
            << c.body;
    }
}

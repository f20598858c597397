// The tray program as a process: its exit codes, and its life beside the real
// service. The test executable runs under a virtual display with a private
// session bus.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "daemon/client.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "tray/worker.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_file;

namespace {

fs::path program(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / name; }

// A started program with standard output and error in a file, and the
// environment without the `unset` variables.
class Child {
  public:
    Child(const fs::path& path, std::vector<std::string> args, const fs::path& output,
          const std::vector<std::string>& unset = {}) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const bool dropped = std::any_of(unset.begin(), unset.end(),
                                             [&](const std::string& name) { return text.starts_with(name + "="); });
            if (!dropped) env.push_back(text);
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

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
        Child tray(program("tolvka-tray"), c.args, out("tray.out"), c.unset);
        EXPECT_EQ(tray.wait(20s), c.code);
        EXPECT_TRUE(read_file(out("tray.out")).starts_with(c.output)) << read_file(out("tray.out"));
    }
}

TEST_F(TrayProgram, ShowsItsIconAndEndsWithTheProcessItFollows) {
    Child parent("/bin/sleep", {"60"}, out("parent.out"));
    Child tray(program("tolvka-tray"),
               {"--data-dir", (temp_.path() / "data").string(), "--follow-parent", std::to_string(parent.pid())},
               out("tray.out"));
    EXPECT_TRUE(eventually([&] { return contains(read_file(out("tray.out")), "ikona w pasku menu: pozycja"); }))
        << read_file(out("tray.out"));
    const fs::path icons = temp_.path() / "runtime" / "pl.tovo.tolvka";
    EXPECT_TRUE(fs::exists(icons / "tolvka-tray.png"));
    EXPECT_EQ(fs::status(icons).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(tray.wait(300ms), std::nullopt);

    ::kill(parent.pid(), SIGKILL);
    parent.wait(5s);
    EXPECT_EQ(tray.wait(20s), 0);
    const std::string output = read_file(out("tray.out"));
    EXPECT_TRUE(contains(output, "WARN  GET /status: brak portu w daemon.json")) << output;
    EXPECT_TRUE(contains(output, fmt::format("INFO  demon (PID {}) zakończył pracę; zamykam ikonę", parent.pid())))
        << output;
}

TEST_F(TrayProgram, UnderTheRealServiceShowsItsStatusAndPostsSyncNow) {
    const fs::path data_dir = app_data_dir();
    fs::create_directories(data_dir);
    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    Child service(program("tolvka-cli"), {"serve"}, out("serve.out"));
    // The service starts the tray beside itself: its icon appears.
    ASSERT_TRUE(eventually([&] { return fs::exists(temp_.path() / "runtime" / "pl.tovo.tolvka" / "tolvka-tray.png"); }))
        << read_file(out("serve.out"));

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
        return views.empty() ? std::string() : views.back().lines.back();
    };
    ASSERT_TRUE(eventually([&] { return last_line() == "Ostatnia synchronizacja: jeszcze nie było"; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(views.back().lines.front(), "Środowisko: Produkcja");
        EXPECT_TRUE(views.back().stop_visible);
    }
    actions->send(tolvka_tray::TrayAction::SyncNow);
    EXPECT_TRUE(eventually([&] {
        return last_line() == "Synchronizacja odrzucona: Żadna firma nie jest obsługiwana przez pracę w tle: brak "
                              "danych logowania KSeF, wyłączona praca w tle albo zapisany błąd danych logowania";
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

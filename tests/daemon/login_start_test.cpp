#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/always.hpp"
#include "daemon/fake_daemon.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/login_start.hpp"
#include "daemon/policy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::daemon;
using coordination_test::write_script;
using test_support::read_file;
using test_support::write_file;

TEST(LoginEntryTexts, PathsComeBackUnchanged) {
    const std::vector<std::string> paths = {
        "/usr/bin/tolvka",
        "/home/jan kowalski/.local/bin/tolvka",
        R"(/home/a\b/"q"/tolvka)",
        "/home/100%/$HOME/$$/%%/tolvka",
        "/home/a&b/<c>/&amp;/tolvka",
        "/home/`tick`/ż ó/tolvka",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        for (auto platform : {EntryPlatform::MacOs, EntryPlatform::Linux})
            EXPECT_EQ(parse_entry_cli_path(platform, *render_login_entry(platform, path)), path);
        if (path.find('"') == std::string::npos) {
            EXPECT_EQ(parse_entry_cli_path(EntryPlatform::Windows, *render_login_entry(EntryPlatform::Windows, path)),
                      path);
        }
        auto autostart = render_autostart_entry(path);
        ASSERT_TRUE(autostart);
        EXPECT_EQ(parse_autostart_cli_path(*autostart), path);
    }
}

TEST(LoginEntryTexts, ExactForms) {
    // The Linux entry is the autostart file that this system installs.
    EXPECT_EQ(*render_login_entry(EntryPlatform::Linux, R"(/a b/x"y\z%$/tolvka)"),
              *render_autostart_entry(R"(/a b/x"y\z%$/tolvka)"));
    EXPECT_EQ(*render_login_entry(EntryPlatform::Windows, "C:\\T\\tolvka.exe"),
              "conhost.exe --headless \"C:\\T\\tolvka.exe\" serve");
    const std::string plist = *render_login_entry(EntryPlatform::MacOs, "/A&B/<t>");
    EXPECT_TRUE(
        plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                          "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n"
                          "  <string>pl.tovo.tolvka.daemon</string>\n"));
    EXPECT_NE(plist.find("    <string>/A&amp;B/&lt;t&gt;</string>\n    <string>serve</string>\n"), std::string::npos);
    EXPECT_TRUE(plist.ends_with("  <string>Background</string>\n</dict>\n</plist>\n"));
    EXPECT_EQ(std::count(plist.begin(), plist.end(), '\n'), 24);

    EXPECT_EQ(*render_autostart_entry(R"(/a b/"q"/$x/\/%/tolvka)"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tolvka - praca w tle (synchronizacja z KSeF)\n"
              R"(Exec="/a b/\\"q\\"/\\$x/\\\\/%%/tolvka" serve)"
              "\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(LoginEntryTexts, MalformedEntriesNameNoCommand) {
    const std::vector<std::pair<EntryPlatform, std::string>> entries = {
        {EntryPlatform::Windows, "conhost.exe --headless C:\\tolvka.exe serve"},
        {EntryPlatform::MacOs, "<dict><string>x</string></dict>"},
    };
    for (const auto& [platform, text] : entries) EXPECT_FALSE(parse_entry_cli_path(platform, text)) << text;

    for (const char* text : {
             "[Desktop Entry]\nExec=/usr/bin/tolvka serve\n",
             "[Desktop Entry]\nExec=\"/usr/bin/tolvka serve\n",
             "[Desktop Entry]\nName=x\n",
             "[Other]\nExec=\"/usr/bin/tolvka\" serve\n",
             "[Desktop Entry]\nExec=\"/a\\nb\" serve\n", // an escaped line break
             "[Desktop Entry]\nExec=\"\" serve\n",
         }) {
        EXPECT_FALSE(parse_autostart_cli_path(text)) << text;
        EXPECT_FALSE(parse_entry_cli_path(EntryPlatform::Linux, text)) << text;
    }
    auto refused = render_autostart_entry("/a\nb/tolvka");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Ścieżka CLI zawiera znak sterujący")) << refused.error().text();
}

class LoginStartTest : public test_support::SandboxTest {
  protected:
    app_lib::startup::cli_install::CliSite make_site() {
        app_lib::startup::cli_install::CliSite made;
        made.home = temp_ / "home";
        made.executable = temp_ / "app" / "tolvka-app";
        write_file(*made.executable, "");
        write_script(temp_ / "app" / "tolvka-cli", "echo 'tolvka 0.19.1'");
        return made;
    }
    fs::path command() const { return temp_ / "home" / ".local" / "bin" / "tolvka"; }
    fs::path entry() const { return temp_ / "config" / "autostart" / "pl.tovo.tolvka.daemon.desktop"; }

    app_lib::startup::cli_install::CliSite site = make_site();
    XdgLoginStart backend{site, temp_ / "config"};
};

TEST_F(LoginStartTest, StatusFollowsTheAutostartFile) {
    auto empty = backend.status();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (LoginStartStatus{false, entry().string(), std::nullopt, command().string(), false, false}));
    EXPECT_EQ(serialize_login_start_status(*empty).dump(),
              fmt::format(R"({{"installed":false,"location":"{}","cli_path":null,"expected_cli_path":"{}",)"
                          R"("path_matches":false}})",
                          entry().string(), command().string()));

    ASSERT_TRUE(backend.install(command()));
    auto current = backend.status();
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->installed && current->path_matches && current->content_matches);

    // An older text for the same path: the path matches, the content does not.
    write_file(entry(), fmt::format("[Desktop Entry]\nExec=\"{}\" serve\n", command().string()));
    auto older = backend.status();
    EXPECT_TRUE(older->path_matches);
    EXPECT_FALSE(older->content_matches);

    write_file(entry(), "[Desktop Entry]\nExec=tolvka serve\n");
    auto unquoted = backend.status();
    EXPECT_TRUE(unquoted->installed);
    EXPECT_FALSE(unquoted->cli_path);
    EXPECT_FALSE(unquoted->path_matches);

    ASSERT_TRUE(backend.remove());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(backend.remove());
}

TEST_F(LoginStartTest, RepairOutcomes) {
    test_support::LogCapture logs;
    // No entry, command missing but the companion present: both are made.
    EXPECT_EQ(repair_login_entry(backend),
              RepairOutcome(RepairDone{"Wpisu startowego nie było w systemie, a zainstalowane CLI nie działało; Tolvka "
                                       "zainstalowała CLI ponownie i dodała wpis."}));
    EXPECT_TRUE(fs::is_symlink(command()));
    EXPECT_EQ(repair_login_entry(backend), RepairOutcome(RepairQuiet{}));

    ASSERT_TRUE(backend.remove());
    EXPECT_EQ(repair_login_entry(backend),
              RepairOutcome(RepairDone{"Wpisu startowego nie było w systemie; Tolvka dodała go ponownie."}));

    ASSERT_TRUE(backend.install("/elsewhere/tolvka"));
    EXPECT_EQ(repair_login_entry(backend),
              RepairOutcome(RepairDone{"Wpis startowy wskazywał inną ścieżkę CLI; Tolvka go poprawiła."}));

    write_file(entry(), fmt::format("[Desktop Entry]\nExec=\"{}\" serve\n", command().string()));
    logs.clear();
    EXPECT_EQ(repair_login_entry(backend), RepairOutcome(RepairQuiet{}));
    EXPECT_TRUE(logs.contains(
        app_lib::log::Level::Info, "app_lib::daemon::always",
        fmt::format("Start po zalogowaniu: wpis startowy {} zaktualizowany do bieżącej wersji", entry().string())));
    EXPECT_EQ(*backend.status(),
              (LoginStartStatus{true, entry().string(), command().string(), command().string(), true, true}));

    // A link whose target is gone is reinstalled from the companion.
    fs::remove(command());
    fs::create_symlink(temp_ / "gone" / "tolvka-cli", command());
    EXPECT_EQ(repair_login_entry(backend),
              RepairOutcome(RepairDone{"Zainstalowane CLI nie działało (brak pliku, zerwane dowiązanie albo "
                                       "przeniesiona aplikacja), więc Tolvka zainstalowała je ponownie i poprawiła "
                                       "wpis startowy."}));
    EXPECT_EQ(fs::read_symlink(command()), fs::canonical(temp_ / "app" / "tolvka-cli"));

    // Without a companion nothing can be repaired.
    fs::remove(command());
    fs::remove(temp_ / "app" / "tolvka-cli");
    EXPECT_EQ(repair_login_entry(backend),
              RepairOutcome(RepairFailed{"Start po zalogowaniu może nie działać. Nie mogę włączyć startu po "
                                         "zalogowaniu: CLI nie jest zainstalowane. Zainstaluj je w Ustawieniach "
                                         "aplikacji"}));
}

// The window offers to install the command when, and only when, the login
// entry failed for want of it.
TEST_F(LoginStartTest, AMissingCommandIsToldByItsKind) {
    using Kind = LoginStartError::Kind;
    using app_lib::ErrorKind;
    const std::pair<Kind, ErrorKind> cases[] = {
        {Kind::AppInTemporaryLocation, ErrorKind::CliNotInstalled},
        {Kind::CliTargetMissing, ErrorKind::CliNotInstalled},
        {Kind::CliNotInstalled, ErrorKind::CliNotInstalled},
        {Kind::CliLocationUnknown, ErrorKind::CliNotInstalled},
        {Kind::CliInstallFailed, ErrorKind::CliNotInstalled},
        {Kind::AliasDisabled, ErrorKind::Unknown},
        {Kind::NoSystemdUser, ErrorKind::Unknown},
    };
    for (const auto& [kind, expected] : cases) {
        const LoginStartError failure{kind, "/x"};
        const auto error = login_start_error(failure);
        EXPECT_EQ(error.kind, expected) << error.text();
        EXPECT_EQ(error.text(), login_start_error_text(failure));
    }

    // Neither the command nor the program's own copy of it: the entry is refused by kind.
    fs::remove(temp_ / "app" / "tolvka-cli");
    auto refused = install_login_entry(backend);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::CliNotInstalled);
    EXPECT_EQ(refused.error().text(), "Nie mogę włączyć startu po zalogowaniu: CLI nie jest zainstalowane. Zainstaluj "
                                      "je w Ustawieniach aplikacji");
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginStartTest, StartTaskRunsTheEntrysCommand) {
    EXPECT_EQ(backend.start_task(), fmt::format("Brak wpisu startowego ({})", entry().string()));
    const fs::path marker = temp_ / "started";
    write_script(temp_ / "bin dir" / "tolvka", fmt::format("echo \"$1\" > '{}'; sleep 0.3; exit 5", marker.string()));
    ASSERT_TRUE(backend.install(temp_ / "bin dir" / "tolvka"));
    EXPECT_EQ(backend.start_task(), std::nullopt);
    EXPECT_TRUE(*backend.task_running());
    EXPECT_TRUE(backend.task_state()->process_id);
    for (int i = 0; i < 200 && *backend.task_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*backend.task_state(), (LoginTaskState{5, std::nullopt}));
    EXPECT_EQ(read_file(marker), "serve\n");
}

// A reaper waits for a service that may run for days: stopping its owner
// must join it at once and leave the service running.
TEST_F(LoginStartTest, ReapersOfARunningServiceStopAndJoin) {
    write_script(temp_ / "bin dir" / "tolvka", "sleep 30");
    std::vector<pid_t> running;
    {
        XdgLoginStart own{site, temp_ / "config"};
        ASSERT_TRUE(own.install(temp_ / "bin dir" / "tolvka"));
        ASSERT_EQ(own.start_task(), std::nullopt);
        running.push_back(static_cast<pid_t>(*own.task_state()->process_id));
    } // the backend's reaper is joined here
    {
        app_lib::util::BackgroundThreads reapers;
        auto spawned =
            spawn_daemon(temp_ / "bin dir" / "tolvka", app_lib::db::KsefEnvironment::Test, false, 0, reapers);
        ASSERT_TRUE(spawned) << spawned.error().text();
        running.push_back(static_cast<pid_t>(spawned->pid));
        EXPECT_EQ(spawned->exited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        reapers.shutdown();
        EXPECT_EQ(spawned->exited.get(), std::nullopt);
    }
    for (const pid_t pid : running) {
        EXPECT_EQ(::kill(pid, 0), 0) << "the service was left running";
        ::kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
}

TEST_F(LoginStartTest, TheWaitForTheEntrysServiceEndsOnAStop) {
    write_script(temp_ / "bin dir" / "tolvka", "sleep 30");
    ASSERT_TRUE(backend.install(temp_ / "bin dir" / "tolvka"));
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = start_daemon_via_login_entry(backend, app_data_dir(), app_lib::db::KsefEnvironment::Test,
                                                std::chrono::seconds(60), stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "ended by the stop";
    const auto* failure = std::get_if<StartViaEntryFailure>(&outcome);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, StartViaEntryFailure::Kind::StartFailed);
    EXPECT_EQ(failure->message, "start demona ze wpisu startowego przerwany: zamykanie aplikacji");
    const auto task = backend.task_state();
    ASSERT_TRUE(task && task->process_id);
    ::kill(static_cast<pid_t>(*task->process_id), SIGKILL);
}

TEST_F(LoginStartTest, ASpawnWhoseReaperCannotStartFails) {
    const fs::path started = temp_ / "started";
    write_script(temp_ / "bin dir" / "tolvka", fmt::format("echo $$ > '{}'; sleep 30", started.string()));
    app_lib::util::BackgroundThreads reapers;
    reapers.shutdown();
    auto spawned = spawn_daemon(temp_ / "bin dir" / "tolvka", app_lib::db::KsefEnvironment::Test, false, 0, reapers);
    ASSERT_FALSE(spawned);
    EXPECT_TRUE(spawned.error().text().starts_with("nie udało się uruchomić wątku czekającego na demona (PID "))
        << spawned.error().text();
    // The service was left to run on by itself.
    for (int i = 0; i < 200 && read_file(started).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t pid = std::stoi(read_file(started));
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST_F(LoginStartTest, ReaperReportsHowASpawnedServiceEnded) {
    struct Case {
        const char* body;
        std::optional<int> exit_code;
    };
    const Case cases[] = {{"exit 5", 5}, {"exit 0", 0}, {"kill -9 $$", std::nullopt}};
    for (const auto& c : cases) {
        write_script(temp_ / "bin dir" / "tolvka", c.body);
        app_lib::util::BackgroundThreads reapers;
        auto spawned =
            spawn_daemon(temp_ / "bin dir" / "tolvka", app_lib::db::KsefEnvironment::Test, false, 0, reapers);
        ASSERT_TRUE(spawned) << spawned.error().text();
        EXPECT_EQ(spawned->exited.get(), c.exit_code) << c.body;
    }
}

} // namespace

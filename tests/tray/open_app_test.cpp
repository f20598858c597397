/*
 * Finds and starts the desktop program the way the tray does, first through the pure steps that
 * resolve its path and build its command line, then through real starts by a Launcher. Small shell
 * scripts play the program and leave traces in a temporary folder, while the Launcher's own
 * reports are read from captured log records. INVOCATION_ID is fixed before a real start, because
 * its presence decides whether systemd-run is tried.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/open_app.hpp"

using namespace tolvka_tray;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* target = "app_lib::tray::open_app";

// The mode is set after the write and so does not depend on the umask. Writing the same path again
// also resets it, which lets a test turn a file of mode 0644 into a startable one.
void write_program(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0755)) {
    test_support::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, mode);
}

// Waits until the file exists.
bool appears(const fs::path& path) {
    // At most 200 pauses of 10 ms, about two seconds. The last look after the loop still counts a
    // file that came during the final pause.
    for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
}

} // namespace

TEST(OpenApp, TheDesktopProgramIsFoundBesideTheTrayAndStartedDirectlyOrInAScope) {
    test_support::TempDir dir;
    // The tray's file is never created: only the folder in its path matters to the lookup.
    const fs::path tray = dir.path() / "bin" / "tolvka-tray";
    EXPECT_EQ(resolve_launch_target(tray, "tolvka-app"), std::nullopt);
    fs::create_directories(dir.path() / "bin" / "tolvka-app"); // a folder does not count
    EXPECT_EQ(resolve_launch_target(tray, "tolvka-app"), std::nullopt);
    fs::remove(dir.path() / "bin" / "tolvka-app");
    write_program(dir.path() / "bin" / "tolvka-app", "exit 0");
    const LaunchTarget app{dir.path() / "bin" / "tolvka-app"};
    EXPECT_EQ(resolve_launch_target(tray, "tolvka-app"), app);
    // A bare name has an empty parent path, so there is no folder to look in.
    EXPECT_EQ(resolve_launch_target("tolvka-tray", "tolvka-app"), std::nullopt);

    EXPECT_EQ(build_launch_command(app, ThroughSystemd::No), (LaunchCommand{app.binary.string(), {}}));
    // A scope of its own keeps the window alive when the tray's unit is stopped. The "--" ends the
    // options of systemd-run, so what follows is taken as the program and its arguments.
    EXPECT_EQ(build_launch_command(app, ThroughSystemd::Yes),
              (LaunchCommand{"systemd-run", {"--user", "--scope", "--collect", "--quiet", "--", app.binary.string()}}));
    // The environment the tray shows goes to the window, in either form.
    EXPECT_EQ(build_launch_command(app, ThroughSystemd::No, app_lib::db::KsefEnvironment::Test),
              (LaunchCommand{app.binary.string(), {"--env", "test"}}));
    EXPECT_EQ(
        build_launch_command(app, ThroughSystemd::Yes, app_lib::db::KsefEnvironment::Demo),
        (LaunchCommand{"systemd-run",
                       {"--user", "--scope", "--collect", "--quiet", "--", app.binary.string(), "--env", "demo"}}));
    EXPECT_EQ(target_text(LaunchTarget{"/a/\"b\""}), R"(Binary("/a/\"b\""))");
}

TEST(OpenApp, StartsAreGuardedForThreeSecondsAndFailuresAreLogged) {
    test_support::TempDir dir;
    const fs::path tray = dir.path() / "tolvka-tray";
    const fs::path app = dir.path() / "tolvka-app";
    const fs::path marks = dir.path() / "marks";
    test_support::ScopedEnv no_unit("INVOCATION_ID", std::nullopt);
    test_support::LogCapture capture;
    {
        Launcher launcher(tray);
        launcher.open_desktop_app();
        EXPECT_TRUE(capture.contains(app_lib::log::Level::Error, target,
                                     "Otwórz Tolvkę: brak tolvka-app obok " + tray.string()));

        // Not executable: the start fails, and the guard stays off.
        write_program(app, "exit 0", fs::perms(0644));
        launcher.open_desktop_app();
        // Had the failed start set the guard, this call would be skipped and the error counted
        // once, not twice.
        launcher.open_desktop_app();
        EXPECT_EQ(
            capture.count(app_lib::log::Level::Error, target,
                          "Otwórz Tolvkę: nie udało się uruchomić Binary(\"" + app.string() + "\"): Permission denied"),
            2u);

        // The script appends, so the file counts the runs: a second start inside the guard would
        // leave "x\nx\n".
        write_program(app, "echo x >> '" + marks.string() + "'; exit 1");
        launcher.open_desktop_app();
        launcher.open_desktop_app();
        EXPECT_TRUE(capture.contains(app_lib::log::Level::Info, target,
                                     "Otwórz Tolvkę: Binary(\"" + app.string() + "\"), przez systemd-run: false"));
        EXPECT_TRUE(
            capture.contains(app_lib::log::Level::Info, target, "Otwórz Tolvkę: pomijam, GUI właśnie się uruchamia"));
    } // the waiter is joined here
    EXPECT_EQ(test_support::read_file(marks), "x\n");
    EXPECT_TRUE(
        capture.contains(app_lib::log::Level::Warn, target, "Otwórz Tolvkę: GUI zakończyło się błędem: exit code: 1"));
}

TEST(OpenApp, UnderAUnitWithoutSystemdRunTheProgramStartsDirectly) {
    test_support::TempDir dir;
    const fs::path app = dir.path() / "tolvka-app";
    // touch is named by its full path because PATH is about to point at a folder without programs.
    write_program(app, "/usr/bin/touch '" + (dir.path() / "started").string() + "'");
    test_support::ScopedEnv unit("INVOCATION_ID", "abc");
    // This folder is never created, so the search for systemd-run ends with the "No such file or
    // directory" quoted in the warning below.
    test_support::ScopedEnv path("PATH", (dir.path() / "empty").string());
    test_support::LogCapture capture;
    {
        Launcher launcher(dir.path() / "tolvka-tray");
        launcher.open_desktop_app();
    }
    EXPECT_TRUE(appears(dir.path() / "started"));
    EXPECT_TRUE(capture.contains(app_lib::log::Level::Warn, target,
                                 "Otwórz Tolvkę: brak systemd-run (No such file or directory), uruchamiam GUI wprost; "
                                 "zatrzymanie pracy w tle zamknie okno"));
}

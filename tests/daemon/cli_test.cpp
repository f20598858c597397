/*
 * Covers installing, updating and removing the command-line program, run against a sandbox with
 * its own home folder, program folder and search path. Small shell scripts play the bundled and
 * the installed command, and their version is learned by running them. CliSite carries the
 * locations into each call, so a test steers the outcome by changing the site or the scripts.
 * Further tests cover version comparison and the registration of the commands.
 */
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "daemon/cli_install.hpp"
#include "daemon/fake_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::startup::cli_install;
using coordination_test::write_script;
using test_support::write_file;

class CliTest : public test_support::SandboxTest {
  protected:
    // The executable is an empty file, as its location is what matters here. The empty search path
    // keeps commands on the real machine out of the result.
    CliTest() {
        site.home = temp_ / "home";
        site.executable = temp_ / "app" / "tolvka-app";
        write_file(*site.executable, "");
        site.search_path = "";
    }
    // Puts the bundled command next to the executable. Until a test calls this, there is nothing
    // to install.
    void companion(std::string_view version) {
        write_script(temp_ / "app" / "tolvka-cli", fmt::format("echo 'tolvka {}'", version));
    }
    fs::path installed() const { return temp_ / "home" / ".local" / "bin" / "tolvka"; }

    CliSite site;
};

TEST_F(CliTest, InstallLinksTheCompanionAndReplacesWhatWasThere) {
    EXPECT_EQ(cli_install(site).error().text(), "CLI nie jest dołączone do aplikacji");
    companion("0.19.1");
    // An ordinary file stands in the way, which the install has to replace by a link.
    write_script(installed(), "echo 'tolvka 0.18.0'");

    auto status = cli_install(site);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(fs::is_symlink(installed()));
    // The link holds the resolved path, so the expected side is resolved too, in case the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(fs::read_symlink(installed()), fs::canonical(temp_ / "app" / "tolvka-cli"));
    EXPECT_EQ(*status, (CliInstallStatus{fs::canonical(temp_ / "app" / "tolvka-cli").string(), installed().string(),
                                         std::nullopt, "0.19.1", "0.19.1", false, false}));
    // The text is compared whole, so key order and the explicit null count as well.
    EXPECT_EQ(write_cli_install_status(*status).dump(),
              fmt::format(R"({{"bundled_path":"{}","installed_path":"{}","external_path":null,"version":"0.19.1",)"
                          R"("bundled_version":"0.19.1","update_available":false,"packaged":false}})",
                          *status->bundled_path, *status->installed_path));
    // No temporary link is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);

    auto removed = cli_uninstall(site);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->installed_path);
    // symlink_status looks at the link itself; following it would report a dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
    EXPECT_TRUE(cli_uninstall(site)); // nothing there: still success
}

TEST_F(CliTest, OlderInstalledCommandIsOfferedAndAutoUpdated) {
    companion("0.19.1");
    write_script(installed(), "echo 'tolvka 0.19.0'");
    auto status = cli_status(site);
    ASSERT_TRUE(status);
    // The version is that of the installed script, not of the newer companion beside the
    // executable.
    EXPECT_EQ(status->version, "0.19.0");
    EXPECT_TRUE(status->update_available);

    auto_update_cli(site);
    EXPECT_TRUE(fs::is_symlink(installed()));
    // Running the link now runs the companion, hence its version.
    EXPECT_EQ(cli_version(installed()), "0.19.1");

    // A newer installed command stays.
    fs::remove(installed());
    // The link had to go first, as writing through it would land in the companion.
    write_script(installed(), "echo 'tolvka 0.20.0'");
    auto_update_cli(site);
    EXPECT_FALSE(fs::is_symlink(installed()));
}

TEST_F(CliTest, VersionRuns) {
    struct Case {
        std::string script;
        std::optional<std::string> version;
    };
    // The version is the second word of the trimmed output, or the sole word when there is just
    // one, so "tolvka " gives "tolvka". A failed exit status or a timeout gives no version.
    const std::vector<Case> cases = {
        {"echo '  tolvka 0.19.1 '", "0.19.1"},
        {"echo '0.19.1'", "0.19.1"},
        {"echo 'tolvka '", "tolvka"},
        {"echo 'oops' >&2; exit 1", std::nullopt},
        {"exec sleep 30", std::nullopt},
        {"sleep 30 & exit 0", std::nullopt}, // a child left holding the output counts as hanging
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_script(temp_ / "probe", c.script);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(cli_version(temp_ / "probe", std::chrono::milliseconds(400)), c.version);
        // The scripts sleep for 30 seconds, so staying under 5 shows that the 400 ms limit ends
        // the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    EXPECT_FALSE(cli_version(temp_ / "missing"));
}

TEST(CliVersions, Comparison) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Segments compare as numbers, so 0.10.0 is above 0.9.9, and missing ones count as 0, so 1.2.0
    // equals 1.2. The segment "1-beta" counts as 0, which makes 0.19.1-beta equal to 0.19.0. A
    // leading plus is accepted, and a number too large to hold does not win over 1.
    const Case cases[] = {
        {"0.19.1", "0.19.0", true}, {"0.19.1", "0.19.1", false},      {"0.19.1", "0.19.1.0", false},
        {"1.2.0", "1.2", false},    {"0.19.1-beta", "0.19.0", false}, {"0.10.0", "0.9.9", true},
        {"+1", "0.9", true},        {"0.19.0", "0.19.1", false},      {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
    // The console's own `--version` gives the build time after the release number, which alone counts.
    const Case built[] = {
        {"0.19.2 (2026-12-31 15:12 UTC)", "0.19.1 (2026-12-31 15:12 UTC)", true},
        {"0.19.1 (2026-12-31 15:12 UTC)", "0.19.2 (2026-12-30 09:00 UTC)", false},
        {"0.19.1 (2027-01-02 08:00 UTC)", "0.19.1 (2026-12-31 15:12 UTC)", false},
        {"0.19.2 (2026-12-31 15:12 UTC)", "0.19.1", true},
    };
    {
        test_support::LogCapture logs;
        for (const auto& c : built) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
        // The build time must be cut off before parsing; otherwise it would be reported as a
        // non-numeric segment. front() is evaluated just when the list is not empty.
        EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    }
    test_support::LogCapture logs;
    EXPECT_EQ(parse_version_segment("1-beta", "0.19.1-beta"), 0u);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, "app_lib::commands::cli",
                              "Non-numeric version segment '1-beta' in version '0.19.1-beta', treating as 0"));
}

TEST_F(CliTest, ExternalCommandOnTheSearchPath) {
    companion("0.19.1");
    write_script(temp_ / "other" / "tolvka", "echo 'tolvka 0.1'");
    write_script(temp_ / "rel" / "tolvka", "echo 'tolvka 0.1'");
    // The relative entry comes first and also names a folder with a tolvka script in the sandbox,
    // yet the result must be the copy in the absolute folder "other".
    site.search_path = fmt::format("rel:{}:{}", (temp_ / "app").string(), (temp_ / "other").string());
    auto status = cli_status(site);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->external_path, (temp_ / "other" / "tolvka").string());

    ASSERT_TRUE(cli_install(site));
    // The other copy is still on the search path, but once the command is installed it is no
    // longer reported.
    EXPECT_FALSE(cli_status(site)->external_path);

    site.search_path = (temp_ / "app").string(); // the program's own files are never another copy
    EXPECT_FALSE(find_external_cli(site, temp_ / "app" / "tolvka-cli"));
}

TEST(CliCommands, AreRegistered) {
    // The lookup is by exact name and returns null for an unknown command.
    for (const char* name : {"cli_get_status", "cli_install", "cli_uninstall"})
        EXPECT_NE(app_lib::commands::command_table().find(name), nullptr) << name;
}

} // namespace

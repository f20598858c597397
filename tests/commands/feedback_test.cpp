#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/feedback.hpp"
#include "support/temp_dir.hpp"

namespace mail_test {
namespace {

using app_lib::commands::feedback::log_tail_of;
namespace fs = std::filesystem;

class LogTail : public test_support::SandboxTest {
  protected:
    fs::path dir() const { return temp_ / "logs"; }
    // Written with a modification time `age` seconds in the past.
    void log_file(std::string_view name, std::string_view content, int age = 0) {
        fs::create_directories(dir());
        const auto path = dir() / fs::path(std::string(name));
        test_support::write_file(path, content);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    std::string tail(std::uint32_t lines) {
        auto got = log_tail_of(dir(), lines);
        return got ? *got : "ERR " + got.error().text();
    }
};

TEST_F(LogTail, PicksTheNewestLogOfEachProgram) {
    EXPECT_EQ(tail(0), "");
    EXPECT_EQ(tail(5), "ERR Katalog logów nie istnieje");
    log_file("STARY.LOG", "wielkie litery\n");
    EXPECT_EQ(tail(5), "ERR Brak plików logów");
    // The background service's files alone: its newest one, marked as its own.
    log_file("daemon_r2024-05-17_10-00-00.log", "usługa stara\n", 50);
    log_file("daemon.log", "usługa\n", 5);
    EXPECT_EQ(tail(5), "[praca w tle] usługa");
    std::filesystem::remove(dir() / "daemon.log");
    std::filesystem::remove(dir() / "daemon_r2024-05-17_10-00-00.log");

    log_file("a-nowszy.log", "pierwsza\r\ndruga\ntrzecia\n", 10);
    log_file("z-starszy.log", "stary\n", 100);
    EXPECT_EQ(tail(10), "pierwsza\ndruga\ntrzecia");
    EXPECT_EQ(tail(2), "druga\ntrzecia");

    log_file("pusty.log", "", 0);
    EXPECT_EQ(tail(10), "");
}

// The window's lines and the service's lines in the order they were written;
// a line without a time of its own (the rest of a message of several lines)
// stays under the line it belongs to, and the last lines asked for are the
// last of both together.
TEST_F(LogTail, InterleavesTheServiceLogByTime) {
    log_file("tolvka.log",
             "2026-12-18T07:00:01.000Z INFO  app_lib::frontend: otwarto fakturę\n"
             "2026-12-18T07:00:04.000Z ERROR app_lib::commands: błąd\n"
             "  druga linia błędu\n"
             "2026-12-18T07:00:05.000Z INFO  app_lib::frontend: zamknięto\n",
             2);
    log_file("daemon.log",
             "2026-12-18T07:00:00.500Z INFO  app_lib::daemon: start\n"
             "2026-12-18T07:00:03.000Z INFO  app_lib::ksef::send: wysłano FV/1\n"
             "2026-12-18T07:00:04.000Z INFO  app_lib::ksef::sync: pobrano 2 faktury\n"
             "2026-12-18T07:00:09.000Z INFO  app_lib::ksef::send: wysłano FV/2\n",
             1);
    const std::string all = "[praca w tle] 2026-12-18T07:00:00.500Z INFO  app_lib::daemon: start\n"
                            "2026-12-18T07:00:01.000Z INFO  app_lib::frontend: otwarto fakturę\n"
                            "[praca w tle] 2026-12-18T07:00:03.000Z INFO  app_lib::ksef::send: wysłano FV/1\n"
                            "2026-12-18T07:00:04.000Z ERROR app_lib::commands: błąd\n"
                            "  druga linia błędu\n"
                            "[praca w tle] 2026-12-18T07:00:04.000Z INFO  app_lib::ksef::sync: pobrano 2 faktury\n"
                            "2026-12-18T07:00:05.000Z INFO  app_lib::frontend: zamknięto\n"
                            "[praca w tle] 2026-12-18T07:00:09.000Z INFO  app_lib::ksef::send: wysłano FV/2";
    EXPECT_EQ(tail(100), all);
    EXPECT_EQ(tail(3), all.substr(all.find("[praca w tle] 2026-12-18T07:00:04")));
}

TEST_F(LogTail, InvalidUtf8BecomesReplacementCharacters) {
    // An overlong NUL and "/", a surrogate and a value past U+10FFFF: none comes back as a character.
    log_file("zly.log", std::string("a\xC0\x80"
                                    "b\n\xE0\x80\xAF\n\xED\xA0\x80|\xF4\x90\x80\x80\n",
                                    18));
    EXPECT_EQ(tail(10), "a\uFFFD\uFFFDb\n\uFFFD\uFFFD\uFFFD\n\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST_F(LogTail, ReadsOnlyTheWindowAtTheEnd) {
    // About 1 MB of 200-byte lines: 500 lines asked is 100, read from the last 20000 bytes, which begin
    // exactly at a line start; that first line is dropped all the same.
    std::string content;
    for (int i = 0; i < 5243; ++i) content += fmt::format("{:0>199}\n", i);
    log_file("duzy.log", content);
    const auto hundred = tail(500);
    EXPECT_EQ(std::count(hundred.begin(), hundred.end(), '\n'), 98);
    EXPECT_TRUE(hundred.starts_with(fmt::format("{:0>199}\n", 5243 - 99)));
    const auto ten = tail(10);
    EXPECT_EQ(ten.substr(0, 199), fmt::format("{:0>199}", 5233));
    EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 9);

    const std::string long_line(30000, 'x');
    log_file("dlugi.log", long_line + "\nkoniec\n");
    EXPECT_EQ(tail(3), "koniec");
}

} // namespace
} // namespace mail_test

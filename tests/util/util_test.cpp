#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/new_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace fs = std::filesystem;
using app_lib::log::Level;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;

namespace {
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

TEST(ErrorContext, LoggedErrorKeepsTheErrorWhole) {
    LogCapture capture;
    app_lib::Error cause(app_lib::ErrorKind::Database, "dysk pełny");
    cause.sqlite_code = 13;
    auto logged = app_lib::util::logged_error(cause.context("Nie udało się zapisać ustawienia"));
    EXPECT_EQ(logged.text(), "Nie udało się zapisać ustawienia: dysk pełny");
    EXPECT_EQ(logged.kind, app_lib::ErrorKind::Database);
    EXPECT_EQ(logged.sqlite_code, 13);
    EXPECT_EQ(capture.count(Level::Error, "app_lib::util", logged.text()), 1u);

    auto warning = app_lib::util::logged_warning(app_lib::Error("brak sieci").context("KSeF"));
    EXPECT_EQ(warning.text(), "KSeF: brak sieci");
    EXPECT_TRUE(capture.contains(Level::Warn, "app_lib::util", warning.text()));
}

TEST(AtomicWrite, WritesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    fs::path target = dir / "preferences.json";
    ASSERT_TRUE(app_lib::util::write_file_atomic(target, "{\"environment\":\"test\"}"));
    ASSERT_TRUE(app_lib::util::write_file_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preferences.json"});
}

TEST(AtomicWrite, PathWithoutFileNameFails) {
    TempDir dir;
    auto r = app_lib::util::write_file_atomic(dir.path() / "sub/", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ścieżka pliku nie ma nazwy");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, TemporaryNameHasProcessIdAndSequence) {
    fs::path a = app_lib::util::detail::temporary_path_for("/x/usage.json");
    fs::path b = app_lib::util::detail::temporary_path_for("/x/usage.json");
    std::string prefix = "usage.json." + std::to_string(::getpid()) + ".";
    EXPECT_TRUE(a.filename().string().starts_with(prefix)) << a;
    EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/x"));
}

TEST(AtomicWrite, AccessDeniedRenameIsRetried) {
    struct Case {
        int denied_attempts;
        bool succeeds;
        int attempts;
    };
    // A target held for a short while is replaced on a later attempt; one held
    // longer than five retries makes the write fail with the target unchanged.
    const Case cases[] = {{0, true, 1}, {2, true, 3}, {5, true, 6}, {6, false, 6}, {100, false, 6}};
    for (const auto& c : cases) {
        TempDir dir;
        fs::path target = dir / "usage.json";
        test_support::write_file(target, "old");
        int attempts = 0;
        auto rename = [&](const fs::path& from, const fs::path& to) {
            ++attempts;
            if (attempts <= c.denied_attempts) return EACCES;
            fs::rename(from, to);
            return 0;
        };
        auto r = app_lib::util::detail::write_file_atomic_with(target, "new", rename);
        EXPECT_EQ(r.has_value(), c.succeeds) << c.denied_attempts;
        EXPECT_EQ(attempts, c.attempts) << c.denied_attempts;
        EXPECT_EQ(read_file(target), c.succeeds ? "new" : "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"usage.json"}) << "temporary file left behind";
        if (!c.succeeds) {
            EXPECT_EQ(r.error().text(), app_lib::util::os_error_text(EACCES));
        }
    }
}

TEST(AtomicWrite, OtherRenameFailureIsNotRetriedAndCleansUp) {
    TempDir dir;
    fs::path target = dir / "state.json";
    test_support::write_file(target, "old");
    int attempts = 0;
    auto r = app_lib::util::detail::write_file_atomic_with(target, "new", [&](const fs::path&, const fs::path&) {
        ++attempts;
        return EXDEV;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A link planted at the target's name is replaced by the new file; the file
// it pointed to keeps its bytes, for the whole-file write and the piecewise one.
TEST(AtomicWrite, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    const std::pair<const char*, std::function<app_lib::Result<void>(const fs::path&)>> writers[] = {
        {"whole", [](const fs::path& target) { return app_lib::util::write_file_atomic(target, "new"); }},
        {"piecewise",
         [](const fs::path& target) -> app_lib::Result<void> {
             auto file = TRY(app_lib::util::AtomicFile::create(target));
             TRY(file.write("ne"));
             TRY(file.write("w"));
             return file.commit();
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        TempDir dir;
        fs::create_directories(dir / "out");
        test_support::write_file(dir / "victim.txt", "victim");
        fs::create_symlink(dir / "victim.txt", dir / "out/przelewy.txt");
        auto r = write(dir / "out/przelewy.txt");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(read_file(dir / "victim.txt"), "victim");
        EXPECT_FALSE(fs::is_symlink(dir / "out/przelewy.txt"));
        EXPECT_EQ(read_file(dir / "out/przelewy.txt"), "new");
        EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"przelewy.txt"});
    }
}

// A write the disk refuses, or a file dropped before its commit, leaves the
// target as it was and no temporary file; the disk's refusal is named.
TEST(AtomicWrite, APiecewiseWriteThatFailsOrIsDroppedLeavesNothing) {
    struct Case {
        const char* name;
        int write_error; // 0: the file is dropped without a failure
        const char* text;
    };
    const Case cases[] = {
        {"full disk", ENOSPC, "brak miejsca na dysku"},
        {"quota", EDQUOT, "przekroczony limit miejsca na dysku"},
        {"dropped", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "kopia.tgz";
        test_support::write_file(target, "old");
        int calls = 0;
        {
            auto file = MUST(app_lib::util::AtomicFile::create_with(
                target, app_lib::util::shared_file_mode,
                [&](int fd, const char* bytes, std::size_t count) -> long {
                    // The first piece goes to the disk; the second finds it full.
                    if (++calls > 1 && c.write_error != 0) {
                        errno = c.write_error;
                        return -1;
                    }
                    return ::write(fd, bytes, count);
                },
                [](const fs::path& from, const fs::path& to) {
                    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                }));
            ASSERT_TRUE(file.write("first"));
            auto second = file.write("second");
            if (c.text) {
                ASSERT_FALSE(second);
                EXPECT_EQ(second.error().text(), c.text);
                EXPECT_FALSE(file.commit());
            }
        }
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kopia.tgz"});
    }
}

// Only nothing, a regular file or a link may stand where a file is written:
// a device, a FIFO, a socket or a folder at the target is refused, before
// anything is written and again at the rename (one may appear meanwhile),
// and stays as it was, with no temporary file beside it.
TEST(AtomicWrite, ADeviceFifoSocketOrFolderAtTheTargetIsRefusedAndKept) {
    using Check = std::function<bool(const fs::path&)>;
    struct Stand {
        const char* name;
        const char* word;
        Check make, stands;
    };
    std::vector<Stand> stands;
    for (const auto& special : test_support::special_files)
        stands.push_back({special.name, special.word,
                          [kind = special.kind](const fs::path& p) { return test_support::make_special_file(p, kind); },
                          [kind = special.kind](const fs::path& p) { return test_support::is_special_file(p, kind); }});
    stands.push_back({"folder", "folder", [](const fs::path& p) { return fs::create_directory(p); },
                      [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }});
    using Write = std::function<app_lib::Result<void>(const fs::path&, const std::function<void()>&)>;
    const std::pair<const char*, Write> writes[] = {
        {"whole",
         [](const fs::path& target, const std::function<void()>& make) {
             make();
             return app_lib::util::write_file_atomic(target, "new");
         }},
        {"piecewise",
         [](const fs::path& target, const std::function<void()>& make) -> app_lib::Result<void> {
             make();
             auto file = TRY(app_lib::util::AtomicFile::create(target));
             TRY(file.write("new"));
             return file.commit();
         }},
        {"appearing before the rename",
         [](const fs::path& target, const std::function<void()>& make) -> app_lib::Result<void> {
             auto file = TRY(app_lib::util::AtomicFile::create(target));
             TRY(file.write("new"));
             make();
             return file.commit();
         }},
    };
    bool device_refused = false;
    for (const auto& stand : stands)
        for (const auto& [when, write] : writes) {
            SCOPED_TRACE(std::string(stand.name) + ", " + when);
            TempDir dir;
            const fs::path target = dir / "przelewy.txt";
            bool made = false;
            auto written = write(target, [&] { made = stand.make(target); });
            if (!made && std::string_view(stand.name) == "device") {
                device_refused = true;
                continue;
            }
            ASSERT_TRUE(made);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text(),
                      fmt::format("w miejscu {} jest {}, a nie zwykły plik", target.string(), stand.word));
            EXPECT_TRUE(stand.stands(target));
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"przelewy.txt"});
        }
    if (device_refused) GTEST_SKIP() << "no device can be made here: the other cases ran";
}

// The temporary file is made new: a file already at its name (a crashed
// writer's, or another user's) is not written into, so the target gets
// neither its leftover bytes nor its wider mode.
TEST(AtomicWrite, AFileAtTheNextTemporaryNameIsNotWrittenInto) {
    TempDir dir;
    const fs::path target = dir / "daemon.json";
    // The sequence of the name just handed out, plus one, is the next write's.
    const std::string taken = app_lib::util::detail::temporary_path_for(target).filename().string();
    const auto sequence_at = taken.rfind('.', taken.size() - 5) + 1;
    const auto sequence = std::stoull(taken.substr(sequence_at, taken.size() - 4 - sequence_at));
    const fs::path next = dir / fmt::format("{}{}.tmp", taken.substr(0, sequence_at), sequence + 1);
    test_support::write_file(next, "a stranger's much longer bytes");
    fs::permissions(next, fs::perms(0666));

    ASSERT_TRUE(app_lib::util::write_file_atomic(target, "secret", app_lib::util::owner_only_file_mode));
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.json"});
}

TEST(AtomicWrite, MissingFolderFailsWithoutCreatingIt) {
    TempDir dir;
    auto r = app_lib::util::write_file_atomic(dir / "missing/state.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "nie ma takiego pliku ani folderu");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The C library's texts are English; what reaches a user is Polish, and a
// number without words of its own is still named.
TEST(OsErrorText, SpeaksPolishAndNamesAnUnlistedCode) {
    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "nie ma takiego pliku ani folderu"},
        {EACCES, "brak uprawnień"},
        {ENOSPC, "brak miejsca na dysku"},
        {EISDIR, "to jest folder, nie plik"},
        {ENOTDIR, "to nie jest folder"},
        {EROFS, "dysk jest tylko do odczytu"},
        {ECONNREFUSED, "połączenie odrzucone"},
        {EWOULDBLOCK, "zasób chwilowo niedostępny"},
        {0, "błąd systemu nr 0"},
        {4095, "błąd systemu nr 4095"},
        {-1, "błąd systemu nr -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::util::os_error_text(c.value), c.text) << c.value;
}

// Half a grosz goes up on the value as written, also where the double lies
// just below the half (1.005, 0.285, 7 × 0.145, 0.05 × 0.70, 3 × 1.115).
TEST(Money, RoundsHalfAGroszAwayFromZeroOnTheDecimalValue) {
    struct Case {
        double in, out;
        std::int64_t grosze;
    };
    const Case cases[] = {
        {1.005, 1.01, 101},
        {0.285, 0.29, 29},
        {7 * 0.145, 1.02, 102},
        {0.05 * 0.70, 0.04, 4},
        {3 * 1.115, 3.35, 335},
        {2.675, 2.68, 268},
        {-1.005, -1.01, -101},
        {-2.675, -2.68, -268},
        {0.125, 0.13, 13},
        {-0.125, -0.13, -13},
        {0.005, 0.01, 1},
        {1234567.005, 1234567.01, 123456701},
        {99999999999.995, 100000000000.0, 10000000000000},
        // Just inside the half, and values away from it.
        {1.0049999, 1.0, 100},
        {0.0049999999, 0.0, 0},
        {123.454999, 123.45, 12345},
        {10.0 / 3.0, 3.33, 333},
        {2.5, 2.5, 250},
        {0.0, 0.0, 0},
        {1e-300, 0.0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_lib::util::round2(c.in), c.out) << c.in;
        EXPECT_EQ(app_lib::util::to_grosze(c.in), c.grosze) << c.in;
    }
    EXPECT_TRUE(std::signbit(app_lib::util::round2(-0.004)));
    EXPECT_TRUE(std::isnan(app_lib::util::round2(std::nan(""))));
    EXPECT_EQ(app_lib::util::to_grosze(std::nan("")), 0);
    EXPECT_EQ(app_lib::util::to_grosze(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(app_lib::util::to_grosze(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(Time, DatesFormatAndParse) {
    using namespace std::chrono;
    EXPECT_EQ(app_lib::util::format_date(2026y / 3 / 5), "2026-03-05");
    EXPECT_EQ(app_lib::util::parse_date("2024-02-29"), year_month_day(2024y / 2 / 29));
    for (const char* bad : {"2025-02-29", "2025-2-01", "2025-13-01", "2025-01-01 ", "20250101", "abcd-ef-gh", ""})
        EXPECT_FALSE(app_lib::util::parse_date(bad)) << bad;
}

TEST(Time, Rfc3339FormsAndParse) {
    using namespace std::chrono;
    auto at = sys_days{2026y / 12 / 17} + 6h + 5min + 4s;
    EXPECT_EQ(app_lib::util::rfc3339(at), "2026-12-17T06:05:04+00:00");
    EXPECT_EQ(app_lib::util::rfc3339(at, app_lib::util::SecondsFormat::Secs, app_lib::util::UtcSuffix::Z),
              "2026-12-17T06:05:04Z");
    EXPECT_EQ(app_lib::util::rfc3339(at + 120ms), "2026-12-17T06:05:04.120+00:00");
    EXPECT_EQ(app_lib::util::rfc3339(at + 5us), "2026-12-17T06:05:04.000005+00:00");
    EXPECT_EQ(app_lib::util::rfc3339(at + 120ms, app_lib::util::SecondsFormat::Micros, app_lib::util::UtcSuffix::Z),
              "2026-12-17T06:05:04.120000Z");
    EXPECT_EQ(app_lib::util::parse_rfc3339("2026-12-17T07:05:04.120+01:00"), at + 120ms);
    EXPECT_EQ(app_lib::util::parse_rfc3339("2026-12-17T06:05:04Z"), at);
    for (const char* bad :
         {"2026-12-17T06:05:04", "2026-12-17 06:05", "2026-12-17T25:00:00Z", "2026-12-17T06:05:04+0100"})
        EXPECT_FALSE(app_lib::util::parse_rfc3339(bad)) << bad;
    EXPECT_EQ(app_lib::util::sqlite_datetime(at + 900ms), "2026-12-17 06:05:04");
}

TEST(Time, InjectedClockGivesLocalToday) {
    using namespace std::chrono;
    test_support::ScopedEnv tz("TZ", "Europe/Warsaw");
    ::tzset();
    // 23:30 UTC on 31 December is already 1 January in Warsaw.
    app_lib::util::FixedClock clock(sys_days{2025y / 12 / 31} + 23h + 30min);
    app_lib::util::ScopedClock scoped(clock);
    EXPECT_EQ(app_lib::util::today_local(), year_month_day(2026y / 1 / 1));
    EXPECT_EQ(app_lib::util::utc_date(app_lib::util::now()), year_month_day(2025y / 12 / 31));
}

TEST(Text, TrimAndWhitespaceAreUnicodeAware) {
    using app_lib::util::remove_whitespace;
    using app_lib::util::trim;
    EXPECT_EQ(trim("\u00a0 ab c\t\u3000"), "ab c");
    EXPECT_EQ(trim(" \u2003 "), "");
    EXPECT_EQ(remove_whitespace("12\u00a034 56\u202f78"), "12345678");
    EXPECT_EQ(remove_whitespace("zażółć gęślą"), "zażółćgęślą");
    EXPECT_TRUE(app_lib::util::is_blank(" \n\u2028"));
    EXPECT_FALSE(app_lib::util::is_blank(" x "));
    // A truncated multi-byte sequence is kept as it is, not read past the end.
    EXPECT_EQ(trim(std::string_view("a\xc5", 2)), std::string_view("a\xc5", 2));
}

// Every ill-formed sequence becomes U+FFFD, one for each maximal part that
// could have begun a character; well-formed text, U+FFFD itself included,
// passes unchanged.
TEST(Text, LossyUtf8ReplacesEveryInvalidSequence) {
    const std::string r = "\uFFFD";
    const std::pair<std::string_view, std::string> cases[] = {
        {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "zażółć 😀 \uFFFD"},
        {"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
        {"\xED\x9F\xBF", "\uD7FF"},
        {{"a\xC0\x80z", 4}, "a" + r + r + "z"}, // overlong NUL
        {"\xE0\x80\xAF", r + r + r},            // overlong "/"
        {"\xF0\x80\x80\xAF", r + r + r + r},    // overlong "/" in four bytes
        {"\xC1\xBF", r + r},                    // overlong DEL
        {"\xED\xA0\x80", r + r + r},            // surrogate U+D800
        {"\xED\xBF\xBF", r + r + r},            // surrogate U+DFFF
        {"\xF4\x90\x80\x80", r + r + r + r},    // U+110000
        {"\xF5\x80\x80\x80", r + r + r + r},    // no lead byte at all
        {"\xFF\xFE", r + r},
        {"\x80x\xBF", r + "x" + r}, // lone continuation bytes
        {"\xE2\x82", r},            // cut at the end
        {"\xF0\x9F\x98", r},
        {"\xE2\x82x", r + "x"}, // cut in the middle
        {"\xF0\x9F\x98\xC5\xBC", r + "ż"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(app_lib::util::lossy_utf8(bytes), text) << testing::PrintToString(std::string(bytes));
        EXPECT_EQ(app_lib::util::lossy_utf8(text), text);
    }
}

TEST(Text, ReplaceAllReplacesLeftToRightWithoutSearchingWhatItWrote) {
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"{N}/{N}", "{N}", "7", "7/7"},
        {"aaa", "a", "aa", "aaaaaa"}, // the replacement is not searched again
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "x", "abc"}, // nothing to look for
        {"abc", "d", "x", "abc"},
        {"&lt;", "&", "&amp;", "&amp;lt;"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        app_lib::util::replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " " << c.from;
    }
}

// Lower-casing as the searches compare: every capital, Polish ones too,
// eight ASCII bytes at a time or one by one, and nothing next to the capitals
// of ASCII ("@" and "[" stand just outside them); appended to what the
// buffer holds.
TEST(Text, ToLowerFoldsEveryCapitalAndNothingElse) {
    struct Case {
        std::string text, lowered;
    };
    const Case cases[] = {
        {"@AZ[`az{", "@az[`az{"},                   // one word of eight bytes
        {"@AZ[`az{@AZ[", "@az[`az{@az["},           // and the bytes after it
        {"ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zażółć gęślą jaźń"}, // runs of ASCII between Polish letters
        {"ĄĆĘŁŃÓŚŹŻ ÄÖÜ ÉÈ", "ąćęłńóśźż äöü éè"},
        {"OGRODNICTWO KOWALSKI", "ogrodnictwo kowalski"},
        {"7740001454", "7740001454"},
        {"A\xFF"
         "B",
         "a\uFFFD"
         "b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_lib::util::to_lower(c.text), c.lowered) << c.text;
        std::string out = "Już: ";
        app_lib::util::append_lower(out, c.text);
        EXPECT_EQ(out, "Już: " + c.lowered) << c.text;
    }
}

// An error's text as a caller reads it: a quoted value is quoted short, an
// apostrophe inside a word opens no quote, and a cut falls after a word.
TEST(Text, BoundedErrorTextsAreCutAfterAWord) {
    const std::string long_value(200, 'A');
    const std::string sentence = "Nie udało się: " + std::string(1990, 'x') + " koniec zdania";
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Nieznany kierunek: '" + long_value + "'", "Nieznany kierunek: '" + std::string(80, 'A') + "…'"},
        {"pole „" + std::string(60, 'b') + " " + std::string(60, 'c') + "”", "pole „" + std::string(60, 'b') + "…”"},
        // Two apostrophes in words are no quote around what stands between them.
        {"Couldn't connect to server for url (http://h/" + std::string(100, 'p') + "); other: Couldn't connect",
         "Couldn't connect to server for url (http://h/" + std::string(100, 'p') + "); other: Couldn't connect"},
        {"wartość 'x' i 'y'", "wartość 'x' i 'y'"},
        // A word that began in the first half is cut inside.
        {sentence, "Nie udało się: " + std::string(1985, 'x') + "…"},
        {"Nie udało się: " + std::string(1000, 'x') + " " + std::string(1000, 'y') + " z",
         "Nie udało się: " + std::string(1000, 'x') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::util::bounded_error_text(c.text), c.shown) << c.text;
}

// A text from outside is quoted short with everything that could act on a
// screen shown escaped; the bound counts the characters as shown.
TEST(Text, OutsideTextsAreQuotedShortWithControlAndDirectionCharactersEscaped) {
    struct Case {
        std::string text, quoted;
    };
    const std::string eighty(80, 'a');
    const Case cases[] = {
        {"  błąd serwera\n", "błąd serwera"},
        {"a\x1B[2Jb\x7F", "a\\x1B[2Jb\\x7F"},
        {"a\tb\r\nc", "a\\x09b\\x0D\\x0Ac"},
        {"\u202Eevil\u2066\u200F\u061C", "\\u202Eevil\\u2066\\u200F\\u061C"},
        {"x\u0085\u009B", "x\\u0085\\u009B"},
        {"C:\\temp", "C:\\\\temp"},
        {"\xFF", "\uFFFD"},
        {eighty, eighty},
        {eighty + "b", std::string(79, 'a') + "…"},
        {std::string(79, 'a') + "ż", std::string(79, 'a') + "ż"},
        {std::string(74, 'a') + "\u202E", std::string(74, 'a') + "\\u202E"},
        {std::string(75, 'a') + "\u202E", std::string(75, 'a') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::util::quoted_outside_text(c.text), c.quoted) << c.text;
}

TEST(Text, BlankToTheEyeCountsInvisibleCharactersAsBlank) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {" \t\n", true},
        {"\u200b", true},
        {"\u00a0\u200b\u200d\u2060\ufeff\u00ad\ufe0f\u3000", true},
        {"\U000E0041", true}, // a tag character
        {"x\u200b", false},
        {"\u200b.", false},
        {"\u2800", false},           // the Braille blank is a visible cell
        {"\xe2\x80\x8b\xff", false}, // a stray byte reads as U+FFFD
    };
    for (const auto& [text, blank] : cases) EXPECT_EQ(app_lib::util::is_blank_to_the_eye(text), blank) << text;
}

TEST(AtomicWrite, OwnerOnlyModeHoldsFromTheTemporaryFileOn) {
    TempDir dir;
    fs::path target = dir / "daemon.json";
    test_support::write_file(target, "old");
    fs::permissions(target, fs::perms(0644));
    fs::perms seen_before_rename{};
    auto r = app_lib::util::detail::write_file_atomic_with(
        target, "secret",
        [&](const fs::path& from, const fs::path& to) {
            seen_before_rename = fs::status(from).permissions();
            fs::rename(from, to);
            return 0;
        },
        app_lib::util::owner_only_file_mode);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(seen_before_rename, fs::perms(0600));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(target), "secret");
}

// A read gives the descriptor's bytes up to the count asked for, across as
// many reads as that takes, and never a byte past it.
TEST(SmallFile, AReadUpToACountStopsAtTheCountOrTheEnd) {
    TempDir dir;
    const fs::path file = dir.path() / "bytes";
    constexpr std::size_t count = 200'000;
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, count - 1, count, count + 1, 3 * count}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        test_support::write_file(file, bytes);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto read = app_lib::util::read_up_to(fd, count);
        ::close(fd);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, bytes.substr(0, count));
    }
}

// A small file is read whole within its bound, and only a regular file. The
// bound holds for what the read gives, not only for what the file's size
// said before it: /proc files state a size of 0 and give more, as a file
// grows that another process appends to while it is read.
TEST(SmallFile, ARegularFileIsReadWithinItsBoundWhateverItsSizeSaid) {
    TempDir dir;
    const fs::path file = dir.path() / "state.json";
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::size_t limit;
        std::optional<std::string> bytes; // none: refused
        std::string refusal = "";
    };
    const auto written = [&](std::string text) {
        return [&file, text] {
            test_support::write_file(file, text);
            return file;
        };
    };
    const auto linked = [&](const char* target) {
        return [&file, target] {
            fs::create_symlink(target, file);
            return file;
        };
    };
    const Case cases[] = {
        {"missing", [&] { return file; }, 8, std::nullopt, "none"},
        {"at the bound", written("12345678"), 8, "12345678"},
        {"one byte past", written("123456789"), 8, std::nullopt, file.string() + " jest za duży (ponad 8 bajtów)"},
        {"a link to /dev/zero", linked("/dev/zero"), 8, std::nullopt, file.string() + " nie jest zwykłym plikiem"},
        {"a folder",
         [&] {
             fs::create_directory(file);
             return file;
         },
         8, std::nullopt, file.string() + " nie jest zwykłym plikiem"},
        {"more than its size said", [] { return fs::path("/proc/self/maps"); }, 8, std::nullopt,
         "/proc/self/maps jest za duży (ponad 8 bajtów)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        const fs::path path = c.make();
        auto read = app_lib::util::read_small_file(path, c.limit);
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(read->value_or("none"), *c.bytes);
        } else if (c.refusal == "none") {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_FALSE(*read);
        } else {
            ASSERT_FALSE(read) << read->value_or("none");
            EXPECT_EQ(read.error().kind, app_lib::ErrorKind::Damaged);
            EXPECT_EQ(read.error().text(), c.refusal);
        }
    }
}

// A stored file takes a name no other call holds, shows its bytes under it
// only once placed, and when dropped or discarded removes only what it wrote.
TEST(NewFile, TakesAFreeNameAndRemovesOnlyItsOwn) {
    using app_lib::util::NewFile;
    TempDir dir;
    const auto candidate = [](int n) { return n == 0 ? std::string("a.png") : fmt::format("a_{}.png", n); };
    test_support::write_file(dir.path() / "a.png", "another's");
    {
        auto first = MUST(NewFile::reserve(dir.path(), candidate));
        auto second = MUST(NewFile::reserve(dir.path(), candidate));
        EXPECT_EQ(first.name(), "a_1.png");
        EXPECT_EQ(second.name(), "a_2.png");
        MUST(first.content().write("first"));
        EXPECT_EQ(read_file(dir.path() / "a_1.png"), "");
        MUST(first.place());
        EXPECT_EQ(read_file(dir.path() / "a_1.png"), "first");
        MUST(second.content().write("second"));
        MUST(second.discard());
        EXPECT_FALSE(fs::exists(dir.path() / "a_2.png"));
        auto dropped = MUST(NewFile::reserve(dir.path(), candidate));
        EXPECT_EQ(dropped.name(), "a_2.png");
        MUST(dropped.content().write("dropped"));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.png", "a_1.png"}));
    EXPECT_EQ(read_file(dir.path() / "a.png"), "another's");
    EXPECT_EQ(read_file(dir.path() / "a_1.png"), "first");
}

// A place whose rename fails (its temporary file was taken away) gives the
// name back: neither the reserved name nor the temporary file stays.
TEST(NewFile, APlaceThatFailsLeavesNeitherTheNameNorTheTemporary) {
    using app_lib::util::NewFile;
    TempDir dir;
    {
        auto file = MUST(NewFile::reserve(dir.path(), [](int n) { return fmt::format("logo_{}.png", n); }));
        MUST(file.content().write("logo"));
        for (const auto& name : names_in(dir.path()))
            if (name != file.name()) fs::remove(dir.path() / name);
        auto placed = file.place();
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().text(), app_lib::util::os_error_text(ENOENT));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The console's result printer, its output records, outcomes and exit codes,
// the month range and the desktop hand-off file.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "db/models/invoice_details.hpp"
#include "support/temp_dir.hpp"
#include "util/util.hpp"

namespace {

using namespace tolvka_cli::cli;
namespace daemon = app_lib::daemon;
using app_lib::util::SysTime;

// What a function writes to a file descriptor, read back through a pipe.
class Capture {
  public:
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. If pipe fails, both descriptors stay -1 and the destructor skips them.
    Capture() { EXPECT_EQ(::pipe(fds_), 0); }
    // Closes only the ends still open. text() sets the write end to -1 after closing it, so the
    // number is not closed a second time here, when another open file might already hold it.
    ~Capture() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // The write end stays owned by the Capture: callers write to it but must not close it, and it
    // can be used only until text() is called.
    int fd() const { return fds_[1]; }
    // Ends the capture. The write end must be closed first, or the read loop would wait forever
    // for an end of file once the pipe is drained. Nothing reads while the tested function writes,
    // so its output has to fit in the pipe's buffer (64 KiB by default on Linux); beyond that the
    // write would block.
    std::string text() {
        ::close(fds_[1]);
        fds_[1] = -1;
        std::string out;
        char buffer[4096];
        // read gives 0 at the end of the file and -1 on an error; either ends the loop with what
        // was gathered so far.
        ssize_t n = 0;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int fds_[2] = {-1, -1};
};

// The print runs to its end before anything is read, so this suits short values only. A failed
// print marks the test as failed but still returns whatever reached the pipe.
std::string printed(const nlohmann::json& value) {
    Capture capture;
    EXPECT_TRUE(print_data(value, capture.fd()));
    return capture.text();
}

TEST(ConsolePrinter, WritesDataEnvelopeByTheOutputRules) {
    struct Case {
        const char* name;
        nlohmann::ordered_json value;
        const char* text;
    };
    // ordered_json keeps the order of insertion, so "zeta" goes in before "alpha", and "b", "a_b",
    // "a" one level down. The sorted text expected below can then come only from the printing
    // side.
    nlohmann::ordered_json unsorted = nlohmann::ordered_json::object();
    unsorted["zeta"] = 1;
    unsorted["alpha"] = nlohmann::ordered_json::object({{"b", 2}, {"a_b", 3}, {"a", 4}});
    // Pins the number rules side by side: 1230.0 keeps its ".0" while the integer 1230 has none,
    // NaN and infinity become null because JSON has no number for them, and 0.1 + 0.2 needs all 17
    // digits to read back as the same double.
    const Case cases[] = {
        {"empty list", nlohmann::ordered_json::array(), "{\n  \"data\": []\n}\n"},
        {"whole amount", 1230.0, "{\n  \"data\": 1230.0\n}\n"},
        {"integer", 1230, "{\n  \"data\": 1230\n}\n"},
        {"not a number", std::nan(""), "{\n  \"data\": null\n}\n"},
        {"infinite", HUGE_VAL, "{\n  \"data\": null\n}\n"},
        {"shortest double", 0.1 + 0.2, "{\n  \"data\": 0.30000000000000004\n}\n"},
        {"text with Polish letters", "Zażółć \"gęślą\"\n", "{\n  \"data\": \"Zażółć \\\"gęślą\\\"\\n\"\n}\n"},
        {"empty object", nlohmann::ordered_json::object(), "{\n  \"data\": {}\n}\n"},
        {"keys sorted at every level", unsorted,
         "{\n  \"data\": {\n    \"alpha\": {\n      \"a\": 4,\n      \"a_b\": 3,\n      \"b\": 2\n    },\n"
         "    \"zeta\": 1\n  }\n}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(output_value(c.value)), c.text) << c.name;
}

TEST(ConsolePrinter, ClosedPipeIsSuccessAndOtherFailuresGiveTheirText) {
    // A write to a pipe without a reader raises SIGPIPE, which by default would kill the test
    // process. Ignored, it turns into an EPIPE error that print_data can see. The setting lasts
    // for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The read end is already closed, so this write meets EPIPE. It counts as success: a reader
    // that stopped early, as `head` does, is no failure of the command.
    EXPECT_TRUE(print_data(nlohmann::json::array(), fds[1]));
    ::close(fds[1]);

    // /dev/full opens normally, but a write to it fails with ENOSPC, which gives a full disk on
    // demand.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    auto written = print_data(nlohmann::json::array(), full);
    ::close(full);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("brak miejsca na dysku"), std::string::npos) << written.error().text();

    // A text that is not UTF-8 cannot be written as JSON.
    Capture capture;
    // The byte 0xFF occurs nowhere in valid UTF-8. The empty capture checked next shows that the
    // opening of the envelope is not written before the failure is found.
    EXPECT_FALSE(print_data(nlohmann::json("\xff"), capture.fd()));
    EXPECT_EQ(capture.text(), "");
}

// Holds two writers to the same bytes: print_invoice_list, which takes the rows directly, and
// print_data over the value tree of the same rows. The tree's output is the expected text, so a
// change to the field set or the number layout has to be made on both sides.
TEST(ConsolePrinter, InvoiceListIsPrintedAsItsValueTreeWouldBe) {
    namespace db = app_lib::db;
    using Item = db::models::InvoiceListItem;
    Item full;
    full.id = -7;
    full.direction = {db::Direction::Received};
    full.invoice_type = {db::InvoiceType::VatCorrecting};
    // Covers the JSON escapes: quote, backslash, tab, newline and the control character 0x01,
    // which must be escaped, next to 0x7F, for which JSON asks no escape.
    full.invoice_number = "FV/1/2026 \"zażółć\" \\ \t\n\x01\x7f";
    full.issue_date = "2026-01-31";
    full.month_assignment_date = "2026-01-31";
    full.due_date = "2026-02-14";
    // The clef lies outside the Basic Multilingual Plane: four bytes in UTF-8, and a surrogate
    // pair if a writer chose to escape it.
    full.contractor_name = "Gęślą Jaźń 𝄞 Sp. z o.o.";
    full.currency_code = "EUR";
    full.net_total = 0.1 + 0.2;
    full.gross_total = 1e20;
    full.amount_due = -12.5;
    full.ksef_status = {db::KsefStatus::Accepted};
    full.ksef_number = "5260250274-20260131-0123456789AB-CD";
    full.ksef_send_error = "";
    full.is_paid = full.internal_is_paid = full.is_read = full.has_attachment = true;
    full.nbp_rate = 4.2345;
    full.nbp_rate_date = "2026-01-30";
    full.qr_code_url = "https://qr.example/a?b=c&d=e";
    full.document_kind = {db::DocumentKind::Proforma};
    full.proforma_status = {db::ProformaStatus::Realized};
    // This is 2^53 + 1, the first whole number a double cannot hold. A writer that passed ids
    // through a double would print a number ending in 992 instead of 993.
    full.realized_as_invoice_id = 9'007'199'254'740'993;
    full.company_id = 3;
    full.has_whitelist_alert = full.has_number_clash = true;
    // The enum fields can also hold a raw text instead of a known value. Both writers must print
    // such texts alike, including one that needs escaping and an empty one.
    Item unreadable;
    unreadable.direction.value = std::string("sideways");
    unreadable.invoice_type.value = std::string("\"VAT\"\n");
    unreadable.ksef_status.value = std::string(db::unreadable_text);
    unreadable.document_kind.value = std::string("");
    unreadable.proforma_status.value = std::string("pending?");
    std::vector<Item> rows{Item{}, full, unreadable};
    // The two writers' shortest digits and their layouts part at these.
    for (double number : {1e15, 1e16, 123456789012345678.0, 1e-5, 1e-4, 0.001, -0.0, 5e-324, 1.7976931348623157e308,
                          2.5e-7, -1234.5, 100.0, std::nan(""), HUGE_VAL}) {
        // Each number is tried as itself, negated and divided by three. So -0.0 also gives 0.0,
        // 100.0 gives the long 33.333333333333336, and 5e-324, the smallest double above zero,
        // underflows to 0 when divided.
        Item item;
        item.net_total = number;
        item.gross_total = -number;
        item.nbp_rate = number / 3;
        rows.push_back(item);
    }

    // No row, one row and many rows: the empty array has its own layout, and the commas between
    // rows appear only in the last list.
    const std::vector<std::vector<Item>> lists{{}, {Item{}}, rows};
    for (const auto& list : lists) {
        Capture tree;
        ASSERT_TRUE(print_data(output_value(db::models::invoice_list_value(list)), tree.fd()));
        Capture direct;
        ASSERT_TRUE(print_invoice_list(list, direct.fd()));
        EXPECT_EQ(direct.text(), tree.text()) << list.size() << " rows";
    }

    // A text that is not UTF-8 fails, and nothing is printed.
    rows.back().contractor_name = "A\xff";
    // Only the last of the 17 rows is bad, so a writer that sent rows out as it went would leave
    // the earlier ones in this capture.
    Capture bad;
    auto printed = print_invoice_list(rows, bad.fd());
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().text(), "tekst nie jest poprawnym UTF-8");
    EXPECT_EQ(bad.text(), "");
}

TEST(CommandOutcomes, MapToExitCodesAndPrintTheirMessage) {
    // Each outcome is reported through both channels. Two outcomes share code 4 and differ only in
    // whether a message is still to be printed.
    struct Case {
        CommandOutcome outcome;
        int code;
        const char* console;
        const char* mcp_line;
    };
    const Case cases[] = {
        {CommandOutcome::success(), 0, "", ""},
        {CommandOutcome::failed("Nie znaleziono \"faktury\" ś"), 1,
         "{\n  \"error\": \"Nie znaleziono \\\"faktury\\\" ś\"\n}\n", "Nie znaleziono \"faktury\" ś\n"},
        {CommandOutcome::already_reported(), 3, "", ""},
        {CommandOutcome::service_not_running("Demon nie działa"), 4, "{\n  \"error\": \"Demon nie działa\"\n}\n",
         "Demon nie działa\n"},
        {CommandOutcome::service_not_running_reported(), 4, "", ""},
        {CommandOutcome::service_already_running("blokada"), 5, "{\n  \"error\": \"blokada\"\n}\n", "blokada\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exit_code(c.outcome), c.code);
        for (FailureChannel channel : {FailureChannel::Console, FailureChannel::Mcp}) {
            Capture out;
            // report_outcome wants a FILE*, so a temporary file stands in for standard error. The
            // rewind is needed before reading back, since a stream may not switch from writing to
            // reading without repositioning.
            std::FILE* err = std::tmpfile();
            report_outcome(c.outcome, channel, out.fd(), err);
            std::rewind(err);
            // The string serves as a 256-byte buffer and is then cut to what fread returned; a
            // longer message would be compared truncated.
            std::string err_text(256, '\0');
            err_text.resize(std::fread(err_text.data(), 1, err_text.size(), err));
            std::fclose(err);
            // The side a channel does not use must stay empty: the console's JSON goes to the
            // descriptor alone, the plain line for Mcp to the error stream alone.
            const bool console = channel == FailureChannel::Console;
            EXPECT_EQ(out.text(), console ? c.console : "") << c.code;
            EXPECT_EQ(err_text, console ? "" : c.mcp_line) << c.code;
        }
    }
}

// When the JSON error cannot be written to the output, the message still has to appear, as a plain
// line on the error stream and without the envelope.
TEST(ConsolePrinter, FallsBackToStandardErrorWhenOutputFails) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::FILE* err = std::tmpfile();
    report_outcome(CommandOutcome::failed("zle"), FailureChannel::Console, full, err);
    ::close(full);
    std::rewind(err);
    // The buffer starts zeroed and fread takes one byte less than its size, so the text is
    // terminated for EXPECT_STREQ.
    char buffer[32] = {};
    std::fread(buffer, 1, sizeof buffer - 1, err);
    std::fclose(err);
    EXPECT_STREQ(buffer, "zle\n");
}

// For literals known to be valid only: the parse result is dereferenced without a check.
SysTime at(const char* text) { return *app_lib::util::parse_rfc3339(text); }

TEST(OutputRecords, DateTimesCarryTheFewestFractionDigits) {
    using namespace std::chrono;
    const SysTime base = at("2026-12-17T06:05:04Z");
    // The fraction grows in groups of three digits: none, 3, 6 or 9, the fewest that lose nothing.
    // 123 microseconds need six digits, so the leading zeros stay: .000123.
    const std::pair<SysTime, const char*> cases[] = {
        {base, "2026-12-17T06:05:04Z"},
        {base + milliseconds(123), "2026-12-17T06:05:04.123Z"},
        {base + microseconds(123), "2026-12-17T06:05:04.000123Z"},
        {base + microseconds(123456), "2026-12-17T06:05:04.123456Z"},
        {base + nanoseconds(123456789), "2026-12-17T06:05:04.123456789Z"},
    };
    for (const auto& [instant, text] : cases) EXPECT_EQ(output_date_time(instant), text);
}

TEST(OutputRecords, DaemonSummaryFromTheServiceStatus) {
    const SysTime now = at("2026-12-17T10:00:00Z");
    daemon::DaemonStatus status;
    status.version = "0.19.1";
    status.pid = 4321;
    status.started_at = "2026-12-17T09:00:00.250Z";
    status.environment = app_lib::db::KsefEnvironment::Demo;
    daemon::CompanyStatus first;
    first.id = 1;
    first.name = "Alfa";
    first.background = true;
    // The last synchronisation is the last that succeeded; the markers and a later failure are not it.
    first.last_sync_at = {
        {"subject1", "2026-12-17T08:00:00Z"}, {"subject2", "2026-12-17T09:45:00Z"}, {"subject3", std::nullopt}};
    first.last_successful_sync_at = "2026-12-17T09:30:00Z";
    first.last_failed_sync_at = "2026-12-17T09:50:00Z";
    // Zero is a present value, not an absent one: the limit ends at `now`, 10:00:00, and is not
    // null.
    first.rate_limited_for_secs = 0;
    daemon::CompanyStatus second;
    second.id = 2;
    second.name = "Beta";
    second.last_sync_at = {{"subject1", std::nullopt}};
    // 90 seconds after 10:00:00 gives the 10:01:30 expected below. This company has no successful
    // synchronisation, so its last_sync must be null.
    second.rate_limited_for_secs = 90;
    daemon::CompanyStatus third;
    third.id = 3;
    third.rate_limited_for_secs = UINT64_MAX; // beyond the clock's range
    status.companies = {first, second, third};

    auto summary = summarize_daemon(status, now);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_TRUE(summary->standalone);
    const auto companies = output_value(*summary)["companies"];
    EXPECT_EQ(companies[0]["last_sync"], "2026-12-17T09:30:00Z");
    EXPECT_EQ(companies[0]["rate_limited_until"], "2026-12-17T10:00:00Z");
    EXPECT_TRUE(companies[1]["last_sync"].is_null());
    EXPECT_EQ(companies[1]["rate_limited_until"], "2026-12-17T10:01:30Z");
    EXPECT_TRUE(companies[2]["rate_limited_until"].is_null());

    // With a parent process set, the service no longer counts as standalone. The parent's pid
    // itself is not among the printed fields, as the full text below shows.
    status.parent_pid = 77;
    status.companies.clear();
    summary = summarize_daemon(status, now);
    ASSERT_TRUE(summary);
    EXPECT_EQ(printed(output_value(*summary)), R"({
  "data": {
    "companies": [],
    "environment": "demo",
    "pid": 4321,
    "running": true,
    "shutting_down": false,
    "standalone": false,
    "started_at": "2026-12-17T09:00:00.250Z",
    "version": "0.19.1"
  }
}
)");
}

// A reader of the output can rely on a fixed set of keys: a missing value is written as null, and
// its key is not left out.
TEST(OutputRecords, EveryFieldIsWrittenEvenWhenAbsent) {
    CompanySummary empty;
    const auto value = output_value(empty);
    EXPECT_EQ(value.dump(), R"({"background":false,"id":0,"last_background_sync_at":null,"last_sync":null,)"
                            R"("name":"","rate_limited_until":null})");
}

TEST(MonthDateRange, GivesTheMonthsFirstAndLastDay) {
    struct Case {
        const char* month;
        const char* first;
        const char* last;
    };
    // February in a leap year and in a common one, a month of 30 days, and December, where a last
    // day worked out from the next month has to cross into the next year.
    const Case ok[] = {{"2024-02", "2024-02-01", "2024-02-29"},
                       {"2025-02", "2025-02-01", "2025-02-28"},
                       {"2025-12", "2025-12-01", "2025-12-31"},
                       {"2025-04", "2025-04-01", "2025-04-30"}};
    for (const Case& c : ok) {
        auto range = month_date_range(c.month);
        ASSERT_TRUE(range) << c.month;
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->second, c.last);
    }
    // A month out of range, a whole date, a one-digit month, an empty text and a word: the format
    // is strict, and the message repeats the input as given.
    for (const char* bad : {"2025-13", "2025-03-05", "2025-3", "", "marzec"}) {
        auto range = month_date_range(bad);
        ASSERT_FALSE(range) << bad;
        // rfind with position 0 matches only at the start, so this checks a prefix. What follows
        // the opening bracket is left free.
        EXPECT_EQ(range.error().text().rfind(
                      std::string("Niepoprawny format miesiaca: '") + bad + "'. Oczekiwany: YYYY-MM (", 0),
                  0u)
            << range.error().text();
    }
}

TEST(RecurringReport, PrintsAllResultsAndNamesTheFailedOnes) {
    using app_lib::core_events::RecurringGenerationResult;
    // An invoice made without its exchange rate still counts as generated; the missing rate only
    // adds a warning line ahead of the summary.
    RecurringGenerationResult made;
    made.recurring_id = 1;
    made.recurring_name = "Abonament";
    made.invoice_id = 10;
    made.invoice_number = "FV/1";
    made.nbp_rate_missing = app_lib::core_events::InvoiceNbpRateMissingPayload{10, "FV/1", "EUR", "2026-12-17", "brak"};
    RecurringGenerationResult named;
    named.recurring_id = 2;
    // The spaces around the name are trimmed in the report, which shows "Najem". The schedule
    // below without a name is shown by its number alone.
    named.recurring_name = "  Najem ";
    named.error = "Brak kontrahenta";
    RecurringGenerationResult unnamed;
    unnamed.recurring_id = 3;
    unnamed.error = "Brak pozycji";

    Capture out;
    std::FILE* err = std::tmpfile();
    const CommandOutcome outcome = print_recurring_result({made, named, unnamed}, out.fd(), err);
    std::rewind(err);
    std::string err_text(2048, '\0');
    err_text.resize(std::fread(err_text.data(), 1, err_text.size(), err));
    std::fclose(err);
    // Code 3 is the one already_reported() maps to: the failures were printed here, so
    // report_outcome adds nothing to them.
    EXPECT_EQ(exit_code(outcome), 3);
    EXPECT_EQ(err_text, "Uwaga: faktura cykliczna FV/1 (ID 10, EUR 2026-12-17) powstala bez kursu NBP: brak. Faktura "
                        "jest zapisana, kurs uzupelni sie przy nastepnym uruchomieniu aplikacji Tolvka albo recznie z "
                        "poziomu faktury.\n"
                        "Faktury cykliczne: wygenerowano 1, nie powiodlo sie 2:\n"
                        "  - Harmonogram \"Najem\" (#2): Brak kontrahenta\n"
                        "  - Harmonogram #3: Brak pozycji\n");
    const auto printed = nlohmann::json::parse(out.text());
    EXPECT_EQ(printed["generated_count"], 1);
    EXPECT_EQ(printed["failed_count"], 2);
    EXPECT_EQ(printed["data"].size(), 3u);
    EXPECT_TRUE(printed["data"][1]["invoice_id"].is_null());

    Capture empty;
    EXPECT_EQ(print_recurring_result({}, empty.fd(), stderr), CommandOutcome::success());
    EXPECT_EQ(empty.text(), "{\n  \"data\": [],\n  \"failed_count\": 0,\n  \"generated_count\": 0\n}\n");
}

class DesktopHandOff : public test_support::SandboxTest {};

TEST_F(DesktopHandOff, PendingActionFileIsCompactAndKeepsOnlyTheLastRequest) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["issue_date"] = "2026-12-17";
    payload["line_items"] = nlohmann::ordered_json::array();
    ASSERT_TRUE(write_pending_action(temp_.path(), DraftInvoiceAction{payload}));
    const auto file = temp_ / "pending_action.json";
    EXPECT_EQ(test_support::read_file(file),
              R"({"action":"draft_invoice","payload":{"issue_date":"2026-12-17","line_items":[]}})");
    // The second request is shorter than the first, so the exact comparison would also show a tail
    // of the old text if the file were not replaced whole.
    ASSERT_TRUE(write_pending_action(temp_.path(), EditInvoiceAction{42}));
    EXPECT_EQ(test_support::read_file(file), R"({"action":"edit_invoice","invoice_id":42})");

    // The directory is not created on demand. The error must begin with the full path of the file;
    // the reason after it is left free.
    auto missing_dir = write_pending_action(temp_ / "brak", EditInvoiceAction{1});
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().text().rfind(
                  "Nie udalo sie zapisac " + (temp_ / "brak/pending_action.json").string() + ": ", 0),
              0u)
        << missing_dir.error().text();
}

TEST_F(DesktopHandOff, LaunchNamesTheMissingDesktopProgram) {
    // The argument is the path of the console program, used only to find the directory to look in;
    // no such file exists here.
    auto launched = launch_desktop_app_beside(temp_ / "tolvka-cli");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "Nie znaleziono tolvka-app w " + (temp_ / "tolvka-app").string());
}

TEST_F(DesktopHandOff, LaunchStartsTheDesktopProgramDetached) {
    // A stand-in desktop program that records that it ran, with which streams
    // and whose child it is: never this process's, so no zombie is left here.
    const auto marker = temp_ / "ran";
    // Field 6 of /proc/PID/stat is the session id; equal to the script's own pid, it means the
    // program leads its own session and prints "own". A parent other than this test prints
    // "orphan". The line goes to a .tmp file that is then renamed, so the polling below cannot
    // read half of it.
    test_support::write_file(
        temp_ / "tolvka-app",
        "#!/bin/sh\n"
        "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2) $([ \"$sid\" = $$ ] && echo own)"
        " $([ $PPID != " +
            std::to_string(::getpid()) +
            " ] && echo orphan)\""
            " > '" +
            marker.string() +
            ".tmp'\n"
            "mv '" +
            marker.string() + ".tmp' '" + marker.string() + "'\n");
    ASSERT_EQ(::chmod((temp_ / "tolvka-app").c_str(), 0755), 0);
    ASSERT_TRUE(launch_desktop_app_beside(temp_ / "tolvka-cli"));
    // The launch does not wait for the program, so the marker is polled, 200 times 10 ms or about
    // two seconds at most.
    for (int i = 0; i < 200 && test_support::read_file(marker).empty(); ++i) ::usleep(10'000);
    EXPECT_EQ(test_support::read_file(marker), "/dev/null /dev/null own orphan\n");

    // A program that cannot run is reported.
    ASSERT_EQ(::chmod((temp_ / "tolvka-app").c_str(), 0644), 0);
    // Without an execute bit the exec fails with EACCES. The error has to reach the caller even
    // though the program is started detached.
    auto refused = launch_desktop_app_beside(temp_ / "tolvka-cli");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Nie udało się uruchomić Tolvka: " + app_lib::util::os_error_text(EACCES));
}

} // namespace

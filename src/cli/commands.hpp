// What every console command ends with: its outcome and exit code, the
// printer of its result on standard output, and the records that only the
// console prints.
//
// Output rule: a result is a value tree whose objects are sorted maps, so
// every printed object lists its keys in ascending byte order at every level,
// whatever order the record declares; arrays keep their order. Records are
// turned into trees by the records engine (every field written, absent values
// as null, non-finite doubles as null), then sorted by `output_value`.
// Printing is pretty with two blanks per level, UTF-8 kept as is, one line
// break at the end. A reader that closed standard output is not a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/registry/params.hpp"
#include "core_events/payloads.hpp"
#include "daemon/records.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/company_config.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::db::models {
struct InvoiceListItem;
}

namespace tolvka_cli::cli {

namespace records = app_lib::records;
using app_lib::Result;

// ---- outcome and exit code

struct CommandOutcome {
    enum class Kind : std::uint8_t {
        Success,                   // 0
        Failed,                    // 1, message printed
        AlreadyReported,           // 3, the command printed its result and a diagnostic line
        ServiceNotRunning,         // 4, message printed
        ServiceNotRunningReported, // 4, the command printed its record
        ServiceAlreadyRunning,     // 5, message printed
    };
    Kind kind = Kind::Success;
    std::string message;

    static CommandOutcome success() { return {}; }
    static CommandOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static CommandOutcome already_reported() { return {Kind::AlreadyReported, {}}; }
    static CommandOutcome service_not_running(std::string message) {
        return {Kind::ServiceNotRunning, std::move(message)};
    }
    static CommandOutcome service_not_running_reported() { return {Kind::ServiceNotRunningReported, {}}; }
    static CommandOutcome service_already_running(std::string message) {
        return {Kind::ServiceAlreadyRunning, std::move(message)};
    }
    friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// A failed step as the outcome `Failed` with its text.
CommandOutcome outcome_of(const Result<void>& result);

int exit_code(const CommandOutcome& outcome);

// Where a failure's message goes: the console prints {"error": message} on
// standard output; under `mcp` standard output carries only the protocol, so
// the message is one plain line on standard error.
enum class FailureChannel : std::uint8_t { Console, Mcp };

// Prints the message of an outcome that carries one. A closed standard output
// swallows it; any other failure to write it puts it on standard error.
void report_outcome(const CommandOutcome& outcome, FailureChannel channel, int out_fd = 1, std::FILE* err = stderr);

// A standard descriptor (0, 1, 2) the caller closed is held open on
// /dev/null before anything else is opened: the first file the program opens
// would take its number otherwise, and what is printed for the caller would
// be written into that file. Standard output is held read-only, so printing
// fails there as it does on a closed descriptor; standard error swallows.
void hold_closed_standard_descriptors();

// The text of output that cannot be written to standard output.
std::string unwritable_output_text(int error);

// The exit code once the command's output is flushed (GNU's rule at exit):
// output of the standard stream that could not be written (other than to a
// reader that went away) is said on standard error and turns a success
// into exit code 1; any other code stays.
int exit_code_after_output(int code, std::FILE* err = stderr);

// ---- value trees and the printer

// The console form of a value: every object a sorted map.
nlohmann::json output_value(const nlohmann::ordered_json& value);
template <class T> nlohmann::json output_value(const T& record) { return output_value(records::to_value(record)); }

// Pretty text with two blanks per level, no final line break; fails with the
// writer's text (for example on a string that is not UTF-8).
Result<std::string> pretty_text(const nlohmann::json& value);

// Writes the value and a line break to `fd` in one go. A closed pipe counts
// as written; any other failure gives its text. The result of a change that
// is stored already names it (`saved`, "Zapisano fakturę FV/1/2026"): the
// failure then says "{saved}, ale nie można wypisać wyniku: {cause}", so
// that no one repeats the change for want of its answer.
Result<void> print_json_value(const nlohmann::json& value, int fd = 1, std::string_view saved = {});

// {"data": value} on standard output.
Result<void> print_data(nlohmann::json value, int fd = 1, std::string_view saved = {});
template <class T> Result<void> print_data(const T& record, int fd = 1) { return print_data(output_value(record), fd); }

// {"data": rows} as `print_data(output_value(invoice_list_value(rows)))`
// prints it, written straight from the rows without building the value.
Result<void> print_invoice_list(const std::vector<app_lib::db::models::InvoiceListItem>& rows, int fd = 1);

// ---- records only the console prints

// The result of the tool `status`. A company whose row does not read (a
// column holding what the program never writes) is null, and
// `company_error` says which column: the status still answers.
struct StatusOutput {
    app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production;
    std::string db_path;
    std::optional<app_lib::db::models::CompanyConfig> company;
    records::ThreeState<std::string> company_error;
    std::int64_t invoice_count = 0;
};
const records::RecordDesc& describe(const StatusOutput*);

struct CompanySummary {
    std::int64_t id = 0;
    std::string name;
    bool background = false;
    std::optional<std::string> last_sync;
    std::optional<std::string> last_background_sync_at;
    std::optional<std::string> rate_limited_until; // RFC 3339, UTC
};
const records::RecordDesc& describe(const CompanySummary*);

// The result of the tool `get_daemon_status` for a service that answered.
struct DaemonSummary {
    bool running = true;
    bool shutting_down = false;
    std::string version;
    std::uint32_t pid = 0;
    app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production;
    std::string started_at; // RFC 3339, UTC
    bool standalone = true;
    std::vector<CompanySummary> companies;
};
const records::RecordDesc& describe(const DaemonSummary*);

// A date-time in UTC as the console prints it: no fraction for whole
// seconds, else the fewest of 3, 6 or 9 digits that hold it, then "Z".
std::string output_date_time(app_lib::util::SysTime instant);

// The summary of one company's status at `now`.
CompanySummary summarize_company(const app_lib::daemon::CompanyStatus& status, app_lib::util::SysTime now);
// The summary of a service's status at `now`; fails when its start instant
// cannot be read.
Result<DaemonSummary> summarize_daemon(const app_lib::daemon::DaemonStatus& status, app_lib::util::SysTime now);

// ---- invoice reference

// An invoice of the company by id or number. The id form is the text's digits
// (optional sign) naming an invoice of this company; otherwise the text is
// looked up as an invoice number, which must be unique within the company.
Result<std::int64_t> resolve_invoice_id_or_number(const app_lib::db::Pool& pool, std::string_view reference,
                                                  std::int64_t company_id);
// An integer reference must name an invoice of the company as well, so a
// tool never reaches another company's document.
Result<std::int64_t> resolve_invoice_id(const registry::InvoiceRef& reference, const app_lib::db::Pool& pool,
                                        std::int64_t company_id);

// ---- recurring report

// The report of a `process-recurring` pass: notes on invoices made without an
// NBP rate, {"data": results, "generated_count", "failed_count"} on standard
// output, and the failed schedules on standard error with exit code 3.
CommandOutcome print_recurring_result(const std::vector<app_lib::core_events::RecurringGenerationResult>& results,
                                      int out_fd = 1, std::FILE* err = stderr);

// ---- month range

// "YYYY-MM" as its first and last day, "%Y-%m-%d".
Result<std::pair<std::string, std::string>> month_date_range(std::string_view month);

// ---- desktop hand-off

// A request left for the desktop program in "pending_action.json".
struct DraftInvoiceAction {
    nlohmann::ordered_json payload; // the invoice payload as its own writer wrote it
};
struct EditInvoiceAction {
    std::int64_t invoice_id = 0;
};
using PendingAction = std::variant<DraftInvoiceAction, EditInvoiceAction>;

inline constexpr const char* pending_action_file_name = "pending_action.json";

// The file's compact text: {"action":…,"payload"|"invoice_id":…}.
Result<std::string> pending_action_text(const PendingAction& action);
// Replaces the file atomically, so the desktop program never reads half of it.
Result<void> write_pending_action(const std::filesystem::path& data_dir, const PendingAction& action);

// Starts "tolvka-app" from the running program's folder, detached, in a
// session of its own with its standard streams on /dev/null; does not wait.
Result<void> launch_desktop_app();
// The same from a given program path (tests).
Result<void> launch_desktop_app_beside(const std::filesystem::path& program);

} // namespace tolvka_cli::cli

/*
 * Turns the results of console commands into text on a file descriptor, exit codes and hand-offs
 * to the desktop application. Command output passes through a JSON tree that sorts its keys,
 * except the invoice list, which is written piece by piece in the same layout. Failures travel as
 * a Result or a CommandOutcome; report_outcome prints a message that nobody has printed yet,
 * exit_code picks the number, and exit_code_after_output corrects it when standard output could
 * not be flushed. A caller that has already saved data passes a `saved` text down to the printer,
 * so that a failed print still tells what was stored.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "daemon/spawn.hpp"
#include "db/models/invoice_details.hpp"
#include "invoices/store.hpp"
#include "records/parse.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli {

using app_lib::fail;
namespace util = app_lib::util;
namespace daemon = app_lib::daemon;
namespace models = app_lib::db::models;

// ---- outcome and exit code

CommandOutcome outcome_of(const Result<void>& result) {
    // Just the text of the error survives here. Its kind is dropped, so a NotFound error ends with
    // code 1 like other failures.
    if (result) return CommandOutcome::success();
    return CommandOutcome::failed(result.error().text());
}

// A kind and its "Reported" twin share a number where the cause is the same: both forms of a
// service that is not running give 4. AlreadyReported has its own 3, which tells a partly failed
// run from a plain failure.
int exit_code(const CommandOutcome& outcome) {
    switch (outcome.kind) {
    case CommandOutcome::Kind::Success: return 0;
    case CommandOutcome::Kind::Failed: return 1;
    case CommandOutcome::Kind::AlreadyReported: return 3;
    case CommandOutcome::Kind::ServiceNotRunning:
    case CommandOutcome::Kind::ServiceNotRunningReported: return 4;
    case CommandOutcome::Kind::ServiceAlreadyRunning: return 5;
    }
    // Reached only by a value outside the listed kinds. There is no default branch, so a compiler
    // can warn when a new kind has no code.
    return 1;
}

namespace {

// True for the kinds whose message is still unprinted. The reported kinds are left out, because
// printing them would tell the user the same thing twice.
bool carries_message(const CommandOutcome& outcome) {
    return outcome.kind == CommandOutcome::Kind::Failed || outcome.kind == CommandOutcome::Kind::ServiceNotRunning ||
           outcome.kind == CommandOutcome::Kind::ServiceAlreadyRunning;
}

// Writes all of `text`; 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
    // One write may take fewer bytes than asked, on a pipe for instance, so the loop drops what
    // was taken and goes on with the rest. A signal that interrupts the call is no failure: the
    // same bytes are tried again.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes by length, so the message needs no terminating zero, and flushes at once so the line is
// out before the process goes on or ends.
void error_line(std::FILE* err, std::string_view message) {
    // A closed standard error swallows the line.
    std::fwrite(message.data(), 1, message.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
}

} // namespace

// Fills whichever of descriptors 0, 1 and 2 the process was started without. Otherwise the next
// opened file would take the free number, and text meant for standard output would be written into
// it. It must therefore run before other files are opened.
void hold_closed_standard_descriptors() {
    for (const int fd : {0, 1, 2}) {
        // F_GETFD serves as a probe: it changes nothing and fails with EBADF exactly when the
        // descriptor is closed.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Descriptor 1 is deliberately opened for reading: a write to it then fails with EBADF and
        // is reported, instead of vanishing as if it had succeeded. Descriptor 2 is writable, so
        // error lines are quietly swallowed.
        const int held = ::open("/dev/null", (fd == 2 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        // open returns the lowest free number, and the loop goes upwards, so the new descriptor
        // normally is `fd` itself and nothing has to be moved.
        if (held < 0 || held == fd) continue;
        ::dup2(held, fd);
        ::close(held);
    }
}

std::string unwritable_output_text(int error) {
    return fmt::format("Nie można zapisać wyniku na standardowe wyjście: {}", util::os_error_text(error));
}

// Meant for the end of a command, when buffered output finally reaches the descriptor. A disk that
// fills up shows itself only here, after the command has already chosen its code.
int exit_code_after_output(int code, std::FILE* err) {
    // Cleared so that a value left by an earlier, unrelated call is not taken for the cause of
    // this flush.
    errno = 0;
    std::cout.flush();
    const bool failed = std::cout.bad() || std::fflush(stdout) != 0 || std::ferror(stdout);
    // Copied at once, since later calls may overwrite errno.
    int error = errno;
    // A write the stream made earlier failed and its cause is gone: an empty
    // write asks the descriptor again.
    if (failed && error == 0) error = ::write(1, "", 0) < 0 ? errno : EIO;
    // EPIPE means the reader closed its end early, as `head` does. That is the reader's choice, so
    // the command's own code stands.
    if (!failed || error == EPIPE) return code;
    error_line(err, unwritable_output_text(error));
    // An earlier failure outranks the output failure: 0 becomes 1, while 4 stays 4.
    return code == 0 ? 1 : code;
}

// On the Mcp channel the message goes to `err` as a plain line and `out_fd` stays untouched. On
// the other channel it becomes a JSON object with the key "error" on `out_fd`.
void report_outcome(const CommandOutcome& outcome, FailureChannel channel, int out_fd, std::FILE* err) {
    if (!carries_message(outcome)) return;
    if (channel == FailureChannel::Mcp) {
        error_line(err, outcome.message);
        return;
    }
    nlohmann::json document = nlohmann::json::object();
    document["error"] = outcome.message;
    // If the document cannot be printed, for example because the message is not UTF-8, the bare
    // message goes to `err`. A closed pipe counts as printed and does not lead here.
    if (auto written = print_json_value(document, out_fd); !written) error_line(err, outcome.message);
}

// ---- value trees and the printer

nlohmann::json output_value(const nlohmann::ordered_json& value) {
    // Copies the tree node by node into nlohmann::json, whose objects are kept sorted by key. The
    // order in which a record declares its fields therefore has no effect on the printed order.
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = output_value(*it);
        return out;
    }
    case nlohmann::ordered_json::value_t::array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(output_value(item));
        return out;
    }
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    // Kept apart from the signed case, so values above the signed 64-bit maximum are not turned
    // negative.
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: {
        const double v = value.get<double>();
        // JSON has no infinity or NaN, so the tree already holds null for them.
        if (!std::isfinite(v)) return nullptr;
        return v;
    }
    case nlohmann::ordered_json::value_t::string: return value.get_ref<const std::string&>();
    default: return nullptr;
    }
}

// Indents by two spaces and leaves non-ASCII letters as they are. The strict handler throws on
// text that is not UTF-8, and the exception becomes an ordinary failure here.
Result<std::string> pretty_text(const nlohmann::json& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(app_lib::records::json_error_text(e));
    }
}

namespace {

// What could not be printed, after what was saved when there is a change.
std::string unprinted_text(std::string_view saved, std::string cause) {
    // With nothing saved the cause stands alone. With "Zapisano X" the result reads "Zapisano X,
    // ale nie można wypisać wyniku: " and then the cause, so the user does not repeat a change
    // that is already stored.
    if (saved.empty()) return cause;
    return fmt::format("{}, ale nie można wypisać wyniku: {}", saved, cause);
}

// A closed pipe counts as written.
Result<void> write_printed(int fd, std::string_view text, std::string_view saved = {}) {
    // write returns EPIPE only where SIGPIPE does not end the process first.
    const int error = write_all(fd, text);
    if (error == 0 || error == EPIPE) return {};
    return fail(saved.empty() ? unwritable_output_text(error) : unprinted_text(saved, util::os_error_text(error)));
}

} // namespace

// The whole text is made before the first byte is written, so a value that cannot be serialised
// leaves the output empty rather than cut off.
Result<void> print_json_value(const nlohmann::json& value, int fd, std::string_view saved) {
    auto text = pretty_text(value);
    if (!text) return fail(unprinted_text(saved, text.error().text()));
    text->push_back('\n');
    return write_printed(fd, *text, saved);
}

Result<void> print_data(nlohmann::json value, int fd, std::string_view saved) {
    nlohmann::json document = nlohmann::json::object();
    document["data"] = std::move(value);
    return print_json_value(document, fd, saved);
}

namespace {

using ListField = app_lib::db::models::ListField;

// A list row's fields in the printer's key order: each field's position in
// record order and the text that leads its value in a row, from the line
// break after the previous field on.
struct PrintedField {
    // Index into what models::list_fields returns for a row.
    std::size_t position = 0;
    std::string lead;
};

// Built once, on the first call, from a default item. This relies on list_fields giving the same
// keys in the same order for every row: the positions found here are applied to real rows without
// comparing keys again.
const std::array<PrintedField, models::list_field_count>& printed_fields() {
    static const auto fields = [] {
        const auto record = models::list_fields(models::InvoiceListItem{});
        std::array<PrintedField, models::list_field_count> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i].position = i;
        std::sort(out.begin(), out.end(), [&](const PrintedField& a, const PrintedField& b) {
            return record[a.position].key < record[b.position].key;
        });
        for (PrintedField& field : out) {
            // The first field opens the row's brace, the others begin with the comma that ends the
            // line before. For a key "abc" in second place the lead is a comma, a line break, six
            // spaces and "abc": with a space after it.
            field.lead = &field == &out.front() ? "{\n      " : ",\n      ";
            records::append_json_string(field.lead, record[field.position].key);
            field.lead += ": ";
        }
        return out;
    }();
    return fields;
}

// Both kinds keep their content in `text`, so both need the UTF-8 check before printing.
bool is_text(const ListField& field) {
    return field.kind == ListField::Kind::Text || field.kind == ListField::Kind::Unreadable;
}

void append_printed_value(std::string& out, const ListField& field) {
    switch (field.kind) {
    case ListField::Kind::Null: out += "null"; break;
    case ListField::Kind::Integer: out += std::to_string(field.integer); break;
    case ListField::Kind::Number:
        // The value tree's digits: its writer's shortest form is not always ours.
        out += std::isfinite(field.number) ? nlohmann::json(field.number).dump() : "null";
        break;
    case ListField::Kind::Text: records::append_json_string(out, field.text); break;
    case ListField::Kind::Boolean: out += field.boolean ? "true" : "false"; break;
    case ListField::Kind::Unreadable:
        // An unreadable value becomes a nested object, one level deeper than the row's fields:
        // eight spaces before its key and six before its closing brace.
        out += "{\n        \"unreadable\": ";
        records::append_json_string(out, field.text);
        out += "\n      }";
        break;
    }
}

} // namespace

Result<void> print_invoice_list(const std::vector<models::InvoiceListItem>& rows, int fd) {
    // A text that the value tree's writer refuses (not UTF-8) fails with its
    // words before anything is written.
    for (const auto& row : rows)
        for (const ListField& field : models::list_fields(row))
            if (is_text(field) && util::invalid_utf8_at(field.text))
                TRY(pretty_text(nlohmann::json(std::string(field.text))));

    // The tree's writer puts an empty array on one line as []. The code below would leave a blank
    // line between the brackets.
    if (rows.empty()) return write_printed(fd, "{\n  \"data\": []\n}\n");
    // Written in pieces, so the text of a long list is never held whole.
    constexpr std::size_t piece = 64 * 1024;
    std::string text;
    // The size is checked after a whole row, so the text may run past the piece by one row. The
    // extra 4096 bytes take up that overshoot for rows of ordinary length; a longer one just makes
    // the string grow.
    text.reserve(piece + 4096);
    text = "{\n  \"data\": [\n";
    for (const auto& row : rows) {
        // Compares addresses, not contents, so two equal rows still get their comma.
        if (&row != &rows.front()) text += ",\n";
        text += "    ";
        const auto fields = models::list_fields(row);
        for (const PrintedField& printed : printed_fields()) {
            text += printed.lead;
            append_printed_value(text, fields[printed.position]);
        }
        text += "\n    }";
        // A failure here can leave an unfinished document behind, which is why the texts are
        // checked before the first write. A closed pipe is no failure, so the loop then runs on to
        // its end.
        if (text.size() >= piece) {
            TRY(write_printed(fd, text));
            text.clear();
        }
    }
    text += "\n  ]\n}\n";
    return write_printed(fd, text);
}

// ---- records only the console prints

const records::RecordDesc& describe(const StatusOutput*) {
    using R = StatusOutput;
    using records::field;
    // The pointer parameter is never read; its type alone selects the overload. The descriptor is
    // built on the first call and shared afterwards.
    static const records::RecordDesc desc("StatusOutput",
                                          {
                                              field<&R::environment>("environment"),
                                              field<&R::db_path>("db_path"),
                                              field<&R::company>("company", records::optional),
                                              field<&R::company_error>("company_error", records::three_state),
                                              field<&R::invoice_count>("invoice_count"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const CompanySummary*) {
    using R = CompanySummary;
    using records::field;
    using records::optional;
    static const records::RecordDesc desc("CompanySummary",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::name>("name"),
                                              field<&R::background>("background"),
                                              field<&R::last_sync>("last_sync", optional),
                                              field<&R::last_background_sync_at>("last_background_sync_at", optional),
                                              field<&R::rate_limited_until>("rate_limited_until", optional),
                                          });
    return desc;
}

const records::RecordDesc& describe(const DaemonSummary*) {
    using R = DaemonSummary;
    using records::field;
    static const records::RecordDesc desc("DaemonSummary", {
                                                               field<&R::running>("running"),
                                                               field<&R::shutting_down>("shutting_down"),
                                                               field<&R::version>("version"),
                                                               field<&R::pid>("pid"),
                                                               field<&R::environment>("environment"),
                                                               field<&R::started_at>("started_at"),
                                                               field<&R::standalone>("standalone"),
                                                               field<&R::companies>("companies"),
                                                           });
    return desc;
}

std::string output_date_time(util::SysTime instant) {
    return util::rfc3339(instant, util::SecondsFormat::AutoSi, util::UtcSuffix::Z);
}

// The daemon reports a rate limit as seconds still to wait, which would be out of date once
// printed, so it is turned into a moment. With `now` at 12:00:00Z and 90 seconds left, the field
// holds 12:01:30Z.
CompanySummary summarize_company(const daemon::CompanyStatus& status, util::SysTime now) {
    CompanySummary out;
    out.id = status.id;
    out.name = status.name;
    out.background = status.background;
    out.last_sync = status.last_successful_sync_at;
    out.last_background_sync_at = status.last_background_sync_at;
    if (status.rate_limited_for_secs) {
        // Beyond the clock's range the moment has no text; it is left out.
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(util::SysTime::max() - now).count();
        // The sign is tested first, because a negative `room` cast to unsigned would become a huge
        // limit and let every wait through.
        if (room >= 0 && *status.rate_limited_for_secs <= static_cast<std::uint64_t>(room))
            out.rate_limited_until =
                output_date_time(now + std::chrono::seconds(static_cast<std::int64_t>(*status.rate_limited_for_secs)));
    }
    return out;
}

// The start time is the one field that can be refused, and then there is no summary at all. It is
// parsed and written again so that it has the same UTC form as the other computed moments.
Result<DaemonSummary> summarize_daemon(const daemon::DaemonStatus& status, util::SysTime now) {
    const auto started = util::parse_rfc3339(status.started_at);
    if (!started) return fail(fmt::format("niepoprawny czas startu demona: '{}'", status.started_at));
    DaemonSummary out;
    out.shutting_down = status.shutting_down;
    out.version = status.version;
    out.pid = status.pid;
    out.environment = status.environment;
    out.started_at = output_date_time(*started);
    // A daemon that reports no parent process counts as standalone.
    out.standalone = !status.parent_pid.has_value();
    for (const daemon::CompanyStatus& company : status.companies)
        out.companies.push_back(summarize_company(company, now));
    return out;
}

// ---- invoice reference

namespace {

std::string not_found_text(std::string_view reference) {
    return fmt::format("Nie znaleziono faktury o ID lub numerze '{}'", reference);
}

// The connection is local to this call, so it is gone before a caller acquires its own for the
// next query.
Result<bool> company_has_invoice(const app_lib::db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return app_lib::invoices::store::invoice_exists(*connection, id, company_id);
}

// A signed decimal id: optional sign, ASCII digits only, within 64 bits.
// One optional sign, then ASCII digits only, within the 64-bit range.
std::optional<std::int64_t> id_of(std::string_view text) {
    const bool negative = text.starts_with('-');
    std::string_view digits = text;
    if (negative || text.starts_with('+')) digits.remove_prefix(1);
    // Besides letters and separators this rejects a second sign: in "+-5" the plus is already
    // removed, and from_chars would accept the remaining "-5".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // The minus is read together with the digits, so the lowest id stays in range.
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // With the digits checked, what is left to fail is a number beyond 64 bits. Such a text is no
    // id, but it may still be an invoice number.
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

} // namespace

Result<std::int64_t> resolve_invoice_id_or_number(const app_lib::db::Pool& pool, std::string_view reference,
                                                  std::int64_t company_id) {
    // An id wins over a number. For "15" the invoice with id 15 is returned if this company has
    // one, even when another invoice is numbered "15"; otherwise the text is looked up as a
    // number. A failed query ends the search instead of counting as "no such id".
    if (auto id = id_of(reference); id && TRY(company_has_invoice(pool, *id, company_id))) return *id;
    auto connection = TRY(pool->acquire());
    const std::vector<std::int64_t> ids =
        TRY(app_lib::invoices::store::invoice_ids_by_number(*connection, reference, company_id));
    if (ids.empty()) return fail(app_lib::ErrorKind::NotFound, not_found_text(reference));
    // Several invoices may share a number. None is picked silently: the message lists their ids so
    // the user can choose.
    if (ids.size() > 1)
        return fail(fmt::format("Znaleziono {} faktur o numerze '{}' (ID: [{}]). Uzyj ID zamiast numeru.", ids.size(),
                                reference, fmt::join(ids, ", ")));
    return ids.front();
}

Result<std::int64_t> resolve_invoice_id(const registry::InvoiceRef& reference, const app_lib::db::Pool& pool,
                                        std::int64_t company_id) {
    // A textual reference may be an id or a number, while a numeric one is tried as an id only.
    if (reference.text) return resolve_invoice_id_or_number(pool, *reference.text, company_id);
    if (!TRY(company_has_invoice(pool, reference.id, company_id)))
        return fail(app_lib::ErrorKind::NotFound, not_found_text(std::to_string(reference.id)));
    return reference.id;
}

// ---- recurring report

CommandOutcome print_recurring_result(const std::vector<app_lib::core_events::RecurringGenerationResult>& results,
                                      int out_fd, std::FILE* err) {
    // Notes on a missing exchange rate concern invoices that were created, so they go to `err` and
    // influence neither the counts nor the outcome.
    std::string notes;
    for (const auto& result : results) {
        if (!result.nbp_rate_missing.has_value()) continue;
        const auto& missing = result.nbp_rate_missing.value();
        notes += fmt::format("Uwaga: faktura cykliczna {} (ID {}, {} {}) powstala bez kursu NBP: {}. Faktura jest "
                             "zapisana, kurs uzupelni sie przy nastepnym uruchomieniu aplikacji Tolvka albo recznie z "
                             "poziomu faktury.\n",
                             missing.invoice_number.value_or("?"), missing.invoice_id, missing.currency_code,
                             missing.issue_date, missing.error);
    }
    if (!notes.empty()) {
        std::fputs(notes.c_str(), err);
        std::fflush(err);
    }
    // Points into `results`, which outlives this function's use of it.
    std::vector<const app_lib::core_events::RecurringGenerationResult*> failed;
    nlohmann::json all = nlohmann::json::array();
    for (const auto& result : results) {
        all.push_back(output_value(result));
        if (result.error) failed.push_back(&result);
    }
    nlohmann::json document = nlohmann::json::object();
    document["data"] = std::move(all);
    // The counts sit beside "data", so the document is built here and not by print_data. Five
    // results with two errors give 3 and 2.
    document["generated_count"] = results.size() - failed.size();
    document["failed_count"] = failed.size();
    // Names the invoices already stored, for the case where the output cannot be written.
    std::string saved;
    for (const auto& result : results)
        if (!result.error && result.invoice_number)
            saved += fmt::format("{}{}", saved.empty() ? "Zapisano faktury cykliczne: " : ", ", *result.invoice_number);
    const auto printed = print_json_value(document, out_fd, saved);
    // With no failed schedule the outcome depends on printing alone, and its message is still for
    // the caller to report.
    if (failed.empty()) return outcome_of(printed);

    std::string lines = fmt::format(
        "Faktury cykliczne: wygenerowano {}, nie powiodlo sie {}:", results.size() - failed.size(), failed.size());
    for (const auto* result : failed) {
        const std::string_view name = util::trim(result->recurring_name);
        // A name of nothing but blanks is treated as missing, and the schedule is then shown by
        // its id, as in "Harmonogram #7".
        const std::string label = name.empty() ? fmt::format("Harmonogram #{}", result->recurring_id)
                                               : fmt::format("Harmonogram \"{}\" (#{})", name, result->recurring_id);
        lines += fmt::format("\n  - {}: {}", label, result->error.value_or("nieznany powod"));
    }
    lines += "\n";
    // With nothing saved the print error is a bare cause and gets a lead of its own. Otherwise its
    // text already starts with the list of saved invoices.
    if (!printed && saved.empty())
        lines += fmt::format("Nie udalo sie zapisac wyniku na stdout: {}\n", printed.error().text());
    else if (!printed)
        lines += printed.error().text() + "\n";
    std::fputs(lines.c_str(), err);
    std::fflush(err);
    // The failures are on `err` by now, so this kind keeps report_outcome silent and still gives a
    // non-zero code.
    return CommandOutcome::already_reported();
}

// ---- month range

Result<std::pair<std::string, std::string>> month_date_range(std::string_view month) {
    // Lets the date reader check year and month together: "2024-02" is read as 2024-02-01.
    const std::string first_text = std::string(month) + "-01";
    const auto first = util::parse_date(first_text);
    if (!first) {
        // The reader's own words for the two ways a text misses the form.
        const bool shaped = month.size() == 7 && month[4] == '-';
        const char* cause = shaped ? "input is out of range" : "input contains invalid characters";
        return fail(fmt::format("Niepoprawny format miesiaca: '{}'. Oczekiwany: YYYY-MM ({})", month, cause));
    }
    using namespace std::chrono;
    // The last day is the day before the first of the next month, which takes care of leap years
    // and the turn of the year: 2024-02 ends on 2024-02-29, and 2024-12 goes through 2025-01-01 to
    // 2024-12-31.
    const year_month_day next = *first + months{1};
    const year_month_day last{sys_days{next} - days{1}};
    return std::pair{util::format_date(*first), util::format_date(last)};
}

// ---- desktop hand-off

Result<std::string> pending_action_text(const PendingAction& action) {
    // The ordered kind of object keeps "action" ahead of the data that belongs to it.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (const auto* draft = std::get_if<DraftInvoiceAction>(&action)) {
        document["action"] = "draft_invoice";
        document["payload"] = draft->payload;
    } else {
        document["action"] = "edit_invoice";
        // std::get throws on another alternative, so a new kind of action needs its own branch
        // before this one.
        document["invoice_id"] = std::get<EditInvoiceAction>(action).invoice_id;
    }
    try {
        return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        return fail(fmt::format("Nie udalo sie serializowac akcji: {}", e.what()));
    }
}

Result<void> write_pending_action(const std::filesystem::path& data_dir, const PendingAction& action) {
    // The text is made first, so an action that cannot be serialised does not touch the file. The
    // file name is fixed, which leaves room for one pending action per data directory.
    const std::string text = TRY(pending_action_text(action));
    const std::filesystem::path target = data_dir / pending_action_file_name;
    if (auto written = util::write_file_atomic(target, text); !written)
        return fail(fmt::format("Nie udalo sie zapisac {}: {}", target.string(), written.error().text()));
    return {};
}

Result<void> launch_desktop_app() {
    std::error_code ec;
    // The link names the running program's real file, so the application is found beside it even
    // when the console was started through a symbolic link or from PATH.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("Nie można ustalić lokalizacji CLI: {}", app_lib::util::os_error_text(ec.value())));
    return launch_desktop_app_beside(self);
}

Result<void> launch_desktop_app_beside(const std::filesystem::path& program) {
    const std::filesystem::path folder = program.parent_path();
    // A bare name such as "tolvka" has no folder part. It is refused, since the lookup would
    // otherwise fall to the current directory.
    if (folder.empty()) return fail(fmt::format("Nie można określić katalogu aplikacji dla: {}", program.string()));
    const std::filesystem::path app = folder / "tolvka-app";
    std::error_code ec;
    // With an error code given, exists does not throw; a folder that cannot be examined is
    // reported as not holding the application.
    if (!std::filesystem::exists(app, ec)) return fail(fmt::format("Nie znaleziono tolvka-app w {}", app.string()));

    // Orphaned, so a long-running console (the MCP server) leaves no zombie behind.
    if (auto started = daemon::spawn_orphaned(app, {}); !started)
        return fail(fmt::format("Nie udało się uruchomić Tolvka: {}", started.error().text()));
    return {};
}

} // namespace tolvka_cli::cli

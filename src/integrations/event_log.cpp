/*
 * Turns a received-invoice payload into one line of compact JSON and appends that line to a file.
 * The append serializes before it opens the file, so a payload that cannot be written as JSON
 * fails without creating anything. The webhook takes its request body from the same serializer, so
 * both targets get the same keys and the same timestamp form.
 */
#include "integrations/event_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/record.hpp"
#include "util/util.hpp"

namespace app_lib::integrations::event_log {

std::string write_received_from_sync_payload(const core_events::ReceivedFromSyncPayload& payload) {
    // Rows queued by earlier versions carry "+00:00"; every payload goes out with "Z".
    auto written = payload;
    // On a false result the caller's text is put back, so nothing the call may have left in the
    // copy goes out.
    if (!core_events::canonical_utc_timestamp(written.sync_timestamp)) written.sync_timestamp = payload.sync_timestamp;
    return records::to_compact(written);
}

bool is_payload_line(std::string_view line) {
    // Parsing without exceptions: malformed text gives a discarded value, which is no object, so
    // the chain below ends at its first test.
    auto value = nlohmann::json::parse(line, nullptr, false);
    // Exactly four members plus the four key tests rule out extra keys. Each `contains` must come
    // before its `[]`, which on this non-const value would insert a missing key.
    return value.is_object() && value.size() == 4 && value.contains("invoice_id") &&
           value["invoice_id"].is_number_integer() && value.contains("ksef_reference_number") &&
           value["ksef_reference_number"].is_string() && value.contains("sync_timestamp") &&
           value["sync_timestamp"].is_string() && value.contains("xml_content") && value["xml_content"].is_string();
}

Result<void> append_event_log_line(const std::filesystem::path& path,
                                   const core_events::ReceivedFromSyncPayload& payload) {
    std::string line;
    try {
        line = write_received_from_sync_payload(payload) + "\n";
    } catch (const std::exception& e) {
        return fail(fmt::format("event_log: serialize payload: {}", e.what()));
    }
    // O_CREAT makes a missing file but no missing folder, which is why ENOENT is reported below as
    // a missing parent.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Copied at once, because building the message can change errno.
        const int error = errno;
        if (error == ENOENT) {
            const auto parent = path.parent_path();
            return fail(fmt::format("event_log: open {}: parent directory does not exist: {}", path.string(),
                                    parent.empty() ? std::string("<no parent>") : parent.string()));
        }
        return fail(fmt::format("event_log: open {}: {}", path.string(), util::os_error_text(error)));
    }
    // One write of the whole line: the system puts it at the end of the file as one piece.
    const auto written = ::write(fd, line.data(), line.size());
    // Kept before `close`, which can overwrite it. The descriptor is closed before any result is
    // looked at, so no return below leaks it.
    const int write_error = errno;
    const int closed = ::close(fd);
    const int close_error = errno;
    if (written < 0) return fail(fmt::format("event_log: write line: {}", util::os_error_text(write_error)));
    if (written != static_cast<ssize_t>(line.size())) return fail("event_log: write line: short write");
    if (closed != 0) return fail(fmt::format("event_log: flush: {}", util::os_error_text(close_error)));
    return {};
}

} // namespace app_lib::integrations::event_log

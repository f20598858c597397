/*
 * Delivers a request left as a file in the data directory to the page as an event. The watcher
 * thread waits for inotify to name the file and then calls take_pending_action, which reads,
 * parses, emits and deletes under one lock. parse_pending_action picks the request kind from the
 * "action" key and reads the remaining entries for that kind. What becomes of the file depends on
 * the step that failed: it stays after a failed read or emit, and is renamed after a failed parse.
 */
#include "desktop/pending_action.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "records/content.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view pending_action_target = "app_lib::startup::pending_action";

// The two triggers run the whole sequence one at a time.
std::mutex take_mutex;

struct EditInvoiceFields {
    std::int64_t invoice_id = 0;
};
// The unnamed pointer is never read; its type alone selects this overload. The description is
// built once, at the first call.
const records::RecordDesc& describe(const EditInvoiceFields*) {
    static const records::RecordDesc desc("EditInvoice",
                                          {records::field<&EditInvoiceFields::invoice_id>("invoice_id")});
    return desc;
}

// The order matters: parse_pending_action takes variant 0 as "edit_invoice" and anything else as a
// draft.
constexpr std::array<std::string_view, 2> action_texts{"edit_invoice", "draft_invoice"};
const records::EnumDesc action_desc{"PendingAction", action_texts};

// The payload key of a draft request, read as the invoice creation payload.
Result<db::models::CreateInvoicePayload> draft_payload(const std::vector<records::Entry>& rest) {
    // The loop runs through all entries even after a match, so that a second "payload" is reported
    // instead of one silently winning. Other keys are passed over.
    const records::Entry* found = nullptr;
    for (const auto& entry : rest) {
        if (entry.key != "payload") continue;
        if (found) return fail("duplicate field `payload`");
        found = &entry;
    }
    if (!found) return fail("missing field `payload`");
    return records::from_content<db::models::CreateInvoicePayload>(found->value);
}

Result<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(util::os_error_text(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return fail(util::os_error_text(errno));
    std::string text = std::move(bytes).str();
    if (util::invalid_utf8_at(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

void move_aside(const fs::path& file, const fs::path& data_dir) {
    const fs::path backup = data_dir / fmt::format("{}.bak", pending_action_file_name);
    std::error_code ec;
    if (fs::exists(backup, ec))
        log::warn(pending_action_target, "Nadpisywanie istniejacego pliku {}.bak", pending_action_file_name);
    // The rename replaces an earlier backup, so only the latest rejected request is kept. It also
    // raises a rename event in the watched directory, but under the ".bak" name, which the watcher
    // does not match.
    fs::rename(file, backup, ec);
    if (ec)
        log::warn(pending_action_target, "Nie udalo sie utworzyc kopii zapasowej: {}", util::os_error_text(ec.value()));
}

} // namespace

Result<PendingAction> parse_pending_action(std::string_view text) {
    auto content = TRY(records::parse_content(text));
    auto tagged = TRY(records::split_tagged(content, "action", action_desc, "internally tagged enum PendingAction"));
    if (tagged.variant == 0) {
        auto fields = TRY(records::from_entries<EditInvoiceFields>(tagged.rest));
        return EditInvoice{fields.invoice_id};
    }
    return DraftInvoice{TRY(draft_payload(tagged.rest))};
}

void take_pending_action(FrontendEmitter& frontend, const fs::path& data_dir) {
    std::lock_guard serialised(take_mutex);
    const fs::path file = data_dir / pending_action_file_name;
    std::error_code ec;
    (void)fs::status(file, ec);
    // A missing file is the usual case and ends here without a log line. It is also what the
    // second trigger finds when the first one, holding the lock before it, has taken the request.
    if (ec) return;
    auto text = read_text_file(file);
    if (!text) {
        log::warn(pending_action_target, "Nie udalo sie odczytac {}: {}", pending_action_file_name,
                  text.error().text());
        return;
    }
    auto action = parse_pending_action(*text);
    if (!action) {
        log::warn(pending_action_target, "{}: niepoprawna struktura: {}. Zawartosc: {}", pending_action_file_name,
                  action.error().text(), *text);
        move_aside(file, data_dir);
        return;
    }
    // The kind decides both the event name and the payload: an edit request for invoice 42 sends
    // the bare number 42, while a draft sends the parsed payload serialised again as a JSON
    // object.
    const bool edit = std::holds_alternative<EditInvoice>(*action);
    const std::string_view event = edit ? "invoice:open-editor" : "invoice:open-draft";
    auto emitted = edit ? frontend.emit(event, nlohmann::json(std::get<EditInvoice>(*action).invoice_id))
                        : frontend.emit(event, nlohmann::json::parse(db::models::serialize_create_invoice_payload(
                                                   std::get<DraftInvoice>(*action).payload)));
    if (!emitted) {
        // The file stays: the next trigger offers the same request again.
        log::error(pending_action_target, "Nie udalo sie wyemitowac {}: {}", event, emitted.error().text());
        return;
    }
    fs::remove(file, ec);
    if (ec)
        log::warn(pending_action_target, "Nie udalo sie usunac {}: {}", pending_action_file_name,
                  util::os_error_text(ec.value()));
}

void watch_pending_action_file(std::shared_ptr<FrontendEmitter> frontend, fs::path data_dir, std::stop_token stop) {
    // The directory is watched, not the file, because the file comes and goes and a rename puts a
    // new one in its place. Only changes made after the watch is added are reported.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log::error(pending_action_target, "Nie udalo sie utworzyc file watchera: {}", util::os_error_text(errno));
        return;
    }
    // Only completed content: a file closed after writing, or renamed into
    // place by the console program's atomic write. A bare creation could be
    // seen before its bytes are there and be moved aside as invalid.
    if (::inotify_add_watch(fd, data_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        log::error(pending_action_target, "Nie udalo sie obserwowac katalogu danych: {}", util::os_error_text(errno));
        ::close(fd);
        return;
    }
    log::info(pending_action_target, "File watcher uruchomiony na {}", data_dir.string());
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    bool ended = false;
    while (!stop.stop_requested() && !ended) {
        pollfd ready{fd, POLLIN, 0};
        // The 100 ms timeout bounds how long an idle watcher takes to notice a stop request, since
        // nothing else wakes the poll for it.
        int polled = ::poll(&ready, 1, 100);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        ssize_t size = ::read(fd, buffer.data(), buffer.size());
        if (size < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            log::warn(pending_action_target, "File watcher error: {}", util::os_error_text(errno));
            continue;
        }
        // One read is one notification: the request is taken at most once for it.
        bool named = false;
        // Events have varying length: a fixed header followed by `len` bytes of padded name.
        // Advancing by the header size alone would land inside the name and misread the next
        // event.
        for (ssize_t offset = 0; offset < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW)
                log::warn(pending_action_target, "File watcher error: {}", "event queue overflow");
            if (event->mask & IN_IGNORED) ended = true; // the directory itself is gone
            // Overflow and end-of-watch events carry no name, so `len` is tested before the name
            // is read.
            if (event->len > 0 && (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) &&
                std::string_view(event->name) == pending_action_file_name)
                named = true;
        }
        // Runs even when the same batch ended the watch, as `ended` is looked at only when the
        // loop comes round.
        if (named) take_pending_action(*frontend, data_dir);
    }
    if (ended)
        log::warn(pending_action_target, "File watcher zakonczyl prace — {} nie bedzie wykrywany w czasie rzeczywistym",
                  pending_action_file_name);
    ::close(fd);
}

std::jthread spawn_pending_action_watcher(std::shared_ptr<FrontendEmitter> frontend, fs::path data_dir) {
    // The thread passes its own stop token to the lambda, and `mutable` lets the captures be moved
    // on. Destroying the returned jthread requests a stop and joins, so the caller must hold it
    // for as long as the watch is wanted.
    return std::jthread([frontend = std::move(frontend), data_dir = std::move(data_dir)](std::stop_token stop) mutable {
        watch_pending_action_file(std::move(frontend), std::move(data_dir), stop);
    });
}

} // namespace app_lib::startup

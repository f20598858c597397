// Requests that the console program leaves for the desktop program in
// "pending_action.json" of the data directory: open a new draft, or open a
// stored invoice in the editor.
//
// The file is taken at two triggers, a watcher of the data directory and the
// main window gaining focus. One process-wide lock covers the whole
// read-parse-emit-delete sequence, so the two triggers never deliver one
// request twice. A request is deleted only after its event was emitted; an
// unreadable one is moved aside to "pending_action.json.bak", never deleted.
// Every outcome is a log line under app_lib::startup::pending_action and
// nothing else: the user sees no error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <variant>

#include "commands/frontend_emitter.hpp"
#include "db/models/invoice_payload.hpp"
#include "util/result.hpp"

namespace app_lib::startup {

inline constexpr const char* pending_action_file_name = "pending_action.json";

struct EditInvoice {
    std::int64_t invoice_id = 0;
};
struct DraftInvoice {
    db::models::CreateInvoicePayload payload;
};
using PendingAction = std::variant<EditInvoice, DraftInvoice>;

// One JSON object with `action` and the kind's own key, in either order.
Result<PendingAction> parse_pending_action(std::string_view text);

// Takes the request if there is one; never fails towards the caller.
void take_pending_action(FrontendEmitter& frontend, const std::filesystem::path& data_dir);

// Runs until the watch ends or `stop` is requested: every completed write or
// rename onto "pending_action.json" takes the request.
void watch_pending_action_file(std::shared_ptr<FrontendEmitter> frontend, std::filesystem::path data_dir,
                               std::stop_token stop = {});

// The watcher on a thread of its own.
std::jthread spawn_pending_action_watcher(std::shared_ptr<FrontendEmitter> frontend, std::filesystem::path data_dir);

} // namespace app_lib::startup

/*
 * Reads newline-delimited JSON-RPC requests from one descriptor and writes the answers to another.
 * The read loop cuts the input into lines and passes them one at a time to the dispatcher, which
 * first judges a cheap outline of the text and builds the full value only when the outline shows
 * nothing to refuse. Short methods are answered on the reading thread, while tool calls are posted
 * to a task pool and may finish in another order. Both sides share one line writer, which must
 * outlive the pool because posted calls hold a reference to it.
 */
#include "cli/mcp/mod.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

#include <fmt/core.h>

#include "cli/json_outline.hpp"
#include "commands/task_pool.hpp"
#include "invoices/payload_rules.hpp"
#include "records/parse.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli::mcp {

using app_lib::fail;
using app_lib::Result;
using nlohmann::json;

namespace {

// Writes whole lines under one lock, so concurrent answers never interleave.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}

    // Serialises before taking the lock, so a large answer does not hold up the others while it is
    // turned into text. Invalid UTF-8 is replaced instead of thrown on, and line breaks inside
    // strings are escaped by the dump, so the newline added here is the only one in the message.
    void send(const json& message) {
        std::string line;
        try {
            line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        } catch (const json::exception&) {
            return;
        }
        line += '\n';
        std::lock_guard lock(mutex_);
        if (failed_) return;
        std::string_view rest = line;
        // A write may take only part of the text: of 100 bytes it may accept 60, and the other 40
        // must follow before another thread writes. The lock therefore covers the whole loop, not
        // a single write.
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The failure is permanent: later messages are dropped at the check above, since
                // after a half-written line the reader could no longer tell where a message
                // begins.
                failed_ = true;
                error_ = app_lib::util::os_error_text(errno);
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::optional<std::string> failure() {
        std::lock_guard lock(mutex_);
        if (!failed_) return std::nullopt;
        return error_;
    }

  private:
    int fd_;
    std::mutex mutex_;
    bool failed_ = false;
    std::string error_;
};

// The nested braces become an object, not an array, because every inner pair starts with a string.
json answer(const json& id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json error_answer(const json& id, int code, std::string message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", std::move(message)}}}};
}

// Two kinds of failure part here: an RpcError becomes a JSON-RPC error, while a tool that ran and
// failed is an ordinary result that carries `isError`.
json tool_answer(const json& id, ToolOutcome outcome) {
    if (auto* error = std::get_if<RpcError>(&outcome)) return error_answer(id, error->code, error->message);
    return answer(id, std::move(std::get<json>(outcome)));
}

// Null, fractions such as 1.5, booleans and containers are no usable ids; a request with one of
// them is answered under a null id.
bool readable_id(const json& id) { return id.is_string() || id.is_number_integer(); }

void handle(McpServer& server, LineWriter& out, app_lib::commands::TaskPool& tasks, std::string_view line) {
    // The outline first: it answers, under the request's own id, what cannot
    // or should not be built into a value.
    const JsonOutline outline = outline_json(line);
    if (!outline.is_json) {
        out.send(error_answer(nullptr, -32700, "Parse error"));
        return;
    }
    if (!outline.is_object) {
        out.send(error_answer(nullptr, -32600, "Invalid Request"));
        return;
    }
    if (!outline.method_present && outline.reply_present) return; // an answer of the client's: nothing asked
    if (!outline.id_present) return;                              // a notification
    if (!outline.method || !outline.id || !readable_id(*outline.id)) {
        out.send(error_answer(outline.id && readable_id(*outline.id) ? *outline.id : json(nullptr), -32600,
                              "Invalid Request"));
        return;
    }
    const json& early_id = *outline.id;
    if (outline.depth > app_lib::records::max_json_depth) {
        out.send(error_answer(
            early_id, -32600,
            fmt::format("Invalid Request: nesting deeper than {} levels", app_lib::records::max_json_depth)));
        return;
    }
    // A text that no UTF-8 can hold: refused as the parameter it stands in,
    // under the request's own id (the parser would refuse the line as no JSON).
    if (outline.lone_surrogate_at) {
        std::string field = *outline.lone_surrogate_at;
        constexpr std::string_view arguments = "params.arguments.";
        // For a tool call the path is shortened to what the caller wrote:
        // "params.arguments.invoice.name" becomes "invoice.name". Other methods keep the full
        // path.
        if (*outline.method == "tools/call" && field.starts_with(arguments)) field.erase(0, arguments.size());
        out.send(error_answer(early_id, -32602,
                              fmt::format("Nieprawidłowe parametry: pole {} zawiera {}, połowę pary surogatów UTF-16 "
                                          "bez drugiej, a takiego znaku nie ma w tekście Unicode",
                                          app_lib::util::excerpt(field), outline.lone_surrogate)));
        return;
    }
    // More invoice lines than a document carries: the tool's refusal, before
    // the call's arguments are built.
    if (*outline.method == "tools/call" && outline.params_name && server.has_tool(*outline.params_name))
        if (auto lines = app_lib::invoices::validate_line_count(outline.most_line_items); !lines) {
            out.send(answer(early_id, error_tool_result(lines.error().text())));
            return;
        }
    if (outline.values > max_message_values) {
        out.send(error_answer(early_id, -32600,
                              fmt::format("Invalid Request: more than {} values in one message", max_message_values)));
        return;
    }

    auto parsed = app_lib::records::parse_json(line);
    if (!parsed) {
        out.send(error_answer(early_id, -32700, "Parse error"));
        return;
    }
    json message = std::move(*parsed);
    // A repeated member counts as the value kept; the outline saw them all.
    const auto method = message.find("method");
    const auto id_at = message.find("id");
    if (method == message.end() || !method->is_string() || id_at == message.end() || !readable_id(*id_at)) {
        out.send(error_answer(early_id, -32600, "Invalid Request"));
        return;
    }
    const json id = *id_at;
    const std::string name = method->get<std::string>();
    json no_params = json::object();
    const auto params_at = message.find("params");
    // Parameters that are missing or no object count as empty, so the lookups below need no
    // further check. The reference is mutable because the arguments of a tool call are moved out
    // of it.
    json& params = params_at != message.end() && params_at->is_object() ? *params_at : no_params;

    if (name == "initialize") {
        const auto revision = params.find("protocolVersion");
        out.send(answer(id, server.server_info(revision != params.end() && revision->is_string()
                                                   ? revision->get<std::string>()
                                                   : std::string())));
    } else if (name == "ping") {
        out.send(answer(id, json::object()));
    } else if (name == "tools/list") {
        out.send(answer(id, server.list_tools()));
    } else if (name == "tools/call") {
        const auto tool = params.find("name");
        if (tool == params.end() || !tool->is_string()) {
            out.send(error_answer(id, -32602, "missing tool name"));
            return;
        }
        std::optional<json> arguments;
        if (const auto given = params.find("arguments"); given != params.end() && !given->is_null())
            arguments = std::move(*given);
        // The task outlives this function and the parsed message, so it owns the id, the tool name
        // and the arguments. Only the server and the writer are held by reference; both live in or
        // above serve_stdio, which waits for the pool.
        tasks.post([&server, &out, id, tool_name = tool->get<std::string>(), arguments = std::move(arguments)] {
            out.send(tool_answer(id, server.call_tool(tool_name, arguments ? &*arguments : nullptr)));
        });
    } else {
        out.send(error_answer(id, -32601, app_lib::util::excerpt(name)));
    }
}

} // namespace

Result<void> serve_stdio(McpServer& server, int in_fd, int out_fd) {
    LineWriter out(out_fd);
    {
        // Destroyed before returning: every posted call runs to its answer first.
        app_lib::commands::TaskPool tasks;
        std::string line;
        bool oversized = false;
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                const std::size_t newline = chunk.find('\n');
                const std::string_view piece = chunk.substr(0, newline);
                if (!oversized) {
                    // The limit counts the bytes before the newline: exactly 16 MiB still passes,
                    // one more does not. From then on the rest of the line is skipped without
                    // being stored, and the single error goes out when its newline arrives.
                    if (line.size() + piece.size() > max_message_bytes) {
                        oversized = true;
                        line.clear();
                        line.shrink_to_fit();
                    } else {
                        line.append(piece);
                    }
                }
                if (newline == std::string_view::npos) break;
                chunk.remove_prefix(newline + 1);
                if (oversized) {
                    out.send(error_answer(nullptr, -32700, "Parse error: message exceeds 16 MiB"));
                    oversized = false;
                } else {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line.find_first_not_of(" \t") != std::string::npos) handle(server, out, tasks, line);
                }
                line.clear();
            }
        }
        // The input may end without a final newline; the last line is then still pending and gets
        // the same treatment as the others.
        if (oversized)
            out.send(error_answer(nullptr, -32700, "Parse error: message exceeds 16 MiB"));
        else if (line.find_first_not_of(" \t\r") != std::string::npos)
            handle(server, out, tasks, line);
    }
    // Read only after the block above has ended, when no posted call can still fail a write.
    if (auto failure = out.failure()) return fail(fmt::format("zapis na standardowe wyjscie: {}", *failure));
    return {};
}

} // namespace tolvka_cli::cli::mcp

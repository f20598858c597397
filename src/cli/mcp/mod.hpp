// The MCP protocol over a pair of descriptors: JSON-RPC 2.0, one message per
// line. Output carries protocol messages only.
//
// Requests run concurrently on a task pool and each answer carries its own
// id; "initialize", "ping" and "tools/list" are answered at once, "tools/call"
// on the pool. Notifications and the client's own answers (a "result" or an
// "error" without a method) get no answer; a request with an id and no
// method is -32600 under its id; an unknown method is -32601 with
// the method as its message (a long one quoted short); a line that is not JSON, or longer than 16 MiB,
// is -32700 without an id. A request whose id can be read is answered under
// it whatever else is wrong with it: nested deeper than 128 levels or holding
// more than `max_message_values` values, -32600; a tool call with more
// invoice lines than a document carries, that tool's refusal. Such a
// request is never built into a value. At the end of input every request
// received is answered before serving returns.
#pragma once

#include <cstddef>

#include "cli/mcp/server.hpp"

namespace tolvka_cli::cli::mcp {

inline constexpr std::size_t max_message_bytes = std::size_t{16} << 20;
// Enough for a call with the most lines an invoice carries, every field
// given; bounds the memory one message's value takes.
inline constexpr std::size_t max_message_values = 500'000;

// Serves until the input ends; fails only when the output cannot be written.
app_lib::Result<void> serve_stdio(McpServer& server, int in_fd, int out_fd);

} // namespace tolvka_cli::cli::mcp

// The MCP server's reading of its input: any bytes on standard input are cut
// into messages and each is answered, refused or dropped as a notification;
// every line the server writes is one JSON-RPC 2.0 message. The server is
// the real one over a tool table of one tool, "echo", which hands back its
// arguments: the framing and the dispatch are under test, not the tools.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/mcp/mod.hpp"
#include "cli/mcp/server.hpp"

namespace {

namespace mcp = tolvka_cli::cli::mcp;
using nlohmann::json;

mcp::McpServer& server() {
    static mcp::McpServer instance = [] {
        mcp::ToolRoute echo{"echo",
                            nlohmann::ordered_json::parse(R"({"name":"echo","description":"Hands back its arguments.",
                "inputSchema":{"type":"object"}})"),
                            [](mcp::McpServer&, const json* arguments) -> mcp::ToolOutcome {
                                if (!arguments) return mcp::json_tool_result(nullptr);
                                return mcp::json_tool_result(nlohmann::ordered_json::parse(
                                    arguments->dump(-1, ' ', false, json::error_handler_t::replace)));
                            }};
        return mcp::McpServer(std::filesystem::temp_directory_path(), app_lib::db::KsefEnvironment::Test, 1,
                              std::make_shared<mcp::PoisonableLock<mcp::PoolMap>>(), {std::move(echo)});
    }();
    return instance;
}

// A descriptor over a copy of the bytes, read from its start.
int memory_file(const char* name, std::string_view bytes) {
    const int fd = ::memfd_create(name, 0);
    if (fd < 0) std::abort();
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) std::abort();
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string read_all(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    std::string out;
    char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int in = memory_file("mcp-in", std::string_view(reinterpret_cast<const char*>(data), size));
    const int out = memory_file("mcp-out", {});
    if (!mcp::serve_stdio(server(), in, out)) std::abort();
    const std::string written = read_all(out);
    ::close(in);
    ::close(out);
    std::size_t start = 0;
    for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(written.data() + start, end - start);
        const json message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0" ||
            !message.contains("id") || message.contains("result") == message.contains("error")) {
            std::fprintf(stderr, "not a JSON-RPC answer: %.*s\n", int(line.size()), line.data());
            std::abort();
        }
    }
    if (start != written.size()) {
        std::fprintf(stderr, "an answer without its line end: %s\n", written.c_str() + start);
        std::abort();
    }
    return 0;
}

// The built `tolvka-cli mcp` as a child process spoken to through pipes: one
// JSON-RPC message per line each way, standard error kept in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. posix_spawn is handed it below, so the child sees
// the environment variables a test has set before the constructor runs.
extern char** environ;

namespace mcp_test {

// Tests write with send() and its wrappers, then collect replies by id with answer() or in order
// of arrival with next(). All reading goes through next(), which cuts the byte stream into lines.
// finish() ends the child by closing its input and gives the exit code; without it the destructor
// kills the child.
class McpProcess {
  public:
    McpProcess(const std::filesystem::path& folder, std::vector<std::string> args) : err_file_(folder / "mcp-err.txt") {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of the child, where only the copies on 0 and 1
        // remain. A child that held in[1] would never see the end of its own input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string path = test_support::sibling_program("tolvka-cli").string();
        // argv holds pointers into the strings of args, so the program name has to go in before
        // the loop: a later insert could move the strings.
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the parent's copies of the child's ends closed, a read returns 0 once the child has
        // exited, instead of blocking.
        to_child_ = in[1];
        from_child_ = out[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~McpProcess() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
            // SIGPIPE is ignored since the constructor, so a write to a child that has gone fails
            // here instead of ending the test program.
            if (n <= 0) {
                ADD_FAILURE() << "write to the server failed";
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(const nlohmann::json& message) { send_raw(message.dump() + "\n"); }
    void request(int id, std::string method, nlohmann::json params = nlohmann::json::object()) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
    }
    void call(int id, std::string tool, nlohmann::json arguments = nlohmann::json::object()) {
        request(id, "tools/call", {{"name", std::move(tool)}, {"arguments", std::move(arguments)}});
    }

    // The next message the server writes; null after the time-out or the end.
    nlohmann::json next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered lines are served before the clock is looked at: one read that brought three
            // messages feeds three calls, even with a limit of zero.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                const std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                // A line that is not JSON comes back as a discarded value, not as null, so a
                // caller can tell it from the time-out.
                return nlohmann::json::parse(line, nullptr, false);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[65536];
            const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The answer to request `id`; others read on the way are kept.
    nlohmann::json answer(int id) {
        if (auto it = pending_.find(id); it != pending_.end()) {
            auto found = std::move(it->second);
            pending_.erase(it);
            return found;
        }
        for (;;) {
            nlohmann::json message = next();
            if (message.is_null()) return nullptr;
            if (message.contains("id") && message["id"] == id) return message;
            // If 1 is answered before 2, answer(2) files 1 here and a later answer(1) takes it
            // without reading. Messages without an integer id are passed over, though lines_ keeps
            // their text.
            if (message.contains("id") && message["id"].is_number_integer())
                pending_[message["id"].get<int>()] = message;
        }
    }
    // The text of a tool result, and whether it is an error.
    std::pair<std::string, bool> tool_text(int id) {
        const nlohmann::json message = answer(id);
        // at() throws when the reply is a protocol error or null, which ends the test there.
        const auto& result = message.at("result");
        EXPECT_EQ(result.at("content").size(), 1u);
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }
    nlohmann::json tool_json(int id) {
        auto [text, is_error] = tool_text(id);
        EXPECT_FALSE(is_error) << text;
        return nlohmann::json::parse(text, nullptr, false);
    }

    void close_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }
    // Closes the input and waits for the exit code.
    int finish() {
        close_input();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped, so the destructor must not signal this number: the system may have
        // given it to another process.
        pid_ = -1;
        // Whatever was still on the way belongs to the output too.
        while (!next(std::chrono::milliseconds(200)).is_null()) {
        }
        // An exit with 3 gives 3; a death by signal 9 gives 137, as a shell reports it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string err() const { return test_support::read_file(err_file_); }
    // The highest resident memory of the child so far, in KiB (VmHWM).
    long peak_resident_kib() const {
        // Ask while the child runs: after finish() pid_ is -1, no such file opens and the result
        // is -1.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        return -1;
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::filesystem::path err_file_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::map<int, nlohmann::json> pending_;
};

} // namespace mcp_test

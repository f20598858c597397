// A failing storage at every door: a data folder that became read-only, a
// full disk, a database held by another program and a damaged file. The console (a real
// process), the MCP tools and the window's command table each tell the cause
// in Polish with what to do, and none of them shows SQLite's or English words.
// The folder is a small tmpfs of its own, so the faults are the system's real
// ones; where this process may not mount one, the test is skipped.
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "cli/mcp/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "db/sqlite.hpp"
#include "seeded.hpp"
#include "startup/database.hpp"

namespace tools_test {
namespace {

using nlohmann::json;
namespace mcp = tolvka_cli::cli::mcp;

// Words only SQLite's or another English text would bring.
constexpr std::string_view library_words[] = {"error", "returned",   "database", "unable", "open",     "file",
                                              "disk",  "full",       "locked",   "busy",   "readonly", "attempt",
                                              "write", "constraint", "failed",   "sqlite", "i/o",      "unknown",
                                              "no",    "such",       "table",    "url",    "delete"};

std::vector<std::string> library_words_in(std::string_view text) {
    std::vector<std::string> found, words;
    std::string word;
    for (const char c : std::string(text) + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) || u >= 0x80 || c == '/') {
            word.push_back(static_cast<char>(std::tolower(u)));
        } else if (!word.empty()) {
            words.push_back(std::exchange(word, {}));
        }
    }
    for (const auto& w : words)
        for (auto library_word : library_words)
            if (w == library_word) found.push_back(w);
    return found;
}

class StorageFaults : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(app_data_dir());
        if (::mount("tmpfs", app_data_dir().c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        mounted_ = true;
        const ToolRun seeded = run_program(build_dir() / "tests" / "tolvka-seed", temp_.path(), {});
        ASSERT_EQ(seeded.code, 0) << seeded.err;
        contractor_ = json::parse(seeded.out)["contractors"][0].get<std::int64_t>();
    }
    void TearDown() override {
        if (pool_) {
            pool_->close();
            pool_->wait_closed();
        }
        if (mounted_) ::umount2(app_data_dir().c_str(), MNT_DETACH);
    }

    std::filesystem::path database() const { return app_data_dir() / "tolvka-test.db"; }
    void open_pool() { pool_ = MUST(app_lib::startup::open_database_pool(app_data_dir(), Env::Test)); }

    // What each door tells for a read and a write of a contractor.
    struct Told {
        std::string door, text;
    };
    // A held database and a full disk are read as ever: only their writes are asked.
    enum class Reads : bool { Skip, Ask };
    std::vector<Told> every_door(Reads reads = Reads::Ask) {
        std::vector<Told> told;
        const auto console = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--env", "test"});
            const ToolRun run = run_program(build_dir() / "tolvka-cli", temp_.path(), args);
            EXPECT_NE(run.code, 0) << run.out;
            const auto doc = json::parse(run.out, nullptr, false);
            told.push_back({"console " + args[2],
                            doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : run.out});
        };
        if (reads == Reads::Ask) console({"status"});
        console({"update-contractor", std::to_string(contractor_), "--name", "Nowa nazwa"});

        auto pools = std::make_shared<mcp::PoisonableLock<mcp::PoolMap>>(mcp::PoolMap{{Env::Test, pool_}});
        mcp::McpServer server(app_data_dir(), Env::Test, 1, pools);
        const auto tool = [&](std::string name, const json& args) {
            const auto outcome = server.call_tool(name, &args);
            ASSERT_TRUE(std::holds_alternative<json>(outcome));
            const json& result = std::get<json>(outcome);
            EXPECT_EQ(result["isError"], true) << result.dump();
            told.push_back({"MCP " + name, result["content"][0]["text"].get<std::string>()});
        };
        if (reads == Reads::Ask) tool("list_contractors", json::object());
        tool("update_contractor", {{"id", contractor_}, {"name", "Nowa nazwa"}});

        app_lib::commands::CommandContext window;
        window.state = app_lib::app_state::new_app_state(pool_, Env::Test, app_data_dir(), 1);
        const auto command = [&](std::string name, const json& args) {
            const auto* row = app_lib::commands::command_table().find(name);
            ASSERT_NE(row, nullptr);
            const auto answer = row->handler(window, args);
            ASSERT_FALSE(answer) << answer->dump();
            const auto& value = answer.error().value;
            told.push_back({"window " + name,
                            value.is_string() ? value.get<std::string>() : value.value("message", value.dump())});
        };
        if (reads == Reads::Ask) command("list_contractors", json::object());
        command("update_contractor", {{"id", contractor_}, {"payload", {{"name", "Nowa nazwa"}}}});
        command("set_webhook_url", {{"url", "https://hooks.example.com/tolvka"}});
        return told;
    }

    // The MCP server's start on the data folder: one line on standard error.
    Told mcp_start() {
        const ToolRun run = run_program(build_dir() / "tolvka-cli", temp_.path(), {"--env", "test", "mcp"});
        EXPECT_EQ(run.code, 1) << run.err;
        // The log shares standard error; its records begin with their time.
        std::string text;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);)
            if (!std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT)"))) text += line;
        return {"MCP start", text};
    }

    void expect_cause(const std::vector<Told>& told, std::string_view cause, std::size_t doors = 7) {
        ASSERT_EQ(told.size(), doors);
        for (const auto& [door, text] : told) {
            SCOPED_TRACE(door + ": " + text);
            EXPECT_NE(text.find(cause), std::string::npos);
            EXPECT_EQ(text.find("Brak aktywnej firmy"), std::string::npos);
            EXPECT_EQ(library_words_in(text), std::vector<std::string>{});
        }
    }

    using Env = app_lib::db::KsefEnvironment;
    bool mounted_ = false;
    std::int64_t contractor_ = 0;
    app_lib::db::Pool pool_;
};

TEST_F(StorageFaults, ReadOnlyFolder) {
    // The folder turns read-only while nothing has the file open for writing;
    // the in-process doors then work on a pool opened as the window has it.
    ASSERT_EQ(::mount(nullptr, app_data_dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    pool_ = MUST(app_lib::db::ConnectionPool::open(app_lib::startup::database_pool_options(database())));
    auto told = every_door();
    told.push_back(mcp_start());
    expect_cause(told, "jest tylko do odczytu: nadaj prawo zapisu", 8);
}

TEST_F(StorageFaults, FullDisk) {
    open_pool();
    // A full disk still lets everything be read.
    {
        // Everything the disk has left goes to one file.
        const int fd = ::open((app_data_dir() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    expect_cause(every_door(Reads::Skip), "brak miejsca na dysku z danymi programu", 4);
}

TEST_F(StorageFaults, HeldDatabase) {
    open_pool();
    // Another program holds the write lock: this test process, to the console.
    auto holder = MUST(app_lib::db::Connection::open({database(), app_lib::db::OpenMode::ReadWrite}));
    MUST(holder.execute_batch("BEGIN IMMEDIATE"));
    const auto told = every_door(Reads::Skip);
    MUST(holder.execute_batch("ROLLBACK"));
    expect_cause(told, "baza danych jest zajęta", 4);
    // The console is another process: it names the one that holds the database.
    const std::string holder_name = fmt::format("(test_registry, proces {})", ::getpid());
    EXPECT_NE(told[0].text.find(holder_name), std::string::npos) << told[0].text;
}

TEST_F(StorageFaults, DamagedFile) {
    {
        std::error_code ignored;
        std::filesystem::remove(database().string() + "-wal", ignored);
        std::filesystem::remove(database().string() + "-shm", ignored);
        const int fd = ::open(database().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string garbage(4096, '\x5a');
        ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
        ::close(fd);
    }
    pool_ = MUST(app_lib::db::ConnectionPool::open(app_lib::startup::database_pool_options(database())));
    auto told = every_door();
    told.push_back(mcp_start());
    expect_cause(told, "jest uszkodzony: przywróć dane z kopii zapasowej", 8);
}

} // namespace
} // namespace tools_test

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
#include <map>
#include <optional>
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
        const json ids = json::parse(seeded.out);
        contractor_ = ids["contractors"][0].get<std::int64_t>();
        received_ = ids["invoices"]["received"].get<std::int64_t>();
        ready_ = ids["invoices"]["ready"].get<std::int64_t>();
        // The buyer's whole address, so that the ready invoice has a document to print the code of.
        open_pool();
        MUST(MUST(pool_->acquire())->execute("UPDATE invoices SET contractor_building_number = '5'"));
        pool_->close();
        pool_->wait_closed();
        pool_ = nullptr;
    }
    void TearDown() override {
        if (pool_) {
            pool_->close();
            pool_->wait_closed();
        }
        if (mounted_) ::umount2(app_data_dir().c_str(), MNT_DETACH);
    }

    std::filesystem::path database() const { return app_data_dir() / "tolvka-test.db"; }
    void open_pool() {
        auto opened = app_lib::startup::open_database_pool(app_data_dir(), Env::Test);
        ASSERT_TRUE(opened) << opened.error().text();
        pool_ = *opened;
    }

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
            // The cause is told once, in the outcome; the library's words stay in the log.
            EXPECT_EQ(library_words_in(run.err), std::vector<std::string>{}) << run.err;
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

    // An MCP session on the data folder: the start exchange, a read and a
    // write, answered by request id.
    struct Session {
        int code = 0;
        std::string err;
        std::map<int, json> answers;
    };
    Session mcp_session(const std::vector<json>& calls) {
        std::string input = json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "initialize"},
                                 {"params", {{"protocolVersion", "2025-03-26"}}}}
                                .dump() +
                            "\n" + json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}.dump() + "\n";
        int id = 3;
        for (const auto& call : calls)
            input += json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", call}}.dump() + "\n";
        const ToolRun run = run_program(build_dir() / "tolvka-cli", temp_.path(), {"--env", "test", "mcp"}, input);
        Session session{run.code, run.err, {}};
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const json answer = json::parse(line);
            session.answers[answer["id"].get<int>()] = answer;
        }
        return session;
    }
    Session read_and_write_session() {
        return mcp_session({{{"name", "list_contractors"}, {"arguments", json::object()}},
                            {{"name", "update_contractor"}, {"arguments", {{"id", contractor_}, {"name", "Nowa"}}}}});
    }
    // The text of a tool's answer, with whether it is an error.
    static std::pair<bool, std::string> told_by(const json& answer) {
        const json& result = answer.at("result");
        return {result.at("isError").get<bool>(), result.at("content").at(0).at("text").get<std::string>()};
    }
    // The session answered every request: the start as ever, the read as
    // given (none: it succeeds), the write with the cause.
    void expect_serves(const Session& session, std::optional<std::string_view> read_cause,
                       std::string_view write_cause) {
        EXPECT_EQ(session.code, 0) << session.err;
        EXPECT_EQ(library_words_in(session.err), std::vector<std::string>{}) << session.err;
        ASSERT_EQ(session.answers.size(), 4u) << session.err;
        EXPECT_EQ(session.answers.at(1)["result"]["serverInfo"]["name"], "tolvka");
        EXPECT_FALSE(session.answers.at(2)["result"]["tools"].empty());
        const auto [read_failed, read] = told_by(session.answers.at(3));
        EXPECT_EQ(read_failed, read_cause.has_value()) << read;
        if (read_cause) {
            EXPECT_NE(read.find(*read_cause), std::string::npos) << read;
        }
        const auto [write_failed, write] = told_by(session.answers.at(4));
        EXPECT_TRUE(write_failed);
        EXPECT_NE(write.find(write_cause), std::string::npos) << write;
        EXPECT_EQ(library_words_in(write), std::vector<std::string>{}) << write;
    }
    // The console's reads, which write nothing, work; the PDF of an invoice
    // waiting to be sent, stored without its document, among them.
    void expect_console_reads() {
        const auto exported = temp_.path() / "eksport";
        std::filesystem::create_directories(exported);
        const std::vector<std::vector<std::string>> reads{
            {"list-invoices"},
            {"status"},
            {"export-invoice", std::to_string(ready_), "--output-dir", exported.string()},
        };
        for (auto args : reads) {
            const std::string command = args.front();
            args.insert(args.begin(), {"--env", "test"});
            const ToolRun run = run_program(build_dir() / "tolvka-cli", temp_.path(), args);
            EXPECT_EQ(run.code, 0) << command << ": " << run.out << run.err;
            if (command != "export-invoice") {
                EXPECT_EQ(run.err, "") << command;
                continue;
            }
            const auto doc = json::parse(run.out, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << run.out;
            const std::string pdf = doc["data"]["files"][0].value("path", "");
            EXPECT_EQ(test_support::read_file(pdf).substr(0, 5), "%PDF-") << run.out;
            std::filesystem::remove(pdf);
        }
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
    std::int64_t received_ = 0;
    std::int64_t ready_ = 0;
    app_lib::db::Pool pool_;
};

TEST_F(StorageFaults, ReadOnlyFolder) {
    // The folder turns read-only while nothing has the file open; every
    // program then reads the file as it stands and is refused its writes.
    ASSERT_EQ(::mount(nullptr, app_data_dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(open_pool());
    constexpr std::string_view cause = "jest tylko do odczytu: nadaj prawo zapisu";
    expect_cause(every_door(Reads::Skip), cause, 4);
    expect_console_reads();
    expect_serves(read_and_write_session(), std::nullopt, cause);
}

// Everything the disk has left goes to one file.
void fill_disk(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

TEST_F(StorageFaults, FullDisk) {
    open_pool();
    // A full disk still lets everything be read.
    fill_disk(app_data_dir());
    constexpr std::string_view cause = "brak miejsca na dysku z danymi programu";
    expect_cause(every_door(Reads::Skip), cause, 4);
    expect_console_reads();
    expect_serves(read_and_write_session(), std::nullopt, cause);
}

// No program has the file open when the disk fills: the log's shared index
// cannot be made, and the file is still read as it stands.
TEST_F(StorageFaults, FullDiskWithTheDatabaseClosed) {
    fill_disk(app_data_dir());
    constexpr std::string_view cause = "brak miejsca na dysku z danymi programu";
    expect_console_reads();
    expect_serves(read_and_write_session(), std::nullopt, cause);
    ASSERT_NO_FATAL_FAILURE(open_pool());
    expect_cause(every_door(Reads::Skip), cause, 4);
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

// An attachment, written after its file is copied, is told the holder of the
// database as every other write is.
TEST_F(StorageFaults, HeldDatabaseAtAnAttachment) {
    const auto source = temp_.path() / "home" / "skan.pdf";
    test_support::write_file(source, "%PDF-1.4 skan");
    auto holder = MUST(app_lib::db::Connection::open({database(), app_lib::db::OpenMode::ReadWrite}));
    MUST(holder.execute_batch("BEGIN IMMEDIATE"));
    const Session session = mcp_session(
        {{{"name", "attach_file"}, {"arguments", {{"invoice_id", received_}, {"source_path", source.string()}}}}});
    MUST(holder.execute_batch("ROLLBACK"));
    ASSERT_EQ(session.answers.count(3), 1u) << session.err;
    const auto [failed, text] = told_by(session.answers.at(3));
    EXPECT_TRUE(failed);
    EXPECT_EQ(text, fmt::format("Nie udało się zapisać załącznika: baza danych jest zajęta przez inny program "
                                "(test_registry, proces {}): poczekaj, aż skończy, albo go zamknij, i spróbuj ponownie",
                                ::getpid()));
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
    constexpr std::string_view cause = "jest uszkodzony: przywróć dane z kopii zapasowej";
    expect_cause(every_door(), cause);
    // The MCP server still answers its agent, every tool with the cause.
    expect_serves(read_and_write_session(), cause, cause);
}

} // namespace
} // namespace tools_test

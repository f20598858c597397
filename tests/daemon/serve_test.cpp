#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "daemon/lock.hpp"
#include "db/sqlite.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace app_lib;
using namespace std::chrono_literals;
using test_support::read_file;

namespace {

fs::path cli_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolvka-cli"; }

// A started program with its standard output and error in a file.
class Child {
  public:
    Child(const fs::path& program, std::vector<std::string> args, const fs::path& stderr_file) {
        std::vector<char*> argv;
        const std::string name = program.string();
        argv.push_back(const_cast<char*>(name.c_str()));
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code, or none while it still runs after the time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

} // namespace

class ServeProcess : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        data_dir = app_data_dir();
        fs::create_directories(data_dir);
    }
    fs::path log_file() const { return temp_.path() / "data" / "pl.tovo.tolvka" / "logs" / "daemon.log"; }

    std::unique_ptr<Child> serve(std::vector<std::string> extra = {}, const std::string& stderr_name = "serve.err",
                                 std::vector<std::string> global = {}) {
        std::vector<std::string> args = global;
        args.push_back("serve");
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(cli_program(), args, temp_.path() / stderr_name);
    }
    // The published descriptor, once the service listens.
    std::optional<daemon::DaemonInfo> wait_for_endpoint() {
        for (int i = 0; i < 600; ++i) {
            if (auto info = daemon::read_daemon_descriptor(data_dir); info && info->port) return info;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    httplib::Result call(const daemon::DaemonInfo& info, const std::string& method, const std::string& path) {
        httplib::Client client("127.0.0.1", *info.port);
        client.set_read_timeout(10, 0);
        httplib::Headers headers{{"Authorization", "Bearer " + info.token->reveal()}};
        return method == "GET" ? client.Get(path, headers) : client.Post(path, headers, "", "application/json");
    }
    void set_preference(const std::string& key, const std::string& value) {
        test_support::place_migrated_database(data_dir / "tolvka-production.db");
        auto connection = db::Connection::open({data_dir / "tolvka-production.db"});
        ASSERT_TRUE(connection) << connection.error().message;
        auto done = connection->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", key, value);
        ASSERT_TRUE(done) << done.error().message;
    }

    fs::path data_dir;
};

TEST_F(ServeProcess, RunsOnAFreshDatabaseRefusesASecondServiceAndStopsCleanly) {
    test_support::write_file(data_dir / "tolvka-production.db", "");
    auto service = serve();
    auto info = wait_for_endpoint();
    ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(service->pid()));
    EXPECT_EQ(fs::status(data_dir / "daemon.json").permissions(), fs::perms(0600));
    const std::string descriptor = read_file(data_dir / "daemon.json");

    auto second = serve({}, "second.err");
    EXPECT_EQ(second->wait(20s), 5);
    EXPECT_NE(read_file(temp_.path() / "second.err").find(fmt::format("Demon już działa (PID {})", service->pid())),
              std::string::npos)
        << read_file(temp_.path() / "second.err");
    EXPECT_EQ(read_file(data_dir / "daemon.json"), descriptor);

    auto status = call(*info, "GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(nlohmann::json::parse(status->body)["environment"], "production");

    EXPECT_EQ(call(*info, "POST", "/shutdown")->status, 202);
    EXPECT_EQ(service->wait(20s), 0);
    EXPECT_FALSE(fs::exists(data_dir / "daemon.json"));
    EXPECT_TRUE(fs::exists(data_dir / "daemon.lock"));
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Demon kończy pracę: POST /shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Demon zakończył pracę"), std::string::npos);
}

TEST_F(ServeProcess, TerminationSignalStopsTheService) {
    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    auto service = serve();
    ASSERT_TRUE(wait_for_endpoint()) << read_file(temp_.path() / "serve.err");
    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(20s), 0);
    EXPECT_NE(read_file(log_file()).find("Demon kończy pracę: SIGTERM"), std::string::npos);
}

TEST_F(ServeProcess, FollowedParentEndsTheServiceOnlyInWithAppMode) {
    struct Case {
        std::optional<std::string> mode;
        bool stops;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{std::string("always"), false}}) {
        SCOPED_TRACE(c.mode.value_or("not stored"));
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        test_support::place_migrated_database(data_dir / "tolvka-production.db");
        if (c.mode) set_preference("background_mode", *c.mode);
        Child parent("/bin/sleep", {"60"}, temp_.path() / "parent.err");
        auto service = serve({"--follow-parent", std::to_string(parent.pid())});
        auto info = wait_for_endpoint();
        ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
        ::kill(parent.pid(), SIGKILL);
        parent.wait(5s);
        if (c.stops) {
            EXPECT_EQ(service->wait(15s), 0);
            const std::string log = read_file(log_file());
            EXPECT_NE(log.find(fmt::format("Rodzic (PID {}) zakończył pracę", parent.pid())), std::string::npos);
            EXPECT_NE(log.find("Demon kończy pracę: rodzic (GUI) zakończył pracę"), std::string::npos);
        } else {
            EXPECT_EQ(service->wait(8s), std::nullopt);
            EXPECT_EQ(call(*info, "POST", "/shutdown")->status, 202);
            EXPECT_EQ(service->wait(20s), 0);
        }
    }
}

TEST_F(ServeProcess, StartFailuresNameTheirCause) {
    auto no_parent = serve({"--follow-parent", "999999999"});
    EXPECT_EQ(no_parent->wait(20s), 1);
    EXPECT_NE(read_file(temp_.path() / "serve.err")
                  .find("nie udało się otworzyć procesu rodzica 999999999: No such process (os error 3)"),
              std::string::npos)
        << read_file(temp_.path() / "serve.err");

    auto no_database = serve({}, "demo.err", {"--env", "demo"});
    EXPECT_EQ(no_database->wait(20s), 1);
    EXPECT_NE(read_file(temp_.path() / "demo.err")
                  .find(fmt::format("Baza danych nie istnieje: {}. Uruchom najpierw aplikację Tolvka.",
                                    (data_dir / "tolvka-demo.db").string())),
              std::string::npos)
        << read_file(temp_.path() / "demo.err");
    EXPECT_FALSE(fs::exists(data_dir / "daemon.json"));
}

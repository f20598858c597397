// The built tolvka-cli run as a process on a sealed data folder: exit codes,
// the error document, the environment note and a closed output pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

struct Finished {
    int code = -1;
    std::string out, err;
};

std::filesystem::path program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolvka-cli";
}

class ConsoleProgram : public test_support::SandboxTest {
  protected:
    // Runs the program; with `closed_output` its standard output is a pipe
    // whose reader has already gone.
    Finished run(std::vector<std::string> args, bool closed_output = false) {
        const auto out_file = temp_ / "out.txt";
        const auto err_file = temp_ / "err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fds[2] = {-1, -1};
        if (closed_output) {
            EXPECT_EQ(::pipe(pipe_fds), 0);
            ::close(pipe_fds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string path = program().string();
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        Finished done;
        done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        done.out = closed_output ? "" : test_support::read_file(out_file);
        done.err = test_support::read_file(err_file);
        return done;
    }
};

TEST_F(ConsoleProgram, UsageHelpAndVersion) {
    EXPECT_EQ(run({"--help"}).code, 0);
    const Finished version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("0.19.1 (", 0), 0u);

    const Finished bad_env = run({"--env", "Test", "status"});
    EXPECT_EQ(bad_env.code, 2);
    EXPECT_EQ(bad_env.out, "");
    EXPECT_NE(bad_env.err.find("Nieprawidłowe środowisko KSeF: 'Test'. Dozwolone: test, demo, production"),
              std::string::npos);
    const Finished unknown = run({"nie-ma-takiej"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "");
}

TEST_F(ConsoleProgram, FailuresPrintTheErrorDocument) {
    const std::string data_dir = app_data_dir().string();
    const Finished missing = run({"--env", "test", "status"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "{\n  \"error\": \"Katalog danych aplikacji nie istnieje: " + data_dir +
                               ". Uruchom najpierw aplikacje Tolvka.\"\n}\n");

    // Under mcp standard output belongs to the protocol: one line on standard error.
    const Finished mcp = run({"mcp"});
    EXPECT_EQ(mcp.code, 1);
    EXPECT_EQ(mcp.out, "");
    EXPECT_EQ(mcp.err, "Katalog danych aplikacji nie istnieje: " + data_dir + ". Uruchom najpierw aplikacje Tolvka.\n");

    // A reader that went away does not change the exit code.
    EXPECT_EQ(run({"--env", "test", "status"}, true).code, 1);
}

TEST_F(ConsoleProgram, EnvironmentNoteAndCompanyOverride) {
    std::filesystem::create_directories(app_data_dir());
    const Finished no_database = run({"list-invoices"});
    EXPECT_EQ(no_database.code, 1);
    EXPECT_EQ(no_database.err, "Srodowisko: production (z preferencji, uzyj --env aby zmienic)\n");
    EXPECT_NE(no_database.out.find("Baza danych nie istnieje: " + (app_data_dir() / "tolvka-production.db").string()),
              std::string::npos)
        << no_database.out;

    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        MUST(MUST(pool->acquire())
                 ->execute_batch("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274')"));
        pool->close();
        pool->wait_closed();
    }
    const Finished other = run({"--env", "test", "--company-id", "999", "list-invoices"});
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.out, "{\n  \"error\": \"Firma o ID 999 nie istnieje lub jest nieaktywna\"\n}\n");
}

} // namespace

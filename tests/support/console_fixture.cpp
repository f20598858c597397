/*
 * Gives each test a migrated database that already holds company 1, and starts and reaps a second
 * process that writes to the same file. The query helpers acquire a pool connection for each call,
 * and a failed step ends in MUST.
 */
#include "console_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/migrated_db.hpp"

extern char** environ;

namespace console_test {

using namespace app_lib;

// data_dir is declared before pool, so the folder exists when the pool opens the database in it;
// keep that order.
ConsoleDb::ConsoleDb()
    : data_dir(test_support::make_data_dir(temp_.path())),
      pool(MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test))) {
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma 1', '5260000001')");
}

void ConsoleDb::sql(std::string_view statements) const {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute_batch(statements));
}

std::vector<std::string> ConsoleDb::texts(std::string_view query) const {
    auto connection = MUST(pool->acquire());
    return MUST(connection->query_all(query, [](const db::Row& row) { return row.get_first<std::string>(); }));
}

pid_t ConsoleDb::start_writer(std::string_view mode, std::int64_t count, std::vector<std::string> more) const {
    // The writer is looked up beside the running test binary, so the working directory does not
    // matter.
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "console_writer";
    std::vector<std::string> args{program.string(), std::string(mode), data_dir.string(), "1", std::to_string(count)};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    // These pointers point into args, which must not change before the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
    return pid;
}

int ConsoleDb::wait_writer(pid_t pid) {
    int status = 0;
    // A writer ended by stop_here() gives 9, since _exit is a normal exit; one killed by a signal
    // gives -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace console_test

// The console program's start: `tolvka-cli --version`, `status` and
// `list-invoices` on a data folder of one company with 1,000 invoices, each
// run as a new process, as a user runs it. Reported per command: the time of
// the whole process (the benchmark's time), its peak resident memory (read
// as the process ends, before its memory goes: a spawned child's own
// getrusage figure starts from the parent's), and the shared libraries it
// maps (those the loader maps at start and those it opens later), counted
// and named.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_dir.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"
#include "support/loaded_libraries.hpp"

namespace cold_start_bench {

using namespace app_lib;
namespace fs = std::filesystem;

constexpr int invoice_count = 1'000;

Result<void> seed(db::Connection& c) {
    auto transaction = TRY(db::Transaction::begin(c));
    TRY(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
    auto invoice = TRY(
        c.prepare("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, vat_total, "
                  "gross_total, contractor_name, contractor_nip, ksef_status) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < invoice_count; ++i) {
        const double net = 100.0 + i % 1000;
        const bool issued = i % 4 != 0;
        TRY(invoice.bind_all(issued ? "issued" : "received", fmt::format("FV/2026/{}", i),
                             fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28), net, net * 0.23, net * 1.23,
                             fmt::format("Kontrahent {}", i % 50), fmt::format("{:010}", 5260000000LL + i % 50),
                             issued ? "accepted" : "local"));
        while (TRY(invoice.step())) {
        }
        TRY(invoice.reset());
    }
    return transaction.commit();
}

// The seeded data folder and the sandboxed environment the program runs in.
struct Setting {
    Setting() : env(bench_support::sandbox_environment(dir.path())) {
        const fs::path data_dir = dir / "data" / "pl.tovo.tolvka";
        fs::create_directories(data_dir);
        auto pool = startup::open_database_pool(data_dir, db::KsefEnvironment::Test);
        if (!pool) {
            failure = pool.error().text();
            return;
        }
        auto connection = (*pool)->acquire();
        if (!connection) {
            failure = connection.error().text();
            return;
        }
        if (auto seeded = seed(connection->get()); !seeded) failure = seeded.error().text();
    }
    bench_support::BenchDir dir;
    std::vector<std::string> env;
    std::string failure;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

struct Spawned {
    std::vector<std::string> argv_words, env;
    std::vector<char*> argv, envp;
};

// The program's words and environment for one run with `arguments`, with
// `extra` added to the environment.
Spawned spawn_words(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) {
    static const std::string program = bench_support::build_program("tolvka-cli").string();
    Spawned out;
    out.argv_words = {program, "--env", "test"};
    out.argv_words.insert(out.argv_words.end(), arguments.begin(), arguments.end());
    for (auto& word : out.argv_words) out.argv.push_back(word.data());
    out.argv.push_back(nullptr);
    out.env = setting().env;
    out.env.insert(out.env.end(), extra.begin(), extra.end());
    for (auto& entry : out.env) out.envp.push_back(entry.data());
    out.envp.push_back(nullptr);
    return out;
}

// One process of the program, its output to `output`: the failure text, or
// empty.
std::string run_program(const std::vector<std::string>& arguments, const fs::path& output,
                        const std::vector<std::string>& extra = {}) {
    auto words = spawn_words(arguments, extra);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, words.argv[0], &actions, nullptr, words.argv.data(), words.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fmt::format("{} did not start: {}", words.argv[0], std::strerror(spawned));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("{} {} failed", words.argv[0], fmt::join(arguments, " "));
    return {};
}

// The peak resident memory of one run in KiB, read from the process as it
// ends (0 when it could not be read).
long peak_rss_kib(const std::vector<std::string>& arguments, const fs::path& output) {
    auto words = spawn_words(arguments, {});
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(words.argv[0], words.argv.data(), words.envp.data());
        ::_exit(127);
    }
    long peak = 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in(fmt::format("/proc/{}/status", pid));
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
        } else if (WSTOPSIG(status) == SIGTRAP) {
            // Stopped at the start of the program.
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        } else {
            signal = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
    return peak;
}

// The libraries one run maps, by name, as the dynamic loader reports them.
std::set<std::string> mapped_libraries(const std::vector<std::string>& arguments, const fs::path& output) {
    if (!run_program(arguments, output, {"LD_DEBUG=files"}).empty()) return {};
    std::ifstream in(output);
    return test_support::loaded_libraries(std::string(std::istreambuf_iterator<char>(in), {}));
}

void run_command(benchmark::State& state, std::vector<std::string> arguments) {
    auto& data = setting();
    if (!data.failure.empty()) {
        state.SkipWithError(data.failure.c_str());
        return;
    }
    const fs::path output = data.dir / "output.txt";
    for (auto _ : state) {
        if (const auto failure = run_program(arguments, output); !failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib(arguments, output)) / 1024.0;
    const auto libraries = mapped_libraries(arguments, output);
    state.counters["libraries"] = static_cast<double>(libraries.size());
    state.SetLabel(fmt::format("{}", fmt::join(libraries, " ")));
}

void BM_ConsoleVersion(benchmark::State& state) { run_command(state, {"--version"}); }
BENCHMARK(BM_ConsoleVersion)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ConsoleStatus(benchmark::State& state) { run_command(state, {"status"}); }
BENCHMARK(BM_ConsoleStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ConsoleListInvoices(benchmark::State& state) { run_command(state, {"list-invoices"}); }
BENCHMARK(BM_ConsoleListInvoices)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace cold_start_bench

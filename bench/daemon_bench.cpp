// The background service `tolvka-cli serve` on a data folder of 5 companies
// and 10,000 invoices: 50 clients on keep-alive connections ask GET /status
// back to back for 10 s (latency percentiles and throughput as counters); the
// owner's GET /status under a flood of 20,000 heads a second without the
// token; and the service's resident memory after 10 s without requests.
//
// The service runs as its own process, as users run it: its memory is then
// its own, and its process-wide parts (the log sink, the blocked stop
// signals) stay out of the benchmark program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "bench_dir.hpp"
#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "db/app_preferences.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"

namespace daemon_bench {

using namespace app_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int company_count = 5;
constexpr int invoice_count = 10'000;
constexpr int client_count = 50;
constexpr auto load_period = 10s;
constexpr auto idle_period = 10s;

constexpr const char* company_nips[company_count] = {"5260250216", "5260250222", "5260250239", "5260250245",
                                                     "5260250251"};

Result<void> seed(db::Connection& c) {
    auto transaction = TRY(db::Transaction::begin(c));
    for (int company = 1; company <= company_count; ++company)
        TRY(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (?, ?, ?)", company,
                      fmt::format("Firma {}", company), company_nips[company - 1]));
    auto invoice =
        TRY(c.prepare("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, vat_total, "
                      "gross_total, contractor_name, contractor_nip, ksef_status, is_read) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < invoice_count; ++i) {
        const double net = 100.0 + i % 1000;
        const bool issued = i % 4 != 0;
        const char* status = !issued ? "local" : i % 10 == 1 ? "ready_to_send" : "accepted";
        TRY(invoice.bind_all(issued ? "issued" : "received", fmt::format("FV/{}/{}", 2020 + i % 7, i),
                             fmt::format("{}-{:02}-{:02}", 2020 + i % 7, 1 + i % 12, 1 + i % 28), 1 + i % company_count,
                             net, net * 0.23, net * 1.23, fmt::format("Kontrahent {}", i % 500),
                             fmt::format("{:010}", 5260000000LL + i % 500), status, i % 8 == 0 ? 0 : 1));
        while (TRY(invoice.step())) {
        }
        TRY(invoice.reset());
    }
    return transaction.commit();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A line of a process's /proc status in MiB ("VmRSS", "RssAnon").
std::optional<double> status_mib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;
    return std::nullopt;
}

// A running service on a seeded data folder of its own; stopped through
// SIGTERM at the end.
class Service {
  public:
    Service() {
        data_dir_ = dir_ / "data" / "pl.tovo.tolvka";
        fs::create_directories(data_dir_);
        {
            auto pool = MUST(startup::open_database_pool(data_dir_, db::KsefEnvironment::Test));
            auto connection = MUST(pool->acquire());
            MUST(seed(connection.get()));
            // No tray icon and no probing for a graphical session.
            MUST(db::set_preference(pool, "tray_icon", "off"));
        }
        start();
    }
    ~Service() {
        if (pid_ <= 0) return;
        // SIGTERM is a clean stop, as POST /shutdown, and needs no client
        // while the program's own statics are being destroyed.
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Empty when the service did not start; the reason is in `failure`.
    bool running() const { return info_.has_value(); }
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return *info_->port; }
    httplib::Headers headers() const { return {{"Authorization", "Bearer " + info_->token->reveal()}}; }

  private:
    void start() {
        const fs::path program = bench_support::build_program("tolvka-cli");
        std::vector<std::string> env = bench_support::sandbox_environment(dir_.path());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string name = program.string(), env_option = "--env", env_value = "test", serve = "serve";
        std::vector<char*> argv{name.data(), env_option.data(), env_value.data(), serve.data(), nullptr};

        const fs::path output = dir_ / "serve.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            failure_ = fmt::format("{} did not start: {}", name, std::strerror(spawned));
            return;
        }
        for (int i = 0; i < 600; ++i) {
            if (auto info = daemon::read_daemon_info(data_dir_); info && info->port && info->token) {
                info_ = std::move(info);
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        failure_ = "the service did not publish its address: " + read_text(output);
    }

    bench_support::BenchDir dir_;
    fs::path data_dir_;
    pid_t pid_ = -1;
    std::optional<daemon::DaemonInfo> info_;
    std::string failure_;
};

Service& service() {
    static Service instance;
    return instance;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void BM_DaemonStatusUnderLoad(benchmark::State& state) {
    auto& running = service();
    if (!running.running()) {
        state.SkipWithError(running.failure().c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(client_count);
        std::atomic<int> failures = 0;
        std::vector<std::thread> clients;
        const auto end = std::chrono::steady_clock::now() + load_period;
        for (int c = 0; c < client_count; ++c)
            clients.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", running.port());
                client.set_keep_alive(true);
                // As curl, the programs' client, does by default.
                client.set_tcp_nodelay(true);
                client.set_read_timeout(10, 0);
                const auto headers = running.headers();
                auto& mine = latencies[static_cast<std::size_t>(c)];
                while (std::chrono::steady_clock::now() < end) {
                    const auto start = std::chrono::steady_clock::now();
                    auto reply = client.Get("/status", headers);
                    const auto took = std::chrono::steady_clock::now() - start;
                    if (!reply || reply->status != 200) {
                        ++failures;
                        continue;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(took).count());
                }
            });
        for (auto& client : clients) client.join();

        std::vector<double> all;
        for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
        std::sort(all.begin(), all.end());
        const double seconds = std::chrono::duration<double>(load_period).count();
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["max_ms"] = all.empty() ? 0 : all.back();
        state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["failed"] = failures.load();
        if (failures.load() > 0) state.SkipWithError("some requests failed");
    }
}
BENCHMARK(BM_DaemonStatusUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A client that sends one complete head without the token on a fresh
// connection and never reads the answer; the connection, or -1.
int send_tokenless_head(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr std::string_view head = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()))
        return fd;
    ::close(fd);
    return -1;
}

// 20,000 complete heads a second without the token, while the owner asks
// GET /status every 20 ms on a fresh connection: every poll must be
// answered, and `owner_max_ms` stay within 100 ms.
void BM_DaemonOwnerUnderTokenlessFlood(benchmark::State& state) {
    constexpr int flood_threads = 8;
    constexpr double heads_per_second = 20'000;
    auto& running = service();
    if (!running.running()) {
        state.SkipWithError(running.failure().c_str());
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> flooding = true;
        std::atomic<long> sent = 0;
        std::vector<std::thread> flood;
        const auto begin = std::chrono::steady_clock::now();
        for (int t = 0; t < flood_threads; ++t)
            flood.emplace_back([&] {
                const auto gap = std::chrono::duration<double>(flood_threads / heads_per_second);
                auto next = std::chrono::steady_clock::now();
                // A window of connections stays open, so the service closes most of them first.
                std::deque<int> open;
                while (flooding) {
                    if (const int fd = send_tokenless_head(running.port()); fd >= 0) {
                        ++sent;
                        open.push_back(fd);
                    }
                    if (open.size() > 64) {
                        ::close(open.front());
                        open.pop_front();
                    }
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
                    std::this_thread::sleep_until(next);
                }
                for (const int fd : open) ::close(fd);
            });
        std::vector<double> polls;
        int unanswered = 0;
        const auto end = begin + load_period;
        while (std::chrono::steady_clock::now() < end) {
            httplib::Client client("127.0.0.1", running.port());
            client.set_read_timeout(10, 0);
            const auto start = std::chrono::steady_clock::now();
            auto reply = client.Get("/status", running.headers());
            const auto took = std::chrono::steady_clock::now() - start;
            if (!reply || reply->status != 200)
                ++unanswered;
            else
                polls.push_back(std::chrono::duration<double, std::milli>(took).count());
            std::this_thread::sleep_for(20ms);
        }
        flooding = false;
        for (auto& thread : flood) thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::sort(polls.begin(), polls.end());
        state.counters["heads_per_s"] = static_cast<double>(sent.load()) / seconds;
        state.counters["owner_polls"] = static_cast<double>(polls.size() + static_cast<std::size_t>(unanswered));
        state.counters["owner_unanswered"] = unanswered;
        state.counters["owner_p99_ms"] = percentile(polls, 0.99);
        state.counters["owner_max_ms"] = polls.empty() ? 0 : polls.back();
        if (unanswered > 0) state.SkipWithError("some of the owner's polls were not answered");
    }
}
BENCHMARK(BM_DaemonOwnerUnderTokenlessFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Runs after the loads above, so the memory is what the service keeps.
void BM_DaemonIdleMemory(benchmark::State& state) {
    auto& running = service();
    if (!running.running()) {
        state.SkipWithError(running.failure().c_str());
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(idle_period);
        const auto rss = status_mib(running.pid(), "VmRSS");
        // The private part; the rest are pages of the program and its libraries, shared with the page cache.
        const auto anonymous = status_mib(running.pid(), "RssAnon");
        if (!rss || !anonymous) {
            state.SkipWithError("the service's memory could not be read");
            return;
        }
        state.counters["rss_mib"] = *rss;
        state.counters["rss_anon_mib"] = *anonymous;
    }
}
BENCHMARK(BM_DaemonIdleMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace daemon_bench

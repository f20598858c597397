// Forward synchronisation of one subject type over a KSeF package of 10,000
// generated invoices, against the KSeF peer, without waits, into a fresh
// database. The second case runs again over the same database, where every
// document is already stored: what remains is the download, decryption,
// unpacking, parsing and the duplicate check, so the difference of the two
// is the cost of storing. No webhook or event log is set up, so no
// invoice is queued for the integrations; each batch reads their settings.
// The third case sets up a webhook that accepts the connection and never
// answers: every invoice is queued for it with the invoice, and the storing
// goes on while the outbox worker waits for the webhook.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "bench_dir.hpp"
#include "db/migrations.hpp"
#include "ksef/sync/forward.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/peer.hpp"
#include "startup/database.hpp"

namespace sync_bench {

constexpr int invoice_count = 10'000;
constexpr const char* buyer_nip = "3935777054";

struct SyncSetting {
    bench_support::BenchDir dir;
    std::unique_ptr<ksef_peer::Peer> peer;
    app_lib::ksef::sync::SyncRunContext context;
    int silent_webhook = -1; // a listening socket that never accepts
    SyncSetting() = default;
    SyncSetting(const SyncSetting&) = delete;
    SyncSetting& operator=(const SyncSetting&) = delete;
    ~SyncSetting() {
        context.state.reset(); // its outbox worker ends (a few seconds) before the socket goes
        if (silent_webhook >= 0) ::close(silent_webhook);
    }
};

enum class Webhook : std::uint8_t { None, NeverAnswers };

// The address of a webhook on 127.0.0.1 whose connections queue and are never answered.
std::optional<std::string> open_silent_webhook(SyncSetting& setting) {
    setting.silent_webhook = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (setting.silent_webhook < 0 ||
        ::bind(setting.silent_webhook, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(setting.silent_webhook, 64) != 0 ||
        ::getsockname(setting.silent_webhook, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hook";
}

// A migrated database with one company, the peer holding the package and a logged-in client.
std::unique_ptr<SyncSetting> prepare(benchmark::State& bench, Webhook webhook = Webhook::None) {
    using namespace app_lib;
    auto setting = std::make_unique<SyncSetting>();
    const auto file = setting->dir.path() / "tolvka.db";
    auto fail = [&](const std::string& text) {
        bench.SkipWithError(text.c_str());
        return nullptr;
    };
    if (auto migrated = db::run_migrations(file); !migrated) return fail(migrated.error().text());
    auto pool = db::ConnectionPool::open(startup::database_pool_options(file));
    if (!pool) return fail(pool.error().text());
    if (auto c = (*pool)->acquire(); !c || !(*c)->execute_batch("INSERT INTO company_config (id, company_name, nip, "
                                                                "is_active) VALUES (1, 'Nabywca', '3935777054', 1)"))
        return fail("company");
    if (webhook == Webhook::NeverAnswers) {
        const auto url = open_silent_webhook(*setting);
        if (!url) return fail("webhook");
        auto c = (*pool)->acquire();
        if (!c ||
            !(*c)->execute("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', ?)", *url))
            return fail("webhook setting");
    }
    auto peer = ksef_peer::Peer::start();
    if (!peer) return fail(peer.error().text());
    setting->peer = std::move(*peer);
    ksef_peer::Account account;
    account.nip = buyer_nip;
    account.tokens = {"token"};
    setting->peer->add_account(account);
    const auto now = std::chrono::system_clock::now();
    setting->peer->seed_generated("5265877635", buyer_nip, invoice_count, now - std::chrono::hours(24 * 60),
                                  std::chrono::seconds(300));
    ksef::KsefClientOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    auto client = ksef::to_result(ksef::new_ksef_client(db::KsefEnvironment::Test, setting->peer->api_url(), options));
    if (!client) return fail(client.error().text());
    const std::string token = ksef_client_test::log_in(**client, buyer_nip, "token");
    auto state = app_state::new_app_state(*pool, db::KsefEnvironment::Test, setting->dir.path(), 1);
    setting->context = {state, *pool, *client, token, std::make_shared<core_events::LogSink>(), {}};
    return setting;
}

void run_once(benchmark::State& bench, const SyncSetting& setting, std::uint32_t expected_new) {
    const auto outcome =
        app_lib::ksef::sync::forward_sync(setting.context, 1, app_lib::core_events::SubjectType::Subject2);
    if (outcome.error) bench.SkipWithError(outcome.error->text().c_str());
    if (outcome.new_invoices != expected_new) bench.SkipWithError("unexpected count of new invoices");
}

void BM_ForwardSync10kIntoAFreshDatabase(benchmark::State& bench) {
    for (auto _ : bench) {
        bench.PauseTiming();
        auto setting = prepare(bench);
        if (!setting) return;
        bench.ResumeTiming();
        run_once(bench, *setting, invoice_count);
        bench.PauseTiming();
        setting->context.state->background.shutdown();
        setting.reset();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_ForwardSync10kIntoAFreshDatabase)->Unit(benchmark::kSecond)->Iterations(2);

void BM_ForwardSync10kWithAWebhookThatNeverAnswers(benchmark::State& bench) {
    for (auto _ : bench) {
        bench.PauseTiming();
        auto setting = prepare(bench, Webhook::NeverAnswers);
        if (!setting) return;
        bench.ResumeTiming();
        run_once(bench, *setting, invoice_count);
        bench.PauseTiming();
        const auto queued = [&]() -> app_lib::Result<std::int64_t> {
            auto connection = TRY(setting->context.pool->acquire());
            return connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM integration_outbox");
        }();
        if (!queued || *queued != invoice_count) bench.SkipWithError("not every invoice is in the outbox");
        setting->context.state->background.shutdown();
        setting.reset();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_ForwardSync10kWithAWebhookThatNeverAnswers)->Unit(benchmark::kSecond)->Iterations(2);

void BM_ForwardSync10kAllAlreadyStored(benchmark::State& bench) {
    auto setting = prepare(bench);
    if (!setting) return;
    run_once(bench, *setting, invoice_count);
    for (auto _ : bench) {
        bench.PauseTiming();
        // The marker back, so that the whole package comes again.
        if (auto c = setting->context.pool->acquire(); !c || !(*c)->execute_batch("DELETE FROM ksef_sync_state"))
            bench.SkipWithError("marker");
        bench.ResumeTiming();
        run_once(bench, *setting, 0);
    }
    setting->context.state->background.shutdown();
}
BENCHMARK(BM_ForwardSync10kAllAlreadyStored)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace sync_bench

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "integrations/event_log.hpp"
#include "integrations/integrations.hpp"
#include "integrations/store.hpp"
#include "integrations/webhook.hpp"
#include "records/record.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/mail_fixture.hpp"
#include "support/migrated_db.hpp"
#include "version.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using app_lib::log::Level;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
constexpr auto integrations_target = app_lib::integrations::log_target;

struct Received {
    std::string path, body, event_type, user_agent, content_type;
};

using app_lib::db::DispatchTarget;
using app_lib::integrations::DispatchTimings;
using app_lib::integrations::OutboxWorker;
constexpr std::array both{DispatchTarget::Webhook, DispatchTarget::EventLog};
constexpr std::array webhook_only{DispatchTarget::Webhook};
constexpr std::array event_log_only{DispatchTarget::EventLog};

class Integrations : public MailDb {
  protected:
    Integrations() {
        for (const char* path : {"/hook", "/hook-demo"})
            peer.server().Post(path, [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(mutex);
                received.push_back({request.path, request.body, request.get_header_value("X-Tolvka-Event-Type"),
                                    request.get_header_value("User-Agent"), request.get_header_value("Content-Type")});
                arrived.notify_all();
                response.status = 204;
            });
        peer.server().Post("/broken", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            received.push_back({request.path, request.body, "", "", ""});
            response.status = 500;
            response.set_content("awaria", "text/plain");
        });
        peer.server().Post("/missing", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            received.push_back({request.path, request.body, "", "", ""});
            response.status = 404;
            response.set_content("nie ma", "text/plain");
        });
        // A server error whose text would drive a terminal and turn the words around it.
        peer.server().Post("/hostile", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content("  err\x1B[31m\u202Eevil" + std::string(100, 'x') + "\n", "text/plain");
        });
        // Answers after six seconds.
        peer.server().Post("/six-seconds", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex);
                received.push_back({request.path, request.body, "", "", ""});
                arrived.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::seconds(6));
            response.status = 204;
        });
        // Answers only once the test opens the gate (a receiver that hangs).
        peer.server().Post("/held", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            received.push_back({request.path, request.body, "", "", ""});
            arrived.notify_all();
            arrived.wait_for(lock, std::chrono::seconds(60), [&] { return gate_open; });
            response.status = 204;
        });
        // Holds the first request until the test opens the gate, answers the others at once.
        peer.server().Post("/first-held", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            const bool first = count_at_locked(request.path) == 0;
            received.push_back({request.path, request.body, "", "", ""});
            arrived.notify_all();
            if (first) arrived.wait_for(lock, std::chrono::seconds(60), [&] { return gate_open; });
            response.status = 204;
        });
        peer.start();
    }
    ~Integrations() override {
        {
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        arrived.notify_all();
        state.reset(); // the worker ends before the peer
        peer.stop();
    }

    static std::string ksef_number_of(std::int64_t id) { return fmt::format("5260250274-20240517-{:06}-AB", id); }
    static constexpr const char* xml = "<?xml version=\"1.0\"?>\n<Faktura>\n  <P_2>\"FV/1\"</P_2>\n</Faktura>\n";
    static constexpr const char* announced_at = "2024-05-17T10:00:00.123Z";
    core_events::ReceivedFromSyncPayload payload(std::int64_t id) {
        return {id, ksef_number_of(id), announced_at, xml};
    }

    // A received invoice as a synchronisation stores it, queued for the targets.
    std::int64_t received_invoice(std::span<const DispatchTarget> targets, const db::Pool& into,
                                  std::string_view announced = announced_at) {
        auto connection = MUST(into->acquire());
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "company_id, xml_content) VALUES ('FV/1', '2024-05-17', 'received', 'synced', 1, ?)",
                                 xml));
        const auto id = connection->last_insert_rowid();
        MUST(connection->execute("UPDATE invoices SET ksef_number = ? WHERE id = ?", ksef_number_of(id), id));
        MUST(app_lib::integrations::store::queue_dispatches(*connection, id, targets, announced, util::now()));
        return id;
    }
    std::int64_t received_invoice(std::span<const DispatchTarget> targets) { return received_invoice(targets, pool); }

    void set(std::string_view key, std::string_view value) { MUST(db::set_preference(pool, key, value)); }
    // Works what is due, with one worker for the whole test (its pauses are its own).
    void work() {
        if (!worker) worker.emplace(state->db_pool, state->environment_epoch, app_lib::version, timings);
        (void)worker->work_due({});
    }
    std::vector<Received> got() {
        std::lock_guard lock(mutex);
        return received;
    }
    // The requests that came to `path`, with `mutex` held.
    std::size_t count_at_locked(std::string_view path) const {
        return static_cast<std::size_t>(
            std::count_if(received.begin(), received.end(), [&](const Received& r) { return r.path == path; }));
    }
    std::size_t count_at(std::string_view path) {
        std::lock_guard lock(mutex);
        return count_at_locked(path);
    }
    bool wait_for(std::string_view path, std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count_at_locked(path) >= count; });
    }
    // The next start, with a receiver that answers at once, leaves each of
    // the `invoices` announced once in all.
    void expect_the_next_start_sends_each_once(std::size_t invoices) {
        set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
        state = context().state;
        app_lib::integrations::start_outbox_worker(*state, timings);
        const auto sent_of = [&] {
            std::map<std::int64_t, int> sent;
            for (const auto& r : received) ++sent[nlohmann::json::parse(r.body).at("invoice_id").get<std::int64_t>()];
            return sent;
        };
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return sent_of().size() >= invoices; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::map<std::int64_t, int> sent;
        {
            std::lock_guard lock(mutex);
            sent = sent_of();
        }
        EXPECT_EQ(sent.size(), invoices);
        for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << "invoice " << id;
        EXPECT_EQ(outbox(pool), 0);
    }
    std::int64_t outbox(const db::Pool& in) {
        auto connection = MUST(in->acquire());
        return MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM integration_outbox"));
    }
    // As an environment switch does it, the worker told at the end.
    void switch_to(const db::Pool& to) {
        state->environment_epoch.bump();
        {
            std::unique_lock switching(state->db_pool->lock);
            state->db_pool->pool = to;
        }
        state->environment_epoch.bump();
        app_lib::integrations::wake_outbox_worker(*state);
    }
    // Once a moment has passed for any request still to come: each receiver
    // saw one, and the outboxes are empty.
    void expect_each_sent_once(std::initializer_list<std::string_view> paths, std::initializer_list<db::Pool> pools) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const auto path : paths) EXPECT_EQ(count_at(path), 1u) << path;
        for (const auto& in : pools) EXPECT_EQ(outbox(in), 0);
    }
    db::Pool demo_pool() {
        auto demo = MUST(
            test_support::open_migrated_pool(test_support::make_data_dir(temp_ / "demo"), db::KsefEnvironment::Demo));
        auto connection = MUST(demo->acquire());
        MUST(
            connection->execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Demo', '5260250274')"));
        MUST(db::set_preference(demo, db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook-demo"));
        return demo;
    }

    std::mutex mutex;
    std::condition_variable arrived;
    bool gate_open = false;
    std::vector<Received> received;
    test_support::FakeHttpPeer peer; // after what its handlers use, so its threads end first
    app_state::SharedAppState state = context().state;
    DispatchTimings timings;
    std::optional<OutboxWorker> worker;
};

TEST_F(Integrations, EachReceivedInvoiceReachesTheWebhookAndTheEventLog) {
    const auto log_file = temp_ / "zdarzenia.jsonl";
    set(db::preference_keys::webhook_new_invoice_url, "  " + peer.base_url() + "/hook \t");
    set(db::preference_keys::event_log_path, " " + log_file.string() + " ");
    set(db::preference_keys::event_log_enabled, "1");
    const auto first = received_invoice(both);
    const auto second = received_invoice(both);
    test_support::LogCapture logs("info");
    work();

    const auto requests = got();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, records::to_compact(payload(first)));
    EXPECT_EQ(requests[0].body.find('\n'), std::string::npos);
    EXPECT_EQ(requests[0].event_type, "invoice:received-from-sync");
    EXPECT_EQ(requests[0].user_agent, fmt::format("Tolvka/{}", app_lib::version));
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[1].body, records::to_compact(payload(second)));

    const auto text = test_support::read_file(log_file);
    EXPECT_EQ(text, requests[0].body + "\n" + requests[1].body + "\n");
    const auto line = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(line["xml_content"], xml);
    EXPECT_EQ(line["invoice_id"], first);
    EXPECT_TRUE(logs.records().empty());
    // Each went once: nothing is left to send.
    EXPECT_EQ(outbox(pool), 0);
    work();
    EXPECT_EQ(got().size(), 2u);
}

// A row queued by an earlier version, its time stamp with an offset, goes
// out in the payloads' form: UTC with "Z".
TEST_F(Integrations, AnEarlierRowsTimeStampGoesOutInUtcWithZ) {
    const auto log_file = temp_ / "zdarzenia.jsonl";
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
    set(db::preference_keys::event_log_path, log_file.string());
    set(db::preference_keys::event_log_enabled, "1");
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-29T13:05:49.524824035+00:00", "2026-12-29T13:05:49.524824035Z"},
        {"2026-12-29T14:05:49.5+01:00", "2026-12-29T13:05:49.500Z"},
    };
    for (const auto& [queued, sent] : cases) received_invoice(both, pool, queued);
    work();
    const auto requests = got();
    ASSERT_EQ(requests.size(), std::size(cases));
    std::istringstream lines(test_support::read_file(log_file));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(nlohmann::json::parse(requests[i].body)["sync_timestamp"], std::string(cases[i].second));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(nlohmann::json::parse(line)["sync_timestamp"], std::string(cases[i].second));
    }
}

// The storing transaction queues an invoice only for what is set up; the
// settings are read by the rules of each.
TEST_F(Integrations, WhatIsQueuedFollowsTheSettings) {
    const auto log_file = temp_ / "zdarzenia.jsonl";
    struct Case {
        std::optional<std::string> url, path, enabled;
        std::vector<DispatchTarget> targets;
        std::string warning;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt, {}, ""},
        {"https://hooks.example.com/x", std::nullopt, std::nullopt, {DispatchTarget::Webhook}, ""},
        {"   ",
         std::nullopt,
         std::nullopt,
         {},
         "integrations: webhook URL row exists but is empty/whitespace; skipping dispatch"},
        {std::nullopt, std::nullopt, "1", {}, ""},
        {std::nullopt, "   ", "1", {}, ""},
        {std::nullopt, log_file.string(), std::nullopt, {}, ""},
        {std::nullopt, log_file.string(), "0", {}, ""},
        {std::nullopt,
         log_file.string(),
         "true",
         {},
         "integrations: unexpected event_log_enabled preference value \"true\", (expected \"0\" or \"1\"); treating "
         "as disabled"},
        {"https://hooks.example.com/x",
         log_file.string(),
         "1",
         {DispatchTarget::Webhook, DispatchTarget::EventLog},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("-") + " " + c.path.value_or("-") + " " + c.enabled.value_or("-"));
        sql("DELETE FROM app_preferences");
        if (c.url) set(db::preference_keys::webhook_new_invoice_url, *c.url);
        if (c.path) set(db::preference_keys::event_log_path, *c.path);
        if (c.enabled) set(db::preference_keys::event_log_enabled, *c.enabled);
        test_support::LogCapture logs("info");
        auto connection = MUST(pool->acquire());
        EXPECT_EQ(app_lib::integrations::configured_targets(*connection), c.targets);
        if (c.warning.empty())
            EXPECT_TRUE(logs.records().empty());
        else
            EXPECT_TRUE(logs.contains(Level::Warn, integrations_target, c.warning));
    }
}

// A dispatch that fails is tried again after a pause that grows, and given
// up after the last attempt with an error naming the invoice; the event log
// is written whatever the webhook does.
TEST_F(Integrations, AFailedDispatchIsRetriedWithBackOffThenGivenUp) {
    app_lib::util::FixedClock clock(*app_lib::util::parse_rfc3339("2026-05-17T10:00:00Z"));
    app_lib::util::ScopedClock scoped(clock);
    timings.max_attempts = 3;
    const auto log_file = temp_ / "zdarzenia.jsonl";
    set(db::preference_keys::event_log_path, log_file.string());
    set(db::preference_keys::event_log_enabled, "1");
    const std::string url = peer.base_url() + "/broken";
    set(db::preference_keys::webhook_new_invoice_url, url);
    const auto id = received_invoice(both);
    const auto failed = [&](std::string_view then) {
        return fmt::format("integrations: webhook POST to {} failed for invoice_id={} ksef_ref={}: Adres webhooka nie "
                           "przyjął zdarzenia: odpowiedział kodem HTTP 500 i tekstem „awaria” — {}",
                           url, id, ksef_number_of(id), then);
    };
    test_support::LogCapture logs("info");
    work();
    EXPECT_TRUE(logs.contains(Level::Warn, integrations_target, failed("attempt 1 of 3, next in 30 s")));
    EXPECT_EQ(test_support::read_file(log_file), records::to_compact(payload(id)) + "\n");
    // Not before its time.
    clock.advance(std::chrono::seconds(29));
    work();
    EXPECT_EQ(count_at("/broken"), 1u);
    clock.advance(std::chrono::seconds(1));
    work();
    EXPECT_TRUE(logs.contains(Level::Warn, integrations_target, failed("attempt 2 of 3, next in 60 s")));
    clock.advance(std::chrono::seconds(60));
    work();
    EXPECT_TRUE(logs.contains(Level::Error, integrations_target, failed("given up after 3 attempts")));
    EXPECT_EQ(count_at("/broken"), 3u);
    EXPECT_EQ(outbox(pool), 0);
    EXPECT_EQ(test_support::read_file(log_file), records::to_compact(payload(id)) + "\n");
}

// A receiver that does not answer, or answers with a server error, holds the
// other invoices back until its pause ends; one that refuses an invoice
// holds back no other. The failure texts name what went wrong.
TEST_F(Integrations, FailuresAreNamedAndAReceiverThatIsDownIsLeftAlone) {
    struct Case {
        std::string url;
        std::string failure;
        std::size_t asked; // requests the receiver saw for the two invoices
    };
    const std::vector<Case> cases{
        {peer.base_url() + "/broken",
         "Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP 500 i tekstem „awaria”", 1},
        {peer.base_url() + "/missing",
         "Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP 404 i tekstem „nie ma”", 2},
        {"http://127.0.0.1:1/hook", "nie udało się połączyć z adresem webhooka", 0},
        {"http//bez-dwukropka", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)", 0},
        {"http://example.com/hook", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)",
         0},
        {"ftp://127.0.0.1/hook", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)",
         0},
        {"file:///etc/passwd", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        sql("DELETE FROM integration_outbox");
        {
            std::lock_guard lock(mutex);
            received.clear();
        }
        worker.reset();
        set(db::preference_keys::webhook_new_invoice_url, c.url);
        const auto first = received_invoice(webhook_only);
        received_invoice(webhook_only);
        test_support::LogCapture logs("info");
        work();
        const auto prefix = fmt::format("integrations: webhook POST to {} failed for invoice_id={} ksef_ref={}: {}",
                                        c.url, first, ksef_number_of(first), c.failure);
        const auto records = logs.records();
        const auto noted = std::find_if(records.begin(), records.end(), [&](const auto& r) {
            return r.message.starts_with("integrations: webhook POST");
        });
        ASSERT_NE(noted, records.end());
        EXPECT_EQ(noted->level, Level::Warn);
        EXPECT_TRUE(noted->message.starts_with(prefix)) << noted->message;
        EXPECT_EQ(got().size(), c.asked);
        EXPECT_EQ(outbox(pool), 2);
    }
}

TEST_F(Integrations, TheEventLogOfAMissingFolderIsNotMadeAndItsLineWaits) {
    const auto nowhere = temp_ / "brak" / "log.jsonl";
    set(db::preference_keys::event_log_path, nowhere.string());
    set(db::preference_keys::event_log_enabled, "1");
    const auto id = received_invoice(event_log_only);
    test_support::LogCapture logs("info");
    work();
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
    EXPECT_TRUE(logs.any_message_contains(
        fmt::format("integrations: event log append to {} failed for invoice_id={} ksef_ref={}: event_log: open {}: "
                    "parent directory does not exist: {} — attempt 1 of 8",
                    nowhere.string(), id, ksef_number_of(id), nowhere.string(), nowhere.parent_path().string())));
    EXPECT_EQ(outbox(pool), 1);
    // Settings removed meanwhile: the row goes without a line.
    sql("DELETE FROM app_preferences WHERE key = 'event_log_enabled'");
    sql("UPDATE integration_outbox SET due_at = '2000-01-01T00:00:00.000Z'");
    worker.reset();
    work();
    EXPECT_EQ(outbox(pool), 0);
}

// A row is taken only from the environment in place: once the pool's guard
// is held no switch can end, so the check of the environment comes after it.
// Here the switch is under way (its write lock held) while the worker is
// woken; the rows it then takes are the new environment's, and the old
// environment's row waits for the switch back.
TEST_F(Integrations, ARowIsTakenOnlyFromTheEnvironmentInPlace) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
    const auto test_pool = pool;
    auto demo = demo_pool();
    timings.scan_period = std::chrono::hours(1);
    app_lib::integrations::start_outbox_worker(*state, timings);
    received_invoice(webhook_only, demo);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its first look found nothing due
    {
        std::unique_lock switching(state->db_pool->lock);
        received_invoice(webhook_only); // committed before the worker looks
        app_lib::integrations::wake_outbox_worker(*state);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the worker waits for the guard meanwhile
        state->environment_epoch.bump();
        state->db_pool->pool = demo;
        state->environment_epoch.bump();
    }
    app_lib::integrations::wake_outbox_worker(*state);
    ASSERT_TRUE(wait_for("/hook-demo", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_at("/hook"), 0u);
    EXPECT_EQ(outbox(test_pool), 1);
    // Back in the test environment its row goes, once.
    switch_to(test_pool);
    ASSERT_TRUE(wait_for("/hook", 1));
    expect_each_sent_once({"/hook", "/hook-demo"}, {test_pool, demo});
}

// A dispatch answered after the environment switched is recorded in the
// database its row came from: it is not sent again there, and the other
// environment's row of the same id is neither dropped nor taken for it.
TEST_F(Integrations, AnAnswerAfterASwitchIsRecordedWhereItsRowIs) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/held");
    const auto test_pool = pool;
    auto demo = demo_pool();
    const auto demo_id = received_invoice(webhook_only, demo);
    const auto test_id = received_invoice(webhook_only);
    ASSERT_EQ(demo_id, test_id); // the same row id in both outboxes
    timings.scan_period = std::chrono::hours(1);
    app_lib::integrations::start_outbox_worker(*state, timings);
    ASSERT_TRUE(wait_for("/held", 1));
    switch_to(demo);
    {
        std::lock_guard lock(mutex);
        gate_open = true;
    }
    arrived.notify_all();
    ASSERT_TRUE(wait_for("/hook-demo", 1));
    switch_to(test_pool);
    expect_each_sent_once({"/held", "/hook-demo"}, {test_pool, demo});
}

// Two programs on one database (the window and the service) both work its
// outbox. A row that one has claimed stays its own until the claim ends,
// however long its receiver takes to answer, so the invoice is announced
// once; only then, as from a program that died with the row, does the
// other take it.
TEST_F(Integrations, ARowClaimedByOneProgramWaitsForTheEndOfItsClaim) {
    const auto start = *app_lib::util::parse_rfc3339("2026-05-17T10:00:00Z");
    app_lib::util::FixedClock clock(start);
    app_lib::util::ScopedClock scoped(clock);
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/first-held");
    received_invoice(webhook_only);
    std::jthread first([&] { work(); });
    ASSERT_TRUE(wait_for("/first-held", 1));

    auto other = std::make_shared<db::GuardedPool>();
    other->pool = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test));
    const app_lib::util::EnvironmentEpoch other_epoch;
    OutboxWorker second(other, other_epoch, app_lib::version, timings);
    clock.advance(timings.claim - std::chrono::milliseconds(1));
    EXPECT_EQ(second.work_due({}), start + timings.claim) << "the other program waits for the claim's end";
    EXPECT_EQ(count_at("/first-held"), 1u);
    clock.advance(std::chrono::milliseconds(1));
    (void)second.work_due({});
    EXPECT_EQ(count_at("/first-held"), 2u);

    {
        std::lock_guard lock(mutex);
        gate_open = true;
    }
    arrived.notify_all();
    first.join();
    EXPECT_EQ(count_at("/first-held"), 2u);
    EXPECT_EQ(outbox(pool), 0);
}

// At exit a receiver that never answers holds the exit for the request's
// time-out and no longer; its row counts the failed attempt, every other
// row stays as it was, and the next start sends each once.
TEST_F(Integrations, AHungReceiverHoldsTheExitForTheRequestsTimeOutAndLosesNothing) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/held");
    timings.webhook_time_out = std::chrono::milliseconds(1500);
    timings.first_retry = std::chrono::milliseconds(0);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(received_invoice(webhook_only));
    app_lib::integrations::start_outbox_worker(*state, timings);
    ASSERT_TRUE(wait_for("/held", 1));
    const auto before = std::chrono::steady_clock::now();
    state->integration_outbox.worker.shutdown();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, timings.webhook_time_out + std::chrono::milliseconds(500));
    EXPECT_GE(took, timings.webhook_time_out - std::chrono::milliseconds(200));
    EXPECT_EQ(outbox(pool), 5);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM integration_outbox WHERE attempts = 0 AND claimed_until IS "
                                   "NULL"),
              4);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM integration_outbox WHERE attempts = 1 AND claimed_until IS "
                                   "NULL AND last_error = 'adres webhooka nie odpowiedział na czas'"),
              1);
    // The next start, with a receiver that answers.
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
    state = context().state;
    app_lib::integrations::start_outbox_worker(*state, timings);
    ASSERT_TRUE(wait_for("/hook", ids.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::int64_t> sent;
    for (const auto& r : got())
        if (r.path == "/hook") sent.push_back(nlohmann::json::parse(r.body).at("invoice_id").get<std::int64_t>());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, ids);
    EXPECT_EQ(outbox(pool), 0);
}

// A stop comes 0.1 s into a request to a receiver that answers after 6 s:
// the request is waited for, within its own time-out, instead of being cut
// after the receiver got it, and no other row is taken meanwhile; the next
// start sends the other invoices, none a second time.
TEST_F(Integrations, AStopWaitsForTheRequestInFlightAndTakesNoOtherRow) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/six-seconds");
    for (int i = 0; i < 40; ++i) received_invoice(webhook_only);
    app_lib::integrations::start_outbox_worker(*state, timings);
    ASSERT_TRUE(wait_for("/six-seconds", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    state->integration_outbox.worker.shutdown();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(5800));
    EXPECT_LT(took, std::chrono::seconds(10)); // the request's time-out
    EXPECT_EQ(count_at("/six-seconds"), 1u);
    EXPECT_EQ(outbox(pool), 39);
    expect_the_next_start_sends_each_once(40);
}

// A program without an application state of its own (the MCP server) works
// the outbox of the database it serves, and after a switch the other's;
// the rows of the one it left wait there until it comes back.
TEST_F(Integrations, AServiceOfTheOutboxWorksTheDatabaseItServes) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
    const auto test_pool = pool;
    auto demo = demo_pool();
    received_invoice(webhook_only);
    received_invoice(webhook_only, demo);
    app_lib::integrations::OutboxService service(test_pool, timings);
    ASSERT_TRUE(wait_for("/hook", 1));
    EXPECT_EQ(outbox(demo), 1);
    service.serve(demo);
    ASSERT_TRUE(wait_for("/hook-demo", 1));
    received_invoice(webhook_only);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_at("/hook"), 1u);
    service.serve(test_pool);
    ASSERT_TRUE(wait_for("/hook", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_at("/hook"), 2u);
    EXPECT_EQ(count_at("/hook-demo"), 1u);
    EXPECT_EQ(outbox(test_pool), 0);
    EXPECT_EQ(outbox(demo), 0);
}

TEST_F(Integrations, ASilentWebhookTimesOut) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto url = fmt::format("http://127.0.0.1:{}/hook", ntohs(address.sin_port));
    const auto reply = call("test_webhook", {{"url", url}});
    close(listener);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["code"], "UNKNOWN");
    EXPECT_EQ(reply["message"], "adres webhooka nie odpowiedział na czas") << reply.dump();
}

TEST_F(Integrations, WebhookCommands) {
    EXPECT_TRUE(call("get_webhook_url").is_null());
    EXPECT_TRUE(call("set_webhook_url", {{"url", "  https://hooks.example.com/x  "}}).is_null());
    EXPECT_EQ(call("get_webhook_url"), "https://hooks.example.com/x");
    EXPECT_TRUE(call("set_webhook_url", {{"url", "   "}}).is_null());
    EXPECT_TRUE(call("get_webhook_url").is_null());
    EXPECT_TRUE(call("set_webhook_url", {{"url", "http://127.0.0.1:8080/x"}}).is_null());
    EXPECT_TRUE(call("set_webhook_url", nlohmann::json::object()).is_null());
    EXPECT_TRUE(call("get_webhook_url").is_null());

    const ordered_json refused{{"code", "UNKNOWN"}, {"message", app_lib::integrations::webhook::refused_address_text}};
    for (const char* url : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "javascript:alert(1)"}) {
        EXPECT_EQ(call("set_webhook_url", {{"url", url}}), refused) << url;
        EXPECT_EQ(call("test_webhook", {{"url", url}}), refused) << url;
    }
    EXPECT_TRUE(call("get_webhook_url").is_null());

    EXPECT_EQ(call("test_webhook", {{"url", "  "}}),
              (ordered_json{{"code", "UNKNOWN"}, {"message", "URL nie może być pusty"}}));
    EXPECT_TRUE(call("test_webhook", {{"url", peer.base_url() + "/hook"}}).is_null());
    const auto ping = nlohmann::json::parse(got().at(0).body);
    EXPECT_EQ(ping["invoice_id"], 0);
    EXPECT_EQ(ping["ksef_reference_number"], "TEST-WEBHOOK-PING");
    EXPECT_EQ(ping["xml_content"], "<TestEvent>Tolvka webhook ping</TestEvent>");
    EXPECT_TRUE(std::regex_match(ping["sync_timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
        << ping["sync_timestamp"];
    EXPECT_EQ(call("test_webhook", {{"url", peer.base_url() + "/missing"}}),
              (ordered_json{{"code", "UNKNOWN"},
                            {"message", "Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP 404 i tekstem "
                                        "„nie ma”"}}));
    // The server's words quoted short, after ours, with nothing in them left to act on a screen.
    EXPECT_EQ(call("test_webhook", {{"url", peer.base_url() + "/hostile"}}),
              (ordered_json{{"code", "UNKNOWN"},
                            {"message", "Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP 500 i tekstem "
                                        "„err\\x1B[31m\\u202Eevil" +
                                            std::string(58, 'x') + "…”"}}));
}

TEST_F(Integrations, EventLogCommands) {
    const auto not_configured =
        ordered_json{{"code", "UNKNOWN"}, {"message", "Event log path nie jest skonfigurowany"}};
    EXPECT_TRUE(call("set_event_log_config", {{"path", nullptr}, {"enabled", true}}).is_null());
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", nullptr}, {"enabled", true}}));
    EXPECT_TRUE(call("get_event_log_size").is_null());
    EXPECT_EQ(call("clear_event_log"), not_configured);

    const auto file = temp_ / "log.jsonl";
    EXPECT_TRUE(call("set_event_log_config", {{"path", " " + file.string() + " "}, {"enabled", false}}).is_null());
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", file.string()}, {"enabled", false}}));
    EXPECT_EQ(call("get_event_log_size"), 0);
    EXPECT_EQ(call("clear_event_log"),
              (ordered_json{
                  {"code", "UNKNOWN"},
                  {"message", fmt::format("Plik event logu nie istnieje: {}. Sprawdź konfigurację.", file.string())}}));

    MUST(app_lib::integrations::event_log::append_event_log_line(file, payload(1)));
    MUST(app_lib::integrations::event_log::append_event_log_line(file, payload(2)));
    EXPECT_GT(call("get_event_log_size").get<std::int64_t>(), 0);
    EXPECT_TRUE(call("clear_event_log").is_null());
    EXPECT_EQ(call("get_event_log_size"), 0);
    EXPECT_TRUE(call("clear_event_log").is_null()); // an empty file stays emptiable

    test_support::LogCapture logs;
    set(db::preference_keys::event_log_enabled, "yes");
    EXPECT_EQ(call("get_event_log_config")["enabled"], false);
    EXPECT_TRUE(logs.any_message_contains("unexpected event_log_enabled preference value \"yes\""));
}

TEST_F(Integrations, EventLogPathCannotAimAtOtherFiles) {
    // Refused when set.
    struct SetCase {
        std::string path;
        std::string message;
    };
    const std::vector<SetCase> set_cases{
        {"log.jsonl", "Ścieżka event logu musi być bezwzględna"},
        {(data_dir / "tolvka-test.db").string(), "Event log nie może leżeć w katalogu danych programu"},
        {(data_dir / "x" / ".." / "nowy.jsonl").string(), "Event log nie może leżeć w katalogu danych programu"},
    };
    for (const auto& c : set_cases) {
        EXPECT_EQ(call("set_event_log_config", {{"path", c.path}, {"enabled", true}}),
                  (ordered_json{{"code", "UNKNOWN"}, {"message", c.message}}))
            << c.path;
    }
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", nullptr}, {"enabled", false}}));

    // Stored by other means: clearing checks again and leaves the file whole.
    const auto foreign = temp_ / "notatki.txt";
    test_support::write_file(foreign, "moje notatki\n");
    const auto link = temp_ / "link.jsonl";
    fs::create_symlink(foreign, link);
    const auto inside = data_dir / "dane.jsonl";
    test_support::write_file(inside, records::to_compact(payload(1)) + "\n");
    struct ClearCase {
        fs::path stored;
        std::string message;
    };
    const std::vector<ClearCase> clear_cases{
        {foreign, fmt::format("Plik nie wygląda na event log, nie został wyczyszczony: {}", foreign.string())},
        {link, fmt::format("Plik event logu nie jest zwykłym plikiem: {}", link.string())},
        {temp_.path(), fmt::format("Plik event logu nie jest zwykłym plikiem: {}", temp_.path().string())},
        {inside, "Event log nie może leżeć w katalogu danych programu"},
    };
    for (const auto& c : clear_cases) {
        set(db::preference_keys::event_log_path, c.stored.string());
        EXPECT_EQ(call("clear_event_log"), (ordered_json{{"code", "UNKNOWN"}, {"message", c.message}})) << c.stored;
    }
    EXPECT_EQ(test_support::read_file(foreign), "moje notatki\n");
    EXPECT_GT(fs::file_size(inside), 0u);
}

} // namespace
} // namespace mail_test

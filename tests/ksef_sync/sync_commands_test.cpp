// The synchronisation and KSeF status commands of the active company,
// against the KSeF peer: forward and backward runs, the rewind, the guards
// before a run, the status replies and the service-status writers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "commands/environment.hpp"
#include "commands/ksef.hpp"
#include "commands/registry.hpp"
#include "daemon/records.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/rewind.hpp"
#include "ksef/orchestration/session.hpp"
#include "peer_fixture.hpp"
#include "startup/database.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace ksef_sync_test;
using app_lib::core_events::CoreEvent;

class SyncCommands : public PeerSyncTest {
  protected:
    SyncCommands() { start_at_ = "2026-12-15T12:00:00Z"; }
    void SetUp() override {
        PeerSyncTest::SetUp();
        connect(state_);
        context_.app.events = sink_ptr_;
        clock_->set(at(start_at_));
    }
    // The state reaches the peer with the logged-in session of company 1.
    void connect(const app_lib::app_state::SharedAppState& state) {
        context_.state = state;
        state->ksef_session.client.write([&](auto& slot) { slot = client_; });
        app_lib::ksef::orchestration::store_session(state->ksef_session, 1, {token_, std::nullopt});
    }
    app_lib::commands::CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        const auto* row = app_lib::commands::command_table().find(name);
        EXPECT_NE(row, nullptr) << name;
        return app_lib::commands::outcome_of(row->handler(context_, args));
    }
    std::string failure_of(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto outcome = call(name, std::move(args));
        EXPECT_FALSE(outcome.has_value()) << outcome->dump();
        return outcome ? std::string() : outcome.error().get<std::string>();
    }
    std::vector<std::string> export_starts() {
        std::vector<std::string> out;
        for (const auto& entry : peer_->journal())
            if (entry.method == "POST" && entry.path == "/api/v2/invoices/exports")
                out.push_back(nlohmann::json::parse(entry.body)["filters"]["dateRange"]["from"].get<std::string>());
        peer_->clear_journal();
        return out;
    }

    void TearDown() override {
        context_ = {}; // a state of a test's own holds the client too
        PeerSyncTest::TearDown();
    }

    app_lib::commands::CommandContext context_;
};

TEST_F(SyncCommands, ForwardThenBackwardFetchEveryInvoiceOnceAndResumeFromTheMarkers) {
    // 2,000 received invoices over eight months.
    const auto first = at("2026-04-15T00:00:00Z");
    const std::chrono::seconds step{10400};
    peer_->seed_generated(seller_nip, buyer_nip, 2000, first, step);
    // One issued invoice a month, so that the issued side reaches the floor too.
    peer_->seed_generated(buyer_nip, seller_nip, 10, at("2026-02-10T00:00:00Z"), std::chrono::hours(24 * 30));
    const std::int64_t issued_recent = 2; // 2026-10-08 and 2026-11-07
    const auto window_start = at("2026-09-15T12:00:00Z");
    std::int64_t recent = 0;
    for (int i = 0; i < 2000; ++i) recent += first + i * step >= window_start;

    auto forward = call("ksef_sync_invoices");
    ASSERT_TRUE(forward.has_value()) << forward.error().dump();
    EXPECT_EQ((*forward)["new_invoices"], recent + issued_recent);
    EXPECT_EQ((*forward)["ksef_floor_reached"], false);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), recent);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_lease"), 0);

    auto backward = call("ksef_sync_older_invoices");
    ASSERT_TRUE(backward.has_value()) << backward.error().dump();
    EXPECT_EQ((*backward)["new_invoices"], 2010 - recent - issued_recent);
    EXPECT_EQ((*backward)["ksef_floor_reached"], true);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2010);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT ksef_number) FROM invoices"), 2010);
    EXPECT_EQ(scalar<std::string>("SELECT oldest_synced_date FROM ksef_sync_state WHERE subject_type = 'Subject2'"),
              "2026-02-01T00:00:00Z");

    // A new state on the same file goes on from the stored marker.
    peer_->clear_journal();
    clock_->set(at("2026-12-15T13:00:00Z"));
    connect(app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, temp_.path(), 1));
    auto resumed = call("ksef_sync_invoices");
    ASSERT_TRUE(resumed.has_value()) << resumed.error().dump();
    EXPECT_EQ((*resumed)["new_invoices"], 0);
    const auto resumed_starts = export_starts(); // each subject type from its own marker less 300 s
    ASSERT_EQ(resumed_starts.size(), 2u);
    EXPECT_EQ(resumed_starts[0], "2026-12-15T11:50:00Z");

    // A rewind older than three months is fetched from, window by window.
    auto rewound = call("rewind_ksef_sync", {{"targetDate", "2026-06-01T00:00:00+02:00"}});
    ASSERT_TRUE(rewound.has_value()) << rewound.error().dump();
    EXPECT_EQ(rewound->dump(), R"({"targetDate":"2026-05-31T22:00:00Z"})");
    clock_->set(at("2026-12-15T14:00:00Z"));
    auto again = call("ksef_sync_invoices");
    ASSERT_TRUE(again.has_value()) << again.error().dump();
    EXPECT_EQ((*again)["new_invoices"], 0);
    const auto starts = export_starts();
    ASSERT_EQ(starts.size(), 6u); // three windows for each of the two subject types
    EXPECT_EQ(starts[0], "2026-05-31T21:55:00Z");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2010);
}

TEST_F(SyncCommands, GuardsBeforeARun) {
    // A block of another company with the same NIP stops the run before the lease.
    app_lib::ksef::orchestration::record_rate_limit(app_lib::ksef::orchestration::rate_limit_parts(*state_), 2, 61,
                                                    state_->environment_epoch.current());
    EXPECT_EQ(failure_of("ksef_sync_older_invoices"),
              "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_lease"), 0);
    sql("DELETE FROM ksef_rate_limits");
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });

    // The lease held by the service: at once, naming the holder.
    sql("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES "
        "(1, 'daemon', 4242, 'x', '2026-12-15T12:00:00.000Z', '2026-12-15T13:00:00.000Z')");
    EXPECT_EQ(failure_of("ksef_sync_invoices"), "Trwa synchronizacja w tle (daemon (PID 4242))");
    sql("DELETE FROM sync_lease");

    // Both subject types failed alike: their one text, and the stored list of failures is left as it was.
    peer_->add_fault(ksef_peer::Fault::server_error("POST /invoices/exports", 400, ksef_peer::ErrorBody::Empty, 2));
    EXPECT_EQ(failure_of("ksef_sync_invoices"),
              "Nie udało się rozpocząć eksportu KSeF: KSeF odrzucił zapytanie programu (HTTP 400).");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_last_sync_failures"), 0);
    state_->background.wait_idle(); // the dropped lease deletes its row there
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_lease"), 0);

    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    EXPECT_EQ(failure_of("ksef_sync_invoices"), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

// KSeF restarted with new keys while the program held a session and KSeF's
// old keys: the first orders are refused (401), the session is renewed by a
// log-in that fetches KSeF's new certificates, and every export ordered after
// it goes under the key that log-in fetched. Each window is ordered twice at
// most, and the certificates are fetched by the log-in alone.
TEST_F(SyncCommands, AfterKsefRestartsWithNewKeysEachWindowIsOrderedTwiceAtMost) {
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    // Windows that start where the markers say, whatever the clock: one of the
    // issued invoices, three of three months at most of the received.
    sql("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) "
        "VALUES (1, 'Subject1', '2026-10-01T00:00:00Z'), (1, 'Subject2', '2026-06-01T00:00:00Z')");
    Doc received;
    received.number = "FV/RESTART/1";
    seed(received, "2026-12-15T10:00:00Z");
    Doc issued;
    issued.number = "FV/RESTART/2";
    issued.seller_nip = buyer_nip;
    issued.buyer_nip = seller_nip;
    seed(issued, "2026-12-15T10:00:00Z");
    peer_->restart(ksef_peer::Peer::RestartKeys::Rotated);
    peer_->clear_journal();

    auto synced = call("ksef_sync_invoices");
    ASSERT_TRUE(synced.has_value()) << synced.error().dump();
    EXPECT_EQ((*synced)["new_invoices"], 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2);

    int certificate_fetches = 0;
    std::map<std::string, int> orders_of_window; // by subject type and start
    for (const auto& entry : peer_->journal()) {
        certificate_fetches += entry.path == "/api/v2/security/public-key-certificates";
        if (entry.method != "POST" || entry.path != "/api/v2/invoices/exports") continue;
        const auto filters = nlohmann::json::parse(entry.body)["filters"];
        ++orders_of_window[filters["subjectType"].get<std::string>() + " " +
                           filters["dateRange"]["from"].get<std::string>()];
    }
    EXPECT_EQ(orders_of_window.size(), 4u);
    for (const auto& [window, times] : orders_of_window) EXPECT_LE(times, 2) << window;
    EXPECT_EQ(certificate_fetches, 1);
}

TEST_F(SyncCommands, RewindDates) {
    const auto now = at("2026-12-15T12:00:00Z");
    struct Case {
        const char* target;
        const char* result; // the stored target, or the start of the refusal
    };
    const Case cases[] = {
        {"2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z"},
        {"2026-01-31T23:59:59Z", "Data 2026-01-31T23:59:59Z jest wcześniejsza niż obowiązkowy start KSeF (2026-02-01)"},
        {"2026-02-01T00:30:00+01:00", "Data 2026-02-01T00:30:00+01:00 jest wcześniejsza"},
        {"2026-12-15T12:01:00Z", "Data 2026-12-15T12:01:00Z jest w przyszłości."},
        {"2026-12-15T12:00:00Z", "2026-12-15T12:00:00Z"},
        {"2026-03-01T12:30:45.500+02:00", "2026-03-01T10:30:45Z"},
        {"2026-03-01", "Nieprawidłowy format daty '2026-03-01' (oczekiwano RFC 3339): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto validated = app_lib::ksef::orchestration::validate_rewind_date(c.target, now);
        const std::string text = validated ? app_lib::util::rfc3339(*validated, app_lib::util::SecondsFormat::Secs,
                                                                    app_lib::util::UtcSuffix::Z)
                                           : validated.error().text();
        EXPECT_TRUE(text.starts_with(c.result)) << text;
    }

    // Every subject type of the company moves, created when missing; an IDWew company has only Subject3.
    test_support::LogCapture log;
    MUST(app_lib::ksef::orchestration::rewind_sync_markers(state_->ksef_session, state_->db_pool,
                                                           "2026-04-01T00:00:00Z"));
    EXPECT_TRUE(log.any_message_contains("last_sync_at Subject1=NULL, Subject2=NULL → 2026-04-01T00:00:00Z"));
    sql("UPDATE company_config SET auth_context_idwew = '3935777054-00001' WHERE id = 1");
    MUST(app_lib::ksef::orchestration::rewind_sync_markers(state_->ksef_session, state_->db_pool,
                                                           "2026-11-01T00:00:00Z"));
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(subject_type || '=' || last_sync_at, ' ') FROM "
                                  "(SELECT * FROM ksef_sync_state ORDER BY subject_type)"),
              "Subject1=2026-04-01T00:00:00Z Subject2=2026-04-01T00:00:00Z Subject3=2026-11-01T00:00:00Z");
}

TEST_F(SyncCommands, StatusReplies) {
    EXPECT_EQ(*call("ksef_rate_limit_remaining"), nullptr);
    EXPECT_EQ(
        call("ksef_get_sync_state")->dump(),
        R"({"issued_oldest_date":null,"issued_hwm_date":null,"received_oldest_date":null,"received_hwm_date":null})");

    // A block with less than a second left still answers 0.
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) {
        blocks[{app_lib::db::KsefEnvironment::Test, 1}] = app_lib::util::now() + std::chrono::milliseconds(400);
    });
    EXPECT_EQ(*call("ksef_rate_limit_remaining"), 0);

    sql("INSERT INTO ksef_sync_state (company_id, subject_type, oldest_synced_date, permanent_storage_hwm_date, "
        "last_permanent_storage_date, is_truncated) VALUES "
        "(1, 'Subject1', '2026-03-01T00:00:00Z', '2026-05-01T00:00:00Z', '2026-05-07T00:00:00Z', 1), "
        "(1, 'Subject2', '2026-04-01T00:00:00Z', '2026-06-01T00:00:00Z', '2026-06-02T00:00:00Z', 0), "
        "(1, 'Subject3', '2026-02-01T00:00:00Z', NULL, NULL, 0)");
    EXPECT_EQ(call("ksef_get_sync_state")->dump(),
              R"({"issued_oldest_date":"2026-03-01T00:00:00Z","issued_hwm_date":"2026-05-07T00:00:00Z",)"
              R"("received_oldest_date":"2026-04-01T00:00:00Z","received_hwm_date":"2026-06-01T00:00:00Z"})");
    sql("UPDATE company_config SET auth_context_idwew = ' 3935777054-00001 ' WHERE id = 1");
    EXPECT_EQ(call("ksef_get_sync_state")->dump(),
              R"({"issued_oldest_date":"2026-02-01T00:00:00Z","issued_hwm_date":null,)"
              R"("received_oldest_date":"2026-02-01T00:00:00Z","received_hwm_date":null})");

    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    EXPECT_EQ(*call("ksef_rate_limit_remaining"), nullptr);
    EXPECT_EQ(failure_of("ksef_get_sync_state"), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

TEST_F(SyncCommands, OutageFollowsTheRunsOfASynchronisation) {
    using app_lib::ksef::SubjectSyncOutcome;
    using app_lib::ksef::SubjectType;
    SubjectSyncOutcome network;
    network.error = app_lib::Error("KSeF network error: connection refused");
    network.transient = true;
    SubjectSyncOutcome refused;
    refused.error = app_lib::Error("KSeF rate limited (429), retry after 60s");
    const SubjectSyncOutcome fine;
    const auto run = [&](std::vector<SubjectSyncOutcome> outcomes) {
        app_lib::ksef::SubjectOutcomes list;
        for (auto& o : outcomes) list.emplace_back(SubjectType::Subject1, o);
        return app_lib::ksef::orchestration::update_outage_state(list, state_->ksef_availability, *sink_ptr_);
    };
    const auto outage = [&] { return call("ksef_get_outage_status")->get<bool>(); };

    EXPECT_FALSE(run({network, fine})); // the transient failure wins
    EXPECT_FALSE(run({network}));
    EXPECT_FALSE(outage());
    EXPECT_FALSE(run({network}));
    EXPECT_TRUE(outage());
    EXPECT_EQ(sink_ptr_->payloads_of(CoreEvent::KsefOutageDetected).size(), 1u);
    EXPECT_FALSE(run({refused})); // no answer either way
    EXPECT_TRUE(outage());
    EXPECT_TRUE(run({refused, fine}));
    EXPECT_FALSE(outage());
    EXPECT_EQ(sink_ptr_->payloads_of(CoreEvent::KsefOutageResolved).size(), 1u);
}

TEST(ServiceStatusWriters, EveryKeyWithNulls) {
    app_lib::daemon::DaemonStatus status;
    status.version = "1.0.0";
    status.pid = 7;
    status.started_at = "2026-12-15T13:00:00.120+01:00";
    status.environment = app_lib::db::KsefEnvironment::Test;
    std::string out;
    app_lib::commands::write_daemon_status(out, status);
    EXPECT_EQ(out, R"({"version":"1.0.0","pid":7,"started_at":"2026-12-15T12:00:00.120Z","parent_pid":null,)"
                   R"("shutting_down":false,"environment":"test","migrations":[],"companies":[],"leases":[]})");

    status.started_at = "2026-12-15T12:00:00Z";
    status.parent_pid = 3;
    app_lib::daemon::CompanyStatus company;
    company.id = 1;
    company.name = "Jan \"Kowalski\"";
    company.nip = "3935777054";
    company.last_sync_at = {{"Subject1", std::nullopt}, {"Subject2", "2026-12-15T11:55:00Z"}};
    status.companies = {company};
    status.leases = {{1, "daemon", 4242, "2026-12-15T12:00:00.000Z", "2026-12-15T12:02:00.000Z"}};
    out.clear();
    app_lib::commands::write_daemon_status(out, status);
    EXPECT_EQ(out,
              R"({"version":"1.0.0","pid":7,"started_at":"2026-12-15T12:00:00Z","parent_pid":3,"shutting_down":false,)"
              R"("environment":"test","migrations":[],"companies":[{"id":1,"name":"Jan \"Kowalski\"",)"
              R"("nip":"3935777054","background":false,"last_background_sync_at":null,"last_sync_at":[)"
              R"({"subject_type":"Subject1","last_sync_at":null},)"
              R"({"subject_type":"Subject2","last_sync_at":"2026-12-15T11:55:00Z"}],)"
              R"("rate_limited_for_secs":null,"unread_received":0,"ready_to_send":0,)"
              R"("last_successful_sync_at":null,"last_failed_sync_at":null,"last_sync_failure":null,)"
              R"("last_sync_failure_stands":false}],"leases":[{"company_id":1,)"
              R"("owner":"daemon","pid":4242,"heartbeat_at":"2026-12-15T12:00:00.000Z",)"
              R"("expires_at":"2026-12-15T12:02:00.000Z"}]})");
    EXPECT_TRUE(nlohmann::json::accept(out));
}

} // namespace

namespace {

// Each received invoice a synchronisation inserts reaches the webhook and the
// event log once; an issued one, and every document met again, never does.
TEST_F(SyncCommands, InsertedReceivedInvoicesReachTheWebhookAndTheEventLogOnce) {
    test_support::FakeHttpPeer receiver;
    std::mutex calls_mutex;
    std::vector<nlohmann::json> calls;
    receiver.server().Post("/hook", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(calls_mutex);
        calls.push_back(nlohmann::json::parse(request.body));
        EXPECT_EQ(request.get_header_value("X-Tolvka-Event-Type"), "invoice:received-from-sync");
        response.status = 204;
    });
    receiver.start();
    const auto log_path = temp_.path() / "events.jsonl";
    sql(fmt::format("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', '{}/hook'), "
                    "('event_log_path', '{}'), ('event_log_enabled', '1')",
                    receiver.base_url(), log_path.string()));
    Doc received_a, received_b, issued;
    received_a.number = "FZ/1/2026";
    received_b.number = "FZ/2/2026";
    issued.number = "FV/9/2026";
    issued.seller_nip = buyer_nip;
    issued.buyer_nip = seller_nip;
    const auto ksef_a = seed(received_a, "2026-12-14T10:00:00Z");
    const auto ksef_b = seed(received_b, "2026-12-14T11:00:00Z");
    seed(issued, "2026-12-14T11:30:00Z");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "the same documents again");
        if (run == 1) sql("DELETE FROM ksef_sync_state");
        auto outcome = call("ksef_sync_invoices");
        ASSERT_TRUE(outcome.has_value()) << outcome.error().dump();
        EXPECT_EQ((*outcome)["new_invoices"], run == 0 ? 3 : 0);
        // The dispatches go from the outbox on a thread of their own (the second run queues none).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto lines_written = [&] {
            const std::string lines = test_support::read_file(log_path);
            return std::count(lines.begin(), lines.end(), '\n');
        };
        // The receiver needs the lock to record a call: the wait sleeps without it.
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(calls_mutex);
                if (calls.size() >= 2 && lines_written() >= 2) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(calls_mutex);
        std::set<std::string> numbers;
        for (const auto& call : calls) numbers.insert(call.at("ksef_reference_number").get<std::string>());
        EXPECT_EQ(calls.size(), 2u);
        EXPECT_EQ(numbers, (std::set<std::string>{ksef_a, ksef_b}));
        for (const auto& call : calls)
            EXPECT_EQ(call.at("invoice_id").get<std::int64_t>(),
                      scalar(fmt::format("SELECT id FROM invoices WHERE ksef_number = '{}'",
                                         call.at("ksef_reference_number").get<std::string>())));
        EXPECT_EQ(lines_written(), 2);
    }
    // Each of the event's forms writes its time stamp in UTC with "Z" and no more fraction than the instant needs.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
    std::vector<std::string> stamps;
    for (const auto& call : calls) stamps.push_back(call.at("sync_timestamp"));
    std::istringstream lines(test_support::read_file(log_path));
    for (std::string line; std::getline(lines, line);)
        stamps.push_back(nlohmann::json::parse(line).at("sync_timestamp"));
    const auto events = sink_ptr_->payloads_of(CoreEvent::InvoiceReceivedFromSync);
    EXPECT_EQ(events.size(), 2u);
    for (const auto& event : events) stamps.push_back(event.at("sync_timestamp"));
    EXPECT_EQ(stamps.size(), 6u);
    for (const auto& text : stamps) {
        EXPECT_TRUE(std::regex_match(text, stamp)) << text;
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(\.(\d{3})*000Z$)"))) << text;
    }
}

// The environment is switched while a synchronisation stores its package:
// the switch waits for the batch, every document lands in the database of the
// environment it was fetched for, nothing in the other, and no event about
// them reaches the window of the new environment.
TEST_F(SyncCommands, ASwitchDuringTheStoreWaitsAndFindsEveryDocumentWhereItWasFetched) {
    for (int i = 0; i < 12; ++i) {
        Doc doc;
        doc.number = fmt::format("FZ/{}/2026", i + 1);
        seed(doc, "2026-12-14T10:00:00Z");
    }
    struct SwitchingSink : app_lib::core_events::EventSink {
        std::function<void(CoreEvent, const nlohmann::json&)> on_event;
        app_lib::core_events::RecordingSink recorded;
        void emit(CoreEvent kind, nlohmann::json payload) noexcept override {
            if (on_event) on_event(kind, payload);
            recorded.emit(kind, std::move(payload));
        }
    };
    auto sink = std::make_shared<SwitchingSink>();
    context_.app.events = sink;
    std::thread switching;
    std::optional<app_lib::Result<app_lib::db::KsefEnvironment>> switched;
    int progress = 0;
    std::optional<std::size_t> events_before_switch;
    sink->on_event = [&](CoreEvent kind, const nlohmann::json& payload) {
        // The second note of the invoices' progress comes from inside the open batch.
        if (kind != CoreEvent::KsefSyncProgress || payload.value("kind", "") != "invoice_progress" || ++progress != 2)
            return;
        const auto before = state_->environment_epoch.current();
        switching = std::thread([&] {
            switched = app_lib::commands::perform_environment_switch(*state_, {}, app_lib::db::KsefEnvironment::Demo);
        });
        while (state_->environment_epoch.check(before).has_value()) std::this_thread::yield();
        events_before_switch = sink->recorded.events().size();
    };
    auto outcome = call("ksef_sync_invoices");
    switching.join();
    ASSERT_TRUE(switched && *switched) << (switched ? switched->error().text() : "no switch");
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().get<std::string>(), "Synchronizacja przerwana — zmieniono środowisko");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 12);
    const auto demo = MUST(app_lib::startup::open_database_pool(temp_.path(), app_lib::db::KsefEnvironment::Demo));
    auto connection = MUST(demo->acquire());
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM invoices")), 0);
    ASSERT_TRUE(events_before_switch);
    for (std::size_t i = *events_before_switch; i < sink->recorded.events().size(); ++i)
        EXPECT_NE(sink->recorded.events()[i].first, CoreEvent::InvoiceReceivedFromSync);
}

} // namespace

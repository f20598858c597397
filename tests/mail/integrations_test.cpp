/*
 * Runs invoice dispatch against a live local HTTP peer and a migrated database, then checks what
 * arrived. A test stores settings as preference rows, triggers a dispatch directly or through the
 * state's worker queue, and reads the outcome from the requests the peer recorded, the lines in
 * the event log file and the captured log records. Peer threads and the test thread share the
 * recorded requests under a mutex, and queued dispatches need wait_idle before their results are
 * read. The later tests call the settings commands by name and compare their JSON replies.
 */
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "integrations/event_log.hpp"
#include "integrations/integrations.hpp"
#include "integrations/webhook.hpp"
#include "mail_fixture.hpp"
#include "records/record.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "version.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using app_lib::log::Level;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
constexpr auto integrations_target = app_lib::integrations::log_target;

// Copies of the request parts under test, kept because the request object belongs to the handler
// call and the checks run later.
struct Received {
    std::string body, event_type, user_agent, content_type;
};

// Adds a local receiver with three outcomes to the database fixture: /hook records the request and
// answers 204, /broken answers 500 and /missing answers 404. Only /hook records, so an empty got()
// means that nothing reached that route, not that nothing was sent.
class Integrations : public MailDb {
  protected:
    Integrations() {
        peer.server().Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
            // Handlers run on the peer's threads, while got() is called from the test thread.
            std::lock_guard lock(mutex);
            received.push_back({request.body, request.get_header_value("X-Tolvka-Event-Type"),
                                request.get_header_value("User-Agent"), request.get_header_value("Content-Type")});
            response.status = 204;
        });
        peer.server().Post("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            // The body matters: it is expected at the end of the logged failure, as in "HTTP 500
            // Internal Server Error: awaria".
            response.set_content("awaria", "text/plain");
        });
        peer.server().Post("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("nie ma", "text/plain");
        });
        peer.start();
    }

    // Depends on the id alone, so a test can rebuild the expected payload instead of keeping it.
    // The id is padded to six digits, 7 becoming 000007. The XML holds quotes and newlines on
    // purpose, so a body or log line that failed to escape them would show up.
    core_events::ReceivedFromSyncPayload payload(std::int64_t id) {
        return {id, fmt::format("5260250274-20240517-{:06}-AB", id), "2024-05-17T10:00:00.123Z",
                "<?xml version=\"1.0\"?>\n<Faktura>\n  <P_2>\"FV/1\"</P_2>\n</Faktura>\n"};
    }
    // Writes the row directly, without the checks of the settings commands, which lets tests store
    // values those commands refuse.
    void set(std::string_view key, std::string_view value) { MUST(db::set_preference(pool, key, value)); }
    // Runs on the calling thread, so the tests look at the webhook and the log file as soon as it
    // returns.
    void dispatch(std::int64_t id) {
        app_lib::integrations::dispatch_integrations(context().state->db_pool, app_lib::version, payload(id));
    }
    // Returns a copy, so the caller can examine the requests without holding the lock.
    std::vector<Received> got() {
        std::lock_guard lock(mutex);
        return received;
    }

    std::mutex mutex;
    std::vector<Received> received;
    test_support::FakeHttpPeer peer; // after what its handlers use, so its threads end first
};

TEST_F(Integrations, EachReceivedInvoiceReachesTheWebhookAndTheEventLog) {
    // The address and path stored below are padded with spaces and a tab. The requests arriving
    // and the file appearing under its plain name show that both values are trimmed before use.
    const auto log_file = temp_ / "zdarzenia.jsonl";
    set(db::preference_keys::webhook_new_invoice_url, "  " + peer.base_url() + "/hook \t");
    set(db::preference_keys::event_log_path, " " + log_file.string() + " ");
    set(db::preference_keys::event_log_enabled, "1");
    // Started before the dispatches so that the closing check for an empty log covers them both.
    test_support::LogCapture logs;
    dispatch(7);
    dispatch(8);

    const auto requests = got();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, records::to_compact(payload(7)));
    // The payload's XML contains real newlines, which JSON writes as escapes. This keeps one event
    // on one line of the log file.
    EXPECT_EQ(requests[0].body.find('\n'), std::string::npos);
    EXPECT_EQ(requests[0].event_type, "invoice:received-from-sync");
    EXPECT_EQ(requests[0].user_agent, fmt::format("Tolvka/{}", app_lib::version));
    EXPECT_EQ(requests[0].content_type, "application/json");

    const auto text = test_support::read_file(log_file);
    // The file holds the same bytes that were posted, one body per line, in dispatch order.
    EXPECT_EQ(text, requests[0].body + "\n" + requests[1].body + "\n");
    // Parsing the first line back undoes the escaping, so the XML must come out exactly as it went
    // in.
    const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(first["xml_content"], payload(7).xml_content);
    EXPECT_EQ(first["invoice_id"], 7);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Integrations, SpawnedDispatchRunsOnTheStatesWorkers) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook");
    auto state = context().state;
    app_lib::integrations::spawn_integrations(state, app_lib::version, payload(9));
    // The spawn hands the work to a worker, so the request may not have arrived until the queue is
    // idle.
    state->integration_dispatches.wait_idle();
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].body, records::to_compact(payload(9)));
    // Nothing starts after shutdown, and the invoice left out is named.
    state->integration_dispatches.shutdown();
    test_support::LogCapture logs;
    app_lib::integrations::spawn_integrations(state, app_lib::version, payload(10));
    // The one request is still that of invoice 9.
    EXPECT_EQ(got().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, integrations_target,
                              fmt::format("integrations: dispatch not started for invoice_id=10 ksef_ref={}: shutting "
                                          "down",
                                          payload(10).ksef_reference_number)));
}

// With every worker held by a slow receiver and the queue full, the next
// invoice waits for room instead of being dropped, and the wait is logged once.
TEST_F(Integrations, AFullQueueSlowsTheStoringThreadAndLosesNoInvoice) {
    // Guards both released and delivered, which the handlers and the test thread share.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool released = false;
    std::set<std::int64_t> delivered;
    // Declared after the gate and the set, so it is destroyed before the variables its handlers
    // refer to.
    test_support::FakeHttpPeer slow;
    slow.server().Post("/hook", [&](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(gate_mutex);
        // Waiting gives up the mutex, so several handlers can be held here at the same time, one
        // for each busy worker.
        gate_changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; }); // only ends a hang
        delivered.insert(nlohmann::json::parse(request.body).at("invoice_id").get<std::int64_t>());
        gate_changed.notify_all();
        response.status = 204;
    });
    slow.start();
    set(db::preference_keys::webhook_new_invoice_url, slow.base_url() + "/hook");
    auto state = context().state;
    // More than the workers and the queue hold together: at least the last one waits.
    const auto invoices =
        static_cast<std::int64_t>(app_state::integration_workers + app_state::integration_queue_capacity + 1);
    test_support::LogCapture logs;
    // Ends the polling loop below if the thread gets through every invoice without having to wait;
    // otherwise that loop would spin forever.
    std::atomic<bool> stored = false;
    // Posting to a full queue blocks, so it needs its own thread. On the test thread it would
    // block the very code that opens the gate.
    std::thread storing([&] {
        for (std::int64_t id = 1; id <= invoices; ++id)
            app_lib::integrations::spawn_integrations(state, app_lib::version, payload(id));
        stored = true;
    });
    while (state->integration_dispatches.posts_waiting() == 0 && !stored) std::this_thread::yield();
    {
        // Changed under the mutex so that a handler which has just found the gate closed, but is
        // not yet asleep, cannot miss the notification.
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate_changed.notify_all();
    // Joined before wait_idle because this thread still has invoices to post; the queue could
    // otherwise be idle for a moment before the last one is in it.
    storing.join();
    state->integration_dispatches.wait_idle();
    // The set holds distinct ids, so this size means that each id from 1 to invoices arrived.
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(invoices));
    EXPECT_EQ(logs.count(Level::Warn, integrations_target,
                         fmt::format("integrations: {} dispatches already waiting; storing received invoices waits "
                                     "for the webhook and the event log to catch up",
                                     app_state::integration_queue_capacity)),
              1u);
}

// A dispatch still waiting for a worker when the environment switches does
// not start: the settings it would read are the other environment's.
TEST_F(Integrations, AQueuedDispatchDoesNotCrossAnEnvironmentSwitch) {
    set(db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/missing");
    // The two environments point at different routes so that a wrong delivery can be recognised. A
    // dispatch using the demo settings would be recorded by /hook, and one using the old settings
    // would log an HTTP 404 failure instead of the expected refusal.
    auto demo =
        MUST(test_support::open_migrated_pool(test_support::make_data_dir(temp_ / "demo"), db::KsefEnvironment::Demo));
    MUST(db::set_preference(demo, db::preference_keys::webhook_new_invoice_url, peer.base_url() + "/hook"));
    auto state = context().state;
    // Reaches zero once as many blocking jobs are running as there are workers.
    std::latch busy(static_cast<std::ptrdiff_t>(app_state::integration_workers));
    std::latch release(1);
    for (std::size_t i = 0; i < app_state::integration_workers; ++i)
        ASSERT_EQ(state->integration_dispatches.post([&] {
            busy.count_down();
            release.wait();
        }),
                  util::WorkQueue::Posted::Queued);
    // Without this wait a worker could still be free and run invoice 5 before the switch, and the
    // test would no longer cover a queued dispatch.
    busy.wait();
    app_lib::integrations::spawn_integrations(state, app_lib::version, payload(5));
    // As an environment switch does it.
    state->environment_epoch.bump();
    {
        // The pool is replaced while the lock is held exclusively, between the two epoch bumps.
        std::unique_lock switching(state->db_pool->lock);
        state->db_pool->pool = demo;
    }
    state->environment_epoch.bump();
    // Must exist before the workers are let go, since the refusal is logged as soon as one of them
    // reaches invoice 5.
    test_support::LogCapture logs;
    release.count_down();
    state->integration_dispatches.wait_idle();
    EXPECT_TRUE(got().empty());
    EXPECT_TRUE(logs.contains(Level::Error, integrations_target,
                              fmt::format("integrations: dispatch not started for invoice_id=5 ksef_ref={}: the "
                                          "environment was switched",
                                          payload(5).ksef_reference_number)));
}

TEST_F(Integrations, FailuresAreLoggedAndTheEventLogStillWritten) {
    const auto log_file = temp_ / "zdarzenia.jsonl";
    set(db::preference_keys::event_log_path, log_file.string());
    set(db::preference_keys::event_log_enabled, "1");
    // The failure is compared as the start of the logged text, because what follows "send
    // (connect): " comes from the system or the HTTP library.
    struct Case {
        std::string url;
        std::string failure;
    };
    // One address that answers with an error, one where the connection fails, and four refused for
    // their form: no scheme separator, plain http to a host that is not local, and two other
    // schemes. The ftp case shows that a loopback host does not excuse a wrong scheme.
    const std::vector<Case> cases{
        {peer.base_url() + "/broken", "HTTP 500 Internal Server Error: awaria"},
        {"http://127.0.0.1:1/hook", "send (connect): "},
        {"http//bez-dwukropka", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)"},
        {"http://example.com/hook",
         "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)"},
        {"ftp://127.0.0.1/hook", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)"},
        {"file:///etc/passwd", "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        set(db::preference_keys::webhook_new_invoice_url, c.url);
        // A new capture for each case, so the count below belongs to one dispatch.
        test_support::LogCapture logs;
        dispatch(++id);
        const auto records = logs.records();
        // Exactly one record: the webhook failure. A failed append to the event log would add a
        // second.
        ASSERT_EQ(records.size(), 1u) << c.url;
        EXPECT_EQ(records[0].level, Level::Error);
        const auto prefix = fmt::format("integrations: webhook POST to {} failed for invoice_id={} ksef_ref={}: {}",
                                        c.url, id, payload(id).ksef_reference_number, c.failure);
        EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
    }
    // Every invoice still got its line.
    const auto text = test_support::read_file(log_file);
    // Six cases give six newlines, as each event takes a single line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), cases.size());
}

TEST_F(Integrations, ASilentWebhookTimesOut) {
    // A listening socket that is never accepted from. The system completes the connection from the
    // backlog, so the client connects, sends its request and then waits for an answer that does
    // not come.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The port was left at zero, so bind picked a free one; getsockname reads it back for the URL.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto url = fmt::format("http://127.0.0.1:{}/hook", ntohs(address.sin_port));
    const auto reply = call("test_webhook", {{"url", url}});
    // Closed after the call has returned. Closing earlier would end the connection and produce a
    // different error from the timeout.
    close(listener);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["code"], "UNKNOWN");
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("send (timeout): ")) << reply.dump();
}

TEST_F(Integrations, EventLogSettingsAsRead) {
    const auto log_file = temp_ / "zdarzenia.jsonl";
    // An empty optional means that the row is absent, which is a different case from a row holding
    // blanks or "0".
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> enabled;
        bool written;
        std::string warning;
    };
    // The order matters: the one case that writes comes last. The file is not removed between
    // cases, so a case after it would find the file already there.
    const std::vector<Case> cases{
        {std::nullopt, "1", false, ""},
        {"   ", "1", false, ""},
        {log_file.string(), std::nullopt, false, ""},
        {log_file.string(), "0", false, ""},
        {log_file.string(), "true", false,
         "integrations: unexpected event_log_enabled preference value \"true\", (expected \"0\" or \"1\"); treating "
         "as disabled"},
        {log_file.string(), "1", true, ""},
    };
    for (const auto& c : cases) {
        // Removes the previous case's rows, so that an empty optional really leaves the setting
        // unset.
        sql("DELETE FROM app_preferences WHERE key LIKE 'event_log%'");
        if (c.path) set(db::preference_keys::event_log_path, *c.path);
        if (c.enabled) set(db::preference_keys::event_log_enabled, *c.enabled);
        test_support::LogCapture logs;
        dispatch(1);
        EXPECT_EQ(fs::exists(log_file), c.written) << c.path.value_or("-") << " " << c.enabled.value_or("-");
        if (c.warning.empty()) {
            EXPECT_TRUE(logs.records().empty());
        } else {
            EXPECT_TRUE(logs.contains(Level::Warn, integrations_target, c.warning));
        }
    }
    // One line in total, from the last case; the earlier ones left nothing behind.
    EXPECT_EQ(test_support::read_file(log_file), records::to_compact(payload(1)) + "\n");

    // A blank webhook address sends nothing and says so.
    set(db::preference_keys::webhook_new_invoice_url, "   ");
    // The cases above had no webhook row at all and logged nothing about it. A row that exists but
    // is blank is reported.
    test_support::LogCapture logs;
    dispatch(2);
    EXPECT_TRUE(got().empty());
    EXPECT_TRUE(logs.contains(Level::Warn, integrations_target,
                              "integrations: webhook URL row exists but is empty/whitespace; skipping dispatch"));

    // A missing folder is not created.
    const auto nowhere = temp_ / "brak" / "log.jsonl";
    set(db::preference_keys::event_log_path, nowhere.string());
    // The capture above is still active and the event log is still enabled, so this append fails
    // on the folder alone.
    dispatch(3);
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
    EXPECT_TRUE(logs.contains(
        Level::Error, integrations_target,
        fmt::format("integrations: event log append to {} failed for invoice_id=3 ksef_ref={}: event_log: open {}: "
                    "parent directory does not exist: {}",
                    nowhere.string(), payload(3).ksef_reference_number, nowhere.string(),
                    nowhere.parent_path().string())));
}

TEST_F(Integrations, WebhookCommands) {
    EXPECT_TRUE(call("get_webhook_url").is_null());
    // Stored without the surrounding spaces, as the next read shows.
    EXPECT_TRUE(call("set_webhook_url", {{"url", "  https://hooks.example.com/x  "}}).is_null());
    EXPECT_EQ(call("get_webhook_url"), "https://hooks.example.com/x");
    // A blank address clears the setting rather than being refused.
    EXPECT_TRUE(call("set_webhook_url", {{"url", "   "}}).is_null());
    EXPECT_TRUE(call("get_webhook_url").is_null());
    EXPECT_TRUE(call("set_webhook_url", {{"url", "http://127.0.0.1:8080/x"}}).is_null());
    // Leaving the argument out clears it too; the loopback address set just before gives this call
    // something to clear.
    EXPECT_TRUE(call("set_webhook_url", nlohmann::json::object()).is_null());
    EXPECT_TRUE(call("get_webhook_url").is_null());

    const ordered_json refused{{"code", "UNKNOWN"}, {"message", app_lib::integrations::webhook::refused_address_text}};
    // Plain http is refused for a host that is not local, and the other schemes are refused even
    // for a loopback address. Both commands give the same reply, so an address that cannot be
    // saved cannot be tested either.
    for (const char* url : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "javascript:alert(1)"}) {
        EXPECT_EQ(call("set_webhook_url", {{"url", url}}), refused) << url;
        EXPECT_EQ(call("test_webhook", {{"url", url}}), refused) << url;
    }
    // None of the refused addresses was stored.
    EXPECT_TRUE(call("get_webhook_url").is_null());

    // Blank text is an error here, although set_webhook_url takes it as a request to clear.
    EXPECT_EQ(call("test_webhook", {{"url", "  "}}),
              (ordered_json{{"code", "UNKNOWN"}, {"message", "URL nie może być pusty"}}));
    EXPECT_TRUE(call("test_webhook", {{"url", peer.base_url() + "/hook"}}).is_null());
    // The first request recorded in this test, since no earlier call reached /hook.
    const auto ping = nlohmann::json::parse(got().at(0).body);
    EXPECT_EQ(ping["invoice_id"], 0);
    EXPECT_EQ(ping["ksef_reference_number"], "TEST-WEBHOOK-PING");
    EXPECT_EQ(ping["xml_content"], "<TestEvent>Tolvka webhook ping</TestEvent>");
    EXPECT_EQ(call("test_webhook", {{"url", peer.base_url() + "/missing"}}),
              (ordered_json{{"code", "UNKNOWN"}, {"message", "HTTP 404 Not Found: nie ma"}}));
}

TEST_F(Integrations, EventLogCommands) {
    const auto not_configured =
        ordered_json{{"code", "UNKNOWN"}, {"message", "Event log path nie jest skonfigurowany"}};
    // Enabling without a path is accepted and kept as it is; the size and clear commands below
    // then treat the log as not configured.
    EXPECT_TRUE(call("set_event_log_config", {{"path", nullptr}, {"enabled", true}}).is_null());
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", nullptr}, {"enabled", true}}));
    EXPECT_TRUE(call("get_event_log_size").is_null());
    EXPECT_EQ(call("clear_event_log"), not_configured);

    const auto file = temp_ / "log.jsonl";
    EXPECT_TRUE(call("set_event_log_config", {{"path", " " + file.string() + " "}, {"enabled", false}}).is_null());
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", file.string()}, {"enabled", false}}));
    // Zero stands for a configured file that does not exist yet, while null above meant that no
    // path was set. Clearing makes a stricter distinction and reports the missing file as an
    // error.
    EXPECT_EQ(call("get_event_log_size"), 0);
    EXPECT_EQ(call("clear_event_log"),
              (ordered_json{
                  {"code", "UNKNOWN"},
                  {"message", fmt::format("Plik event logu nie istnieje: {}. Sprawdź konfigurację.", file.string())}}));

    // Writes although the log was just configured as disabled: the append function takes a path
    // and does not consult the setting.
    MUST(app_lib::integrations::event_log::append_event_log_line(file, payload(1)));
    MUST(app_lib::integrations::event_log::append_event_log_line(file, payload(2)));
    EXPECT_GT(call("get_event_log_size").get<std::int64_t>(), 0);
    EXPECT_TRUE(call("clear_event_log").is_null());
    EXPECT_EQ(call("get_event_log_size"), 0);
    // Also shows that clearing empties the file without deleting it, since a missing file would
    // give the error seen earlier.
    EXPECT_TRUE(call("clear_event_log").is_null()); // an empty file stays emptiable

    test_support::LogCapture logs;
    set(db::preference_keys::event_log_enabled, "yes");
    // An unrecognised value reads as disabled and leaves a warning, just as it does during a
    // dispatch.
    EXPECT_EQ(call("get_event_log_config")["enabled"], false);
    EXPECT_TRUE(logs.any_message_contains("unexpected event_log_enabled preference value \"yes\""));
}

TEST_F(Integrations, EventLogPathCannotAimAtOtherFiles) {
    // Refused when set.
    struct SetCase {
        std::string path;
        std::string message;
    };
    // A relative path, a file directly in the data directory, and one that gets there by a detour:
    // data_dir/x/../nowy.jsonl resolves to data_dir/nowy.jsonl, so comparing the raw text would
    // not be enough.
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
    // The refused calls stored neither the path nor the enabled flag they carried.
    EXPECT_EQ(call("get_event_log_config"), (ordered_json{{"path", nullptr}, {"enabled", false}}));

    // Stored by other means: clearing checks again and leaves the file whole.
    const auto foreign = temp_ / "notatki.txt";
    test_support::write_file(foreign, "moje notatki\n");
    const auto link = temp_ / "link.jsonl";
    fs::create_symlink(foreign, link);
    const auto inside = data_dir / "dane.jsonl";
    // Holds a genuine event line, so its location is the one reason left to refuse it.
    test_support::write_file(inside, records::to_compact(payload(1)) + "\n");
    struct ClearCase {
        fs::path stored;
        std::string message;
    };
    // Each path fails a different check: content that is not an event log, a symbolic link, a
    // directory, and a place inside the data directory. The link is refused for being a link,
    // before the content of its target is judged.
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
    // Covers both ways to this file, by its own path and through the link.
    EXPECT_EQ(test_support::read_file(foreign), "moje notatki\n");
    EXPECT_GT(fs::file_size(inside), 0u);
}

} // namespace
} // namespace mail_test

// The send queue worked by each of its doors (the console's `send --local`,
// the service's queue pass, the window's own background work) while the
// user takes invoices back out of it: KSeF holds the first upload, and
// meanwhile the three invoices still waiting go back to draft, while the one
// being sent is refused a return to draft, an edit, a deletion, another
// finalisation and a new issue date, each saying why. What answered draft stays a draft KSeF never got; the one
// being sent ends as KSeF's word.
#include <nlohmann/json.hpp>

#include "background/auto_sync.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "console_send_fixture.hpp"
#include "db/models/invoice_payload.hpp"
#include "support/log_capture.hpp"

namespace withdrawn_queue_test {

constexpr const char* held_uploads = "POST /sessions/online/*/invoices";
// Waits are for moments, never for a time; this bounds them on a loaded machine.
constexpr std::chrono::seconds moment_bound{90};

enum class Door { Console, Service, Window };
struct DoorCase {
    const char* name;
    Door door;
};
constexpr DoorCase every_door[] = {
    {"the console's send --local", Door::Console},
    {"the service's queue pass", Door::Service},
    {"the window's own queue pass", Door::Window},
};

class WithdrawnFromTheQueue : public cli_test::PromptConsoleSend {
  protected:
    // A command of the window's table; its answer, or the refusal's text.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args) {
        app_lib::commands::CommandContext context;
        context.state = state_;
        auto outcome =
            app_lib::commands::call_command(app_lib::commands::command_table(), context, tasks_, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }
    nlohmann::json edit_payload(const std::string& number) {
        app_lib::db::models::CreateInvoicePayload p;
        p.invoice_number = number;
        p.issue_date = "2026-03-01";
        p.contractor_name = "Odbiorca S.A.";
        p.line_items.resize(1);
        p.line_items[0].name = "Usługa poprawiona";
        p.line_items[0].quantity = 1;
        p.line_items[0].unit_net_price = 200;
        p.line_items[0].vat_rate = "23";
        return nlohmann::json::parse(app_lib::db::models::serialize_create_invoice_payload(p));
    }
    int uploads() {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++n;
        return n;
    }

    // Four queued invoices "FV/{round}/1" to "FV/{round}/4", oldest first.
    std::vector<std::int64_t> queue_four(const std::string& round) {
        std::vector<std::int64_t> ids;
        for (int k = 1; k <= 4; ++k) {
            ids.push_back(invoice(fmt::format("FV/{}/{}", round, k)));
            execute("UPDATE invoices SET created_at = ? WHERE id = ?", fmt::format("2026-03-0{} 10:00:00", k),
                    ids.back());
        }
        return ids;
    }

    // A door's queue pass under way.
    struct DoorPass {
        std::optional<test_support::ChildProcess> console;
        std::optional<cli_test::ServiceProcess> service;
        std::shared_ptr<app_lib::core_events::RecordingSink> sink =
            std::make_shared<app_lib::core_events::RecordingSink>();
        std::jthread window;
    };
    void start(Door door, DoorPass& pass) {
        switch (door) {
        case Door::Console:
            pass.console.emplace(test_support::sibling_program("tolvka-cli"),
                                 std::vector<std::string>{"--env", "test", "send", "--local"},
                                 temp_.path() / "send.out");
            break;
        case Door::Service:
            pass.service.emplace(temp_.path());
            ASSERT_TRUE(pass.service->wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
            (void)run({"send"});
            break;
        case Door::Window:
            pass.window = std::jthread([this, sink = pass.sink] {
                (void)app_lib::background::production_sync_services().process_ready_queue(state_, sink, 1, {});
            });
            break;
        }
    }

    app_lib::commands::TaskPool tasks_{1};
};

} // namespace withdrawn_queue_test

using namespace withdrawn_queue_test;

TEST_F(WithdrawnFromTheQueue, WhatAnsweredDraftNeverLeavesAndWhatIsBeingSentIsRefusedSayingWhy) {
    int round = 0;
    for (const auto& c : every_door) {
        SCOPED_TRACE(c.name);
        ++round;
        const auto ids = queue_four(std::to_string(round));
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::hold(held_uploads));

        DoorPass pass;
        start(c.door, pass);
        auto& [console, service, sink, window] = pass;
        ASSERT_TRUE(peer().wait_for_requests(held_uploads, 1, ksef_peer::Peer::Stage::Arrived, moment_bound))
            << test_support::read_file(temp_.path() / "send.out")
            << test_support::read_file(temp_.path() / "serve.err");
        ASSERT_EQ(column(ids[0], "ksef_status"), "sending");

        for (std::size_t k = 1; k < ids.size(); ++k)
            EXPECT_EQ(call("unfinalize_invoice", {{"invoiceId", ids[k]}}), nullptr) << ids[k];
        const std::string being_sent =
            fmt::format("Faktura FV/{}/1 jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.", round);
        EXPECT_EQ(call("unfinalize_invoice", {{"invoiceId", ids[0]}}), being_sent);
        EXPECT_EQ(call("update_invoice", {{"id", ids[0]}, {"payload", edit_payload(fmt::format("FV/{}/1", round))}}),
                  being_sent);
        EXPECT_EQ(call("delete_invoice", {{"id", ids[0]}}), being_sent);
        EXPECT_EQ(call("finalize_invoice", {{"invoiceId", ids[0]}}), being_sent);
        EXPECT_EQ(call("update_invoice_issue_date", {{"id", ids[0]}, {"issueDate", "2026-12-01"}}), being_sent);
        peer().release_held();

        if (console) {
            EXPECT_EQ(console->wait(moment_bound), 0) << test_support::read_file(temp_.path() / "send.out");
        }
        if (service) {
            // The pass holds the company's lease to its end.
            const auto deadline = std::chrono::steady_clock::now() + moment_bound;
            while ((column(ids[0], "ksef_status") != "accepted" || count("SELECT COUNT(*) FROM sync_lease") != 0) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (window.joinable()) window.join();

        EXPECT_EQ(column(ids[0], "ksef_status"), "accepted");
        EXPECT_TRUE(column(ids[0], "ksef_number"));
        for (std::size_t k = 1; k < ids.size(); ++k) {
            EXPECT_EQ(column(ids[k], "ksef_status"), "draft") << ids[k];
            EXPECT_EQ(column(ids[k], "ksef_number"), std::nullopt) << ids[k];
        }
        EXPECT_EQ(uploads(), 1);
    }
    EXPECT_EQ(invoices_in_ksef(), 3u);
}

// The same three doors, with KSeF holding the first invoice's login instead:
// the three invoices still waiting go back to draft meanwhile, then KSeF
// answers the login 503. Each invoice is decided in the statement that takes
// it, before anything is asked of KSeF for it: the drafts get no login, no
// failure, no outage and no reason, and the totals are of the one invoice tried.
TEST_F(WithdrawnFromTheQueue, WhatAnsweredDraftDuringTheLoginIsNeitherTriedNorCounted) {
    constexpr const char* held_login = "POST /auth/challenge";
    const auto logs = temp_.path() / "logs";
    int round = 0;
    for (const auto& c : every_door) {
        SCOPED_TRACE(c.name);
        ++round;
        const auto ids = queue_four(fmt::format("L{}", round));
        std::filesystem::remove_all(logs);
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::hold(held_login));
        peer().add_fault(ksef_peer::Fault::server_error("POST /auth/ksef-token", 503, ksef_peer::ErrorBody::Html, 10));

        std::optional<test_support::LogCapture> window_log;
        if (c.door == Door::Window) window_log.emplace("info");
        DoorPass pass;
        start(c.door, pass);
        auto& [console, service, sink, window] = pass;
        ASSERT_TRUE(peer().wait_for_requests(held_login, 1, ksef_peer::Peer::Stage::Arrived, moment_bound))
            << test_support::read_file(temp_.path() / "send.out");
        for (std::size_t k = 1; k < ids.size(); ++k)
            EXPECT_EQ(call("unfinalize_invoice", {{"invoiceId", ids[k]}}), nullptr) << ids[k];
        peer().release_held();

        // What the door logged, once its pass ended.
        std::string logged;
        if (console) {
            EXPECT_EQ(console->wait(moment_bound), 3);
            const auto said = test_support::read_file(temp_.path() / "send.out");
            EXPECT_NE(said.find("\"failed\": 1,\n    \"left_in_queue\": 0,\n    \"sent\": 0,"), std::string::npos)
                << said;
            EXPECT_NE(said.find("Wysłano 0, nie wysłano 1; przyczyny w statusach faktur"), std::string::npos) << said;
            logged = test_support::read_file(logs / "cli.log");
        }
        if (service) {
            const auto deadline = std::chrono::steady_clock::now() + moment_bound;
            while (test_support::read_file(logs / "daemon.log").find("ReadyToSend queue of company 1 processed") ==
                       std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            logged = test_support::read_file(logs / "daemon.log");
            EXPECT_NE(logged.find("ReadyToSend queue of company 1 processed: 0 sent, 1 failed"), std::string::npos)
                << logged;
        }
        if (window_log) {
            window.join();
            const auto processed = sink->payloads_of(app_lib::core_events::CoreEvent::KsefQueueProcessed);
            ASSERT_EQ(processed.size(), 1u);
            EXPECT_EQ(processed[0]["sent"], 0);
            EXPECT_EQ(processed[0]["failed"], 1);
            for (const auto& record : window_log->records()) logged += record.message + "\n";
        }
        // The service goes on once KSeF answers again, and may log in anew: only a pass that ended is counted.
        int logins = 0;
        for (const auto& entry : peer().journal()) logins += entry.path == "/api/v2/auth/challenge";
        if (!service) {
            EXPECT_EQ(logins, 1);
        }

        EXPECT_EQ(column(ids[0], "ksef_status"), "ready_to_send");
        EXPECT_TRUE(column(ids[0], "ksef_send_error").value_or("").starts_with("KSeF jest chwilowo niedostępny."))
            << column(ids[0], "ksef_send_error").value_or("");
        for (std::size_t k = 1; k < ids.size(); ++k) {
            EXPECT_EQ(column(ids[k], "ksef_status"), "draft") << ids[k];
            EXPECT_EQ(column(ids[k], "ksef_send_error"), std::nullopt) << ids[k];
            EXPECT_EQ(logged.find(fmt::format("Queue: sending invoice {} ", ids[k])), std::string::npos) << logged;
            EXPECT_EQ(logged.find(fmt::format("Queue: failed to send invoice {}:", ids[k])), std::string::npos)
                << logged;
        }
        EXPECT_EQ(logged.find("KSeF outage declared"), std::string::npos) << logged;
        EXPECT_EQ(uploads(), 0);
        service.reset();
        execute("UPDATE invoices SET ksef_status = 'draft' WHERE id = ?", ids[0]);
    }
}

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

namespace withdrawn_queue_test {

constexpr const char* held_uploads = "POST /sessions/online/*/invoices";
// Waits are for moments, never for a time; this bounds them on a loaded machine.
constexpr std::chrono::seconds moment_bound{90};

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

    app_lib::commands::TaskPool tasks_{1};
};

enum class Door { Console, Service, Window };

} // namespace withdrawn_queue_test

using namespace withdrawn_queue_test;

TEST_F(WithdrawnFromTheQueue, WhatAnsweredDraftNeverLeavesAndWhatIsBeingSentIsRefusedSayingWhy) {
    struct Case {
        const char* name;
        Door door;
    };
    const Case cases[] = {
        {"the console's send --local", Door::Console},
        {"the service's queue pass", Door::Service},
        {"the window's own queue pass", Door::Window},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        std::vector<std::int64_t> ids;
        for (int k = 1; k <= 4; ++k) {
            ids.push_back(invoice(fmt::format("FV/{}/{}", round, k)));
            execute("UPDATE invoices SET created_at = ? WHERE id = ?", fmt::format("2026-03-0{} 10:00:00", k),
                    ids.back());
        }
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::hold(held_uploads));

        std::optional<test_support::ChildProcess> console;
        std::optional<cli_test::ServiceProcess> service;
        std::jthread window;
        switch (c.door) {
        case Door::Console:
            console.emplace(test_support::sibling_program("tolvka-cli"),
                            std::vector<std::string>{"--env", "test", "send", "--local"}, temp_.path() / "send.out");
            break;
        case Door::Service:
            service.emplace(temp_.path());
            ASSERT_TRUE(service->wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
            (void)run({"send"});
            break;
        case Door::Window:
            window = std::jthread([this] {
                auto sink = std::make_shared<app_lib::core_events::RecordingSink>();
                (void)app_lib::background::production_sync_services().process_ready_queue(state_, sink, 1, {});
            });
            break;
        }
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

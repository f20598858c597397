// Programs killed with SIGKILL in the middle of their KSeF exchange, against
// the KSeF peer: a console send at each moment of its send, the service in a
// queue pass, a synchronisation. What the programs offer afterwards (the
// service's recovery at its next start, `send`, `sync`) ends every invoice
// accepted with its KSeF number and UPO, sent to KSeF once and standing in
// one row after the next synchronisation. The moments are the peer's: a
// request held by a hold fault is waited for, the program is killed, then
// the peer lets the request go on.
#include <nlohmann/json.hpp>

#include "console_send_fixture.hpp"
#include "daemon/recovery.hpp"

namespace interrupted_send_test {

using namespace std::chrono_literals;
using Stage = ksef_peer::Peer::Stage;

// Waits are for moments, never for a time; this only bounds them on a loaded
// machine (a lease of a killed process left to expire would take 120 s).
constexpr auto patience = 90s;
constexpr const char* invoice_sends = "POST /sessions/online/*/invoices";

class InterruptedSend : public cli_test::PromptConsoleSend {
  protected:
    // `tolvka-cli --env test <args>`, killed once the peer holds a request of `held`.
    void kill_when_held(std::vector<std::string> args, const std::string& held) {
        args.insert(args.begin(), {"--env", "test"});
        const auto output = temp_.path() / "killed.out";
        test_support::ChildProcess program(test_support::sibling_program("tolvka-cli"), args, output);
        ASSERT_TRUE(peer().wait_for_requests(held, 1, Stage::Arrived, patience)) << test_support::read_file(output);
        EXPECT_EQ(program.stop(SIGKILL, patience), 128 + SIGKILL);
    }

    // "status number upo" of each invoice, for comparisons and messages.
    std::vector<std::string> states(const std::vector<std::int64_t>& ids) {
        std::vector<std::string> out;
        for (const auto id : ids)
            out.push_back(fmt::format("{} {} {}", column(id, "ksef_status").value_or("-"),
                                      column(id, "ksef_number") ? "number" : "-", column(id, "upo_xml") ? "upo" : "-"));
        return out;
    }
    // Waits until each invoice is accepted with its number and UPO and no lease is left.
    bool wait_until_accepted(const std::vector<std::int64_t>& ids) {
        const std::vector<std::string> accepted(ids.size(), "accepted number upo");
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (states(ids) != accepted || count("SELECT COUNT(*) FROM sync_lease") != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    int uploads() {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++n;
        return n;
    }
    // The next synchronisation, through the service, then one row per document.
    void synchronise_and_expect_one_row_each(const std::vector<std::int64_t>& ids) {
        const auto synced = run({"sync", "--wait"});
        EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), static_cast<std::int64_t>(ids.size()));
        EXPECT_EQ(count("SELECT COUNT(DISTINCT ksef_number) FROM invoices"), static_cast<std::int64_t>(ids.size()));
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE upo_xml IS NULL"), 0);
        EXPECT_EQ(invoices_in_ksef(), ids.size());
    }
};

// One suite each, so that they run side by side.
using KilledConsoleSend = InterruptedSend;
using KilledService = InterruptedSend;
using KilledSynchronisation = InterruptedSend;

} // namespace interrupted_send_test

using namespace interrupted_send_test;

TEST_F(KilledConsoleSend, AtEachMomentEndsAcceptedOnceAfterTheServicesNextStart) {
    struct Moment {
        const char* name;
        const char* held; // the request the send is killed in
    };
    const Moment moments[] = {
        {"before the session opens", "POST /sessions/online"},
        {"during the upload", invoice_sends},
        {"after KSeF accepted", "GET /sessions/*/invoices/ksef/*/upo"},
    };
    std::vector<std::int64_t> ids;
    int uploaded = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        ids.push_back(invoice(fmt::format("FV/K/{}", ids.size() + 1)));
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::hold(moment.held));
        kill_when_held({"send", "--local", "--invoice-id", std::to_string(ids.back())}, moment.held);
        EXPECT_EQ(column(ids.back(), "ksef_status"), "sending");
        peer().release_held();
        // KSeF goes on with what it was given.
        ASSERT_TRUE(peer().wait_for_requests(moment.held, 1, Stage::Answered, patience));
        uploaded += uploads();
    }
    EXPECT_EQ(uploaded, 2); // the sends killed during and after the upload
    peer().clear_faults();
    peer().clear_journal();

    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    EXPECT_TRUE(wait_until_accepted(ids)) << fmt::format("{}", fmt::join(states(ids), ", "));
    EXPECT_EQ(uploads(), 1); // only the document that never reached KSeF
    synchronise_and_expect_one_row_each(ids);
}

// A console send killed while KSeF decides, beside a service that runs all
// along: no order of the user's settles it, the service's own pass does (the
// queue pass that follows its synchronisation, under its lease): KSeF's copy
// is recorded without a second upload, long before the next cycle of the
// service's recovery.
TEST_F(KilledConsoleSend, BesideTheRunningServiceIsSettledByTheServicesOwnPass) {
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    const auto id = invoice("FV/K/S");
    constexpr const char* status_polls = "GET /sessions/*/invoices/";
    peer().add_fault(ksef_peer::Fault::hold(status_polls));
    kill_when_held({"send", "--local", "--invoice-id", std::to_string(id)}, status_polls);
    peer().clear_faults();
    peer().release_held();
    ASSERT_EQ(column(id, "ksef_status"), "sending");
    peer().clear_journal();

    const auto synced = run({"sync", "--wait"});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_TRUE(wait_until_accepted({id})) << fmt::format("{}", fmt::join(states({id}), ", "));
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

TEST_F(KilledService, InAQueuePassLeavesEveryInvoiceAcceptedOnce) {
    const std::vector<std::int64_t> ids{invoice("FV/Q/1"), invoice("FV/Q/2"), invoice("FV/Q/3")};
    auto second_upload = ksef_peer::Fault::hold(invoice_sends);
    second_upload.skip = 1;
    peer().add_fault(second_upload);
    {
        cli_test::ServiceProcess service(temp_.path());
        ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
        const auto ordered = run({"send"});
        ASSERT_EQ(ordered.code, 0) << ordered.out << ordered.err;
        ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 2, Stage::Arrived, patience));
        EXPECT_EQ(service.kill(), 128 + SIGKILL);
    }
    peer().release_held();
    EXPECT_EQ(states(ids), (std::vector<std::string>{"accepted number upo", "sending - -", "ready_to_send - -"}));
    ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 2, Stage::Answered, patience));
    peer().clear_faults();
    peer().clear_journal();

    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    EXPECT_TRUE(wait_until_accepted({ids[0], ids[1]})) << fmt::format("{}", fmt::join(states(ids), ", "));
    const auto ordered = run({"send"});
    ASSERT_EQ(ordered.code, 0) << ordered.out << ordered.err;
    EXPECT_TRUE(wait_until_accepted(ids)) << fmt::format("{}", fmt::join(states(ids), ", "));
    EXPECT_EQ(uploads(), 1); // the third invoice; the second was recorded from KSeF
    synchronise_and_expect_one_row_each(ids);
}

TEST_F(KilledSynchronisation, LeavesItsCompanyToTheNextProcessAtOnce) {
    peer().seed_generated("3935777054", send_fixture::seller_nip, 3, peer().now() - 48h, 1h);
    peer().add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
    kill_when_held({"sync", "--local"}, "GET /invoices/exports/");
    peer().release_held();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 1); // the killed process's
    peer().clear_faults();

    const auto again = run({"sync", "--local"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
}

namespace interrupted_send_test {

// A console send killed while KSeF decides: the upload was answered, the row says `sending`.
class RecoveryAfterAKill : public InterruptedSend {
  protected:
    std::int64_t cut_off_after_the_upload(const std::string& number) {
        const auto id = invoice(number);
        peer().add_fault(ksef_peer::Fault::hold(status_polls));
        kill_when_held({"send", "--local", "--invoice-id", std::to_string(id)}, status_polls);
        peer().clear_faults();
        peer().release_held();
        EXPECT_EQ(column(id, "ksef_status"), "sending");
        EXPECT_EQ(uploads(), 1);
        return id;
    }
    static constexpr const char* status_polls = "GET /sessions/*/invoices/";
};
using KilledRecovery = RecoveryAfterAKill;
using RateLimitedRecovery = RecoveryAfterAKill;

} // namespace interrupted_send_test

TEST_F(KilledRecovery, DuringItsLookUpLeavesTheRowSendingAndTheNextStartAcceptsIt) {
    const auto id = cut_off_after_the_upload("FV/K/R");
    // The service's recovery asks KSeF for the sessions since the send, and is killed while KSeF holds the question.
    peer().add_fault(ksef_peer::Fault::hold("GET /sessions"));
    {
        cli_test::ServiceProcess service(temp_.path());
        ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
        ASSERT_TRUE(peer().wait_for_requests("GET /sessions", 1, Stage::Arrived, patience));
        EXPECT_EQ(service.kill(), 128 + SIGKILL);
    }
    peer().clear_faults();
    peer().release_held();
    EXPECT_EQ(states({id}), std::vector<std::string>{"sending - -"}); // never a draft
    EXPECT_EQ(column(id, "ksef_send_error"), std::nullopt);

    peer().clear_journal();
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    EXPECT_TRUE(wait_until_accepted({id})) << fmt::format("{}", fmt::join(states({id}), ", "));
    EXPECT_EQ(uploads(), 0);
    synchronise_and_expect_one_row_each({id});
}

TEST_F(RateLimitedRecovery, MeetingA429OnAuthenticationLeavesTheRowSendingAndTheNextStartAcceptsIt) {
    const auto id = cut_off_after_the_upload("FV/K/L");
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /auth/", "1"));
    {
        cli_test::ServiceProcess service(temp_.path());
        ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
        // The recovery has decided once the reason stands on the row.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!column(id, "ksef_send_error") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(column(id, "ksef_send_error"),
                  fmt::format("Wysyłanie przerwane przez restart aplikacji. Ponowna wysyłka nie ruszyła: {}",
                              app_lib::daemon::rate_limit_wait_reason));
        EXPECT_EQ(column(id, "ksef_status"), "sending");
    }
    peer().clear_faults();
    EXPECT_EQ(states({id}), std::vector<std::string>{"sending - -"});

    // The block has run out by the next start.
    execute("DELETE FROM ksef_rate_limits");
    peer().clear_journal();
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    EXPECT_TRUE(wait_until_accepted({id})) << fmt::format("{}", fmt::join(states({id}), ", "));
    EXPECT_EQ(uploads(), 0);
    synchronise_and_expect_one_row_each({id});
}

namespace interrupted_send_test {
using KilledConsoleSentAgain = InterruptedSend;
} // namespace interrupted_send_test

// A user who works with the console alone, without background work, sends
// again an invoice its killed console left `sending`: the lease of that
// console's process, which no longer runs, is taken at once, and the
// console's own send settles the invoice as the recovery does, KSeF asked
// first: the upload KSeF kept is recorded without a second one, one that
// never reached KSeF is sent. No service is started.
TEST_F(KilledConsoleSentAgain, EndsAsKsefsWordWithoutAService) {
    execute("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
    struct Moment {
        const char* name;
        const char* held; // the request the first send is killed in
        int uploads;      // by the second send
    };
    const Moment moments[] = {
        {"before the session opens", "POST /sessions/online", 1},
        {"while KSeF decides", "GET /sessions/*/invoices/", 0},
    };
    int n = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const auto id = invoice(fmt::format("FV/A/{}", ++n));
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::hold(moment.held));
        kill_when_held({"send", "--local", "--invoice-id", std::to_string(id)}, moment.held);
        peer().clear_faults();
        peer().release_held();
        ASSERT_TRUE(peer().wait_for_requests(moment.held, 1, Stage::Answered, patience));
        ASSERT_EQ(column(id, "ksef_status"), "sending");
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 1); // the killed process's
        peer().clear_journal();

        const auto sent = run({"send", "--local", "--invoice-id", std::to_string(id)});
        EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
        EXPECT_NE(sent.out.find("\"ksef_status\": \"accepted\""), std::string::npos) << sent.out;
        EXPECT_EQ(states({id}), std::vector<std::string>{"accepted number upo"});
        EXPECT_EQ(uploads(), moment.uploads);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
        EXPECT_FALSE(app_lib::daemon::read_daemon_info(temp_.path()));
    }
    EXPECT_EQ(invoices_in_ksef(), 2u); // each once
}

namespace interrupted_send_test {
using ConsoleBesideTheService = InterruptedSend;
} // namespace interrupted_send_test

// What the console says while the service works the company: the work goes
// through the service, whose answer names what it did meanwhile; and when
// the service dies in the middle of the send the console asked it for.
TEST_F(ConsoleBesideTheService, SaysWhoItWaitsForWhatTheOtherProgramDidAndThatAnAnswerWasLost) {
    const auto id = invoice("FV/W/1");
    peer().add_fault(ksef_peer::Fault::hold(invoice_sends));
    cli_test::ServiceProcess service(temp_.path());
    const auto info = service.wait_for_endpoint();
    ASSERT_TRUE(info) << test_support::read_file(temp_.path() / "serve.err");
    const auto ordered = run({"send"});
    ASSERT_EQ(ordered.code, 0) << ordered.out << ordered.err;
    ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 1, Stage::Arrived, patience));
    const std::string holder = fmt::format("daemon (PID {})", info->pid);

    // The queue goes to the service, saying who holds the company.
    const auto queue = run({"send", "--local"});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_NE(queue.err.find(fmt::format("Firmę obsługuje teraz {}; kolejkę wysyła proces pracy w tle.", holder)),
              std::string::npos)
        << queue.out << queue.err;

    // One invoice goes to the service, saying for whom, and learns the service sent it meanwhile.
    const auto output = temp_.path() / "waiting.out";
    test_support::ChildProcess waiting(test_support::sibling_program("tolvka-cli"),
                                       {"--env", "test", "send", "--local", "--invoice-id", std::to_string(id)},
                                       output);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (test_support::read_file(output).find("czekam na") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(test_support::read_file(output).find(
                  fmt::format("Firmę obsługuje teraz {}; fakturę wysyła proces pracy w tle, czekam na wynik…", holder)),
              std::string::npos)
        << test_support::read_file(output);
    peer().clear_faults();
    peer().release_held();
    EXPECT_EQ(waiting.wait(patience), 1);
    const auto said = test_support::read_file(output);
    EXPECT_NE(said.find(fmt::format("Faktura została już wysłana (wysłał ją {} w trakcie oczekiwania): przyjęta przez "
                                    "KSeF, numer KSeF {}",
                                    holder, column(id, "ksef_number").value_or("?"))),
              std::string::npos)
        << said;
    EXPECT_EQ(uploads(), 1);

    // The service dies while it sends the invoice the console handed it (a
    // draft, which the queue handed over before does not take).
    const auto second = invoice("FV/W/2", "draft");
    peer().add_fault(ksef_peer::Fault::hold(invoice_sends));
    const auto handed = temp_.path() / "handed.out";
    test_support::ChildProcess console(test_support::sibling_program("tolvka-cli"),
                                       {"--env", "test", "send", "--invoice-id", std::to_string(second)}, handed);
    ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 2, Stage::Arrived, patience));
    EXPECT_EQ(service.kill(), 128 + SIGKILL);
    peer().release_held();
    EXPECT_EQ(console.wait(patience), 1);
    const auto lost = test_support::read_file(handed);
    EXPECT_NE(lost.find("Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, "
                        "sprawdź status dokumentu"),
              std::string::npos)
        << lost;
    EXPECT_EQ(lost.find("Demon nie działa"), std::string::npos) << lost;
}

namespace interrupted_send_test {

// A console run killed at one moment of its KSeF exchange, then the next
// console run of one form, in its own process without a service, or through
// the service that ran all along: it settles what the killed run left with
// KSeF first (the number and UPO of what KSeF has, a send of what it has
// not), says so, and leaves nothing `sending` or `pending`.
class SettledByTheNextConsole : public InterruptedSend {
  protected:
    enum class Form { Queue, OneInvoice };
    enum class Through { ThisProcess, TheService };

    void settle_after_each_moment(Form form, Through through = Through::ThisProcess) {
        std::optional<cli_test::ServiceProcess> service;
        if (through == Through::TheService) {
            service.emplace(temp_.path());
            ASSERT_TRUE(service->wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
        } else {
            execute("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
        }
        struct Moment {
            const char* name;
            // The requests the queue's runs are killed in, one run each: a
            // later run settles what the one before left, and is killed in it.
            std::vector<const char*> killed_in;
            const char* left; // the invoice's status after them
            int uploads;      // by the next run, of the invoice the runs left
        };
        constexpr const char* status_polls = "GET /sessions/*/invoices/";
        const Moment moments[] = {
            {"at the log-in", {"POST /auth/"}, "sending", 1},
            {"at the upload, KSeF storing it", {invoice_sends}, "sending", 0},
            {"at the status poll", {status_polls}, "sending", 0},
            {"at the status poll of the run settling it", {status_polls, status_polls}, "pending", 0},
        };
        std::vector<std::string> numbers;
        for (const auto& moment : moments) {
            // With a service running, its own queue pass may settle what the
            // first killed run left before a second console run takes it, so
            // the `pending` a killed settling run leaves is made without one.
            if (through == Through::TheService && moment.killed_in.size() > 1) continue;
            SCOPED_TRACE(moment.name);
            numbers.push_back(fmt::format("FV/S/{}", numbers.size() + 1));
            const auto id = invoice(numbers.back());
            for (const char* held : moment.killed_in) {
                peer().clear_faults();
                peer().clear_journal();
                peer().add_fault(ksef_peer::Fault::hold(held));
                kill_when_held({"send", "--local"}, held);
                peer().clear_faults();
                peer().release_held();
                ASSERT_TRUE(peer().wait_for_requests(held, 1, Stage::Answered, patience));
            }
            ASSERT_EQ(column(id, "ksef_status"), moment.left);
            // The queue form takes new invoices after it settled the old.
            std::vector<std::int64_t> ids{id};
            if (form == Form::Queue) {
                numbers.push_back(numbers.back() + "/nowa");
                ids.push_back(invoice(numbers.back()));
            }
            peer().clear_journal();

            std::vector<std::string> args{"send"};
            if (through == Through::ThisProcess) args.emplace_back("--local");
            if (form == Form::OneInvoice) args.insert(args.end(), {"--invoice-id", std::to_string(id)});
            const auto sent = run(args);
            EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
            // A queue ordered from the service goes in its loop, after the answer.
            if (through == Through::TheService && form == Form::Queue) {
                EXPECT_TRUE(wait_until_accepted(ids)) << fmt::format("{}", fmt::join(states(ids), ", "));
            }
            EXPECT_EQ(states(ids), std::vector<std::string>(ids.size(), "accepted number upo"));
            EXPECT_NE(sent.err.find(fmt::format("Rozstrzygnięto z KSeF wcześniejszą wysyłkę faktury {}: przyjęta przez "
                                                "KSeF, numer KSeF {}",
                                                numbers[numbers.size() - ids.size()],
                                                column(id, "ksef_number").value_or("?"))),
                      std::string::npos)
                << sent.err;
            EXPECT_EQ(uploads(), moment.uploads + static_cast<int>(ids.size()) - 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE ksef_status IN ('sending', 'pending')"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
            EXPECT_EQ(app_lib::daemon::read_daemon_info(temp_.path()).has_value(), service.has_value());
        }
        for (const auto& number : numbers) EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, number), 1u);
        EXPECT_EQ(invoices_in_ksef(), numbers.size());
    }
};
using QueueFormSettlesAKilledRun = SettledByTheNextConsole;
using OneInvoiceFormSettlesAKilledRun = SettledByTheNextConsole;
using LiveConsoleKeepsItsSend = SettledByTheNextConsole;

} // namespace interrupted_send_test

TEST_F(QueueFormSettlesAKilledRun, AtEachMomentWithoutAService) { settle_after_each_moment(Form::Queue); }

TEST_F(OneInvoiceFormSettlesAKilledRun, AtEachMomentWithoutAService) { settle_after_each_moment(Form::OneInvoice); }

TEST_F(QueueFormSettlesAKilledRun, AtEachMomentThroughTheService) {
    settle_after_each_moment(Form::Queue, Through::TheService);
}

TEST_F(OneInvoiceFormSettlesAKilledRun, AtEachMomentThroughTheService) {
    settle_after_each_moment(Form::OneInvoice, Through::TheService);
}

// The other side: a console that still runs keeps its invoice, `sending`,
// and the queue of its company, which the next console leaves alone.
TEST_F(LiveConsoleKeepsItsSend, FromTheNextConsolesQueue) {
    const auto id = invoice("FV/Z/1");
    peer().add_fault(ksef_peer::Fault::hold(invoice_sends));
    test_support::ChildProcess live(test_support::sibling_program("tolvka-cli"),
                                    {"--env", "test", "send", "--local", "--invoice-id", std::to_string(id)},
                                    temp_.path() / "live.out");
    ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 1, Stage::Arrived, patience));

    const auto queue = run({"send", "--local"});
    EXPECT_EQ(queue.code, 1) << queue.out << queue.err;
    EXPECT_NE((queue.out + queue.err)
                  .find(fmt::format("Kolejka nie ruszyła: Trwa synchronizacja w tle (cli (PID {})).", live.pid())),
              std::string::npos)
        << queue.out << queue.err;
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    EXPECT_EQ(column(id, "ksef_send_error"), std::nullopt);

    peer().clear_faults();
    peer().release_held();
    EXPECT_EQ(live.wait(patience), 0) << test_support::read_file(temp_.path() / "live.out");
    EXPECT_EQ(states({id}), std::vector<std::string>{"accepted number upo"});
    EXPECT_EQ(uploads(), 1);
}

// The same through the service: the queue ordered from it settles nothing of
// the live console's (its lease tells it is alive), neither at the order nor
// in the service's pass, and the console ends its send alone.
TEST_F(LiveConsoleKeepsItsSend, FromTheServicesQueue) {
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    const auto id = invoice("FV/Z/2");
    peer().add_fault(ksef_peer::Fault::hold(invoice_sends));
    test_support::ChildProcess live(test_support::sibling_program("tolvka-cli"),
                                    {"--env", "test", "send", "--local", "--invoice-id", std::to_string(id)},
                                    temp_.path() / "live.out");
    ASSERT_TRUE(peer().wait_for_requests(invoice_sends, 1, Stage::Arrived, patience));

    const auto queue = run({"send"});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_EQ(queue.err.find("Rozstrzygnięto"), std::string::npos) << queue.err;
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    EXPECT_EQ(column(id, "ksef_send_error"), std::nullopt);

    peer().clear_faults();
    peer().release_held();
    EXPECT_EQ(live.wait(patience), 0) << test_support::read_file(temp_.path() / "live.out");
    EXPECT_TRUE(wait_until_accepted({id})) << fmt::format("{}", fmt::join(states({id}), ", "));
    EXPECT_EQ(uploads(), 1);
}

// The console's `sync --local` run as a process against the KSeF peer, with
// a webhook set up for received invoices: the exit waits for a webhook that
// never answers no longer than its request's time-out, and what it left is
// sent by the next program that starts on the database, each invoice once.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "console_send_fixture.hpp"
#include "daemon/client.hpp"
#include "daemon/data_changed.hpp"
#include "integrations/store.hpp"
#include "support/fake_http.hpp"
#include "support/migrated_db.hpp"
#include "tray/view.hpp"
#include "util/time.hpp"

namespace sync_local_test {

using namespace std::chrono_literals;

// A webhook receiver that hangs until told to answer, then answers 204
// (after `delay`) and counts each invoice it was sent.
class Receiver {
  public:
    explicit Receiver(std::chrono::milliseconds delay = 0ms) {
        peer_.server().Post("/hook", [this, delay](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            if (!answering_) {
                ++hung_;
                changed_.wait_for(lock, 60s, [&] { return closing_; });
                return;
            }
            if (changed_.wait_for(lock, delay, [&] { return closing_; })) return;
            ++answered_[nlohmann::json::parse(request.body).at("invoice_id").get<std::int64_t>()];
            changed_.notify_all();
            response.status = 204;
        });
        peer_.start();
    }
    ~Receiver() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        peer_.stop();
    }
    std::string url() const { return peer_.base_url() + "/hook"; }
    void answer() {
        std::lock_guard lock(mutex_);
        answering_ = true;
    }
    int hung() {
        std::lock_guard lock(mutex_);
        return hung_;
    }
    // Invoice id -> requests answered for it, once `count` invoices were or the wait ran out.
    std::map<std::int64_t, int> answered(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return answered_.size() >= count; });
        return answered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answering_ = false, closing_ = false;
    int hung_ = 0;
    std::map<std::int64_t, int> answered_;
    test_support::FakeHttpPeer peer_;
};

class ConsoleSync : public cli_test::ConsoleSend {
  protected:
    // A received invoice waiting for its webhook, as a program that stored it and ended left it.
    void leave_a_waiting_dispatch() {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "company_id, ksef_number, xml_content) VALUES ('FV/1', '2026-05-17', 'received', "
                                 "'synced', 1, '3935777054-20260517-ABCDEF012345-7C', '<Faktura/>')"));
        const std::array targets{app_lib::db::DispatchTarget::Webhook};
        MUST(app_lib::integrations::store::queue_dispatches(*connection, connection->last_insert_rowid(), targets,
                                                            "2026-05-17T10:00:00Z", app_lib::util::now()));
    }
};

} // namespace sync_local_test

using namespace sync_local_test;

TEST_F(ConsoleSync, AWebhookThatNeverAnswersHoldsTheExitOnlyForItsTimeOutAndLosesNoInvoice) {
    constexpr std::size_t invoices = 300;
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    peer().seed_generated("3935777054", send_fixture::seller_nip, static_cast<int>(invoices), peer().now() - 48h, 1min);
    Receiver receiver;
    execute("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', ?)", receiver.url());

    auto synced = run({"sync", "--local"});
    const auto ended = app_lib::util::now();
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), static_cast<std::int64_t>(invoices));
    EXPECT_GE(receiver.hung(), 1);
    // The last invoice stored (received invoices come last) to the end of the process.
    auto connection = MUST(pool_->acquire());
    const auto last_stored = app_lib::util::parse_rfc3339(
        MUST(connection->query_scalar<std::string>("SELECT MAX(announced_at) FROM integration_outbox")));
    ASSERT_TRUE(last_stored);
    // The request in flight is waited for up to its time-out, no longer.
    EXPECT_LT(ended - *last_stored, 11s);
    // Nothing was sent; the requests that timed out count as failed attempts; nothing is held.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_outbox WHERE claimed_until IS NULL"),
              static_cast<std::int64_t>(invoices));
    EXPECT_LE(count("SELECT COUNT(*) FROM integration_outbox WHERE attempts > 0"), 2);

    // The next program on the database, with the receiver answering.
    receiver.answer();
    std::map<std::int64_t, int> answered;
    {
        cli_test::ServiceProcess service(temp_.path());
        ASSERT_TRUE(service.wait_for_endpoint());
        answered = receiver.answered(invoices, 60s);
    }
    EXPECT_EQ(answered.size(), invoices);
    EXPECT_TRUE(std::all_of(answered.begin(), answered.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_outbox"), 0);
}

// A synchronisation run by the console is the company's last synchronisation
// as the service reports it (and the tray shows it); one that fails is shown
// as a failed attempt with its reason, the success before it still standing.
TEST_F(ConsoleSync, TheConsolesRunsAreTheCompanysLastSynchronisationAndFailedAttempt) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    auto synced = run({"sync", "--local"});
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    peer().add_fault(ksef_peer::Fault::server_error("POST /invoices/exports", 503, ksef_peer::ErrorBody::Html, 10));
    auto failed = run({"sync", "--local"});
    ASSERT_NE(failed.code, 0) << failed.out << failed.err;

    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint());
    const auto read = MUST(app_lib::daemon::read_daemon_status(temp_.path()));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->status.companies.size(), 1u);
    const auto& company = read->status.companies[0];
    ASSERT_TRUE(company.last_successful_sync_at && company.last_failed_sync_at);
    EXPECT_LT(*company.last_successful_sync_at, *company.last_failed_sync_at);
    EXPECT_EQ(company.last_sync_failure,
              "nie pobrano faktur wystawionych — KSeF był chwilowo niedostępny albo nie odpowiedział na czas.");
    const auto now = app_lib::util::now();
    const auto view = tolvka_tray::build_tray_view(tolvka_tray::ReceivedStatus{read->status, now}, {}, now);
    ASSERT_GE(view.lines.size(), 4u);
    EXPECT_TRUE(view.lines[3].starts_with("\u200EFirma: błąd ")) << view.lines[3];
    EXPECT_TRUE(view.lines[3].ends_with(": KSeF był chwilowo niedostępny albo nie odpowiedział na czas."))
        << view.lines[3];
    EXPECT_NE(view.lines.back(), "\u200EOstatnia synchronizacja: jeszcze nie było");
}

// What another program writes while the service runs shows in its status
// within seconds: a failed synchronisation of the console, and received
// invoices that it marks read.
TEST_F(ConsoleSync, AnotherProgramsFailureAndReadingsShowInTheRunningServicesStatus) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    peer().seed_generated("3935777054", send_fixture::seller_nip, 2, peer().now() - 48h, 1min);
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    ASSERT_EQ(run({"sync", "--local"}).code, 0);
    ASSERT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received' AND is_read = 0"), 2);

    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint());
    auto company = [&] {
        const auto read = MUST(app_lib::daemon::read_daemon_status(temp_.path()));
        EXPECT_TRUE(read && read->status.companies.size() == 1);
        return read ? read->status.companies.at(0) : app_lib::daemon::CompanyStatus{};
    };
    // Within 5 s of `changed`, the status says so.
    auto shows_within_5s = [&](auto changed) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!changed(company()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        return changed(company());
    };
    ASSERT_EQ(company().unread_received, 2);
    ASSERT_FALSE(company().last_failed_sync_at);

    // The failed run is announced too, so the tray and the window look again.
    const auto info = app_lib::daemon::find_daemon(temp_.path());
    ASSERT_TRUE(info);
    auto made = app_lib::daemon::daemon_client_from_info(*info, MUST(app_lib::daemon::daemon_http_client()));
    ASSERT_TRUE(made && *made);
    const app_lib::daemon::DaemonClient client = **std::move(made);
    auto stream = MUST(app_lib::daemon::open_daemon_event_stream(client));
    auto announced = std::async(std::launch::async, [&] {
        for (;;) {
            auto event = app_lib::daemon::next_daemon_event(*stream);
            if (!event || !*event) return false;
            if ((*event)->event == "data:changed") return true;
        }
    });
    peer().add_fault(ksef_peer::Fault::server_error("POST /invoices/exports", 503, ksef_peer::ErrorBody::Html, 10));
    ASSERT_NE(run({"sync", "--local"}).code, 0);
    EXPECT_TRUE(shows_within_5s([](const auto& c) { return c.last_failed_sync_at.has_value(); }));
    EXPECT_EQ(announced.wait_for(5s), std::future_status::ready);
    stream->close();
    EXPECT_TRUE(announced.get());

    // A write that no notice follows (another program writing the file).
    execute("UPDATE invoices SET is_read = 1 WHERE direction = 'received'");
    EXPECT_TRUE(shows_within_5s([](const auto& c) { return c.unread_received == 0; }));
}

// A run that refused a member of its package (here one renamed to a number
// of another NIP, in a package without metadata) is recorded as a failed attempt with its reason, never as
// the last good synchronisation; the next run fetches the document again.
TEST_F(ConsoleSync, ARunThatRefusedAMemberIsAFailedAttemptAndTheNextFetchesItAgain) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    peer().seed_generated("3935777054", send_fixture::seller_nip, 2, peer().now() - 48h, 1min);
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    peer().set_package_faults({.members = [](std::vector<ksef_peer::ArchiveMember>& members) {
        if (members.size() < 2) return;
        members.front().name = "5260250274-20260601-ABCDEF012345-7C.xml";
        members.pop_back(); // no metadata: the number's NIP alone tells
    }});
    auto refused = run({"sync", "--local"});
    EXPECT_EQ(refused.code, 3) << refused.out << refused.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 1);
    auto attempt = [&] {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(
            "SELECT COALESCE(succeeded_at, '-'), COALESCE(failure, '-') FROM ksef_sync_attempts WHERE company_id = 1",
            [](const app_lib::db::Row& row) -> app_lib::Result<std::pair<std::string, std::string>> {
                return std::pair{row.text(0), row.text(1)};
            }));
    };
    EXPECT_EQ(attempt(), (std::pair<std::string, std::string>{
                             "-", "nie zapisano 1 z faktur otrzymanych — Numer KSeF w nazwie pliku należy do NIP "
                                  "5260250274, a nie do wystawcy dokumentu — aplikacja nie zapisała dokumentu."}));

    peer().set_package_faults({});
    auto again = run({"sync", "--local"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 2);
    EXPECT_NE(attempt().first, "-");
}

// The outbox of an environment is worked whenever a program serves it: the
// service of another environment in between leaves it as it was, and the
// service that comes back sends the rest, each invoice once.
TEST_F(ConsoleSync, TheOutboxIsWorkedAgainWhenItsEnvironmentsServiceComesBack) {
    constexpr std::size_t invoices = 12;
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    peer().seed_generated("3935777054", send_fixture::seller_nip, static_cast<int>(invoices), peer().now() - 48h, 1min);
    Receiver receiver(1500ms);
    receiver.answer();
    execute("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', ?)", receiver.url());
    test_support::place_migrated_database(temp_.path() / "tolvka-demo.db");
    {
        cli_test::ServiceProcess service(temp_.path());
        ASSERT_TRUE(service.wait_for_endpoint());
        ASSERT_GE(receiver.answered(5, 90s).size(), 5u);
    }
    {
        cli_test::ServiceProcess other(temp_.path(), "demo");
        ASSERT_TRUE(other.wait_for_endpoint());
        std::this_thread::sleep_for(3s);
    }
    std::map<std::int64_t, int> answered;
    {
        cli_test::ServiceProcess back(temp_.path());
        ASSERT_TRUE(back.wait_for_endpoint());
        answered = receiver.answered(invoices, 60s);
    }
    EXPECT_EQ(answered.size(), invoices);
    EXPECT_TRUE(std::all_of(answered.begin(), answered.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_outbox"), 0);
}

// The console serves the environment while it runs: what another program
// left in the outbox goes during a synchronisation that stores nothing new.
TEST_F(ConsoleSync, ASynchronisationSendsWhatTheOutboxHeldBeforeIt) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    Receiver receiver;
    receiver.answer();
    execute("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', ?)", receiver.url());
    leave_a_waiting_dispatch();
    auto synced = run({"sync", "--local"});
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_EQ(receiver.answered(1, 0s).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_outbox"), 0);
}

// Rows another program left in the outbox of the environment the service
// serves go as soon as that program tells the service it wrote, not at the
// service's next look.
TEST_F(ConsoleSync, TheServiceSendsWhatAnotherProgramLeftOnceItIsTold) {
    Receiver receiver;
    receiver.answer();
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    execute("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', ?)", receiver.url());
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint());
    std::this_thread::sleep_for(1s); // its first look found nothing
    leave_a_waiting_dispatch();
    app_lib::daemon::notify_daemon_data_changed(temp_.path(), app_lib::db::KsefEnvironment::Test);
    EXPECT_EQ(receiver.answered(1, 3s).size(), 1u);
}

// The service is killed (kill -9) while `sync --wait` waits for its
// synchronisation: the console tells the cause in Polish, shows neither the
// library's words nor the service's address, and promises no result, for
// no process is left to give one.
TEST_F(ConsoleSync, AWaitWhoseServiceWasKilledTellsTheCauseAndPromisesNothing) {
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    peer().add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    auto waiting = std::async(std::launch::async, [&] { return run({"sync", "--wait"}); });
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 60s));
    ASSERT_TRUE(service.kill());
    peer().release_held();
    const auto done = waiting.get();
    EXPECT_NE(done.code, 0);
    const std::string told = done.out + done.err;
    EXPECT_NE(told.find("praca w tle zamknęła połączenie bez odpowiedzi i już nie działa"), std::string::npos) << told;
    for (const char* word : {"transfer", "closed", "url", "http", "127.0.0.1", "demon", "wynik pokaże się"})
        EXPECT_EQ(told.find(word), std::string::npos) << word << ": " << told;
}

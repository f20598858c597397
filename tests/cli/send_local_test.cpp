// The console's `send --local` run as a process against the KSeF peer: one
// invoice by id, a foreign id, the company's whole queue, and the automatic
// e-mail of an accepted invoice.
#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "console_send_fixture.hpp"
#include "coordination/lease.hpp"
#include "startup/database.hpp"
#include "support/smtp_server.hpp"

namespace send_local_test {

class ConsoleSend : public cli_test::ConsoleSend {
  protected:
    cli_test::Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"send", "--local"});
        return cli_test::ConsoleSend::run(std::move(args));
    }
};

} // namespace send_local_test

using namespace send_local_test;

TEST_F(ConsoleSend, OneInvoiceThenTheQueue) {
    const auto first = invoice("FV/C/1");
    auto sent = run({"--invoice-id", std::to_string(first)});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("\"ksef_status\": \"accepted\""), std::string::npos) << sent.out;
    EXPECT_EQ(column(first, "ksef_status"), "accepted");

    auto foreign = run({"--invoice-id", "999"});
    EXPECT_EQ(foreign.code, 1);
    EXPECT_NE(foreign.out.find("Faktura 999 nie istnieje lub nie należy do firmy 1"), std::string::npos) << foreign.out;

    const auto second = invoice("FV/C/2");
    auto queue = run({});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_EQ(queue.out,
              "{\n  \"data\": {\n    \"awaiting_ksef_number\": 0,\n    \"failed\": 0,\n    \"left_in_queue\": "
              "0,\n    \"sent\": 1,\n    \"upo_missing\": 0\n  }\n}\n");
    EXPECT_EQ(column(second, "ksef_status"), "accepted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
}

// KSeF accepts the invoice and fails its UPO: the run succeeds, and the
// warning, printed and answered, is the user's words alone.
TEST_F(ConsoleSend, AnInvoiceAcceptedWithoutItsUpoIsWarnedOfInPolish) {
    peer().add_fault(
        ksef_peer::Fault::server_error("GET /sessions/*/invoices/ksef/*/upo", 500, ksef_peer::ErrorBody::Json));
    const auto id = invoice("FV/U/1");
    const auto sent = run({"--invoice-id", std::to_string(id)});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    const std::string warning = "Nie udało się pobrać UPO: KSeF jest chwilowo niedostępny (HTTP 500).";
    EXPECT_EQ(nlohmann::json::parse(sent.out)["data"]["upo_warning"], warning) << sent.out;
    EXPECT_EQ(sent.err, warning + "\n");
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
}

// The company e-mails accepted invoices: the message reaches the contractor
// before the run ends.
TEST_F(ConsoleSend, AcceptedInvoiceIsMailedBeforeTheRunEnds) {
    test_support::SmtpServerOptions options;
    options.password = "tajne";
    test_support::SmtpServer smtp(temp_.path() / "smtp", options);
    execute("INSERT INTO smtp_config (company_id, host, port, encryption, username, password_encrypted, "
            "sender_email, enabled, auto_send_after_ksef) VALUES (1, '127.0.0.1', ?, 'none', 'jan', ?, "
            "'biuro@firma.pl', 1, 1)",
            smtp.port(), MUST(app_lib::crypto::encrypt_stored_secret("tajne")));
    execute("INSERT INTO contractors (id, name, nip, company_id, email, email_language) VALUES (9, 'Odbiorca S.A.', "
            "?, 1, 'ksiegowosc@odbiorca.pl', 'pl')",
            std::string(send_fixture::buyer_nip));
    const auto id = invoice("FV/M/1");
    execute("UPDATE invoices SET contractor_id = 9 WHERE id = ?", id);

    auto sent = run({"--invoice-id", std::to_string(id)});
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    // The server files a message as it accepts it; allow it a moment to land.
    for (int i = 0; i < 40 && smtp.messages().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(smtp.messages().size(), 1u) << sent.err;
    const auto message = nlohmann::json::parse(smtp.parsed_message(1));
    EXPECT_EQ(message["to"], "ksiegowosc@odbiorca.pl");
    EXPECT_EQ(message["subject"], "Faktura FV/M/1 od Firma");
    ASSERT_EQ(message["attachments"].size(), 1u);
    EXPECT_EQ(message["attachments"][0]["filename"], "Faktura-FV-M-1.pdf");
}

// No service runs on the database, and the console itself ends after the
// send: whether KSeF was out of reach or slowed the console down, the
// queued invoice's reason tells the user to send it again (after the time
// KSeF gave), for nobody will send it by itself.
TEST_F(ConsoleSend, WithoutAServiceAQueuedInvoiceIsToBeSentAgainByTheUser) {
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
        std::string reason_start;
    };
    const Case cases[] = {
        {"KSeF out of reach",
         ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html, 3),
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie."},
        {"a 429", ksef_peer::Fault::rate_limited("POST /sessions/online", "120"),
         "KSeF ograniczył liczbę zapytań. Faktura czeka w kolejce; wyślij ją ponownie po "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().add_fault(c.fault);
        const auto id = invoice(fmt::format("FV/W/{}", ++n));
        auto sent = run({"--invoice-id", std::to_string(id)});
        EXPECT_EQ(column(id, "ksef_status"), "ready_to_send") << sent.out << sent.err;
        const auto reason = column(id, "ksef_send_error").value_or("");
        EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
        EXPECT_EQ(reason.find("sama"), std::string::npos) << reason;
        execute("DELETE FROM ksef_rate_limits");
    }
}

// KSeF takes the upload and restarts before it tells the invoice's status
// (21173): the console's line says what the send knows, that the invoice
// goes again and KSeF's number is taken if KSeF holds it, never that it did
// not reach KSeF; the next send takes the copy KSeF had all along.
TEST_F(ConsoleSend, AfterKsefForgotTheSessionOfTheUploadTheLineSaysWhatIsKnown) {
    peer().set_settings({.invoice_pending_polls = 1});
    peer().add_fault(ksef_peer::Fault::restart_after_upload(true));
    const auto id = invoice("FV/K/1");
    const auto sent = run({"--invoice-id", std::to_string(id)});
    EXPECT_EQ(sent.code, 3);
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(sent.err, "KSeF nie zna już sesji, w której wysłano fakturę (mógł zostać ponownie uruchomiony). Faktura "
                        "czeka w kolejce na ponowną wysyłkę: jeśli KSeF ją ma, program przyjmie jej numer KSeF, a "
                        "jeśli nie, wyśle ją jeszcze raz.\n");

    const auto again = run({"--invoice-id", std::to_string(id)});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/K/1"), 1u);
}

// The same in a queue of two, the first accepted: the totals count the
// second by what came of it, as its own line would say, neither sent nor
// not sent but waiting for its KSeF number; the next run adopts KSeF's copy.
TEST_F(ConsoleSend, AQueueCountsTheUploadKsefHoldsAfterALostStatusAsAwaitingItsNumber) {
    peer().set_settings({.invoice_pending_polls = 1});
    auto second_upload = ksef_peer::Fault::restart_after_upload(true);
    second_upload.skip = 1;
    peer().add_fault(second_upload);
    const auto first = invoice("FV/Q/1");
    const auto second = invoice("FV/Q/2");
    const auto queue = run({});
    EXPECT_EQ(queue.code, 3);
    EXPECT_EQ(queue.out,
              "{\n  \"data\": {\n    \"awaiting_ksef_number\": 1,\n    \"failed\": 0,\n    \"left_in_queue\": "
              "0,\n    \"sent\": 1,\n    \"upo_missing\": 0\n  }\n}\n");
    EXPECT_EQ(queue.err, "Wysłano 1, czeka na numer KSeF 1, nie wysłano 0; przyczyny w statusach faktur\n");
    EXPECT_EQ(column(first, "ksef_status"), "accepted");
    EXPECT_EQ(column(second, "ksef_status"), "ready_to_send");

    const auto adopted = run({"--invoice-id", std::to_string(second)});
    EXPECT_EQ(adopted.code, 0) << adopted.out << adopted.err;
    EXPECT_EQ(column(second, "ksef_status"), "accepted");

    // The other side: an invoice that never reached KSeF is not sent.
    peer().clear_faults();
    peer().add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html, 3));
    const auto unsent = invoice("FV/Q/3");
    const auto again = run({});
    EXPECT_EQ(again.code, 3) << again.out << again.err;
    EXPECT_NE(
        again.out.find("\"awaiting_ksef_number\": 0,\n    \"failed\": 1,\n    \"left_in_queue\": 0,\n    \"sent\": 0,"),
        std::string::npos)
        << again.out;
    EXPECT_NE(again.err.find("Wysłano 0, nie wysłano 1; przyczyny w statusach faktur\n"), std::string::npos)
        << again.err;
    EXPECT_EQ(column(unsent, "ksef_status"), "ready_to_send");
    EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/Q/2"), 1u);
}

namespace send_local_test {

// The queue form's totals count each invoice once, by where it ended the
// pass, and say the ones the pass did not reach: a pending invoice whose
// session KSeF forgot is put back in the queue and sent again in the same
// pass (its two results are one invoice, waiting for its number or accepted),
// and a pass stopped by KSeF's call to send the first again leaves the
// second in the queue.
enum class Meanwhile {
    ForgetsEverySession,        // the first is pending; KSeF answers 21173 for every session
    ForgetsTheHeldSession,      // the first is pending; KSeF answers 21173 for its session alone (its UPO too)
    RestartsAfterTheFirstUpload // two queued; KSeF restarts once it took the first
};

struct QueueTotalsCase {
    const char* name;
    Meanwhile meanwhile;
    const char* first_ends;
    int code;
    nlohmann::json totals; // the "data" record printed
    const char* line;      // the last line on standard error
};

void PrintTo(const QueueTotalsCase& c, std::ostream* out) { *out << c.name; }

class ConsoleQueueTotals : public ConsoleSend, public ::testing::WithParamInterface<QueueTotalsCase> {};

} // namespace send_local_test

TEST_P(ConsoleQueueTotals, CountEachInvoiceOnceAndSayWhatWasLeftInTheQueue) {
    const QueueTotalsCase& c = GetParam();
    const bool two = c.meanwhile == Meanwhile::RestartsAfterTheFirstUpload;
    const auto first_id = two ? std::optional(invoice("FV/T/1")) : pending_invoice("FV/T/1");
    ASSERT_TRUE(first_id);
    const std::int64_t first = *first_id;
    std::optional<std::int64_t> second;
    if (two) {
        second = invoice("FV/T/2");
        execute("UPDATE invoices SET created_at = '2026-01-01' WHERE id = ?", first);
        peer().add_fault(ksef_peer::Fault::restart_after_upload(true));
    } else {
        const std::string held = c.meanwhile == Meanwhile::ForgetsTheHeldSession
                                     ? scalar_text("SELECT session_reference_number FROM ksef_pending_sends")
                                     : "";
        peer().add_fault(ksef_peer::Fault::session_not_found("GET /sessions/" + held, 50));
    }

    const auto queue = run({});
    EXPECT_EQ(queue.code, c.code) << queue.err;
    EXPECT_EQ(nlohmann::json::parse(queue.out), nlohmann::json({{"data", c.totals}})) << queue.out;
    EXPECT_TRUE(queue.err.ends_with(c.line)) << queue.err;
    EXPECT_EQ(column(first, "ksef_status"), c.first_ends);
    EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/T/1"), 1u);
    if (second) {
        EXPECT_EQ(column(*second, "ksef_status"), "ready_to_send");
        EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/T/2"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ConsoleQueueTotals,
    ::testing::Values(
        QueueTotalsCase{
            "EverySessionForgotten",
            Meanwhile::ForgetsEverySession,
            "ready_to_send",
            3,
            {{"awaiting_ksef_number", 1}, {"failed", 0}, {"left_in_queue", 0}, {"sent", 0}, {"upo_missing", 0}},
            "Wysłano 0, czeka na numer KSeF 1, nie wysłano 0; przyczyny w statusach faktur\n"},
        // Accepted and nothing else: the run succeeds, with only the UPO said missing.
        QueueTotalsCase{
            "HeldSessionForgotten",
            Meanwhile::ForgetsTheHeldSession,
            "accepted",
            0,
            {{"awaiting_ksef_number", 0}, {"failed", 0}, {"left_in_queue", 0}, {"sent", 1}, {"upo_missing", 1}},
            "Brak UPO 1 przyjętych faktur; pobierze je kolejna wysyłka\n"},
        QueueTotalsCase{
            "RestartAfterTheFirstOfTwo",
            Meanwhile::RestartsAfterTheFirstUpload,
            "ready_to_send",
            3,
            {{"awaiting_ksef_number", 1}, {"failed", 0}, {"left_in_queue", 1}, {"sent", 0}, {"upo_missing", 0}},
            "Wysłano 0, czeka na numer KSeF 1, nie wysłano 0, zostało w kolejce 1; przyczyny w statusach "
            "faktur\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that works the company's queue runs for the same data folder
// and environment: the console hands it a queue left waiting for KSeF to
// answer, so that reason promises the invoice goes by itself, and the service
// sends it once KSeF answers. The service refuses a queue's order while
// KSeF's block lasts, so after a 429 the user still sends it again.
TEST_F(ConsoleSend, BesideARunningServiceAQueueWaitingForKsefGoesByItself) {
    // The service's loop does no synchronisation of its own: only what is handed to it goes.
    execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    // Past the service's first look at the queues, which would send the invoice on its own.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
        std::string reason_start;
        bool goes_by_itself;
    };
    const Case cases[] = {
        {"KSeF out of reach",
         ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html, 3),
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.", true},
        {"a 429", ksef_peer::Fault::rate_limited("POST /sessions/online", "120"),
         "KSeF ograniczył liczbę zapytań. Faktura czeka w kolejce; wyślij ją ponownie po ", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().add_fault(c.fault);
        const auto id = invoice(fmt::format("FV/D/{}", ++n));
        auto sent = run({"--invoice-id", std::to_string(id)});
        // The reason the console wrote, as it printed it: the service it handed the queue to may be at the row already.
        const auto reason = c.goes_by_itself ? nlohmann::json::parse(sent.out)["data"]["error"].get<std::string>()
                                             : column(id, "ksef_send_error").value_or("");
        EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason << sent.out << sent.err;
        if (!c.goes_by_itself) continue;
        peer().clear_faults();
        // What the reason promised happens without the user.
        for (int i = 0; i < 300 && column(id, "ksef_status") != "accepted"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
    }
}

// The service's own synchronisation of the company waits for KSeF's slow
// exports and holds the company's lease: the console's send of one invoice,
// and of the queue, go through the service, whose synchronisation gives way
// to them, and reach KSeF within seconds, not when the synchronisation ends.
TEST_F(ConsoleSend, BesideTheServicesSynchronisationTheSendGoesThroughTheService) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 12});
    peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", std::chrono::seconds(2), 1000));
    const auto single = invoice("FV/L/1", "draft");
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    const auto synchronising = [&] {
        peer().clear_journal();
        return peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived,
                                        std::chrono::seconds(60));
    };
    ASSERT_TRUE(synchronising());

    auto started = std::chrono::steady_clock::now();
    auto sent = run({"--invoice-id", std::to_string(single)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_NE(sent.err.find("Firmę obsługuje teraz daemon (PID "), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("fakturę wysyła proces pracy w tle"), std::string::npos) << sent.err;
    EXPECT_EQ(column(single, "ksef_status"), "accepted");

    // The synchronisation that gave way runs again; the queue goes while it does.
    ASSERT_TRUE(synchronising());
    const auto queued = invoice("FV/L/2");
    started = std::chrono::steady_clock::now();
    auto queue = run({});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_EQ(queue.out, "{\n  \"data\": {\n    \"company_id\": 1,\n    \"status\": \"accepted\"\n  }\n}\n");
    EXPECT_NE(queue.err.find("kolejkę wysyła proces pracy w tle"), std::string::npos) << queue.err;
    while (column(queued, "ksef_status") != "accepted" &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(column(queued, "ksef_status"), "accepted");
}

namespace send_local_test {

// Folder B made a copy of folder A (its database, "daemon.json" and
// "preferences.json") while A's service synchronises the company and holds
// its lease; the sealed home's data folder then points at B.
class CopiedFolder : public ConsoleSend {
  protected:
    std::filesystem::path copy() const { return temp_.path() / "copy"; }
    std::filesystem::path copy_database() const {
        return copy() / app_lib::startup::database_file_name(app_lib::db::KsefEnvironment::Test);
    }
    void make_copy() {
        std::filesystem::create_directories(copy());
        execute("VACUUM INTO ?", copy_database().string());
        for (const char* name : {"daemon.json", "preferences.json"})
            if (std::filesystem::exists(temp_.path() / name))
                std::filesystem::copy_file(temp_.path() / name, copy() / name);
        point_home_at(copy());
        peer().clear_journal();
    }
    void point_home_at(const std::filesystem::path& folder) {
        const auto home_link = temp_.path() / "home" / "XDG_DATA_HOME" / "pl.tovo.tolvka";
        std::filesystem::remove(home_link);
        std::filesystem::create_directory_symlink(folder, home_link);
    }
    void start_synchronising_service() {
        peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 12});
        peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", std::chrono::seconds(2), 1000));
        service_.emplace(temp_.path());
        info_ = service_->wait_for_endpoint();
        ASSERT_TRUE(info_) << test_support::read_file(temp_.path() / "serve.err");
        ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived,
                                             std::chrono::seconds(60)));
        ASSERT_EQ(count("SELECT COUNT(*) FROM sync_lease WHERE owner = 'daemon'"), 1);
    }
    // The copy's lease row as A's live service holds it, for `lasting` on.
    void hold_copy_for_service(std::chrono::seconds lasting) {
        const auto now = app_lib::util::now();
        in_copy("INSERT OR REPLACE INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES "
                "(1, 'daemon', ?, 'copied', ?, ?)",
                std::int64_t{info_->pid}, app_lib::coordination::format_lease_timestamp(now),
                app_lib::coordination::format_lease_timestamp(now + lasting));
    }
    template <class... Args> void in_copy(const std::string& text, const Args&... args) {
        auto connection = MUST(app_lib::db::Connection::open({copy_database()}));
        MUST(connection.execute(text, args...));
    }
    bool any_upload() {
        return std::ranges::any_of(peer().journal(), [](const ksef_peer::JournalEntry& entry) {
            return entry.method == "POST" && entry.path.ends_with("/invoices");
        });
    }

    std::optional<cli_test::ServiceProcess> service_;
    std::optional<app_lib::daemon::DaemonInfo> info_;
};

} // namespace send_local_test

// B's console never hands its invoice to A's service, which works on another
// database: A's invoice of the same id stays a draft there and KSeF receives
// nothing from A; B's console does the work itself or says why it cannot,
// and a send through the service is refused with the cause.
TEST_F(CopiedFolder, ACopiedFoldersConsoleNeverHandsItsInvoiceToTheOtherFoldersService) {
    const auto id = invoice("FV/K/1", "draft");
    start_synchronising_service();
    make_copy();

    auto through = cli_test::ConsoleSend::run({"send", "--invoice-id", std::to_string(id)});
    EXPECT_NE(through.code, 0);
    EXPECT_NE(through.out.find("pracuje na innej bazie danych"), std::string::npos) << through.out << through.err;
    // The copy's lease is A's service's for the whole wait of B's console. As
    // copied, the row may be gone (A's service between two of its steps) or
    // run out during the wait on a slow machine, and B's console would then
    // rightly take the company over.
    hold_copy_for_service(std::chrono::minutes(10));
    auto sent = run({"--invoice-id", std::to_string(id)});
    EXPECT_EQ(sent.err.find("proces pracy w tle"), std::string::npos) << sent.err;
    EXPECT_EQ(sent.out.find("\"ksef_status\": \"accepted\""), std::string::npos) << sent.out;

    point_home_at(temp_.path());
    EXPECT_EQ(column(id, "ksef_status"), "draft");
    EXPECT_FALSE(any_upload());
}

// The same copy whose "daemon.json" names no database, or names the copy's
// own: the console takes neither for its folder's service by a missing name,
// and the service takes no order that names another database than its own,
// so neither the invoice nor the queue reaches A's service at any door.
TEST_F(CopiedFolder, NoDoorHandsWorkOverByADescriptorThatDoesNotNameTheServicesDatabase) {
    const auto id = invoice("FV/K/1", "draft");
    start_synchronising_service();
    make_copy();
    const auto descriptor = copy() / "daemon.json";
    const auto published = nlohmann::json::parse(test_support::read_file(descriptor));
    // The copy's lease as A's service holds it, running out three seconds on,
    // so that a console refused its hand-over does the work itself soon.
    auto hold_for_service = [&] { hold_copy_for_service(std::chrono::seconds(3)); };
    struct Case {
        const char* descriptor;
        std::optional<std::string> database;
    };
    const Case cases[] = {
        {"without a database", std::nullopt},
        {"naming the copy's database", app_lib::daemon::database_identity(copy_database())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        auto written = published;
        written.erase("database");
        if (c.database) written["database"] = *c.database;
        test_support::write_file(descriptor, written.dump());
        std::filesystem::permissions(descriptor,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        hold_for_service();
        in_copy("UPDATE invoices SET ksef_status = 'draft', ksef_number = NULL WHERE id = ?", id);

        auto through = cli_test::ConsoleSend::run({"send", "--invoice-id", std::to_string(id)});
        EXPECT_NE(through.code, 0) << through.out << through.err;
        auto one = run({"--invoice-id", std::to_string(id)});
        EXPECT_EQ(column(id, "ksef_status"), "draft") << one.out << one.err;
        in_copy("UPDATE invoices SET ksef_status = 'ready_to_send', ksef_number = NULL WHERE id = ?", id);
        hold_for_service();
        auto queue = run({});
        EXPECT_EQ(queue.err.find("kolejkę wysyła proces pracy w tle"), std::string::npos) << queue.err;
    }
}

namespace send_local_test {

// A service that works only what it is asked to, beside a console's `send --local`.
class PromptSendLocal : public cli_test::PromptConsoleSend {
  protected:
    cli_test::Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"send", "--local"});
        return cli_test::PromptConsoleSend::run(std::move(args));
    }
};

} // namespace send_local_test

// The company's lease held, beside a running service, by a holder that is
// not that service (another process named daemon, or one of another name
// with the service's process id): the console waits for it as for any
// holder, then sends the invoice itself, and hands nothing to the service.
TEST_F(PromptSendLocal, ALeaseHeldByAnotherThanTheServiceIsWaitedForNotHandedOver) {
    cli_test::ServiceProcess service(temp_.path());
    const auto info = service.wait_for_endpoint();
    ASSERT_TRUE(info) << test_support::read_file(temp_.path() / "serve.err");
    const std::pair<const char*, std::int64_t> holders[] = {{"daemon", info->pid + 100000}, {"cli", info->pid}};
    int n = 0;
    for (const auto& [owner, pid] : holders) {
        SCOPED_TRACE(owner);
        const auto id = invoice(fmt::format("FV/H/{}", ++n), "draft");
        // Renewed a moment ago; free once it runs out, three seconds on.
        const auto now = app_lib::util::now();
        execute("INSERT OR REPLACE INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES "
                "(1, ?, ?, 'another', ?, ?)",
                std::string(owner), pid, app_lib::coordination::format_lease_timestamp(now),
                app_lib::coordination::format_lease_timestamp(now + std::chrono::seconds(3)));
        auto sent = run({"--invoice-id", std::to_string(id)});
        EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
        EXPECT_NE(sent.err.find("czekam na zwolnienie"), std::string::npos) << sent.err;
        EXPECT_EQ(sent.err.find("proces pracy w tle"), std::string::npos) << sent.err;
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
    }
}

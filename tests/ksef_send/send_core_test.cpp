// The send routine against the KSeF peer with a migrated database: what each
// outcome stores, the events, the UPO, retries, outages and the environment
// guard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/ksef_send.hpp"
#include "crypto/primitives.hpp"
#include "ksef/session_records.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/documents.hpp"
#include "support/data_paths.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using namespace app_lib::commands::ksef_send;
using core_events::CoreEvent;

namespace send_core_test {

constexpr const char* seller_nip = "5265877635";
constexpr const char* buyer_nip = "1234563218";

class SendCore : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        ksef_peer::Account account;
        account.nip = seller_nip;
        account.tokens = {"token"};
        peer().add_account(account);
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        client_ = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                         {.pause = [this](std::chrono::milliseconds) {
                                             if (on_pause) on_pause();
                                         }});
        auto log_in = [this](std::int64_t) -> Result<std::string> {
            ++authentications_;
            return ksef_client_test::log_in(*client_, seller_nip, "token");
        };
        access_.ensure_session = log_in;
        access_.refresh_or_reauthenticate = log_in;
        access_.client_for_environment = [this](db::KsefEnvironment) -> Result<std::shared_ptr<ksef::KsefClient>> {
            return client_;
        };
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                        "city) VALUES (1, 'Firma', '{}', 'Długa', '5', '00-001', 'Warszawa')",
                        seller_nip));
    }
    void TearDown() override {
        state_.reset();
        client_.reset();
        KsefPeerTest::TearDown();
    }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    std::optional<std::string> column(std::int64_t id, const std::string& name) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(
            fmt::format("SELECT {} FROM invoices WHERE id = ?", name),
            [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, id));
    }
    std::int64_t count(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(query, [](const db::Row& row) { return row.get_first<std::int64_t>(); }));
    }

    // A ready invoice with a buyer, one line at 100 net and 23% VAT.
    std::int64_t invoice(const std::string& number, const std::string& status = "ready_to_send") {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code, gross_total, net_total) VALUES (?, "
            "'2026-03-01', 'issued', ?, 'invoice', 'VAT', 1, 'Odbiorca S.A.', ?, 'NIP', '7', '30-001', 'Kraków', "
            "'PL', 123, 100)",
            number, status, buyer_nip));
        const auto id = connection->last_insert_rowid();
        sql(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                        "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', "
                        "23, 123);"
                        "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                        "VALUES ({0}, '23', 100, 23, 123);",
                        id));
        return id;
    }

    Result<SendInvoiceResult> send(std::int64_t id, AdoptDuplicate adopt = AdoptDuplicate::No) {
        return send_invoice_core(*state_, sink_, access_, state_->environment_generation.load(), 1, id, adopt);
    }

    // "old>new" of every status change.
    std::vector<std::string> status_changes() {
        std::vector<std::string> out;
        for (const auto& p : sink_.payloads_of(CoreEvent::InvoiceStatusChanged))
            out.push_back(p.at("old_status").get<std::string>() + ">" + p.at("new_status").get<std::string>());
        return out;
    }

    // Invoices KSeF accepted, over every session of the seller.
    std::uint32_t invoices_in_ksef() {
        const auto token = ksef_client_test::log_in(*client_, seller_nip, "token");
        auto listed = MUST(ksef::to_result(ksef::ksef_get_json<ksef::SessionsQueryResponse>(
            *client_, "/sessions?sessionType=Online&pageSize=100", token)));
        std::uint32_t n = 0;
        for (const auto& s : listed.sessions) n += s.successful_invoice_count;
        return n;
    }

    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    std::shared_ptr<ksef::KsefClient> client_;
    SendAccess access_;
    core_events::RecordingSink sink_;
    std::function<void()> on_pause;
    int authentications_ = 0;
};

} // namespace send_core_test

using namespace send_core_test;

TEST_F(SendCore, AcceptedInvoiceKeepsNumberVerificationDataAndUpo) {
    const auto id = invoice("FV/1/2026");
    auto result = send(id);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->ksef_status, "accepted");
    EXPECT_EQ(result->upo_warning, std::nullopt);
    ASSERT_TRUE(result->ksef_number);
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_EQ(column(id, "ksef_number"), result->ksef_number);
    EXPECT_EQ(column(id, "ksef_reference_number"), result->ksef_reference_number);
    const auto xml = column(id, "xml_content");
    ASSERT_TRUE(xml);
    const std::string hash = crypto::sha256_base64(*xml);
    EXPECT_EQ(column(id, "verification_code"), hash);
    auto link = column(id, "qr_code_url");
    ASSERT_TRUE(link);
    std::string url_hash = hash;
    for (auto& ch : url_hash) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (url_hash.ends_with('=')) url_hash.pop_back();
    EXPECT_TRUE(link->ends_with(fmt::format("/{}/01-03-2026/{}", seller_nip, url_hash))) << *link;
    const auto upo = column(id, "upo_xml");
    ASSERT_TRUE(upo);
    EXPECT_EQ(test_support::xsd_errors_of("upo", *upo), "");
    EXPECT_TRUE(column(id, "upo_timestamp"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo_data WHERE ksef_number = '" + *result->ksef_number +
                    "' AND company_id = 1 AND upo_xml IS NOT NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_session_invoices WHERE ksef_number = '" + *result->ksef_number + "'"),
              1);

    EXPECT_EQ(status_changes(), (std::vector<std::string>{"ready_to_send>sending", "sending>accepted"}));
    std::vector<std::string> order;
    for (const auto& [kind, payload] : sink_.events())
        order.push_back(kind == CoreEvent::KsefSendProgress ? payload.at("step").get<std::string>()
                                                            : std::string(core_events::core_event_name(kind)));
    order.erase(std::unique(order.begin(), order.end()), order.end());
    EXPECT_EQ(order,
              (std::vector<std::string>{"invoice:status-changed", "opening_session", "sending_xml", "closing_session",
                                        "polling_status", "fetching_upo", "invoice:status-changed"}));
}

TEST_F(SendCore, OnlyADefiniteRefusalIsStoredAsRejected) {
    struct Case {
        const char* name;
        std::vector<ksef_peer::Fault> faults;
        std::optional<std::string> stored_xml;
        std::string status;
        std::string error_start;
    };
    std::vector<Case> cases{
        {"session refuses sends", {ksef_peer::Fault::session_refusing_sends()}, {}, "rejected", "KSeF API error 21180"},
        {"document KSeF cannot verify", {}, "<Faktura/>", "rejected", "Błąd weryfikacji pliku faktury"},
        {"answer lost and session list down",
         {ksef_peer::Fault::lost_answer(),
          ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Empty)},
         {},
         "pending",
         "KSeF network error"},
        {"send answered 429",
         {ksef_peer::Fault::rate_limited("POST /sessions/online/", "120")},
         {},
         "pending",
         "KSeF rate limited (429), retry after 120s"},
        {"open answered 503",
         {ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html)},
         {},
         "pending",
         "KSeF HTTP error 503"},
        {"open answered 401 once",
         {ksef_peer::Fault::server_error("POST /sessions/online", 401, ksef_peer::ErrorBody::Empty)},
         {},
         "accepted",
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        peer().clear_faults();
        for (const auto& fault : c.faults) peer().add_fault(fault);
        const auto id = invoice(fmt::format("FV/T/{}", ++n));
        if (c.stored_xml) sql(fmt::format("UPDATE invoices SET xml_content = '{}' WHERE id = {}", *c.stored_xml, id));
        auto result = send(id);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->ksef_status, c.status) << c.name;
        EXPECT_EQ(column(id, "ksef_status"), c.status) << c.name;
        EXPECT_TRUE(result->error.value_or("").starts_with(c.error_start)) << c.name << ": " << *result->error;
        EXPECT_EQ(column(id, "ksef_send_error"), result->error) << c.name;
    }
}

TEST_F(SendCore, LostAnswerEndsAcceptedAfterTheLookUpWithOneInvoiceSent) {
    peer().add_fault(ksef_peer::Fault::lost_answer());
    const auto id = invoice("FV/2/2026");
    auto result = send(id);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->ksef_status, "accepted");
    int sends = 0;
    for (const auto& entry : peer().journal())
        if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++sends;
    EXPECT_EQ(sends, 1);
}

TEST_F(SendCore, RetryOfAPendingInvoiceAdoptsTheCopyKsefHolds) {
    peer().set_settings({.invoice_pending_polls = 0}); // sessions count the invoice without a poll
    peer().add_fault(ksef_peer::Fault::lost_answer());
    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Empty));
    const auto id = invoice("FV/3/2026");
    ASSERT_EQ(MUST(send(id)).ksef_status, "pending");
    const auto document = column(id, "xml_content");

    auto retried = retry_send_invoice_core(*state_, sink_, access_, 1, id);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->ksef_status, "accepted");
    EXPECT_EQ(column(id, "xml_content"), document); // the same document went again
    EXPECT_EQ(invoices_in_ksef(), 1u);

    // A different document under that number is refused with the comparison's text.
    const auto other = ksef_peer::generate_fa3({seller_nip, buyer_nip, "FV/3/2026", "2026-03-01", 1, 200.0});
    sql(fmt::format("UPDATE invoices SET ksef_status = 'pending', xml_content = '{}' WHERE id = {}", other, id));
    auto refused = retry_send_invoice_core(*state_, sink_, access_, 1, id);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->ksef_status, "rejected");
    EXPECT_EQ(refused->error, fmt::format("KSeF ma już inną fakturę o numerze {}: kwota brutto 246.00 (w KSeF "
                                          "123.00). Jeśli to osobny dokument, nadaj tej fakturze nowy numer.",
                                          *retried->ksef_number));
}

TEST_F(SendCore, RetryAcceptsOnlyStoppedSends) {
    for (const char* status : {"accepted", "draft", "ready_to_send", "local", "synced"}) {
        const auto id = invoice(std::string("FV/R/") + status, status);
        auto refused = retry_send_invoice_core(*state_, sink_, access_, 1, id);
        ASSERT_FALSE(refused) << status;
        EXPECT_EQ(refused.error().message,
                  "Ponowne wysłanie możliwe tylko dla odrzuconych, oczekujących lub zawieszonych faktur");
        EXPECT_EQ(column(id, "ksef_status"), status);
    }
    auto missing = retry_send_invoice_core(*state_, sink_, access_, 1, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

TEST_F(SendCore, UpoNotYetAvailableLeavesLocalVerificationData) {
    peer().add_fault(ksef_peer::Fault::upo_not_ready());
    const auto id = invoice("FV/4/2026");
    auto result = send(id);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->ksef_status, "accepted");
    EXPECT_TRUE(result->upo_warning.value_or("").starts_with("Nie udało się pobrać UPO: UPO fetch error: "))
        << result->upo_warning.value_or("");
    EXPECT_EQ(column(id, "verification_code"), crypto::sha256_base64(*column(id, "xml_content")));
    EXPECT_TRUE(column(id, "qr_code_url"));
    EXPECT_EQ(column(id, "upo_xml"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo_data"), 0);
}

TEST_F(SendCore, SwitchWhilePollingLeavesTheInvoiceSendingWithoutEvents) {
    const auto id = invoice("FV/5/2026");
    on_pause = [this] {
        for (const auto& p : sink_.payloads_of(CoreEvent::KsefSendProgress))
            if (p.at("step") == "closing_session") state_->environment_generation += 2;
    };
    auto result = send(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, long_abort_text);
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    EXPECT_EQ(status_changes(), std::vector<std::string>{"ready_to_send>sending"});
}

TEST_F(SendCore, ThreeServerFailuresDeclareAnOutageOnceAndAnAnswerEndsIt) {
    peer().add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Empty, 4));
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(MUST(send(invoice(fmt::format("FV/O/{}", i)))).ksef_status, "pending");
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefOutageDetected).size(), 1u);
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefOutageResolved).empty());
    ASSERT_EQ(MUST(send(invoice("FV/O/5"))).ksef_status, "accepted");
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefOutageResolved).size(), 1u);
}

TEST_F(SendCore, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string status, kind, direction;
        std::string error;
    };
    const std::vector<Case> cases{
        {"pro-forma", "draft", "proforma", "issued",
         "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano wpłatę\", "
         "aby przekształcić ją w fakturę VAT lub zaliczkową."},
        {"accepted", "accepted", "invoice", "issued",
         "Tylko faktury w statusie szkic lub do wysłania mogą być wysłane do KSeF"},
        {"received", "draft", "invoice", "received", "Tylko faktury wystawione mogą być wysłane do KSeF"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = invoice(fmt::format("FV/X/{}", ++n), c.status);
        sql(fmt::format("UPDATE invoices SET document_kind = '{}', direction = '{}' WHERE id = {}", c.kind, c.direction,
                        id));
        auto result = send(id);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.error) << c.name;
        EXPECT_EQ(column(id, "ksef_status"), c.status) << c.name;
    }
    auto missing = send(999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_TRUE(sink_.events().empty());
}

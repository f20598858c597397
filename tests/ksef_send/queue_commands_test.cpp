// The send-queue blocker and the commands around the send queue and the UPO
// file, against a migrated database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/registry.hpp"
#include "daemon/records.hpp"
#include "ksef/send_queue_blocker.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using core_events::CoreEvent;

namespace queue_commands_test {

// Drives the send-queue commands through the command table, as a caller would by name, with a
// freshly migrated database in its own temporary directory for each test. Tests seed rows with
// `sql` and `invoice`, then act either through `call` or directly on the shared `state_`, whose
// database is the one `pool_` opened. Blocker events land in `sink_` because the tests pass it to
// the setter themselves. `temp_` is declared first so that it is destroyed last, after the pool
// and state that work inside its directory.
class QueueCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        // The two companies differ on purpose: company 1 has a full address and is the one the
        // commands act for. Company 2 has no address, which the verdict test needs, and its
        // invoices must be refused as foreign.
        sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES "
            "(1, 'Firma', '5265877635', 'Długa', '5', '00-001', 'Warszawa');"
            "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Inna', '5260000002');");
    }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    std::int64_t count(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(query, [](const db::Row& row) { return row.get_first<std::int64_t>(); }));
    }
    // Folds success and failure into one JSON value, so a refusal compares equal to its plain
    // message. A test that expects an object should check the shape before reading fields, since a
    // failure arrives here without any other sign.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        commands::CommandContext context;
        context.state = state_;
        auto outcome = commands::call_command(commands::command_table(), context, tasks_, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }
    // Adds an accepted invoice for the given company; an absent number or UPO is stored as NULL.
    // Every row gets the number FV/1, so tests tell them apart by the returned id alone.
    std::int64_t invoice(std::int64_t company, std::optional<std::string> ksef_number,
                         std::optional<std::string> upo_xml) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "document_kind, invoice_type, company_id, gross_total, net_total, ksef_number, "
                                 "upo_xml) VALUES ('FV/1', '2026-03-01', 'issued', 'accepted', 'invoice', 'VAT', ?, "
                                 "123, 100, ?, ?)",
                                 company, ksef_number, upo_xml));
        // The row id belongs to the connection that did the insert, so it must be read before that
        // connection is let go.
        return connection->last_insert_rowid();
    }

    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    commands::TaskPool tasks_{1};
    core_events::RecordingSink sink_;
};

} // namespace queue_commands_test

using namespace queue_commands_test;

TEST_F(QueueCommands, SendingCommandsAreRegistered) {
    // EXPECT rather than ASSERT, so one run names every command that is absent from the table.
    for (const char* name :
         {"ksef_send_invoice", "ksef_retry_send_invoice", "get_invoice_upo_file", "ksef_fetch_missing_upo",
          "get_send_queue_blocker", "take_queue_returned_notices", "take_sending_recovery_notice"})
        EXPECT_NE(commands::command_table().find(name), nullptr) << name;
}

TEST_F(QueueCommands, UpoFileIsNamedAfterTheKsefNumber) {
    // The line breaks around the document are deliberate: the answer must return the stored text
    // untrimmed.
    const std::string upo = "\n<Potwierdzenie/>\n";
    struct Case {
        std::optional<std::string> ksef_number;
        std::string file_name;
    };
    // The number is trimmed, then each character unfit for a file name becomes one underscore: "
    // 12/34 ą5 " gives 12_34__5, where the space and the two-byte ą count as one each. A blank or
    // NULL number drops the suffix altogether.
    const std::vector<Case> cases{
        {"5265877635-20260301-0A1B2C3D4E5F-AB", "UPO_5265877635-20260301-0A1B2C3D4E5F-AB.xml"},
        {" 12/34 ą5 ", "UPO_12_34__5.xml"},
        {"   ", "UPO.xml"},
        {std::nullopt, "UPO.xml"},
    };
    for (const auto& c : cases) {
        auto answer = call("get_invoice_upo_file", {{"invoiceId", invoice(1, c.ksef_number, upo)}});
        // Ordered JSON compares members in sequence, so file_name must also come before xml.
        EXPECT_EQ(answer, (nlohmann::ordered_json{{"file_name", c.file_name}, {"xml", upo}}))
            << c.ksef_number.value_or("null");
    }
    // A UPO of nothing but whitespace counts as not stored, even though the column is not NULL.
    EXPECT_EQ(call("get_invoice_upo_file", {{"invoiceId", invoice(1, "N", " \n ")}}),
              "Aplikacja nie ma zapisanej treści UPO tej faktury (data przyjęcia pochodzi z innego źródła, np. z "
              "kopii zapasowej albo importu konfiguracji), więc nie ma czego zapisać.");
    // This invoice has both a number and a UPO, so only its company can cause the refusal.
    EXPECT_EQ(call("get_invoice_upo_file", {{"invoiceId", invoice(2, "N", upo)}}),
              "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

TEST_F(QueueCommands, BlockerIsSetRefreshedAndClearedWithItsEvents) {
    // Every write carries the environment generation it was decided under; the last call below
    // uses a different one to show that it is turned away.
    const auto generation = state_->environment_epoch.current();
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1, generation,
                                 ksef::BlockerVerdict::blocked("Brak adresu"));
    auto blocker = call("get_send_queue_blocker");
    ASSERT_TRUE(blocker.is_object()) << blocker.dump();
    EXPECT_EQ(blocker.at("reason"), "Brak adresu");
    // Repeating the same reason must stay silent; only a changed reason is announced.
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1, generation,
                                 ksef::BlockerVerdict::blocked("Brak adresu"));
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1, generation,
                                 ksef::BlockerVerdict::blocked("Brak miasta"));
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1, generation,
                                 ksef::BlockerVerdict::clear());
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1, generation,
                                 ksef::BlockerVerdict::clear());
    // Five calls leave three events: set, changed reason and cleared. The repeated "Brak adresu"
    // and the second clear add none, and a cleared blocker is sent as null.
    std::vector<std::string> reasons;
    for (const auto& p : sink_.payloads_of(CoreEvent::KsefQueueBlockerChanged))
        reasons.push_back(p.at("blocker").is_null() ? "null" : p.at("blocker").at("reason").get<std::string>());
    EXPECT_EQ(reasons, (std::vector<std::string>{"Brak adresu", "Brak miasta", "null"}));
    EXPECT_EQ(call("get_send_queue_blocker"), nullptr);

    // The capture has to exist before the call whose warning it checks.
    test_support::LogCapture logs;
    ksef::set_send_queue_blocker(state_->environment_epoch, state_->db_pool, sink_, 1,
                                 util::EpochToken{generation.generation + 2}, ksef::BlockerVerdict::blocked("x"));
    EXPECT_TRUE(logs.contains(log::Level::Warn, ksef::send_queue_blocker_log_target,
                              "Queue: environment switched — blocker of company 1 left as is"));
    // The blocker was cleared above, so a row here could only come from the call with the foreign
    // generation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_send_queue_blockers"), 0);
}

TEST_F(QueueCommands, VerdictAfterAPass) {
    // A reason wins even when the last argument is true. Without one, true gives Unknown, and
    // false gives Clear only if the company's own data has no defect.
    EXPECT_EQ(ksef::decide_blocker_verdict(pool_, 1, "Brak", true).kind, ksef::BlockerVerdict::Kind::Blocked);
    EXPECT_EQ(ksef::decide_blocker_verdict(pool_, 1, std::nullopt, true).kind, ksef::BlockerVerdict::Kind::Unknown);
    EXPECT_EQ(ksef::decide_blocker_verdict(pool_, 1, std::nullopt, false).kind, ksef::BlockerVerdict::Kind::Clear);
    // Company 2 has no address: still defective, the row stays as it is.
    EXPECT_EQ(ksef::decide_blocker_verdict(pool_, 2, std::nullopt, false).kind, ksef::BlockerVerdict::Kind::Unknown);
}

TEST_F(QueueCommands, NoticesAreHandedOverOnce) {
    app_state::push_queue_returned_notices(state_->queue_returned_notices,
                                           {{5, "FV/5", "brak korekty"}, {6, "FV/6", "brak korekty"}});
    auto first = call("take_queue_returned_notices");
    // Stops the test here if the list is short, before its first element is read.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].at("invoice_number"), "FV/5");
    // Taking empties the list, so the second call gives an empty array, whereas the recovery
    // notice below gives null once taken.
    EXPECT_EQ(call("take_queue_returned_notices"), nlohmann::ordered_json::array());

    // All three lists are empty and only the failed listing is set: that alone is enough for the
    // notice to be kept and handed over.
    app_state::store_sending_recovery_notice(state_->sending_recovery_notice,
                                             daemon::SendingRecoveredPayload{{}, {}, {}, true});
    EXPECT_EQ(call("take_sending_recovery_notice"),
              nlohmann::ordered_json::parse(R"({"resent":[],"reverted":[],"stuck":[],"listing_failed":true})"));
    EXPECT_EQ(call("take_sending_recovery_notice"), nullptr);
}

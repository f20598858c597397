// The profile-routing commands, the assignment of parked documents, the
// duplicate back-fill and the re-fetch of one invoice from the KSeF peer.
#include <gtest/gtest.h>

#include "commands/ksef_refetch.hpp"
#include "commands/profile_routing.hpp"
#include "commands/registry.hpp"
#include "fixtures.hpp"
#include "ksef/sync/store.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/peer.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace ksef_sync_test;
using namespace app_lib::commands::profile_routing;
using app_lib::core_events::CoreEvent;
using app_lib::db::Direction;
using app_lib::log::Level;

// The fixture gives the commands a context built on the same state and database that the tests
// fill and query, plus a sink that records events. Parked documents come in through the real store
// of the sync, while duplicate copies are written by SQL so that each test decides which columns
// differ.
class RoutingCommands : public SyncDbTest {
  protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        context_.state = state_;
        context_.app.events = events_;
    }
    // Stores a received document and insists that it was parked instead of saved as an invoice.
    // The callers enable routing first and use a buyer's name that has no rule yet. A failing
    // ASSERT leaves only this helper, so the test that called it runs on.
    void park(const Doc& doc, const char* number) {
        auto outcome = app_lib::ksef::sync::store_synced_invoices(
            pool_, state_, app_lib::db::KsefEnvironment::Test, *events_, number, 1, parsed(doc), Direction::Received);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        ASSERT_TRUE(std::holds_alternative<app_lib::ksef::sync::StoreParked>(*outcome));
    }
    // Both extra strings must begin with a comma and list the same number of items, as in ",
    // notes" with ", ''". The id returned is the highest one, which is the new row because nothing
    // else inserts in between.
    std::int64_t copy(std::int64_t company, const char* number, const char* extra_columns = "",
                      const char* extra_values = "") {
        sql(fmt::format("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                        "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number{}) VALUES ({}, "
                        "'received', 'VAT', 'FV/1', '2026-03-02', 'PLN', 100, 23, 123, 'synced', '{}'{})",
                        extra_columns, company, number, extra_values));
        return scalar("SELECT MAX(id) FROM invoices");
    }
    // The file name is built from the invoice and the type, so attachments of different copies do
    // not share a name. The company is passed separately from the invoice and must match its
    // owner, because the back-fill is expected to change both.
    void attach(std::int64_t invoice, std::int64_t company, const char* type = "invoice") {
        sql(fmt::format("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, "
                        "original_name) VALUES ({0}, {1}, '{2}', 'plik-{0}-{2}.pdf', 'skan.pdf')",
                        invoice, company, type));
    }

    std::shared_ptr<app_lib::core_events::RecordingSink> events_ =
        std::make_shared<app_lib::core_events::RecordingSink>();
    app_lib::commands::CommandContext context_;
};

TEST_F(RoutingCommands, TheTenCommandsAreRegistered) {
    const auto& table = app_lib::commands::command_table();
    for (auto name :
         {"ksef_refetch_invoice", "list_profile_routes", "list_pending_assignment_groups", "delete_profile_route",
          "reassign_profile_route", "get_split_profiles_enabled", "set_split_profiles_enabled", "assign_pending_name",
          "preview_backfill_duplicates", "run_backfill_duplicates"})
        EXPECT_NE(table.find(name), nullptr) << name;
    // Looking names up would not reveal two commands registered under one name, so that is checked
    // on its own.
    EXPECT_TRUE(table.duplicate_names().empty());
}

TEST_F(RoutingCommands, RulesAndThePreference) {
    // Without a stored preference the splitting is off.
    EXPECT_FALSE(MUST(get_split_profiles_enabled(context_)));
    MUST(set_split_profiles_enabled(context_, true));
    EXPECT_TRUE(MUST(get_split_profiles_enabled(context_)));
    EXPECT_EQ(scalar<std::string>("SELECT value FROM app_preferences WHERE key = 'split_profiles_by_name'"), "true");
    // The value is compared with its case: 'TRUE' is not the 'true' that the setter writes, so it
    // reads as off and leaves a warning in the log.
    sql("UPDATE app_preferences SET value = 'TRUE' WHERE key = 'split_profiles_by_name'");
    {
        test_support::LogCapture log;
        EXPECT_FALSE(MUST(get_split_profiles_enabled(context_)));
        EXPECT_TRUE(log.contains(Level::Warn, "app_lib::ksef::profile_routing",
                                 "Unexpected split_profiles_by_name value: 'TRUE', defaulting to false"));
    }

    // The rows are inserted out of order on purpose. The list is sorted by NIP and then by name,
    // so the rule for 1111111111, inserted last, comes first.
    sql("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES ('3935777054', 'b', 1), "
        "('3935777054', 'B', 2), ('1111111111', 'a', 1)");
    auto routes = MUST(list_profile_routes(context_));
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].nip, "1111111111");
    EXPECT_EQ(routes[1].party_name, "B"); // byte order: upper case first
    EXPECT_EQ(routes[1].company_name, "Kowalski Najem");

    const auto id = routes[1].id;
    // No company 99 exists, so the change is refused and the rule still points at company 2, as
    // read back below.
    auto refused = reassign_profile_route(context_, id, 99);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Nie udało się zaktualizować reguły routingu: "))
        << refused.error().text();
    EXPECT_EQ(scalar(fmt::format("SELECT company_id FROM profile_name_routes WHERE id = {}", id)), 2);
    MUST(reassign_profile_route(context_, id, 1));
    // Deleting a rule that does not exist is a success, not an error. Only the next call removes a
    // row, which leaves two of the three.
    MUST(delete_profile_route(context_, 12345));
    MUST(delete_profile_route(context_, id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM profile_name_routes"), 2);
}

TEST_F(RoutingCommands, AssigningAParkedNameStoresItsDocumentsForTheChosenProfile) {
    enable_routing();
    Doc doc;
    doc.buyer_name = "Kowalski Najem";
    park(doc, ksef_a);
    park(doc, ksef_b);
    park(doc, ksef_c);
    // For an issued document the user's own side is the seller, for a received one the buyer. The
    // same name and NIP are therefore put on the seller, so that this document joins the group of
    // the three received ones.
    Doc issued = doc;
    issued.seller_name = "Kowalski Najem";
    issued.seller_nip = "3935777054";
    issued.number = "FV/W/1";
    auto outcome =
        app_lib::ksef::sync::store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, *events_,
                                                   "3935777054-X", 1, parsed(issued), Direction::Issued);
    ASSERT_TRUE(outcome.has_value());
    // Cutting the stored XML of one document makes it unreadable at assignment, while the other
    // three remain good.
    sql(fmt::format("UPDATE pending_invoice_assignments SET raw_xml = '<Faktura>' WHERE ksef_ref = '{}'", ksef_b));

    auto groups = MUST(list_pending_assignment_groups(context_));
    ASSERT_EQ(groups.size(), 1u);
    // The group counts three received and one issued document, and the two flags say that it holds
    // both directions.
    EXPECT_EQ(groups[0],
              (app_lib::ksef::profile_routing::PendingAssignmentGroup{"3935777054", "Kowalski Najem", 4, true, true}));

    test_support::LogCapture log;
    auto result = MUST(assign_pending_name(context_, "3935777054", "Kowalski Najem", 2));
    // One unreadable document does not stop the others: the received a and c and the issued one
    // are stored, and b is reported under its KSeF number as a file name.
    EXPECT_EQ(result.stored, 3u);
    EXPECT_EQ(result.failed, 1u);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].file_name, std::string(ksef_b) + ".xml");
    EXPECT_TRUE(log.contains(Level::Warn, "app_lib::commands::profile_routing",
                             "assign_pending_name (NIP 3935777054, 'Kowalski Najem'): zapisano 3, pominięto 1"));
    // The failed document stays in the queue under its KSeF number and is not lost, while the
    // stored ones leave it.
    EXPECT_EQ(scalar<std::string>("SELECT ksef_ref FROM pending_invoice_assignments"), ksef_b);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE company_id = 2"), 3);
    // The event is raised for received documents only, so the three stored invoices give two
    // events.
    EXPECT_EQ(events_->payloads_of(CoreEvent::InvoiceReceivedFromSync).size(), 2u);

    // A profile that does not exist: the rule is refused and the queue stays.
    auto refused = assign_pending_name(context_, "3935777054", "Kowalski Najem", 99);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Nie udało się zapisać reguły routingu: "));
    EXPECT_EQ(scalar("SELECT company_id FROM profile_name_routes"), 2);
}

// A rule is saved only under a NIP that the NIP rule of the registers takes,
// in its ten-digit form, so the parked documents of the group are found.
TEST_F(RoutingCommands, AssigningRefusesANipTheNipRuleRefuses) {
    // The last digit of a NIP is a check digit. For 393577705 the weights 6, 5, 7, 2, 3, 4, 5, 6,
    // 7 give the sum 213, and 213 mod 11 is 4, so 3935777054 passes and 3935777055 does not. A
    // zero-width space is named by its code because it would be invisible in the message, and a
    // blank entry gets the same text as one with nine digits.
    const struct {
        const char* nip;
        const char* refusal;
    } refused[] = {
        {"3935\u200b777054", "NIP reguły routingu: tekst zawiera niedozwolony znak (U+200B)."},
        {"3935777055", "NIP reguły routingu: NIP 3935777055 ma błędną cyfrę kontrolną."},
        {"393577705", "NIP reguły routingu: NIP musi składać się z 10 cyfr."},
        {" ", "NIP reguły routingu: NIP musi składać się z 10 cyfr."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.nip);
        auto result = assign_pending_name(context_, c.nip, "Kowalski Najem", 2);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.refusal);
        // The error names the field as well, so a form can show it at the right input.
        EXPECT_EQ(result.error().field, "nip");
    }
    // The NIP is checked before anything is written, so none of the refusals leaves a rule behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM profile_name_routes"), 0);

    enable_routing();
    Doc doc;
    doc.buyer_name = "Kowalski Najem";
    park(doc, ksef_a);
    // The dashes are dropped before the rule is saved and the queue is searched. Parked documents
    // are kept under the plain ten digits, so searching with the dashed text would find none of
    // them.
    auto result = MUST(assign_pending_name(context_, "393-577-70-54", "Kowalski Najem", 2));
    EXPECT_EQ(result.stored, 1u);
    EXPECT_EQ(scalar<std::string>("SELECT nip FROM profile_name_routes"), "3935777054");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_invoice_assignments"), 0);
}

TEST_F(RoutingCommands, BackfillCollapsesCopiesAndTheKeptCopyTakesTheAttachments) {
    // Set A: three copies, the rule names the company of the middle one.
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (3, 'Trzeci', '3935777054')");
    // Each copy carries something different: a1 is paid and has the name that the rule matches, a2
    // belongs to the company the rule names, and a3 is read and has the only note with visible
    // text. After the merge a2 has to hold all of it.
    const auto a1 = copy(1, ksef_a, ", own_party_name, is_paid, notes", ", 'Kowalski Najem', 1, '  '");
    const auto a2 = copy(2, ksef_a, ", notes", ", ''");
    const auto a3 = copy(3, ksef_a, ", is_read, notes", ", 1, ' uwaga '");
    attach(a1, 1);
    attach(a3, 3, "other");
    // The link points at a3, which will be removed, so it shows whether references are moved to
    // the kept copy. The inner copy() call inserts the correction itself, an invoice with a number
    // of its own that is not part of any set.
    sql(fmt::format("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                    "original_invoice_number, original_issue_date) VALUES ({}, {}, 'FV/1', '2026-03-02')",
                    copy(1, "KOR-1"), a3));
    // Set B: the same name, but both copies hold an attachment of one type.
    const auto b1 = copy(1, ksef_b, ", own_party_name", ", 'Kowalski Najem'");
    const auto b2 = copy(2, ksef_b);
    attach(b1, 1);
    attach(b2, 2);
    // Set C: a name without a rule.
    copy(1, ksef_c, ", own_party_name", ", 'Inna Nazwa'");
    copy(2, ksef_c);
    sql("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES ('3935777054', 'Kowalski Najem', 2)");

    // Three sets exist and only A can be settled, where removing a1 and a3 gives two removable
    // copies. B is held back by its clashing attachments and C by its missing rule, so just the
    // name of C is listed as unmapped.
    auto preview = MUST(preview_backfill_duplicates(context_));
    EXPECT_EQ(preview.duplicate_sets, 3u);
    EXPECT_EQ(preview.resolved_sets, 1u);
    EXPECT_EQ(preview.unresolved_sets, 2u);
    EXPECT_EQ(preview.removable_duplicates, 2u);
    EXPECT_EQ(preview.unmapped_names,
              (std::vector<app_lib::ksef::profile_routing::UnmappedName>{{"3935777054", "Inna Nazwa", 1}}));
    // 3 copies of A, the correction, 2 of B and 2 of C make 8 rows, so the preview has removed
    // nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 8);

    auto run = MUST(run_backfill_duplicates(context_));
    // The run matches the preview: one set settled, two copies removed, two sets left alone.
    EXPECT_EQ(run, (app_lib::ksef::profile_routing::DuplicateBackfillResult{1, 2, 2}));
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM invoices WHERE ksef_number = '{}'", ksef_a)), 1);
    // The kept row stays with company 2, is paid because of a1 and read because of a3. A note of
    // nothing but spaces counts as empty, so the one from a1 is passed over, and the note taken
    // from a3 keeps its outer spaces.
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT company_id || '|' || is_paid || '|' || is_read || '|' || notes "
                                              "FROM invoices WHERE id = {}",
                                              a2)),
              "2|1|1| uwaga ");
    // The attachments of set B are left out because they stay where they were. Those of A must
    // change their company along with their invoice, from 1 and 3 to 2.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(invoice_id || ':' || company_id || ':' || attachment_type, ',') "
                                  "FROM (SELECT * FROM invoice_attachments WHERE invoice_id NOT IN (" +
                                  std::to_string(b1) + ", " + std::to_string(b2) + ") ORDER BY attachment_type)"),
              fmt::format("{0}:2:invoice,{0}:2:other", a2));
    EXPECT_EQ(scalar("SELECT original_invoice_id FROM invoice_correction_links"), a2);
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM invoices WHERE ksef_number = '{}'", ksef_b)), 2);

    // Running again is harmless: nothing is left to settle, and the two open sets are counted as
    // before.
    auto again = MUST(run_backfill_duplicates(context_));
    EXPECT_EQ(again, (app_lib::ksef::profile_routing::DuplicateBackfillResult{0, 0, 2}));
}

// Runs the re-fetch against a peer that holds one invoice, while the local copy of the same KSeF
// number has different contents. A rewrite shows up as the local values giving way to the peer's.
// The session callbacks are scripted for each test, so it decides which token is stale and whether
// a renewal works.
class Refetch : public RoutingCommands {
  protected:
    void SetUp() override {
        RoutingCommands::SetUp();
        auto started = ksef_peer::Peer::start();
        ASSERT_TRUE(started) << started.error().text();
        peer_ = std::move(*started);
        ksef_peer::Account account;
        account.nip = "3935777054";
        account.tokens = {"token"};
        peer_->add_account(account);
        client_ = MUST(app_lib::ksef::to_result(
            app_lib::ksef::new_ksef_client(app_lib::db::KsefEnvironment::Test, peer_->api_url(),
                                           {std::chrono::milliseconds(5000), 256u << 20, [](auto) {}})));
        Doc doc;
        doc.number = "FV/KSeF";
        doc.lines = {Line{"Z KSeF", "23", 200.0}};
        // The peer assigns the KSeF number, and the local row is created under it, which is what
        // ties the two together. The copy is marked as read so that the reset of that flag by a
        // rewrite can be seen.
        number_ = peer_->seed_invoice({fa_xml(doc), *app_lib::util::parse_rfc3339("2026-03-02T10:00:00Z"), ""});
        id_ = copy(1, number_.c_str(), ", is_read", ", 1");
        // The copy is set to 'accepted' because copy() writes 'synced', and the change back would
        // otherwise not be visible. The old line must disappear in a rewrite, while the bank
        // account has no counterpart in the document from KSeF.
        sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted' WHERE id = {0}; INSERT INTO invoice_line_items "
                        "(invoice_id, line_number, name, quantity, unit_net_price, net_amount, vat_rate, vat_amount, "
                        "gross_amount) VALUES ({0}, 1, 'Stara', 1, 1, 1, '23', 0.23, 1.23); "
                        "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number) VALUES ({0}, 0, "
                        "'PL61109010140000071219812874')",
                        id_));
    }
    void TearDown() override {
        // The client is released before its peer stops. The pointer is tested because TearDown
        // also runs after a SetUp that ended early, when no peer was started.
        client_.reset();
        if (peer_) peer_->stop();
        RoutingCommands::TearDown();
    }
    // The first token handed out is stale, so a request made with it is answered with 401. Each
    // renewal then takes the next entry of the list: "login" stands for a real login at the peer,
    // any other text is returned as the token itself, and an empty list means that the renewal is
    // refused.
    app_lib::commands::ksef_refetch::RefetchSession session(std::vector<std::string> renewed_tokens) {
        // The list is shared through a pointer because a std::function copies its lambda; with a
        // list inside the lambda, each copy would start again from the first token.
        auto tokens = std::make_shared<std::deque<std::string>>(renewed_tokens.begin(), renewed_tokens.end());
        return {
            [](std::int64_t) -> app_lib::Result<std::string> { return std::string("stary-token"); },
            [this, tokens](std::int64_t) -> app_lib::Result<std::string> {
                // Counted before the list is checked, so refused renewals are counted too.
                ++reauthentications_;
                if (tokens->empty()) return app_lib::fail("odmowa");
                auto token = tokens->front();
                tokens->pop_front();
                return token == "login" ? ksef_client_test::log_in(*client_, "3935777054", "token") : token;
            },
            [this](app_lib::db::KsefEnvironment) -> app_lib::Result<std::shared_ptr<const app_lib::ksef::KsefClient>> {
                return std::shared_ptr<const app_lib::ksef::KsefClient>(client_);
            }};
    }
    app_lib::Result<void> refetch(std::vector<std::string> tokens) {
        return app_lib::commands::ksef_refetch::refetch_invoice_core(context_.app, state_, id_, session(tokens));
    }
    // Gathers the parts a rewrite touches into one string: number, status, read flag, lines with
    // their calc_mode, and the number of bank accounts. In SQL a NULL in any part makes the whole
    // result NULL, so an invoice without lines would not give a usable text.
    std::string stored() {
        return scalar<std::string>(fmt::format(
            "SELECT invoice_number || '|' || ksef_status || '|' || is_read || '|' || (SELECT group_concat(name || ':' "
            "|| calc_mode) FROM invoice_line_items WHERE invoice_id = {0}) || '|' || (SELECT COUNT(*) FROM "
            "invoice_bank_accounts WHERE invoice_id = {0}) FROM invoices WHERE id = {0}",
            id_));
    }

    std::unique_ptr<ksef_peer::Peer> peer_;
    std::shared_ptr<app_lib::ksef::KsefClient> client_;
    std::string number_;
    std::int64_t id_ = 0;
    int reauthentications_ = 0;
};

TEST_F(Refetch, A401ReauthenticatesOnceAndTheInvoiceIsRewritten) {
    auto result = refetch({"login"});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(reauthentications_, 1);
    // Compared with the prepared row, the number and the line come from KSeF, the status goes from
    // accepted to synced and the read flag from 1 back to 0.
    EXPECT_EQ(stored(), "FV/KSeF|synced|0|Z KSeF:od_stu|1"); // no account in the XML: the stored one stays
    auto changed = events_->payloads_of(CoreEvent::InvoiceStatusChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["old_status"], "accepted");
    EXPECT_EQ(changed[0]["new_status"], "synced");
}

TEST_F(Refetch, FailuresLeaveTheInvoiceAsItWas) {
    const std::string before = stored();
    // The renewed token is stale as well. The second 401 is reported as the error and there is no
    // further renewal.
    auto twice = refetch({"inny-stary"});
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().text().starts_with("KSeF zwróciło błąd: 401 Unauthorized: ")) << twice.error().text();

    auto refused = refetch({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Ponowne uwierzytelnienie nie powiodło się podczas pobierania faktury: odmowa");
    // The events of both calls so far are in this sink, so a single one shows that a refused
    // renewal raises it and a second 401 does not.
    EXPECT_EQ(events_->payloads_of(CoreEvent::KsefAuthExpired).size(), 1u);

    peer_->add_fault(ksef_peer::Fault::server_error("GET /invoices/ksef/", 404, ksef_peer::ErrorBody::Empty));
    auto missing = refetch({"login"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), fmt::format("Faktura {} nie została znaleziona w KSeF (404)", number_));

    // The trigger breaks the write part of the way, when the VAT summary is inserted. The invoice
    // can then be unchanged only if everything written before it is rolled back.
    sql("CREATE TRIGGER refuse_summary BEFORE INSERT ON invoice_vat_summary BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
    auto failed_insert = refetch({"login"});
    ASSERT_FALSE(failed_insert.has_value());
    EXPECT_TRUE(failed_insert.error().text().starts_with("Nie udało się zapisać podsumowania VAT: "))
        << failed_insert.error().text();
    // One comparison covers the four failures above, since nothing restores the invoice between
    // them. It has to come before the next statement, which changes the status that stored()
    // includes.
    EXPECT_EQ(stored(), before);

    sql(fmt::format("UPDATE invoices SET ksef_status = 'rejected' WHERE id = {}", id_));
    auto rejected = refetch({"login"});
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().text(), "Ponowne pobranie z KSeF możliwe tylko dla faktur zaakceptowanych lub "
                                       "zsynchronizowanych (aktualny status: rejected)");
}

// The environment is switched while KSeF is asked for the document: what
// KSeF answers belongs to the environment left, and no invoice is rewritten.
TEST_F(Refetch, ASwitchWhileKsefIsAskedRewritesNothing) {
    const std::string before = stored();
    auto switching = session({});
    // The epoch is changed while the token is being obtained, and the token itself is valid. KSeF
    // could therefore deliver the document, and what stops the write is the comparison with the
    // epoch taken before this call.
    switching.ensure_token = [this](std::int64_t) -> app_lib::Result<std::string> {
        state_->environment_epoch.bump();
        return ksef_client_test::log_in(*client_, "3935777054", "token");
    };
    auto result = app_lib::commands::ksef_refetch::refetch_invoice_core(context_.app, state_, id_, switching);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Operacja przerwana — zmieniono środowisko; nic nie zostało zapisane.");
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(events_->payloads_of(CoreEvent::InvoiceStatusChanged).empty());
}

} // namespace

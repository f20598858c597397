// Opening an invoice, the read and paid flags, and deletion.
#include <gtest/gtest.h>

#include "commands/invoices/read.hpp"
#include "core_fixture.hpp"
#include "invoices/delete.hpp"
#include "invoices/files.hpp"
#include "invoices/load.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using namespace app_lib::commands::invoice_commands;
using app_lib::log::Level;
using invoices_test::Row;

namespace {

// Lets a test compare what a command answers with what the invoices row really holds.
class ReadFlags : public invoices_test::InvoiceDb {
  protected:
    // The column is put into the SQL text, since a placeholder can bind a value but not a column
    // name. The flags are stored as integers, so callers compare with 0 and 1. The read goes
    // straight to the table, past the commands being tested.
    std::int64_t flag(std::int64_t id, std::string_view column) {
        return scalar<std::int64_t>(fmt::format("SELECT {} FROM invoices WHERE id = {}", column, id));
    }
};

TEST_F(ReadFlags, OpeningMarksReadOnce) {
    auto id = insert({.number = "O/1", .is_read = 0});
    // Backdates the row, so that any later change of updated_at shows. Without this, a mark made
    // within the same second as the insert could leave an equal text. No WHERE is needed while
    // this is the sole invoice.
    sql("UPDATE invoices SET updated_at = '2000-01-01 00:00:00'");
    // Fetching the details is the read that leaves the flag alone: both the answer and the row
    // still say unread.
    auto details = call("get_invoice_details", {{"id", id}});
    EXPECT_EQ(details["invoice"]["is_read"], false);
    EXPECT_EQ(flag(id, "is_read"), 0);

    // Opening through this command marks the invoice, and the answer already carries the new flag
    // rather than the 0 the row held when the call began.
    auto opened = call("get_invoice", {{"id", id}});
    EXPECT_EQ(opened["invoice"]["is_read"], true);
    EXPECT_EQ(flag(id, "is_read"), 1);
    EXPECT_NE(scalar<std::string>("SELECT updated_at FROM invoices"), "2000-01-01 00:00:00");
    // An event is recorded as its name, a space and its payload. The doubled braces are fmt
    // escapes, so id 1 gives {"invoice_id":1,"new_is_read":true}.
    EXPECT_EQ(frontend->events(), (std::vector<std::string>{fmt::format(
                                      R"(invoice:read-status-changed {{"invoice_id":{},"new_is_read":true}})", id)}));
    // The invoice is read by now, so opening it again changes nothing and the event count stays at
    // one.
    call("get_invoice", {{"id", id}});
    EXPECT_EQ(frontend->events().size(), 1u);

    // An invoice of company 2 is refused to the active company, and the refused opening must not
    // mark it on the way.
    add_company(2);
    auto foreign = insert({.number = "O/2", .company_id = 2, .is_read = 0});
    EXPECT_EQ(call("get_invoice", {{"id", foreign}}),
              fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", foreign));
    EXPECT_EQ(flag(foreign, "is_read"), 0);
}

TEST_F(ReadFlags, FailedMarkingIsNotReportedAsRead) {
    auto id = insert({.number = "O/3", .is_read = 0});
    // The trigger aborts an UPDATE that names is_read, while reads still work. That makes the
    // marking fail without making the loading fail.
    sql("CREATE TRIGGER refuse_read BEFORE UPDATE OF is_read ON invoices BEGIN SELECT RAISE(ABORT, 'zablokowane'); "
        "END");
    test_support::LogCapture logs;
    // A failed mark does not fail the opening: the invoice is still returned, with the flag as
    // stored, no event goes out, and the cause ends up in the log.
    auto opened = call("get_invoice", {{"id", id}});
    EXPECT_EQ(opened["invoice"]["is_read"], false);
    EXPECT_EQ(flag(id, "is_read"), 0);
    EXPECT_TRUE(frontend->events().empty());
    EXPECT_TRUE(logs.any_message_contains(fmt::format("Failed to auto-mark invoice {} as read: ", id)));
}

TEST_F(ReadFlags, PaidFlag) {
    auto id = insert({.number = "P/1"});
    EXPECT_TRUE(call("set_invoice_paid", {{"id", id}, {"isPaid", true}}).is_null());
    // The user's mark is kept in internal_is_paid, apart from is_paid, which this command leaves
    // at 0.
    EXPECT_EQ(flag(id, "internal_is_paid"), 1);
    EXPECT_EQ(flag(id, "is_paid"), 0);
    // Marking an already paid invoice again is a success with a null answer, whereas an id with no
    // row (here id + 50) is an error.
    EXPECT_TRUE(call("set_invoice_paid", {{"id", id}, {"isPaid", true}}).is_null());
    EXPECT_EQ(call("set_invoice_paid", {{"id", id + 50}, {"isPaid", true}}),
              "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_TRUE(frontend->events().empty());
}

// The user's mark never makes unpaid an invoice whose own document says it
// was paid: the call names it and changes nothing, alone or among others.
TEST_F(ReadFlags, WhatTheDocumentSaysPaidStaysPaid) {
    const auto cash = insert({.number = "G/1", .direction = "received"});
    const auto also_cash = insert({.number = "G/2", .direction = "received"});
    const auto marked = insert({.number = "G/3", .direction = "received"});
    // The two kinds of paid are written by SQL because the user's command sets internal_is_paid
    // alone. G/1 and G/2 are paid by their documents, G/3 by the user's mark.
    sql(fmt::format("UPDATE invoices SET is_paid = 1 WHERE id IN ({}, {}); UPDATE invoices SET internal_is_paid = 1 "
                    "WHERE id = {}",
                    cash, also_cash, marked));
    const std::string one =
        "Faktura G/1 jest zapłacona według jej dokumentu — nie można oznaczyć jej jako niezapłaconej.";
    // The same sentence is expected from the single command and from the bulk one given a single
    // id.
    EXPECT_EQ(call("set_invoice_paid", {{"id", cash}, {"isPaid", false}}), one);
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {cash}}, {"isPaid", false}}), one);
    // The text names just the invoices that block the call, G/1 and G/2, and not in the order the
    // ids were given (G/3, G/2, G/1).
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {marked, also_cash, cash}}, {"isPaid", false}}),
              "Faktury G/1, G/2 są zapłacone według ich dokumentów — nie można oznaczyć ich jako niezapłaconych.");
    // The refusal covers the whole list: G/3 could have been unmarked by itself, yet it keeps its
    // mark.
    EXPECT_EQ(flag(marked, "internal_is_paid"), 1);
    EXPECT_TRUE(frontend->events().empty());
    // Marked paid they may be, and what the user alone marked is unmarked.
    EXPECT_TRUE(call("set_invoice_paid", {{"id", cash}, {"isPaid", true}}).is_null());
    // G/3 already has the user's mark, so G/2 is the one row that changes and the answer is 1.
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {marked, also_cash}}, {"isPaid", true}}), 1);
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {marked}}, {"isPaid", false}}), 1);
    // G/3 was unmarked by the call before, so this one finds nothing to change and still answers
    // null.
    EXPECT_TRUE(call("set_invoice_paid", {{"id", marked}, {"isPaid", false}}).is_null());
    EXPECT_EQ(flag(marked, "internal_is_paid"), 0);
}

TEST_F(ReadFlags, BulkMarking) {
    auto a = insert({.number = "B/1"});
    auto b = insert({.number = "B/2"});
    add_company(2);
    auto foreign = insert({.number = "B/3", .company_id = 2});
    // An empty list is answered with 0 even with no active company (the std::nullopt), a case in
    // which get_unread_count is refused.
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", nlohmann::json::array()}, {"isPaid", true}}, std::nullopt), 0);
    // Marks b first, so that the next call finds it already paid.
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {b}}, {"isPaid", true}}), 1);
    // The event names the first listed id even when only another one changed.
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {b, a, a, foreign}}, {"isPaid", true}}), 1);
    // The answer of 1 comes from four listed ids: b was paid already, a counts once though listed
    // twice, and the invoice of company 2 is passed over without an error.
    EXPECT_EQ(flag(foreign, "internal_is_paid"), 0);
    EXPECT_EQ(frontend->events().back(),
              fmt::format(R"(invoice:paid-status-changed {{"invoice_id":{},"new_is_paid":true}})", b));

    test_support::LogCapture logs;
    // Remembers the count so that the two calls below, which change nothing, can be shown to emit
    // nothing.
    const auto events = frontend->events().size();
    EXPECT_EQ(call("mark_invoices_paid", {{"ids", {a, b}}, {"isPaid", true}}), 0);
    EXPECT_TRUE(logs.contains(Level::Warn, flags_log_target,
                              "mark_invoices_paid: none of 2 IDs updated — all already in target state (is_paid=true) "
                              "or company mismatch"));
    // Rows inserted without is_read start as read, so this changes none of them. The same outcome
    // is logged at Debug here but at Warn for the paid flag.
    EXPECT_EQ(call("mark_invoices_read", {{"ids", {a, b}}, {"isRead", true}}), 0);
    EXPECT_TRUE(logs.contains(Level::Debug, flags_log_target,
                              "mark_invoices_read: none of 2 IDs updated — all already in target state (is_read=true) "
                              "or company mismatch"));
    EXPECT_EQ(frontend->events().size(), events);

    // From here on the frontend refuses events. The marking is stored all the same: the answer is
    // 2, the unread count agrees, and the failed event is just a warning.
    frontend->refuse = true;
    EXPECT_EQ(call("mark_invoices_read", {{"ids", {a, b}}, {"isRead", false}}), 2);
    EXPECT_TRUE(logs.contains(Level::Warn, flags_log_target,
                              "Failed to emit invoice:read-status-changed after bulk mark-read: okno zamknięte"));
    EXPECT_EQ(call("get_unread_count"), 2);
}

TEST_F(ReadFlags, MarkOneRead) {
    auto id = insert({.number = "M/1", .is_read = 0});
    // An unread pro-forma is not counted, so the unread count is 1 and not 2.
    insert({.number = "M/2", .kind = "proforma", .is_read = 0});
    EXPECT_EQ(call("get_unread_count"), 1);
    EXPECT_TRUE(call("mark_invoice_read", {{"id", id}}).is_null());
    EXPECT_EQ(frontend->events().size(), 1u);
    test_support::LogCapture logs;
    // An invoice already read and an id that does not exist are treated alike: a null answer, no
    // event and a Debug line.
    EXPECT_TRUE(call("mark_invoice_read", {{"id", id}}).is_null());
    EXPECT_TRUE(call("mark_invoice_read", {{"id", 999}}).is_null());
    EXPECT_EQ(frontend->events().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Debug, flags_log_target,
                              "mark_invoice_read: invoice 999 was already read or not found (company_id=1)"));
    EXPECT_EQ(call("get_unread_count", nlohmann::json::object(), std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

class Deleting : public invoices_test::InvoiceDb {
  protected:
    // The condition is pasted in as raw SQL, so "1" counts every invoice of every company.
    std::int64_t count(std::string_view where) {
        return scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM invoices WHERE {}", where));
    }
    // Adds the attachment row directly, for company 1, with the name serving as both type and
    // filename. With with_file false the row points at a file that is not on disk. The path is
    // returned either way, so a test can check whether the file survives.
    std::filesystem::path attach(std::int64_t id, std::string_view name, bool with_file = true) {
        sql(fmt::format("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, "
                        "original_name) VALUES ({}, 1, '{}', '{}', 'plik')",
                        id, name, name));
        auto path = data_dir / "attachments" / name;
        if (with_file) {
            // The folder is made just when a file is written, so a test that attaches none can
            // check that nothing created it.
            std::filesystem::create_directories(path.parent_path());
            test_support::write_file(path, "treść");
        }
        return path;
    }
};

TEST_F(Deleting, DeletableStatusesAndRefusals) {
    auto draft = insert({.number = "D/1", .status = "draft"});
    auto local = insert({.number = "D/2", .direction = "received", .status = "local"});
    auto rejected = insert({.number = "D/3", .status = "rejected"});
    EXPECT_TRUE(call("delete_invoice", {{"id", draft}}).is_null());
    EXPECT_TRUE(call("delete_invoice", {{"id", local}}).is_null());
    EXPECT_TRUE(call("delete_invoice", {{"id", rejected}}).is_null());
    EXPECT_EQ(frontend->events(), (std::vector<std::string>{fmt::format("invoice:deleted {}", draft),
                                                            fmt::format("invoice:deleted {}", local),
                                                            fmt::format("invoice:deleted {}", rejected)}));
    // None of the three invoices had attachments, and deleting them must not leave an attachments
    // folder behind.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "attachments"));

    for (const char* status : {"ready_to_send", "pending", "accepted", "synced"}) {
        auto id = insert({.number = "S", .status = status});
        EXPECT_EQ(call("delete_invoice", {{"id", id}}), not_deletable_text) << status;
    }
    // One being sent is refused by that cause: it waits for KSeF's word.
    auto sending = insert({.number = "FV/S/1", .status = "sending"});
    EXPECT_EQ(call("delete_invoice", {{"id", sending}}),
              "Faktura FV/S/1 jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.");
    // Five rows remain: the four refused in the loop and the one being sent. The event count is
    // still the three real deletions.
    EXPECT_EQ(count("1"), 5);
    EXPECT_EQ(frontend->events().size(), 3u);
    add_company(2);
    // A draft could be deleted by its status, so the refusal here comes from the company alone,
    // and it reads as if the invoice were missing.
    auto foreign = insert({.number = "F", .company_id = 2, .status = "draft"});
    EXPECT_EQ(call("delete_invoice", {{"id", foreign}}), invoice_missing_text);
}

TEST_F(Deleting, LinkedInvoicesAreRefusedAndKeepTheirFiles) {
    // Both are drafts, so their status allows deletion and the link between them is what refuses
    // it.
    auto advance = insert({.number = "ZAL/1", .type = "ADVANCE", .status = "draft"});
    auto settlement = insert({.number = "ROZ/1", .type = "SETTLEMENT", .status = "draft"});
    sql(fmt::format(
        "INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
        "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES ({}, {}, "
        "'[]', 'ZAL/1', 1, 0, 1)",
        settlement, advance));
    // The file shows that a refused deletion stops before it touches the disk.
    auto file = attach(advance, "zal.pdf");
    EXPECT_EQ(call("delete_invoice", {{"id", advance}}),
              "Nie można usunąć faktury powiązanej z inną fakturą (rozliczeniową lub korektą). Najpierw usuń lub "
              "edytuj powiązaną fakturę.");
    EXPECT_TRUE(std::filesystem::exists(file));
    // The link blocks one side only: the settlement can be deleted and takes the link row with it,
    // after which the advance can go too, along with its file.
    EXPECT_TRUE(call("delete_invoice", {{"id", settlement}}).is_null());
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_advance_links"), 0);
    EXPECT_TRUE(call("delete_invoice", {{"id", advance}}).is_null());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Deleting, AttachmentFiles) {
    auto id = insert({.number = "A/1", .status = "draft"});
    auto kept = attach(id, "istnieje.pdf");
    attach(id, "brak.pdf", false);
    sql(fmt::format("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, "
                    "original_name) VALUES ({}, 1, 'x', '../poza.txt', 'x')",
                    id));
    // Joining the attachments folder with '../poza.txt' leads here, to a file outside that folder,
    // which must survive the deletion.
    auto outside = data_dir / "poza.txt";
    test_support::write_file(outside, "nie ruszać");
    test_support::LogCapture logs;
    // Neither the missing file nor the refused name stops the deletion of the invoice or of the
    // file that is in place.
    EXPECT_TRUE(call("delete_invoice", {{"id", id}}).is_null());
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(logs.contains(Level::Warn, update_log_target,
                              fmt::format("Skipping attachment with invalid path '../poza.txt' for invoice {}: "
                                          "Nieprawidłowa ścieżka załącznika",
                                          id)));
    // The missing file is skipped silently: the refused name is the only warning.
    int warnings = 0;
    // Each comparison adds 1 or 0. The target is checked too, so warnings from elsewhere do not
    // count.
    for (const auto& record : logs.records())
        warnings += record.level == Level::Warn && record.target == update_log_target;
    EXPECT_EQ(warnings, 1);
}

TEST_F(Deleting, UnresolvableAttachmentsFolderStopsBeforeDeleting) {
    auto with_file = insert({.number = "A/2", .status = "draft"});
    auto plain = insert({.number = "A/3", .status = "draft"});
    attach(with_file, "a.pdf", false);
    // The core takes the folder lookup as a parameter, so a test can put a failing one in its
    // place.
    auto refuse = [](const db::Pool&) -> Result<std::filesystem::path> {
        return fail("Nie udało się utworzyć katalogu załączników: brak miejsca");
    };
    auto refused = delete_invoice_core(pool, 1, with_file, refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Nie udało się usunąć faktury: nie można rozwiązać katalogu załączników: Nie "
                                      "udało się utworzyć katalogu załączników: brak miejsca");
    // The lookup comes before the DELETE, so its failure leaves the row where it was.
    EXPECT_EQ(count(fmt::format("id = {}", with_file)), 1);
    // The same failing lookup does no harm to an invoice without attachments, since the folder is
    // not looked up for it.
    EXPECT_TRUE(delete_invoice_core(pool, 1, plain, refuse));
}

// The status is checked, then (while the attachment folder is looked up) another
// window finalises the invoice: the DELETE must not remove it.
TEST_F(Deleting, FinalisedBetweenCheckAndDeleteIsKept) {
    auto id = insert({.number = "G/1", .status = "draft"});
    // The attachment is needed for the race: without one the folder lookup, which plays the other
    // window below, would not run.
    attach(id, "g.pdf");
    // Changes the status through a connection of its own and then resolves the real folder, so the
    // deletion carries on to its DELETE with an outdated check.
    auto finalise_meanwhile = [&](const db::Pool& p) -> Result<std::filesystem::path> {
        auto connection = TRY(p->acquire());
        TRY(connection->execute("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = ?", id));
        return invoices::files::resolve_attachments_dir(p, data_dir);
    };
    auto refused = delete_invoice_core(pool, 1, id, finalise_meanwhile);
    ASSERT_FALSE(refused);
    // The refusal goes by the status found after the failed DELETE. ready_to_send cannot be
    // deleted, so the text is the usual one for such invoices.
    EXPECT_EQ(refused.error().text(), not_deletable_text);
    EXPECT_EQ(count(fmt::format("id = {} AND ksef_status = 'ready_to_send'", id)), 1);
    // Files are removed after the row is gone, so a DELETE that removes nothing leaves them too.
    EXPECT_TRUE(std::filesystem::exists(data_dir / "attachments" / "g.pdf"));

    // Rejected in between (still deletable, but not the status that was checked).
    sql(fmt::format("UPDATE invoices SET ksef_status = 'draft' WHERE id = {}", id));
    // Rejected invoices can be deleted, so this shows that the DELETE is tied to the exact status
    // that was checked, not to any deletable one.
    auto reject_meanwhile = [&](const db::Pool& p) -> Result<std::filesystem::path> {
        auto connection = TRY(p->acquire());
        TRY(connection->execute("UPDATE invoices SET ksef_status = 'rejected' WHERE id = ?", id));
        return invoices::files::resolve_attachments_dir(p, data_dir);
    };
    refused = delete_invoice_core(pool, 1, id, reject_meanwhile);
    ASSERT_FALSE(refused);
    // The new status would allow deletion, so the user is told to refresh and try again instead.
    EXPECT_EQ(refused.error().text(),
              "Status faktury zmienił się w trakcie usuwania. Odśwież widok i spróbuj ponownie.");
    EXPECT_EQ(count(fmt::format("id = {}", id)), 1);
}

TEST_F(Deleting, RealisingInvoiceReturnsTheProformaToPending) {
    auto proforma = insert({.number = "PF/1", .kind = "proforma", .status = "draft"});
    auto invoice = insert({.number = "FV/1", .status = "draft"});
    // The link is stored on both sides: the pro-forma names the invoice that realised it, and the
    // invoice names its parent. Here {0} is the pro-forma and {1} the invoice.
    sql(fmt::format("UPDATE invoices SET proforma_status = 'realized', realized_as_invoice_id = {1} WHERE id = {0}; "
                    "UPDATE invoices SET parent_proforma_id = {0} WHERE id = {1}",
                    proforma, invoice));
    test_support::LogCapture logs;
    EXPECT_TRUE(call("delete_invoice", {{"id", invoice}}).is_null());
    // IFNULL is needed because joining a NULL with || makes the whole text NULL, which would hide
    // the status as well.
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT proforma_status || '|' || IFNULL(realized_as_invoice_id, 'null') "
                                              "FROM invoices WHERE id = {}",
                                              proforma)),
              "pending|null");
    EXPECT_TRUE(logs.contains(
        Level::Info, "app_lib::commands::proformas",
        fmt::format("Pro-forma id={} wróciła do statusu 'pending' po usunięciu faktury id={}", proforma, invoice)));

    // This invoice names the pro-forma as its parent, but the pro-forma is cancelled and does not
    // point back at it. Deleting the invoice must not bring the pro-forma back to pending.
    auto second = insert({.number = "FV/2", .status = "draft"});
    sql(fmt::format("UPDATE invoices SET proforma_status = 'cancelled' WHERE id = {0}; UPDATE invoices SET "
                    "parent_proforma_id = {0} WHERE id = {1}",
                    proforma, second));
    EXPECT_TRUE(call("delete_invoice", {{"id", second}}).is_null());
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT proforma_status FROM invoices WHERE id = {}", proforma)),
              "cancelled");
    // The pro-forma that could not be returned is logged as an error, while the deletion itself
    // still succeeds.
    EXPECT_TRUE(
        logs.contains(Level::Error, "app_lib::commands::proformas",
                      fmt::format("Nie udało się cofnąć pro-formy id={} do 'pending' po usunięciu faktury id={} "
                                  "— wiersz nie istnieje, nie jest pro-formą, albo wskazuje już na inną fakturę",
                                  proforma, second)));
}

} // namespace

// Pro-formas through the command table: the series, the pending guard,
// cancellation, listing and conversion, on a real database file.
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../invoices/core_fixture.hpp"
#include "commands/registry.hpp"
#include "invoices/proformas.hpp"
#include "support/migrated_db.hpp"

using namespace app_lib;
using nlohmann::json;

namespace {

// The smallest payload the tests start from: one line and a buyer given by name alone, so no
// contractor row has to exist.
constexpr const char* line_payload =
    R"({"issue_date":"2024-03-15","contractor_name":"Kupiec",
        "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":10,"vat_rate":"23"}]})";

class Proformas : public invoices_test::InvoiceDb {
  protected:
    // Top-level keys in extra replace those of the base payload or are added to it. The merge is
    // not deep, so passing line_items would replace the whole array. The text has to be a JSON
    // object.
    json payload(std::string_view extra = "") const {
        auto p = json::parse(line_payload);
        if (!extra.empty()) p.update(json::parse(extra));
        return p;
    }
    // The new pro-forma's id.
    std::int64_t create(std::string_view extra = "") {
        // Goes through the real command, so each call takes the next number of the series and
        // leaves a pending pro-forma. It throws on an error reply, because a function returning an
        // id cannot use ASSERT macros.
        auto reply = call("create_proforma", {{"payload", payload(extra)}});
        if (!reply.contains("invoice")) throw std::runtime_error("create_proforma: " + reply.dump());
        return reply["invoice"]["id"].get<std::int64_t>();
    }
    std::string text(std::string_view query) const { return scalar<std::string>(query); }
};

// Fixes what counts as a number of the series. Leading zeros and a single plus sign are accepted,
// in the year as well, while a lower-case prefix, an empty or lettered number, an additional
// segment, a trailing space or another year gives no number at all.
TEST(ProformaSeries, RunningNumberOfAYear) {
    using app_lib::invoices::RunningNumber;
    // Stands for a number too large to be taken as it is. Eighteen nines are still read exactly;
    // from 1000000000000000000 on the result is this one value, including for 9223372036854775808,
    // which no longer fits a signed 64-bit integer.
    constexpr RunningNumber past = app_lib::invoices::running_number_past_bound;
    struct Case {
        const char* number;
        std::optional<RunningNumber> expected;
    };
    // A running number past the bound is read as the invoice pools read theirs, however many digits it has.
    const Case cases[] = {
        {"PF/3/2026", RunningNumber{3}},
        {"PF/007/2026", RunningNumber{7}},
        {"PF/+9/2026", RunningNumber{9}},
        {"pf/9/2026", std::nullopt},
        {"PF/9/x/2026", {}},
        {"PF/A1/2026", {}},
        {"PF//2026", {}},
        {"PF/9/2025", {}},
        {"PF/9/+2026", RunningNumber{9}},
        {"PF/9/2026 ", {}},
        {"PF/++9/2026", {}},
        {"PF/999999999999999999/2026", RunningNumber{999'999'999'999'999'999}},
        {"PF/1000000000000000000/2026", past},
        {"PF/9223372036854775808/2026", past},
        {"PF/99999999999999999999/2026", past},
    };
    for (const auto& c : cases) {
        const auto read = recurring::proformas::proforma_sequence(c.number, 2026);
        EXPECT_TRUE(read == c.expected) << c.number;
    }
}

TEST_F(Proformas, NextNumberCountsOnlyThisYearsProformasOfTheCompany) {
    // With no pro-forma stored yet the series begins at 1.
    EXPECT_EQ(call("get_next_proforma_number"), "PF/1/2024");
    add_company(2);
    // Each row tests one condition: 40 is from another year, 50 is an ordinary invoice and 90
    // belongs to company 2. That leaves 1 and 7, and the answer is 8, one past the highest number
    // and not the first gap.
    insert({.number = "PF/40/2023", .issue_date = "2023-12-01", .kind = "proforma", .status = "draft"});
    insert({.number = "PF/1/2024", .kind = "proforma", .status = "draft"});
    insert({.number = "PF/7/2024", .kind = "proforma", .status = "draft"});
    insert({.number = "PF/50/2024", .kind = "invoice"});
    insert({.number = "PF/90/2024", .kind = "proforma", .company_id = 2, .status = "draft"});
    EXPECT_EQ(call("get_next_proforma_number"), "PF/8/2024");
    // Asking twice gives the same answer, so the call only previews a number and reserves nothing.
    EXPECT_EQ(call("get_next_proforma_number"), "PF/8/2024");
}

TEST_F(Proformas, CreationForcesKindTypeDirectionAndSeriesNumber) {
    // Taken before any pro-forma exists and compared at the end, to show that creating two of them
    // does not use up a number of the VAT invoice series.
    const auto before = call("get_next_invoice_number", {{"invoiceType", "VAT"}});
    // The payload tries to set the direction, the type and the number itself; the checks below
    // show that each of them is overruled by the command.
    auto reply = call("create_proforma",
                      {{"payload", payload(R"({"direction":"received","invoice_type":"ADVANCE","invoice_number":"X",
                                              "allow_duplicate":true})")}});
    ASSERT_TRUE(reply.contains("invoice")) << reply.dump();
    const auto& invoice = reply["invoice"];
    EXPECT_EQ(invoice["invoice_number"], "PF/1/2024");
    EXPECT_EQ(invoice["direction"], "issued");
    EXPECT_EQ(invoice["invoice_type"], "VAT");
    EXPECT_EQ(invoice["document_kind"], "proforma");
    EXPECT_EQ(invoice["proforma_status"], "pending");
    EXPECT_EQ(invoice["ksef_status"], "draft");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE invoice_number = 'X'"), 0);
    create();
    EXPECT_EQ(text("SELECT group_concat(invoice_number, ',') FROM invoices ORDER BY id"), "PF/1/2024,PF/2/2024");
    EXPECT_EQ(call("get_next_invoice_number", {{"invoiceType", "VAT"}}), before);
}

// Builds one document for each reason to refuse: a cancelled pro-forma, an ordinary invoice,
// another company's pro-forma and one without a status. The exact messages matter, as they show
// which check did the refusing.
TEST_F(Proformas, OnlyPendingProformasChange) {
    const auto id = create();
    const auto invoice = insert({.number = "FV/1"});
    add_company(2);
    const auto foreign = insert({.number = "PF/1/2024", .kind = "proforma", .company_id = 2, .status = "draft"});
    // Makes the other company's pro-forma pending, so its status would allow the change and only
    // the ownership check can refuse it.
    sql("UPDATE invoices SET proforma_status = 'pending' WHERE id = " + std::to_string(foreign));
    const auto empty = insert({.number = "PF/5/2024", .kind = "proforma", .status = "draft"});

    // Edits keep the stored number.
    auto edited =
        call("update_proforma", {{"id", id}, {"payload", payload(R"({"invoice_number":"INNY","notes":"n"})")}});
    ASSERT_TRUE(edited.contains("invoice")) << edited.dump();
    EXPECT_EQ(edited["invoice"]["invoice_number"], "PF/1/2024");
    EXPECT_EQ(edited["invoice"]["notes"], "n");

    // Success is a null reply. The cancelled state set here is what the cases for this id below
    // depend on, so it must come after the edit and before the loop.
    EXPECT_EQ(call("cancel_proforma", {{"id", id}}), nullptr);
    EXPECT_EQ(text(fmt::format("SELECT proforma_status || invoice_number FROM invoices WHERE id = {}", id)),
              "cancelledPF/1/2024");
    struct Case {
        const char* command;
        std::int64_t id;
        std::string expected;
    };
    const Case cases[] = {
        {"cancel_proforma", id,
         "Nie można anulować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'"},
        {"cancel_proforma", invoice, fmt::format("Dokument o id={} nie jest pro-formą", invoice)},
        {"cancel_proforma", foreign,
         fmt::format("Pro-forma o id={} nie istnieje lub nie należy do tej firmy", foreign)},
        {"cancel_proforma", empty, fmt::format("Pro-forma o id={} ma pusty status — dane niespójne", empty)},
        {"update_proforma", id,
         "Nie można edytować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'"},
        {"convert_proforma_to_invoice", id,
         "Nie można przekształcić pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'"},
        {"convert_proforma_to_invoice", empty,
         fmt::format("Pro-forma o id={} ma pusty status — dane niespójne", empty)},
    };
    for (const auto& c : cases) {
        // One argument object serves all three commands: payload is there for the update and
        // request for the conversion.
        json args = {{"id", c.id}, {"payload", payload()}, {"request", {{"target_type", "vat"}}}};
        auto reply = call(c.command, args);
        // The commands report errors in two shapes. cancel_proforma replies with the bare text,
        // while the other two give an object with a code and a message.
        const bool app_error = std::string_view(c.command) != "cancel_proforma";
        if (app_error) {
            EXPECT_EQ(reply["code"], "UNKNOWN") << reply.dump();
        }
        const auto message = app_error ? reply["message"] : reply;
        EXPECT_EQ(message, c.expected) << c.command << " " << reply.dump();
    }
    // The refused conversions must not leave an invoice behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE parent_proforma_id IS NOT NULL"), 0);
}

// Follows one pro-forma through conversion, a refused second conversion, deletion of the invoice
// and a new conversion. Each step needs the state left by the one before, so the order cannot be
// changed.
TEST_F(Proformas, ConversionLinksRealizesAndCanBeRepeatedAfterDelete) {
    const auto id = create();
    // Giving a payment date makes the new invoice a paid one with that date. The later conversion
    // gives none, and its invoice is expected to be unpaid.
    auto reply = call("convert_proforma_to_invoice",
                      {{"id", id}, {"request", {{"target_type", "advance"}, {"payment_date", "2024-03-14"}}}});
    ASSERT_TRUE(reply.contains("invoice")) << reply.dump();
    const auto invoice_id = reply["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(reply["invoice"]["invoice_type"], "ADVANCE");
    EXPECT_EQ(reply["invoice"]["document_kind"], "invoice");
    EXPECT_EQ(reply["invoice"]["is_paid"], true);
    EXPECT_EQ(reply["invoice"]["internal_is_paid"], true);
    EXPECT_EQ(reply["invoice"]["payment_date"], "2024-03-14");
    EXPECT_EQ(reply["invoice"]["parent_proforma_id"], id);
    // The link is kept on both sides: the invoice points to its pro-forma, and the pro-forma holds
    // the invoice's id. If that id were null, the whole joined text would be null in SQL and could
    // not match.
    EXPECT_EQ(
        text(fmt::format("SELECT proforma_status || '/' || realized_as_invoice_id FROM invoices WHERE id = {}", id)),
        fmt::format("realized/{}", invoice_id));

    auto both = call("get_proforma_with_realized_invoice", {{"id", id}});
    EXPECT_EQ(both["realized_invoice"]["invoice"]["id"], invoice_id) << both.dump();
    EXPECT_EQ(call("get_proforma_with_realized_invoice", {{"id", invoice_id}}),
              fmt::format("Dokument o id={} nie jest pro-formą", invoice_id));

    auto again = call("convert_proforma_to_invoice", {{"id", id}, {"request", {{"target_type", "vat"}}}});
    EXPECT_EQ(again["message"],
              "Nie można przekształcić pro-formy w statusie 'realized' — operacja możliwa tylko dla 'pending'");

    // Deleting the invoice has to free the pro-forma again. The conversion below succeeds only if
    // the status is back to pending, because 'realized' was refused just above.
    ASSERT_EQ(call("delete_invoice", {{"id", invoice_id}}), nullptr);
    EXPECT_EQ(call("get_proforma_with_realized_invoice", {{"id", id}})["realized_invoice"], nullptr);
    auto second = call("convert_proforma_to_invoice", {{"id", id}, {"request", {{"target_type", "vat"}}}});
    ASSERT_TRUE(second.contains("invoice")) << second.dump();
    EXPECT_EQ(second["invoice"]["invoice_type"], "VAT");
    EXPECT_EQ(second["invoice"]["internal_is_paid"], false);
}

TEST_F(Proformas, ListShowsEveryStateAndNoInvoice) {
    EXPECT_EQ(call("list_proformas"), json::array());
    const auto pending = create();
    const auto cancelled = create();
    ASSERT_EQ(call("cancel_proforma", {{"id", cancelled}}), nullptr);
    // An ordinary invoice in the same table, which the list has to leave out.
    insert({.number = "FV/1", .issue_date = "2024-03-15"});
    auto list = call("list_proformas");
    ASSERT_EQ(list.size(), 2u) << list.dump();
    // Compares ids as a set, so the test does not depend on the order of the list. The size check
    // above rules out a row listed twice.
    std::set<std::int64_t> ids;
    for (const auto& row : list) {
        ids.insert(row["id"].get<std::int64_t>());
        EXPECT_EQ(row["document_kind"], "proforma");
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{pending, cancelled}));
}

// The desktop program and the console program on one database file.
TEST_F(Proformas, TwoProgramsCreatingAtOnceNeverShareANumber) {
    // A second pool and application state on the same data directory, so the two sides meet only
    // in the database file and cannot rely on a lock held in memory.
    auto other_pool = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test));
    commands::CommandContext other = context();
    other.state = app_state::new_app_state(other_pool, db::KsefEnvironment::Test, data_dir, 1);
    const commands::CommandContext mine = context();
    constexpr int rounds = 12;
    // Each thread appends to its own list, so no mutex is needed, and the lists are read only
    // after both threads have ended.
    std::vector<std::string> failures[2];
    {
        // The pool is declared before the threads, and destruction runs in reverse: leaving the
        // block joins both callers first, while the workers they use still exist.
        commands::TaskPool workers{2};
        std::vector<std::jthread> callers;
        for (int side = 0; side < 2; ++side)
            callers.emplace_back([&, side] {
                for (int i = 0; i < rounds; ++i) {
                    auto outcome = commands::call_command(commands::command_table(), side ? other : mine, workers,
                                                          "create_proforma",
                                                          {{"payload", payload(R"({"allow_duplicate":true})")}});
                    if (!outcome) failures[side].push_back(outcome.error().dump());
                }
            });
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
    // Two sides with 12 rounds each must give 24 rows and 24 different numbers. The two counts
    // together rule out both a shared number and a lost document.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(DISTINCT invoice_number) FROM invoices"), 2 * rounds);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 2 * rounds);
}

// Both sides try to convert the same 6 pro-formas, which makes 12 attempts. For each pro-forma one
// side must win and the other be refused, whichever comes first.
TEST_F(Proformas, ConcurrentConversionsRealizeOnceAndLeaveNoExtraInvoice) {
    constexpr int count = 6;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(create());
    auto other_pool = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test));
    commands::CommandContext other = context();
    other.state = app_state::new_app_state(other_pool, db::KsefEnvironment::Test, data_dir, 1);
    const commands::CommandContext mine = context();
    // Atomic because both threads add to it. Refusals are not recorded, since half of the calls
    // are expected to end that way.
    std::atomic<int> successes = 0;
    {
        commands::TaskPool workers{2};
        std::vector<std::jthread> callers;
        for (int side = 0; side < 2; ++side)
            callers.emplace_back([&, side] {
                for (auto id : ids) {
                    auto outcome = commands::call_command(commands::command_table(), side ? other : mine, workers,
                                                          "convert_proforma_to_invoice",
                                                          {{"id", id}, {"request", {{"target_type", "vat"}}}});
                    if (outcome) ++successes;
                }
            });
    }
    EXPECT_EQ(successes.load(), count);
    // Counting the stored invoices catches a losing attempt that inserted its invoice before being
    // refused.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE document_kind = 'invoice'"), count);
    // Joins each pro-forma to its invoice through both links at once, so a pair counts only if the
    // two rows point at each other.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices p JOIN invoices i ON i.id = p.realized_as_invoice_id "
                                   "AND i.parent_proforma_id = p.id"),
              count);
}

} // namespace

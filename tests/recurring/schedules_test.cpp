// Recurring schedules through the command table and the generation pass, on
// a real database file; the day is pinned to 2024-03-15 (a Friday).
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../invoices/core_fixture.hpp"
#include "commands/registry.hpp"
#include "recurring/recurring.hpp"
#include "support/migrated_db.hpp"

using namespace app_lib;
using namespace app_lib::recurring;
using nlohmann::json;

namespace {

// A rate source that answers from a fixed table; a missing currency fails.
class TableRates final : public invoices::ExchangeRateSource {
  public:
    // Echoes the requested date back as the rate's date. Currencies other than EUR fail, and so
    // does EUR once the flag is off, which lets a test take the source away between two steps.
    Result<db::models::ExchangeRateInfo> fetch(std::string_view currency, std::string_view date) override {
        if (currency != "EUR" || !available) return fail("NBP niedostępny");
        db::models::ExchangeRateInfo info;
        info.rate = 4.3;
        info.date = std::string(date);
        info.table_no = "050/A/NBP/2024";
        return info;
    }
    bool available = true;
};

// Adds one buyer, contractor 5 of company 1, which the default payload refers to. Commands run
// through call(), whose refusals come back as JSON and do not stop the test. Some are a plain
// string and others an object with a code and a message, so the tests compare them in two ways.
class Schedules : public invoices_test::InvoiceDb {
  protected:
    Schedules() { sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', '5555555555', 1)"); }

    // Merges the extra JSON over a valid default payload. The merge works on top-level keys, so a
    // "line_items" in the extra text replaces the whole default array. The answer is returned
    // unchecked, be it the schedule or a refusal.
    json create(std::string_view extra = "") {
        auto payload = json::parse(R"({"name":"Abonament","contractor_id":5,
            "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"}]})");
        if (!extra.empty()) payload.update(json::parse(extra));
        return call("create_recurring_invoice", {{"payload", payload}});
    }
    // A schedule due on `date`, with extra column settings.
    std::int64_t due(std::string_view date, std::string_view set = "") {
        auto made = create();
        const auto id = made["id"].get<std::int64_t>();
        sql(fmt::format("UPDATE recurring_invoices SET next_occurrence_date = '{}'{}{} WHERE id = {}", date,
                        set.empty() ? "" : ", ", set, id));
        return id;
    }
    // The expression is evaluated by SQLite and read as text. Joining with || gives NULL as soon
    // as one part is NULL, which is why callers wrap nullable columns in COALESCE.
    std::string column(std::int64_t id, std::string_view expression) const {
        return scalar<std::string>(fmt::format("SELECT {} FROM recurring_invoices WHERE id = {}", expression, id));
    }
    // Passed to the generation functions that tests call directly, without the command table.
    TableRates rates;
};

TEST_F(Schedules, CreationDefaultsAndRefusals) {
    // With no interval or day given, the schedule is monthly on the 1st. The 1st of March has
    // passed by the pinned day, so the first date falls in April.
    auto made = create();
    ASSERT_TRUE(made.contains("id")) << made.dump();
    EXPECT_EQ(made["interval_type"], "monthly");
    EXPECT_EQ(made["day_of_month"], 1);
    EXPECT_EQ(made["prefer_business_day"], true);
    EXPECT_EQ(made["mode"], "draft");
    EXPECT_EQ(made["currency_code"], "PLN");
    EXPECT_EQ(made["invoice_type"], "VAT");
    EXPECT_EQ(made["use_iban"], nullptr);
    EXPECT_EQ(made["status"], "active");
    // 1 April 2024 is Easter Monday.
    EXPECT_EQ(made["next_occurrence_date"], "2024-04-02");
    EXPECT_EQ(made["line_items"][0]["name"], "Usługa");

    struct Case {
        const char* payload;
        std::string message;
    };
    // Each row spoils one aspect of a payload that is otherwise valid. The third breaks two rules
    // at once, and the expected text fixes their order: the interval is checked before the pair of
    // end conditions. A name made up solely of a zero-width space counts as empty.
    const Case cases[] = {
        {R"({"day_of_week":7,"interval_type":"weekly"})",
         "Dzień tygodnia musi być w zakresie 0-6 (0 = poniedziałek), podano: 7"},
        {R"({"end_date":"2024-12-31","max_occurrences":3})",
         "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie"},
        {R"({"end_date":"2024-12-31","max_occurrences":3,"interval_value":0})",
         "Wartość interwału musi być >= 1, podano: 0"},
        {R"({"end_date":"2025-02-30"})", "Nieprawidłowy format daty końcowej: '2025-02-30'. Oczekiwany: YYYY-MM-DD"},
        {R"({"invoice_type":"SETTLEMENT"})",
         "Faktura cykliczna nie obsługuje typu \"Rozliczeniowa (końcowa)\" (SETTLEMENT): faktura rozliczeniowa musi "
         "wskazać rozliczane faktury zaliczkowe, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami. "
         "Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży."},
        // The invoice's text rules.
        {R"({"name":"\u200b"})", "Nazwa harmonogramu nie może być pusta"},
        {R"({"notes":"A\ufeff"})", "Uwagi: tekst zawiera niedozwolony znak (U+FEFF)."},
        {R"({"line_items":[{"name":"A\u0000B","quantity":1,"unit_net_price":1,"vat_rate":"23"}]})",
         "Pozycja 1, nazwa: tekst zawiera niedozwolony znak sterujący (U+0000)."},
    };
    for (const auto& c : cases) {
        auto refused = create(c.payload);
        EXPECT_EQ(refused["code"], "UNKNOWN") << c.payload;
        EXPECT_EQ(refused["message"], c.message) << c.payload;
    }
    // No more lines than an FA(3) invoice carries, neither made nor edited in.
    json lines = json::array();
    const json line = json::parse(R"({"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"})");
    // One line above the limit of 10000, so the boundary itself is what triggers the refusal.
    for (int i = 0; i < 10'001; ++i) lines.push_back(line);
    const std::string too_many = "Faktura może mieć najwyżej 10000 pozycji (ma 10001).";
    // The helper takes its extra fields as text, hence the dump before they are parsed again.
    EXPECT_EQ(create(json{{"line_items", lines}}.dump())["message"], too_many);
    const auto id = made["id"].get<std::int64_t>();
    EXPECT_EQ(call("update_recurring_invoice", {{"id", id}, {"payload", {{"line_items", lines}}}})["message"],
              too_many);
    // Just the schedule made at the start exists, so none of the refused payloads left a row
    // behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM recurring_invoices"), 1);
    // The refused edit must not have replaced the stored lines either.
    EXPECT_EQ(column(id, "CAST(json_array_length(line_items_json) AS TEXT)"), "1");
    // An edit goes through the same text rules as a creation; the tab is named by its code point,
    // and the column stays unset.
    auto edited = call("update_recurring_invoice", {{"id", id}, {"payload", {{"issue_place", "Kra\tków"}}}});
    EXPECT_EQ(edited["message"], "Miejsce wystawienia: tekst zawiera niedozwolony znak sterujący (U+0009).");
    EXPECT_EQ(column(id, "COALESCE(issue_place, '')"), "");
}

TEST_F(Schedules, LifecycleCommands) {
    // The spaces round the payment description are there to show that it is stored trimmed.
    const auto id = create(R"({"notes":"n","payment_description":"  opis  "})")["id"].get<std::int64_t>();
    EXPECT_EQ(column(id, "payment_description"), "opis");
    auto paused = call("pause_recurring_invoice", {{"id", id}});
    EXPECT_EQ(paused["status"], "paused");
    EXPECT_EQ(call("pause_recurring_invoice", {{"id", id}}),
              "Można wstrzymać tylko aktywną fakturę cykliczną (obecny status: paused)");
    // A paused schedule keeps its status and date through an edit.
    auto edited =
        call("update_recurring_invoice", {{"id", id}, {"payload", {{"notes", nullptr}, {"day_of_month", 20}}}});
    EXPECT_EQ(edited["status"], "paused") << edited.dump();
    EXPECT_EQ(edited["notes"], nullptr);
    EXPECT_EQ(edited["next_occurrence_date"], "2024-04-02");
    auto resumed = call("resume_recurring_invoice", {{"id", id}});
    EXPECT_EQ(resumed["status"], "active");
    // Resuming counts again from today with the edited day: the 20th is still ahead of the 15th,
    // so the date moves back from 2 April to 20 March.
    EXPECT_EQ(resumed["next_occurrence_date"], "2024-03-20");
    EXPECT_EQ(call("resume_recurring_invoice", {{"id", id}})["message"],
              "Można wznowić tylko wstrzymaną fakturę cykliczną (obecny status: active)");

    auto list = call("list_recurring_invoices");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "active");
    // Puts in a status that the program does not know. The list still returns the row and wraps
    // the raw text as unreadable, while fetching that schedule alone is refused.
    sql(fmt::format("UPDATE recurring_invoices SET status = 'gone' WHERE id = {}", id));
    EXPECT_EQ(call("list_recurring_invoices")[0]["status"], (json{{"unreadable", "gone"}}));
    EXPECT_TRUE(call("get_recurring_invoice", {{"id", id}}).is_string());

    EXPECT_EQ(call("delete_recurring_invoice", {{"id", id}}), nullptr);
    // Deleting a schedule that is already gone succeeds with the same null answer, so a repeated
    // delete is harmless; only reading it is refused.
    EXPECT_EQ(call("delete_recurring_invoice", {{"id", id}}), nullptr);
    EXPECT_EQ(call("get_recurring_invoice", {{"id", id}}),
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(call("list_recurring_invoices"), json::array());
    EXPECT_EQ(call("get_recurring_invoice", {{"id", id}}, 2).is_string(), true);
}

// A maximum already reached completes the schedule instead of making one more invoice.
TEST_F(Schedules, MaximumAtOrBelowCountCompletesAtOnce) {
    // The schedule is overdue and has made three invoices, so a new maximum of 3 leaves nothing
    // more to generate. The edit itself must complete it and clear the date, without waiting for a
    // pass.
    const auto id = due("2024-03-10", "occurrences_generated = 3");
    auto edited = call("update_recurring_invoice", {{"id", id}, {"payload", {{"max_occurrences", 3}}}});
    EXPECT_EQ(edited["status"], "completed") << edited.dump();
    EXPECT_EQ(edited["next_occurrence_date"], nullptr);

    // The same rule on the other route: resuming with two of two made goes from paused straight to
    // completed.
    const auto paused = due("2024-03-10", "occurrences_generated = 2, max_occurrences = 2, status = 'paused'");
    auto resumed = call("resume_recurring_invoice", {{"id", paused}});
    EXPECT_EQ(resumed["status"], "completed") << resumed.dump();
    // Both dates were already due, so a count of zero shows that neither command billed on the
    // way.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(Schedules, GenerationAdvancesAndStoresTheInvoice) {
    // Fourteen payment days after the occurrence of 10 March make the due date 24 March. The
    // invoice is dated on the occurrence, not on the day of the pass.
    const auto draft = due("2024-03-10", "payment_days = 14");
    // With a maximum of 1, this first invoice is also the last, so the schedule completes and
    // loses its next date.
    const auto ready = due("2024-03-12", "mode = 'ready_to_send', max_occurrences = 1");
    auto results = call("process_due_recurring_invoices");
    ASSERT_EQ(results.size(), 2u) << results.dump();
    EXPECT_EQ(results[0]["recurring_id"], draft);
    // Optional keys are left out of the result when there is nothing to report, not sent as null
    // or empty.
    EXPECT_FALSE(results[0].contains("warnings"));
    EXPECT_FALSE(results[0].contains("nbp_rate_missing"));
    const auto draft_invoice = results[0]["invoice_id"].get<std::int64_t>();
    const auto ready_invoice = results[1]["invoice_id"].get<std::int64_t>();
    EXPECT_EQ(
        scalar<std::string>(fmt::format(
            "SELECT issue_date || ' ' || due_date || ' ' || ksef_status FROM invoices WHERE id = {}", draft_invoice)),
        "2024-03-10 2024-03-24 draft");
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", ready_invoice)),
              "ready_to_send");
    // From 10 March the step goes to the stored day, 1 April, which is a holiday and becomes the
    // 2nd.
    EXPECT_EQ(column(draft, "status || ' ' || next_occurrence_date || ' ' || occurrences_generated || ' ' || "
                            "last_generated_invoice_id"),
              fmt::format("active 2024-04-02 1 {}", draft_invoice));
    EXPECT_EQ(column(ready, "status || ' ' || COALESCE(next_occurrence_date, '-')"), "completed -");
    // The ready invoice's number is claimed: the next proposal follows it.
    EXPECT_EQ(scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config WHERE id = 1"), 3);

    // The first pass moved one schedule to April and completed the other, so a second pass on the
    // same day finds nothing due.
    EXPECT_EQ(call("process_due_recurring_invoices"), json::array());
    EXPECT_EQ(call("generate_recurring_invoice", {{"id", ready}})["message"],
              "Faktura cykliczna nie jest aktywna (status: completed)");
    // The single-schedule command takes the current occurrence even when it lies ahead.
    auto ahead = call("generate_recurring_invoice", {{"id", draft}});
    EXPECT_EQ(ahead["recurring_id"], draft) << ahead.dump();
    // The occurrence of 2 April stands for the 1st, so the next nominal date is 1 May. That is a
    // public holiday, which gives the 2nd.
    EXPECT_EQ(column(draft, "next_occurrence_date"), "2024-05-02");
}

TEST_F(Schedules, FailedCreationLeavesTheScheduleAsItWas) {
    // A foreign currency makes generation depend on the rate source, which is switched off below.
    const auto id = due("2024-03-10", "currency_code = 'EUR'");
    // Date, count and status joined into one text, so a single comparison shows whether any of
    // them changed.
    const std::string before = column(id, "next_occurrence_date || occurrences_generated || status");
    rates.available = false;
    // The last argument is the date the caller expects to bill; an empty one accepts whatever the
    // schedule holds.
    auto outcome = generate_invoice_from_schedule(pool, rates, id, 1, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    EXPECT_EQ(std::get<Failed>(outcome).text, "Nie udało się pobrać kursu NBP dla EUR: NBP niedostępny");
    EXPECT_EQ(column(id, "next_occurrence_date || occurrences_generated || status"), before);

    // The create path refuses (a contractor of another company): the advance is put back.
    add_company(2);
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (6, 'Obcy', '6666666666', 2)");
    // The rate source is still off, so the currency goes back to PLN: the contractor of company 2
    // then has to be what stops the creation.
    sql(fmt::format("UPDATE recurring_invoices SET currency_code = 'PLN', contractor_id = 6 WHERE id = {}", id));
    outcome = generate_invoice_from_schedule(pool, rates, id, 1, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    EXPECT_EQ(column(id, "next_occurrence_date || occurrences_generated || status"), before);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 0);

    // A date another process already took is skipped without a write.
    EXPECT_TRUE(std::holds_alternative<Skipped>(generate_invoice_from_schedule(pool, rates, id, 1, "2024-02-10")));
}

TEST_F(Schedules, BackgroundPassReportsEachSchedule) {
    core_events::RecordingSink sink;
    // A pass with nothing due still sends one report, with both lists empty.
    run_recurring_pass(pool, rates, 1, sink);
    auto reports = sink.payloads_of(core_events::CoreEvent::RecurringInvoicesGenerated);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["generated"], json::array());
    EXPECT_EQ(reports[0]["failed"], json::array());
    // Cleared between passes so that each count of reports covers one pass.
    sink.clear();

    const auto first = due("2024-03-01");
    // The create command refuses this type, so it is set by SQL. It sits between two good
    // schedules to show that a failure in the middle does not keep the later one from being
    // generated.
    const auto refused = due("2024-03-02", "invoice_type = 'SETTLEMENT'");
    const auto third = due("2024-03-03");
    // Due one day after the pinned date, so it must appear in neither list.
    due("2024-03-16"); // tomorrow
    run_recurring_pass(pool, rates, 1, sink);
    reports = sink.payloads_of(core_events::CoreEvent::RecurringInvoicesGenerated);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0]["generated"].size(), 2u) << reports[0].dump();
    EXPECT_EQ(reports[0]["generated"][0]["recurring_id"], first);
    EXPECT_EQ(reports[0]["generated"][1]["recurring_id"], third);
    ASSERT_EQ(reports[0]["failed"].size(), 1u);
    EXPECT_EQ(reports[0]["failed"][0]["recurring_id"], refused);
    EXPECT_EQ(reports[0]["failed"][0]["invoice_id"], nullptr);
    EXPECT_TRUE(reports[0]["failed"][0]["error"].get<std::string>().ends_with(
        "Aplikacja wstrzymała harmonogram. Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z "
        "procedurą marży."));
    // Pausing takes the schedule out of later passes, which would otherwise report the same
    // refusal again.
    EXPECT_EQ(column(refused, "status"), "paused");

    sink.clear();
    // Without the table the pass cannot even read its schedules. The failure then arrives as a
    // separate event for the whole company, not as an entry in the failed list.
    sql("DROP TABLE recurring_invoices");
    run_recurring_pass(pool, rates, 1, sink);
    auto errors = sink.payloads_of(core_events::CoreEvent::RecurringProcessingError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["company_id"], 1);
    EXPECT_TRUE(errors[0]["details"].get<std::string>().find("wewnętrzny błąd bazy danych programu") !=
                std::string::npos)
        << errors[0].dump();
}

TEST_F(Schedules, ScheduleFromInvoiceCopiesLinesNotDates) {
    // The invoice falls due 14 days after issue, yet the schedule made from it is expected to have
    // no payment days: the term is not derived from the dates.
    auto invoice = call("create_invoice", {{"payload", json::parse(R"({"issue_date":"2024-03-15","contractor_id":5,
        "currency_code":"PLN","due_date":"2024-03-29","line_items":[
        {"name":"A","quantity":2,"unit_net_price":10,"vat_rate":"23"},
        {"name":"B","quantity":1,"unit_net_price":5,"vat_rate":"8"}]})")}});
    ASSERT_TRUE(invoice.contains("invoice")) << invoice.dump();
    const auto id = invoice["invoice"]["id"].get<std::int64_t>();
    auto made = call("create_recurring_from_invoice", {{"invoiceId", id}, {"params", {{"name", "Z faktury"}}}});
    ASSERT_TRUE(made.contains("id")) << made.dump();
    EXPECT_EQ(made["contractor_id"], 5);
    EXPECT_EQ(made["payment_days"], nullptr);
    EXPECT_EQ(made["interval_type"], "monthly");
    ASSERT_EQ(made["line_items"].size(), 2u);
    EXPECT_EQ(made["line_items"][0]["quantity"], 2.0);
    // Lines are copied as input, with quantity and price. Computed amounts are left out.
    EXPECT_FALSE(made["line_items"][0].contains("net_amount"));

    // Inserted as a row directly, since the test needs nothing but an existing pro-forma to be
    // refused as a template.
    const auto proforma = insert({.number = "PF/1/2024", .kind = "proforma", .status = "draft"});
    auto refused = call("create_recurring_from_invoice", {{"invoiceId", proforma}, {"params", {{"name", "x"}}}});
    EXPECT_EQ(refused["message"], "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano "
                                  "wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.");
}

// A schedule made from an invoice bills the periods after the invoice's own:
// its first date lies in the next period (the next month, quarter or week),
// and never before today; the schedule form is told that date beforehand.
TEST_F(Schedules, AScheduleFromAnInvoiceStartsWithThePeriodAfterIt) {
    // The default buyer lets most rows stop after the first date; one row overrides it with a
    // buyer given by name only, who is not on the contractor list.
    struct Case {
        const char* issued;
        json params;
        const char* first;
        json buyer = {{"contractor_id", 5}};
    };
    // In the fourth row 31 March is still ahead of today, but March is the invoice's own month, so
    // the first date is 30 April. For the quarterly row three months from March give 15 June, a
    // Saturday, moved to the 17th. The last row would start in February, and since 10 February and
    // 10 March are both past, it begins on 10 April.
    const Case cases[] = {
        {"2024-03-15", {{"day_of_month", 15}}, "2024-04-15"},
        {"2024-03-15", {{"day_of_month", 15}}, "2024-04-15", {{"contractor_name", "Klient spoza listy"}}},
        {"2024-03-15", {{"day_of_month", 20}}, "2024-04-22"}, // 20 April is a Saturday
        {"2024-03-05", {{"day_of_month", 31}, {"prefer_business_day", false}}, "2024-04-30"},
        {"2024-03-15", {{"interval_type", "weekly"}, {"day_of_week", 4}}, "2024-03-22"},
        {"2024-03-11", {{"interval_type", "weekly"}, {"day_of_week", 0}}, "2024-03-18"},
        {"2024-03-15", {{"interval_type", "quarterly"}, {"day_of_month", 15}}, "2024-06-17"},
        {"2024-01-10", {{"day_of_month", 10}}, "2024-04-10"}, // an old invoice: not before today
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.issued, c.params.dump()));
        json payload = {
            {"issue_date", c.issued},
            {"payment_method", "cash"},
            {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}};
        // Merged in separately because the two kinds of buyer use different keys.
        payload.update(c.buyer);
        auto invoice = call("create_invoice", {{"payload", payload}});
        ASSERT_TRUE(invoice.contains("invoice")) << invoice.dump();
        const auto id = invoice["invoice"]["id"].get<std::int64_t>();
        auto params = c.params;
        params["name"] = fmt::format("Z faktury {}", id);
        // Asked before the schedule is created, and compared with the same expected date as the
        // creation, so the preview cannot drift from what is stored.
        EXPECT_EQ(call("preview_recurring_from_invoice", {{"invoiceId", id}, {"params", params}}),
                  json({{"next_occurrence_date", c.first}}));
        auto made = call("create_recurring_from_invoice", {{"invoiceId", id}, {"params", params}});
        ASSERT_TRUE(made.contains("id")) << made.dump();
        EXPECT_EQ(made["next_occurrence_date"], c.first);
    }
    // The preview checks its fields as the creation does and refuses instead of returning a date.
    EXPECT_EQ(call("preview_recurring_from_invoice",
                   {{"invoiceId", 1}, {"params", {{"name", "x"}, {"day_of_month", 32}}}})["message"],
              "Dzień miesiąca musi być w zakresie 1-31, podano: 32");
}

// A schedule never bills a period twice: a first date counted again from
// today (an edit, a resume, a new schedule) passes over a period that an
// invoice of the schedule's service to its buyer already bills.
TEST_F(Schedules, AFirstDateCountedAgainPassesOverABilledPeriod) {
    auto invoice = call("create_invoice", {{"payload", json::parse(R"({"issue_date":"2024-03-15","contractor_id":5,
        "payment_method":"cash","line_items":[{"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"}]})")}});
    ASSERT_TRUE(invoice.contains("invoice")) << invoice.dump();
    const auto made =
        call("create_recurring_from_invoice",
             {{"invoiceId", invoice["invoice"]["id"]}, {"params", {{"name", "Z faktury"}, {"day_of_month", 15}}}});
    ASSERT_TRUE(made.contains("id")) << made.dump();
    const auto id = made["id"];
    // A null payload marks a command that takes only the id.
    struct Step {
        const char* command;
        json payload;
        const char* next;
    };
    // The steps run in order on one schedule, each from the state the last one left. Renaming
    // keeps the date. Day 20 would fit in March, but the invoice of the 15th bills that month, so
    // the date goes to 20 April, a Saturday, and then to Monday the 22nd. Pausing and resuming
    // must arrive at the same date.
    const Step steps[] = {
        {"update_recurring_invoice", {{"name", "Abonament serwisowy"}}, "2024-04-15"},
        {"update_recurring_invoice", {{"day_of_month", 10}}, "2024-04-10"}, // March's 10th is past
        {"update_recurring_invoice", {{"day_of_month", 20}}, "2024-04-22"}, // March is billed
        {"pause_recurring_invoice", nullptr, "2024-04-22"},
        {"resume_recurring_invoice", nullptr, "2024-04-22"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} {}", step.command, step.payload.dump()));
        json args = {{"id", id}};
        if (!step.payload.is_null()) args["payload"] = step.payload;
        auto changed = call(step.command, args);
        ASSERT_TRUE(changed.contains("id")) << changed.dump();
        EXPECT_EQ(changed["next_occurrence_date"], step.next);
    }
    // The same service from the schedule form; another service to the buyer is billed this month.
    EXPECT_EQ(create(R"({"day_of_month":20})")["next_occurrence_date"], "2024-04-22");
    EXPECT_EQ(create(R"({"day_of_month":20,"line_items":[{"name":"Szkolenie","quantity":1,"unit_net_price":100,
        "vat_rate":"23"}]})")["next_occurrence_date"],
              "2024-03-20");
}

// "Wystaw teraz" asks first when the period it would bill already has an
// invoice of the schedule's service: one to its buyer, issued in that
// period, with the schedule's lines.
TEST_F(Schedules, TheInvoiceThatAlreadyBillsThePeriodOfTheNextOccurrence) {
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (6, 'Inny', '6666666666', 1)");
    // Issues a real invoice through the command. The check is an EXPECT because a fatal ASSERT
    // returns void and cannot be used in a lambda that returns a value.
    const auto invoice = [&](const char* issued, std::int64_t buyer, const char* line) {
        auto made = call(
            "create_invoice",
            {{"payload",
              {{"issue_date", issued},
               {"contractor_id", buyer},
               {"payment_method", "cash"},
               {"line_items", {{{"name", line}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
        EXPECT_TRUE(made.contains("invoice")) << made.dump();
        return made["invoice"];
    };
    // The occurrences are ahead of the pinned day: the 20th for the month of March, and Friday the
    // 22nd for the week of 18-24 March.
    const auto monthly = due("2024-03-20", "day_of_month = 20");
    const auto weekly = due("2024-03-22", "interval_type = 'weekly', day_of_week = 4");
    EXPECT_EQ(call("get_recurring_period_invoice", {{"id", monthly}}), json(nullptr));
    // Each of these three differs from the schedule in a single respect: period, buyer or service.
    // None of them may count as billing the month.
    invoice("2024-02-28", 5, "Usługa");    // the month before
    invoice("2024-03-08", 6, "Usługa");    // another buyer
    invoice("2024-03-09", 5, "Szkolenie"); // another service
    EXPECT_EQ(call("get_recurring_period_invoice", {{"id", monthly}}), json(nullptr));
    // Issued before the occurrence itself; what counts is that both lie in March.
    const auto billed = invoice("2024-03-04", 5, "Usługa");
    EXPECT_EQ(call("get_recurring_period_invoice", {{"id", monthly}}),
              json({{"id", billed["id"]}, {"invoice_number", billed["invoice_number"]}, {"issue_date", "2024-03-04"}}));
    // The week of 18-24 March has none of the service; the invoice of the 4th is an earlier week's.
    EXPECT_EQ(call("get_recurring_period_invoice", {{"id", weekly}}), json(nullptr));
    // Monday of the same week as the occurrence on Friday, so the weekly schedule now has its
    // period billed.
    const auto this_week = invoice("2024-03-18", 5, "Usługa");
    EXPECT_EQ(call("get_recurring_period_invoice", {{"id", weekly}})["id"], this_week["id"]);
}

// The desktop program and the background service on one file, generating
// due schedules and creating pro-formas at the same time.
TEST_F(Schedules, TwoProgramsGenerateEachOccurrenceOnceWithDistinctNumbers) {
    constexpr int schedules = 8;
    // Dated 1 to 8 March, so each schedule is due on the pinned day and both sides compete for the
    // same eight rows.
    for (int i = 0; i < schedules; ++i) due(fmt::format("2024-03-{:02}", i + 1), "mode = 'ready_to_send'");
    // A second pool on the same file gives the other side its own connections, so the two sides
    // can coordinate only through the database.
    auto other_pool = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test));
    commands::CommandContext other = context();
    other.state = app_state::new_app_state(other_pool, db::KsefEnvironment::Test, data_dir, 1);
    const commands::CommandContext mine = context();
    // One list for each side, so the threads do not write to a shared vector.
    std::vector<std::string> failures[2];
    {
        commands::TaskPool workers{2};
        // Declared after the task pool on purpose: the threads join when the block ends, before
        // the pool they use is destroyed and before the failures are read.
        std::vector<std::jthread> callers;
        for (int side = 0; side < 2; ++side)
            callers.emplace_back([&, side] {
                const auto& context = side ? other : mine;
                // The first round competes for the due schedules. Later rounds find little or
                // nothing due but go on creating pro-formas, which keeps both sides asking for
                // numbers.
                for (int round = 0; round < 3; ++round) {
                    auto pass = commands::call_command(commands::command_table(), context, workers,
                                                       "process_due_recurring_invoices", json::object());
                    if (!pass) failures[side].push_back(pass.error().dump());
                    for (const auto& result : *pass)
                        if (result.contains("error") && !result["error"].is_null())
                            failures[side].push_back(result.dump());
                    auto proforma = commands::call_command(
                        commands::command_table(), context, workers, "create_proforma",
                        json::parse(
                            R"({"payload":{"issue_date":"2024-03-15","contractor_name":"K","allow_duplicate":true,
                            "line_items":[{"name":"U","quantity":1,"unit_net_price":1,"vat_rate":"23"}]}})"));
                    if (!proforma) failures[side].push_back(proforma.error().dump());
                }
            });
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
    // Every schedule was due once (its next date lies after today).
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE document_kind = 'invoice'"), schedules);
    // The counters must agree with the invoices; a schedule billed twice, or advanced without an
    // invoice, would upset one of the two sums.
    EXPECT_EQ(scalar<std::int64_t>("SELECT SUM(occurrences_generated) FROM recurring_invoices"), schedules);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(DISTINCT invoice_number) FROM invoices"),
              scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"));
    // Two sides times three rounds make six pro-formas, so none was lost.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE document_kind = 'proforma'"), 6);
}

} // namespace

namespace {

// Creation and update once held their write connection while reading the
// schedule back through a second one; a pool of one then timed out.
TEST_F(Schedules, CreateAndUpdateNeedOnlyOnePooledConnection) {
    // Opens the same database file again, so the contractor added by the fixture is still there.
    // With one connection, a command that asks for a second while holding the first cannot get it,
    // and the two-second limit turns that wait into a quick failure.
    db::PoolOptions options;
    options.connect.path = data_dir / startup::database_file_name(db::KsefEnvironment::Test);
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(2);
    // The fixture's pool has to be replaced before the first command, so that both the creation
    // and the edit run under the limit.
    pool = MUST(db::ConnectionPool::open(options));
    auto made = create();
    ASSERT_TRUE(made.contains("id")) << made.dump();
    auto edited = call("update_recurring_invoice", {{"id", made["id"]}, {"payload", {{"name", "Abonament roczny"}}}});
    EXPECT_EQ(edited["name"], "Abonament roczny") << edited.dump();
}

} // namespace

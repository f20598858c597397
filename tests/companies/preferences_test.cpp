/*
 * Drives the preference commands through call() and checks both their JSON answers and the text
 * left in app_preferences. Setter tests send a command and then look at the row or ask the getter;
 * getter tests plant raw text with store() to see how odd values are read. An accepted setter
 * answers null and a refused one answers its message as a plain string. Several tests keep a
 * LogCapture open around the call to check what was logged or left unsaid. The last test leaves
 * the commands aside and runs the SQL expression that picks an invoice's month.
 */
#include <fmt/format.h>

#include "companies/config.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace companies_test {
namespace {

using namespace app_lib;
using nlohmann::json;

class Preferences : public CompanyDb {
  protected:
    // Writes the text as given, past the setters' checks, so a test can plant spellings they
    // refuse. OR REPLACE lets a loop plant the same key again and again.
    void store(std::string_view key, std::string_view value) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT OR REPLACE INTO app_preferences (key, value) VALUES (?, ?)", key, value));
    }
    // An empty optional never equals a text, so a key without a row fails the comparison instead
    // of passing for an empty value.
    std::optional<std::string> stored(std::string_view key) {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_optional(
            "SELECT value FROM app_preferences WHERE key = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, key));
    }
};

// Nothing is stored first, so each answer is the getter's own fallback.
TEST_F(Preferences, DefaultsOnAnEmptyDatabase) {
    EXPECT_EQ(call("get_sync_preferences"), (json{{"auto_sync", true}, {"sync_interval_minutes", 15}}));
    EXPECT_EQ(call("get_auto_exchange_rate"), true);
    EXPECT_EQ(call("get_due_date_reminder_dismissed"), false);
    EXPECT_EQ(call("get_allowed_currencies"), "PLN,EUR,USD,GBP");
    EXPECT_EQ(call("get_max_template_payment_days"), 120);
    EXPECT_EQ(call("get_invoice_month_date"), "issue");
}

TEST_F(Preferences, SyncIntervalIsRaisedToTheExportLimit) {
    struct Case {
        std::uint32_t requested;
        const char* stored;
        bool raised;
    };
    // Zero passes through as it is, 1 to 14 become 15, and 15 upwards is kept. So 14 is stored as
    // "15" and logged, while 0 is stored as "0" in silence. The last case is the largest 32-bit
    // unsigned value and must reach the row unclipped.
    const Case cases[] = {{0, "0", false},   {1, "15", true},   {14, "15", true},
                          {15, "15", false}, {16, "16", false}, {4294967295u, "4294967295", false}};
    for (const auto& c : cases) {
        // Opened before the call and anew for each case, so only this call's messages are
        // searched.
        test_support::LogCapture logs;
        EXPECT_TRUE(
            call("set_sync_preferences", {{"autoSync", false}, {"syncIntervalMinutes", c.requested}}).is_null());
        EXPECT_EQ(stored("sync_interval_minutes"), c.stored);
        EXPECT_EQ(stored("auto_sync"), "false");
        // The message names the requested interval, not the stored one: for 14 it speaks of 14
        // min. Comparing with the flag also demands silence when nothing was raised.
        EXPECT_EQ(logs.contains(log::Level::Info, "app_lib::commands::config",
                                fmt::format("set_sync_preferences: żądany interwał {} min podniesiony do minimum 15 "
                                            "min (limit eksportów KSeF)",
                                            c.requested)),
                  c.raised)
            << c.requested;
    }
}

TEST_F(Preferences, StoredSyncValuesAreReadLeniently) {
    struct Case {
        const char* text;
        std::uint32_t minutes;
        bool warned;
    };
    // Text is parsed first and raised afterwards: "5" gives 15 with no warning about the value,
    // and "0" stays 0. What does not parse reads as 0 with a warning, including a leading space, a
    // minus sign, empty text and 4294967296, one past the 32-bit maximum. A leading plus is
    // accepted.
    const Case cases[] = {{"5", 15, false}, {"+30", 30, false},      {" 30", 0, true}, {"-1", 0, true},
                          {"abc", 0, true}, {"4294967296", 0, true}, {"", 0, true},    {"0", 0, false}};
    for (const auto& c : cases) {
        store("sync_interval_minutes", c.text);
        test_support::LogCapture logs;
        EXPECT_EQ(call("get_sync_preferences")["sync_interval_minutes"], c.minutes) << c.text;
        EXPECT_EQ(logs.any_message_contains(fmt::format("Unexpected sync_interval_minutes value: '{}'", c.text)),
                  c.warned)
            << c.text;
    }
    // Unrecognised text reads as false here, although a missing row reads as true.
    for (const char* text : {"TRUE", "yes"}) {
        store("auto_sync", text);
        EXPECT_EQ(call("get_sync_preferences")["auto_sync"], false);
    }
    // This flag leans the other way: the same "yes" reads as true, so the two getters do not treat
    // odd text alike.
    store("auto_exchange_rate", "yes");
    EXPECT_EQ(call("get_auto_exchange_rate"), true);
}

// Both values are the opposite of the default, so a setter that wrote nothing would be noticed.
TEST_F(Preferences, BooleanSetters) {
    EXPECT_TRUE(call("set_auto_exchange_rate", {{"enabled", false}}).is_null());
    EXPECT_EQ(call("get_auto_exchange_rate"), false);
    EXPECT_TRUE(call("set_due_date_reminder_dismissed", {{"dismissed", true}}).is_null());
    EXPECT_EQ(call("get_due_date_reminder_dismissed"), true);
}

TEST_F(Preferences, CurrencyLists) {
    struct Case {
        const char* given;
        std::string answer; // "" when stored
        const char* stored;
    };
    // Codes are trimmed and upper-cased, empty parts are dropped and a repeated code keeps its
    // first place, so " pln ,eur,PLN,, usd " becomes "PLN,EUR,USD". A list with nothing left is
    // refused. The refusal quotes the code after upper-casing: "eu1" is reported as 'EU1'.
    const Case cases[] = {
        {" pln ,eur,PLN,, usd ", "", "PLN,EUR,USD"},
        {"", "Lista walut nie może być pusta", nullptr},
        {" , ,", "Lista walut nie może być pusta", nullptr},
        {"PLN, PL", "Nieprawidłowy kod waluty: 'PL'. Kod musi składać się z 3 liter (np. PLN, EUR).", nullptr},
        {"pln,eu1", "Nieprawidłowy kod waluty: 'EU1'. Kod musi składać się z 3 liter (np. PLN, EUR).", nullptr},
        {"chf", "", "CHF"},
    };
    for (const auto& c : cases) {
        auto answer = call("set_allowed_currencies", {{"currencies", c.given}});
        // The stored text is null in the refused cases, so it may be compared only on this branch.
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.is_null()) << answer;
            EXPECT_EQ(call("get_allowed_currencies"), c.stored);
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

TEST_F(Preferences, TemplatePaymentDays) {
    EXPECT_EQ(call("set_max_template_payment_days", {{"days", 0}}),
              "Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: 0");
    EXPECT_EQ(call("set_max_template_payment_days", {{"days", -3}}),
              "Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: -3");
    // The setter has a lower bound of 1 but takes the largest 32-bit int.
    EXPECT_TRUE(call("set_max_template_payment_days", {{"days", 2147483647}}).is_null());
    EXPECT_EQ(stored("max_template_payment_days"), "2147483647");

    struct Case {
        const char* text;
        int days;
    };
    // Reading forgives spaces around the number and one plus sign. Zero, negatives, text that is
    // no number and 2147483648, one past the int maximum, all fall back to 120.
    const Case cases[] = {{" 45 ", 45}, {"+45", 45},         {"0", 120},   {"-5", 120},
                          {"abc", 120}, {"2147483648", 120}, {"+-5", 120}, {"1", 1}};
    for (const auto& c : cases) {
        store("max_template_payment_days", c.text);
        test_support::LogCapture logs;
        EXPECT_EQ(call("get_max_template_payment_days"), c.days) << c.text;
        // An expected 120 doubles as the mark of a fallback, so a valid "120" cannot join this
        // table: the test would wait for a warning.
        EXPECT_EQ(
            logs.contains(log::Level::Warn, "app_lib::commands::templates",
                          fmt::format("Nieprawidłowe ustawienie max_template_payment_days: '{}', używam 120", c.text)),
            c.days == 120)
            << c.text;
    }
}

TEST_F(Preferences, MonthDateMode) {
    // The mode is matched exactly; other case, a leading space and empty text are refused and
    // quoted back unchanged.
    for (const char* mode : {"Sale", "SALE", " sale", ""})
        EXPECT_EQ(call("set_invoice_month_date", {{"mode", mode}}),
                  fmt::format("Nieprawidłowa wartość trybu daty: '{}'. Dozwolone: issue, sale", mode));
    EXPECT_TRUE(call("set_invoice_month_date", {{"mode", "sale"}}).is_null());
    EXPECT_EQ(call("get_invoice_month_date"), "sale");
    // Planted past the setter, which refuses this spelling. The getter does not fail on it but
    // answers the default and warns.
    store("invoice_month_date", "SALE");
    test_support::LogCapture logs;
    EXPECT_EQ(call("get_invoice_month_date"), "issue");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::commands::config",
                              "Unexpected invoice_month_date value: 'SALE', defaulting to 'issue'"));
}

TEST_F(Preferences, SaleModePlacesInvoicesByTheirSaleDateOrPeriodEnd) {
    add_company(1);
    // One invoice for each way to choose the date: A has a sale date, B only a period end, C
    // neither and so its issue date. D's period end, 2025-04-10, lies after its issue date, and
    // the month stays that of the issue, 2025-03.
    sql("INSERT INTO invoices (id, invoice_number, issue_date, sale_date, period_end, direction, company_id) VALUES "
        "(1, 'A', '2025-04-02', '2025-03-31', NULL, 'issued', 1), "
        "(2, 'B', '2025-03-05', NULL, '2025-02-28', 'issued', 1), "
        "(3, 'C', '2025-03-05', NULL, NULL, 'issued', 1), "
        "(4, 'D', '2025-03-05', NULL, '2025-04-10', 'issued', 1)");
    const std::string sale = companies::config::invoice_month_date_expression(db::InvoiceMonthDateMode::Sale, "i.");
    // The outer alias must be i, because the expression was built with the prefix "i.". The inner
    // query sorts by id so the months line up with invoices 1 to 4.
    const std::string months =
        scalar<std::string>(fmt::format("SELECT group_concat(substr({}, 1, 7), ' ') FROM (SELECT * FROM invoices i "
                                        "ORDER BY id) i",
                                        sale));
    EXPECT_EQ(months, "2025-03 2025-02 2025-03 2025-03");
    EXPECT_EQ(companies::config::invoice_month_date_expression(db::InvoiceMonthDateMode::Issue, "i."), "i.issue_date");
}

} // namespace
} // namespace companies_test

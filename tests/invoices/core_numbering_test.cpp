// Invoice number patterns, periods, proposals and claims.
#include <gtest/gtest.h>

#include <thread>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "invoices/numbering.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using namespace std::chrono;
using app_lib::log::Level;

namespace {

// Checks how invoice numbers are made from a pattern, read back, proposed and claimed. The pattern
// tests are pure and use this fixed date. The Numbering tests store a pattern, next sequence and
// period in company_config, add invoices that hold numbers, then propose or claim. A proposal
// combines the counter with the numbers in use and writes nothing; a claim reads the sequence out
// of a number and moves the counter past it. Both depend on today's date, so tests that need
// another month set it first.
constexpr util::Date march5 = std::chrono::year{2024} / 3 / 5;

// One table covers three functions because they must agree on the period: the key says when
// counting restarts, and the LIKE filter selects the dates of that same period.
TEST(NumberPatterns, ExpandPeriodsAndLikeFilters) {
    struct Case {
        const char* pattern;
        std::int64_t sequence;
        const char* number;
        const char* period;
        const char* like;
    };
    // {NN} and {NNN} give a minimum width, so 7 becomes 007 but 1234 is not cut. A month in the
    // pattern makes the period monthly, even without a year; a year alone makes it yearly; a day
    // makes none. Unknown or lowercase placeholders are copied as plain text, and every sequence
    // placeholder in a pattern is filled in.
    const Case cases[] = {
        {"FV/{YYYY}/{MM}/{NNN}", 7, "FV/2024/03/007", "2024-03", "2024-03-%"},
        {"FV/{YYYY}/{MM}/{NNN}", 1234, "FV/2024/03/1234", "2024-03", "2024-03-%"},
        {"R/{YY}/{N}", 5, "R/24/5", "2024", "2024-%"},
        {"R/{YYYY}/{NN}", 5, "R/2024/05", "2024", "2024-%"},
        {"M/{MM}/{N}", 1000, "M/03/1000", "2024-03", "2024-03-%"},
        {"FV/{DD}/{N}", 5, "FV/05/5", "", "%"},
        {"{N}", -3, "-3", "", "%"},
        {"X/{yyyy}/{X}/{NNN}/{NN}", 5, "X/{yyyy}/{X}/005/05", "", "%"},
        {"STALY", 9, "STALY", "", "%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(format_invoice_number(c.pattern, c.sequence, march5), c.number);
        EXPECT_EQ(sequence_period_key(c.pattern, march5), c.period);
        EXPECT_EQ(period_date_like_pattern(c.pattern, march5), c.like);
    }
}

TEST(NumberPatterns, ReadTheSequenceBack) {
    constexpr std::int64_t past = -1; // stands for a number past the bound
    // The sequence has three outcomes: a number when the text fits the pattern, nullopt when it
    // does not, and `past` when it fits but the digits exceed the bound.
    struct Case {
        const char* pattern;
        const char* number;
        std::optional<std::int64_t> sequence;
    };
    // The whole text must match, case included, so a trailing space or "fv" fails. Width is a
    // minimum here as well: {NNN} accepts 1234 but not 05. Year and month only need the right
    // number of digits, so a number from 2023/12 is read without regard to any date. Characters
    // that are special in a regex stand for themselves: the dot in "F.V" does not match "FxV".
    const Case cases[] = {
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2024/03/007", 7},
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2024/03/1234", 1234},
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2023/12/015", 15},
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2024/3/007", std::nullopt},
        {"FV/{YYYY}/{MM}/{NNN}", "fv/2024/03/007", std::nullopt},
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2024/03/05", std::nullopt},
        {"FV/{YYYY}/{MM}/{NNN}", "FV/2024/03/007 ", std::nullopt},
        {"F.V-(A)+/{N}", "F.V-(A)+/12", 12},
        {"F.V-(A)+/{N}", "FxV-(A)+/12", std::nullopt},
        {"F.V-(A)+/{N}", "F.V-AA/12", std::nullopt},
        {"Faktura ż/{N}", "Faktura ż/3", 3},
        {"X/{yyyy}/{N}", "X/{yyyy}/4", 4},
        {"X/{yyyy}/{N}", "X/2024/4", std::nullopt},
        // The bound, and past it however many digits: a number too large, not a text that is no number.
        {"{N}", "999999999999999999", 999'999'999'999'999'999},
        {"{N}", "0999999999999999999", 999'999'999'999'999'999},
        {"{N}", "1000000000000000000", past},
        {"{N}", "9223372036854775807", past},
        {"{N}", "9223372036854775808", past},
        {"{N}", "99999999999999999999", past},
        {"{N}", "99999999999999999999999", past},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.number);
        const auto read = sequence_from_number(c.pattern, c.number);
        ASSERT_EQ(read.has_value(), c.sequence.has_value());
        // Both sides agree that the text does not fit, so there is no sequence to look at.
        if (!read) continue;
        // The bound is eighteen nines, counted by value rather than by length: a leading zero is
        // harmless. 1000000000000000000 is already past it although it fits in 64 bits. Larger
        // texts that do not fit give the same answer, not a mismatch.
        EXPECT_EQ(read->past_bound, *c.sequence == past);
        // When the number is past the bound, the table holds only the marker -1, so the value is
        // not compared.
        if (*c.sequence != past) {
            EXPECT_EQ(read->value, *c.sequence);
        }
    }
}

TEST(NumberPatterns, RegexOfThePattern) {
    auto expression = pattern_to_regex("FV/{YYYY}/{MM}/{NNN}");
    ASSERT_TRUE(expression);
    // The first star opens the result and the second the compiled expression inside it. The match
    // gives the digits as text, zeros included; turning them into a number is left to
    // sequence_from_number.
    EXPECT_EQ(match_sequence(**expression, "FV/2024/03/007"), "007");
    EXPECT_EQ(match_sequence(**expression, "FV/2024/03/07"), std::nullopt);

    struct Case {
        const char* pattern;
        const char* error;
    };
    // A pattern must have exactly one sequence placeholder to be read back. An unclosed "{N" is
    // ordinary text, so it is reported as having none.
    const Case cases[] = {
        {"FV/{NNN}/{N}", "Pattern 'FV/{NNN}/{N}' contains more than one sequence placeholder ({N}/{NN}/{NNN})"},
        {"FV/{YYYY}", "Pattern 'FV/{YYYY}' has no sequence placeholder ({N}/{NN}/{NNN})"},
        {"FV/{N", "Pattern 'FV/{N' has no sequence placeholder ({N}/{NN}/{NNN})"},
    };
    for (const auto& c : cases) {
        auto result = pattern_to_regex(c.pattern);
        ASSERT_FALSE(result) << c.pattern;
        EXPECT_EQ(result.error().text(), c.error);
    }
}

TEST(NumberPatterns, MalformedPatternIsLoggedOnEveryReadBack) {
    test_support::LogCapture logs;
    const std::string message = "Invoice number pattern 'A/{N}/{NN}' is malformed: Pattern 'A/{N}/{NN}' contains more "
                                "than one sequence placeholder ({N}/{NN}/{NNN}) — counter advance and prefill "
                                "derivation will not work for this company";
    // A malformed pattern gives the same nullopt as a number that does not fit, so only the log
    // tells them apart. Two calls must leave two entries: the message is not limited to the first
    // time.
    EXPECT_EQ(sequence_from_number("A/{N}/{NN}", "A/1/01"), std::nullopt);
    EXPECT_EQ(sequence_from_number("A/{N}/{NN}", "A/1/01"), std::nullopt);
    EXPECT_EQ(logs.count(Level::Error, numbering_log_target, message), 2u);
}

TEST(NumberingMessages, NumberTaken) {
    // The arguments after the number describe the invoice that already holds it: id, issue date
    // and status. The status appears in its stored form, ready_to_send, not as the enum name.
    EXPECT_EQ(number_taken_message("FV/1", 4, "2024-03-01", db::KsefStatus::ReadyToSend),
              "Numer FV/1 ma już inna faktura (id: 4, data: 2024-03-01, status: ready_to_send). Jeśli to ta sama "
              "faktura, np. już przyjęta przez KSeF, nie wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej "
              "faktury przed wysyłką — dwie faktury nie mogą mieć tego samego numeru.");
}

class Numbering : public invoices_test::InvoiceDb {
  protected:
    // Sets the regular pool of company 1. The three values go in together because the sequence
    // means something only for the pattern and period it was counted under. The correction pool is
    // left alone.
    void pool_state(const char* pattern, std::int64_t next, const char* period) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("UPDATE company_config SET invoice_number_pattern = ?, next_invoice_sequence = ?, "
                                 "last_sequence_period = ? WHERE id = 1",
                                 pattern, next, period));
    }
    // Expects success and unwraps the number; tests of refused proposals call
    // propose_invoice_number themselves to reach the error.
    std::string propose(db::InvoiceType type = db::InvoiceType::Vat) {
        return MUST(propose_invoice_number(pool, 1, type));
    }
    // Joins sequence and period into one text such as "6|2024-03", so a single comparison covers
    // both. In SQL, joining with NULL gives NULL, so the stored period must not be NULL here.
    std::string counter() {
        return scalar<std::string>("SELECT next_invoice_sequence || '|' || last_sequence_period FROM company_config "
                                   "WHERE id = 1");
    }
};

TEST_F(Numbering, ProposesAboveUsedNumbersOfThePeriodAndClaims) {
    pool_state("FV/{YYYY}/{MM}/{NNN}", 1, "2024-03");
    // The stored counter stays at 1 while numbers 001 to 004 are taken. The proposal of 005
    // therefore has to come from the invoices themselves.
    for (int i = 1; i <= 4; ++i) insert({.number = fmt::format("FV/2024/03/{:03}", i)});
    // Never counted: received, pro-forma, hand-typed, another period's number
    // dated in this one, another company's.
    insert({.number = "FV/2024/03/050", .direction = "received"});
    insert({.number = "FV/2024/03/051", .kind = "proforma"});
    insert({.number = "ręczny-99"});
    insert({.number = "FV/2024/02/040", .issue_date = "2024-03-01"});
    add_company(2);
    insert({.number = "FV/2024/03/060", .company_id = 2});
    EXPECT_EQ(propose(), "FV/2024/03/005");

    // Drafts and rejected invoices hold their numbers as much as accepted ones.
    auto id = insert({.number = "FV/2024/03/005", .status = "draft"});
    EXPECT_EQ(propose(), "FV/2024/03/006");
    insert({.number = "FV/2024/03/009", .status = "rejected"});
    // The proposal goes above the highest number in use and does not fill gaps: 006 to 008 are
    // free, yet 009 leads to 010.
    EXPECT_EQ(propose(), "FV/2024/03/010");

    // The claim goes by the number it is given, not by the highest in use: 5 + 1 = 6, although 009
    // is already held. Later proposals still pass 009, because they look at the invoices too.
    claim_invoice_number(pool, "FV/2024/03/005", "finalize", 1, id);
    EXPECT_EQ(counter(), "6|2024-03");
    // The same claim again changes nothing.
    claim_invoice_number(pool, "FV/2024/03/005", "KSeF Accepted", 1, id);
    // A repeat under another label leaves the counter as it was, so an invoice may be claimed at
    // more than one stage of its life.
    EXPECT_EQ(counter(), "6|2024-03");
}

// A number keeps the month it was made in, whatever date its invoice carries:
// the period's numbers are found by their text, and a number held in any
// year is skipped.
TEST_F(Numbering, NumbersOfThePeriodCountWhateverTheIssueDate) {
    today_is(2026, 12, 29);
    struct Case {
        const char* name;
        const char* pattern;
        std::vector<std::pair<const char*, const char*>> held; // number, issue date
        const char* proposed;
    };
    // In the case with a day, FV/03/12/26/5 counts although today is the 29th, because the day is
    // not part of the period; the next number carries today's day and sequence 6. Where the
    // pattern has a month but no year, M/12/7 from 2025 reads the same as one made this December,
    // so 8 comes next.
    const Case cases[] = {
        {"dated next year", "FV/{YYYY}/{MM}/{NNN}", {{"FV/2026/12/008", "2027-01-29"}}, "FV/2026/12/009"},
        {"dated early this year", "FV/{YYYY}/{MM}/{NNN}", {{"FV/2026/12/002", "2026-01-02"}}, "FV/2026/12/003"},
        {"dated last year", "FV/{YYYY}/{MM}/{NNN}", {{"FV/2026/12/004", "2025-12-30"}}, "FV/2026/12/005"},
        {"other months' numbers do not count",
         "FV/{YYYY}/{MM}/{NNN}",
         {{"FV/2026/11/030", "2026-12-01"}, {"FV/2025/12/031", "2026-12-02"}},
         "FV/2026/12/001"},
        {"a month without a year repeats its text every year", "M/{MM}/{N}", {{"M/12/7", "2025-12-10"}}, "M/12/8"},
        {"the day is any day of the period",
         "FV/{DD}/{MM}/{YY}/{N}",
         {{"FV/03/12/26/5", "2027-02-01"}},
         "FV/29/12/26/6"},
        {"the sequence first", "{NNN}/{YYYY}", {{"011/2026", "2027-01-05"}, {"050/2025", "2026-12-01"}}, "012/2026"},
        {"a yearly pattern", "R/{YYYY}/{N}", {{"R/2026/41", "2027-01-03"}}, "R/2026/42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbers left from the previous case would raise the next proposal, so the invoices are
        // removed first.
        sql("DELETE FROM invoices");
        // The counter starts at 1 in each case, so anything higher in a proposal comes from the
        // held numbers. For the yearly patterns the key would be 2026, which differs from the
        // stored period; a restart would begin at 1 too, so the result is the same.
        pool_state(c.pattern, 1, "2026-12");
        for (const auto& [number, date] : c.held) insert({.number = number, .issue_date = date});
        EXPECT_EQ(propose(), c.proposed);
    }
}

// The walk past taken numbers looks the text up in every year and status. A
// pattern with two sequence symbols reads nothing back, so only the walk
// stands between it and a repeated number.
TEST_F(Numbering, AllocationSkipsNumbersHeldInAnyYear) {
    today_is(2026, 12, 29);
    // The counter alone would give 1-1. That is held by a rejected invoice of 2025 and 2-2 by a
    // draft dated 2027, so the walk stops at 3-3, which no counted invoice of this company has.
    pool_state("FV/{N}-{N}", 1, "");
    insert({.number = "FV/1-1", .issue_date = "2025-06-01", .status = "rejected"});
    insert({.number = "FV/2-2", .issue_date = "2027-01-10", .status = "draft"});
    // Not holders: a received invoice, a pro-forma, another company's.
    insert({.number = "FV/3-3", .direction = "received"});
    insert({.number = "FV/3-3", .kind = "proforma"});
    add_company(2);
    insert({.number = "FV/3-3", .company_id = 2});
    // Allocation is given an open connection, whereas a proposal takes the pool.
    EXPECT_EQ(MUST(allocate_auto_invoice_number(connection(), 1, db::InvoiceType::Vat)), "FV/3-3");
}

TEST_F(Numbering, NewPeriodRestartsWithoutWritingAndClaimsContinueAfterTheClaimedNumber) {
    pool_state("FV/{YYYY}/{MM}/{NNN}", 6, "2024-03");
    // The stored period is March and today is in April, so the stored 6 no longer applies and the
    // proposal starts at 001. The counter still says March afterwards: the new period is written
    // by a claim, not by looking at the next number.
    today_is(2024, 4, 2);
    EXPECT_EQ(propose(), "FV/2024/04/001");
    EXPECT_EQ(counter(), "6|2024-03");

    // Numbered in March, finalised in April: claimed under the April key.
    auto march = insert({.number = "FV/2024/03/015", .issue_date = "2024-03-30"});
    claim_invoice_number(pool, "FV/2024/03/015", "finalize", 1, march);
    EXPECT_EQ(counter(), "16|2024-04");
    // After that claim April goes on from 016 although no April number has been used. The claimed
    // sequence is 15 and the counter is stored under the current period, so 1 to 15 are passed
    // over.
    EXPECT_EQ(propose(), "FV/2024/04/016");

    pool_state("FV/{YYYY}/{MM}/{NNN}", 6, "2024-03");
    auto april = insert({.number = "FV/2024/04/001", .issue_date = "2024-04-01", .status = "ready_to_send"});
    // Within the new month a claim of 001 stores 2, which is lower than the old 6. A counter may
    // go down when the period changes; the larger value wins only within one period.
    claim_invoice_number(pool, "FV/2024/04/001", "finalize", 1, april);
    EXPECT_EQ(counter(), "2|2024-04");
}

TEST_F(Numbering, StoredCounterBelowOneAndPatternsWithoutPeriod) {
    // A stored sequence below 1 is treated as 1, so 0 gives 001 rather than 000.
    pool_state("FV/{YYYY}/{NNN}", 0, "2024");
    EXPECT_EQ(propose(), "FV/2024/001");
    pool_state("K-{N}", -5, "");
    // The pattern has no year or month, so its numbers never start over: K-41 from 2019 still
    // counts, and 42 follows.
    insert({.number = "K-41", .issue_date = "2019-01-01"});
    EXPECT_EQ(propose(), "K-42");
    auto id = insert({.number = "K-42"});
    // The stored counter was -5, and the claim of 42 moves it straight to 43.
    claim_invoice_number(pool, "K-42", "finalize", 1, id);
    EXPECT_EQ(counter(), "43|");
}

TEST_F(Numbering, CorrectionPool) {
    pool_state("FV/{YYYY}/{MM}/{NNN}", 3, "2024-03");
    // No correction pattern: correcting types use the regular pool.
    EXPECT_EQ(propose(db::InvoiceType::VatCorrecting), "FV/2024/03/003");

    // The correction pool has its own pattern, sequence and period. The yearly key 2024 matches
    // the stored period, so the stored 4 is used, and the regular pool still proposes 003.
    sql("UPDATE company_config SET correction_number_pattern = 'KOR/{YYYY}/{N}', next_correction_sequence = 4, "
        "last_correction_period = '2024' WHERE id = 1");
    EXPECT_EQ(propose(db::InvoiceType::VatCorrecting), "KOR/2024/4");
    EXPECT_EQ(propose(db::InvoiceType::Vat), "FV/2024/03/003");
    // The claim is not told the type: it finds the invoice by its id, and SETTLEMENT_CORRECTING
    // leads it to the correction pool. That counter becomes 9 + 1 = 10 while the regular one stays
    // at 3.
    auto id = insert({.number = "KOR/2024/9", .type = "SETTLEMENT_CORRECTING"});
    claim_invoice_number(pool, "KOR/2024/9", "finalize", 1, id);
    EXPECT_EQ(scalar<std::int64_t>("SELECT next_correction_sequence FROM company_config"), 10);
    EXPECT_EQ(counter(), "3|2024-03");

    // The three correction columns must be all set or all NULL. With one missing, a correction is
    // refused instead of quietly taking a number from the regular pool. Regular invoices are not
    // affected, as the last check shows.
    sql("UPDATE company_config SET last_correction_period = NULL WHERE id = 1");
    test_support::LogCapture logs;
    auto half_set = propose_invoice_number(pool, 1, db::InvoiceType::AdvanceCorrecting);
    ASSERT_FALSE(half_set);
    EXPECT_EQ(half_set.error().text(), "Konfiguracja puli numeracji korygujących jest niespójna — ustaw ponownie "
                                       "wzorzec, numer sekwencyjny i okres w ustawieniach firmy");
    EXPECT_TRUE(logs.contains(Level::Error, numbering_log_target,
                              "Company 1: correction pool half-set (pattern=true, seq=true, period=false) — refusing "
                              "to resolve"));
    EXPECT_EQ(propose(db::InvoiceType::Vat), "FV/2024/03/003");
}

TEST_F(Numbering, ClaimsThatCannotAdvanceOnlyLog) {
    pool_state("FV/{YYYY}/{MM}/{NNN}", 3, "2024-03");
    test_support::LogCapture logs;
    // A claim gives its caller nothing to check, so the log is the only sign of these failures.
    // Here no invoice has id 999, and without the row there is no type from which to choose a
    // pool.
    claim_invoice_number(pool, "FV/2024/03/010", "finalize", 1, 999);
    EXPECT_TRUE(
        logs.contains(Level::Error, numbering_log_target, "Invoice 999: not found at finalize — counter NOT advanced"));

    auto hand = insert({.number = "ręczny"});
    // A hand-typed number does not fit the pattern, so no sequence can be read from it and the
    // counter has no value to move to.
    claim_invoice_number(pool, "ręczny", "recurring", 1, hand);
    EXPECT_TRUE(logs.contains(Level::Error, numbering_log_target,
                              "claim_invoice_number: invoice number 'ręczny' does not match pattern "
                              "'FV/{YYYY}/{MM}/{NNN}' for company 1 — counter NOT advanced; next prefill may suggest a "
                              "colliding number"));

    auto other = insert({.number = "FV/2024/03/011"});
    // Company 7 has no configuration row, so the lookup of the counter fails. The log gives the
    // database reason after the claim's own message.
    claim_invoice_number(pool, "FV/2024/03/011", "finalize", 7, other);
    EXPECT_TRUE(logs.any_message_contains(
        "Invoice " + std::to_string(other) +
        ": resolve_next_sequence failed at finalize (counter not advanced; the status transition itself succeeded): "
        "Nie udało się pobrać konfiguracji numeracji faktur: no rows returned"));
    // One check covers all three claims: the counter still has the values it was given at the
    // start.
    EXPECT_EQ(counter(), "3|2024-03");
}

TEST_F(Numbering, ConcurrentClaimsKeepTheLargerCounter) {
    // The counter is set once, before the rounds. The first round raises it from 1 to 9; the later
    // ones claim numbers below 9 and must not lower it.
    pool_state("FV/{YYYY}/{MM}/{NNN}", 1, "2024-03");
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 8; ++i) ids.push_back(insert({.number = fmt::format("FV/2024/03/{:03}", i)}));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        // `i` is copied into the thread because the loop changes it, while `ids` can be shared
        // since nothing writes to it during the round. Whichever thread ends last, the result must
        // be 8 + 1 = 9; a plain overwrite could leave a smaller value.
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(
                [&, i] { claim_invoice_number(pool, fmt::format("FV/2024/03/{:03}", i + 1), "finalize", 1, ids[i]); });
        // All threads are joined before the counter is read, otherwise a claim still running could
        // change it after the check.
        for (auto& t : threads) t.join();
        EXPECT_EQ(counter(), "9|2024-03");
    }
}

TEST_F(Numbering, NextNumberCommand) {
    pool_state("FV/{YYYY}/{MM}/{NNN}", 2, "2024-03");
    sql("UPDATE company_config SET correction_number_pattern = 'KOR/{N}', next_correction_sequence = 7, "
        "last_correction_period = '' WHERE id = 1");
    commands::TaskPool tasks(1);
    const auto& table = commands::command_table();
    auto ctx = context();
    // Leaving out invoiceType and sending null mean the same: the regular pool. The second call
    // returns the same number, because asking for the next number does not use it up.
    EXPECT_EQ(*commands::call_command(table, ctx, tasks, "get_next_invoice_number", nlohmann::json::object()),
              "FV/2024/03/002");
    EXPECT_EQ(*commands::call_command(table, ctx, tasks, "get_next_invoice_number", {{"invoiceType", nullptr}}),
              "FV/2024/03/002");
    // The type arrives in its stored spelling, VAT_CORRECTING, and selects the correction pool,
    // whose counter stands at 7.
    EXPECT_EQ(
        *commands::call_command(table, ctx, tasks, "get_next_invoice_number", {{"invoiceType", "VAT_CORRECTING"}}),
        "KOR/7");
    // Without an active company there is no counter to read, so the command answers with a message
    // for the user instead of a number.
    auto none = context(std::nullopt);
    EXPECT_EQ(commands::call_command(table, none, tasks, "get_next_invoice_number", nlohmann::json::object()).error(),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

} // namespace

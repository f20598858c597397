/*
 * Pins down two things: which VAT exemption reason types the shared check lets through, and the
 * exact JSON text the result records become. The record tests compare whole strings, so a key that
 * is renamed, moved or left out fails them even when its value is right. Optional fields without a
 * value must appear as null.
 */
#include <gtest/gtest.h>

#include "commands/result_records.hpp"
#include "commands/shared_checks.hpp"
#include "whitelist/account_status.hpp"

using namespace app_lib;
using namespace app_lib::commands;
using namespace app_lib::whitelist;

namespace {

TEST(SharedChecks, VatExemptionReasonType) {
    for (std::optional<std::string_view> ok :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"statute"},
          std::optional<std::string_view>{"directive"}, std::optional<std::string_view>{"other"}})
        EXPECT_TRUE(check_vat_exemption_reason_type(ok));
    // The words match exactly: case and a trailing space count, and the refusal quotes the value
    // as it came, so "other " keeps its space in the message.
    for (std::string_view bad : {"Statute", "other ", ""}) {
        auto refused = check_vat_exemption_reason_type(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().text(),
            fmt::format("Nieznany typ podstawy zwolnienia z VAT: '{}'. Dozwolone wartości: statute, directive, other.",
                        bad));
    }
    EXPECT_EQ(records::to_compact(skipped_payment_entry(4, "FV/4", "Brak rachunku")),
              R"({"invoice_id":4,"invoice_number":"FV/4","reason":"Brak rachunku"})");
}

TEST(ResultRecords, EveryKeyIsWritten) {
    EXPECT_EQ(
        records::to_compact(KsefSyncStateSummary{}),
        R"({"issued_oldest_date":null,"issued_hwm_date":null,"received_oldest_date":null,"received_hwm_date":null})");
    EXPECT_EQ(records::to_compact(FetchMissingUpoResult{"2026-01-02T10:00:00Z", std::nullopt}),
              R"({"upo_timestamp":"2026-01-02T10:00:00Z","warning":null})");
    // Four different numbers, so two counts written under each other's keys would show in the
    // text.
    DuplicateBackfillReport report{3, 2, 1, 4, {{"5260250274", "Firma", 2}}};
    EXPECT_EQ(records::to_compact(report),
              R"({"duplicate_sets":3,"resolved_sets":2,"unresolved_sets":1,"removable_duplicates":4,)"
              R"("unmapped_names":[{"nip":"5260250274","party_name":"Firma","count":2}]})");
    // The check's fields are written beside nrb, not under a key of their own, and the state
    // NotListed becomes not_listed.
    FlaggedPayment flagged{7, "FV/7", "Sprzedawca", 123.5, true, {"11222233334444555566667777", {}}};
    flagged.account.check.state = WhitelistCheckState::NotListed;
    flagged.account.check.check_date = "2026-01-02";
    EXPECT_EQ(
        records::to_compact(flagged),
        R"({"invoice_id":7,"invoice_number":"FV/7","seller_name":"Sprzedawca","amount":123.5,"mpp_possible":true,)"
        R"("account":{"nrb":"11222233334444555566667777","state":"not_listed","check_date":"2026-01-02",)"
        R"("request_id":null,"request_date_time":null,"status_vat":null,"error_kind":null,"error":null}})");
}

} // namespace

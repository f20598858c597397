// The entries of a white-list search reply, one outcome per identifier.
#include <gtest/gtest.h>

#include "support/whitelist_failure.hpp"

#include "whitelist/search_entries.hpp"

namespace {

using namespace app_lib::whitelist;

// Calls the mapping directly with parsed entries, without JSON text or a client, to fix which
// field wins when several are present or none is.
TEST(WhitelistEntries, OneOutcomePerEntryInReplyOrder) {
    SubjectJson active{"Czynny", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"1", "2"}};
    // Must leave no trace in the outcome: only the first subject of an entry is used.
    SubjectJson later{"Zwolniony", std::nullopt, std::nullopt, true, std::nullopt};
    std::vector<EntryJson> entries{
        {"1111111111", std::vector<SubjectJson>{active, later}, std::nullopt},
        {"2222222222", std::vector<SubjectJson>{}, std::nullopt},
        {"3333333333", std::vector<SubjectJson>{active}, ErrorJson{"WL-191", "Limit"}},
        {"4444444444", std::nullopt, std::nullopt},
        {"5555555555", std::nullopt, ErrorJson{std::nullopt, std::nullopt}},
        {"6666666666", std::nullopt, ErrorJson{"WL-113", std::nullopt}},
    };
    auto mapped = map_whitelist_search_entries(entries);
    ASSERT_EQ(mapped.size(), entries.size());
    // Identifiers are compared by position, so a dropped, merged or reordered entry would show
    // here.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(mapped[i].identifier, entries[i].identifier);

    // The missing flag for virtual accounts becomes false, while missing dates or texts stay
    // empty.
    EXPECT_EQ(std::get<SubjectData>(mapped[0].outcome),
              (SubjectData{true, "Czynny", std::nullopt, std::nullopt, false, {"1", "2"}}));
    EXPECT_EQ(std::get<SubjectData>(mapped[1].outcome), SubjectData{});
    // This entry has a subject as well as an error, and the error wins.
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(mapped[2].outcome)),
              (test_support::WhitelistFailure{"WL-191: Limit", error_kind_rate_limited}));
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(mapped[3].outcome)),
              (test_support::WhitelistFailure{"Nieoczekiwany format odpowiedzi MF", error_kind_temporary}));
    // An error with neither code nor message still needs a text, so it is reported like a plain
    // HTTP 400.
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(mapped[4].outcome)),
              (test_support::WhitelistFailure{"Błąd API MF (HTTP 400)", error_kind_temporary}));
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(mapped[5].outcome)),
              (test_support::WhitelistFailure{"WL-113", error_kind_permanent}));
}

} // namespace

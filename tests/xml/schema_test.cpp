// Validation against the carried FA(3) schema: every official sample passes
// (so the schema and its imports resolve without the network), and what the
// schema refuses comes back with libxml2's own messages.
#include <gtest/gtest.h>

#include "support/data_paths.hpp"
#include "support/temp_dir.hpp"
#include "xml/schema.hpp"

namespace {

using app_lib::xml::Schema;

using test_support::read_file;

std::string sample(std::string_view name) { return read_file(test_support::fa3_samples_dir() / name); }

// Two outcomes are kept apart: a failed result means the check could not be carried out and ends
// the test, while a list with entries means the sample broke the schema and the loop goes on to
// the next one.
TEST(Fa3Schema, EveryOfficialSampleValidates) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::fa3_samples_dir())) {
        if (entry.path().extension() != ".xml") continue;
        ++seen;
        auto errors = app_lib::xml::schema_errors(Schema::Fa3, read_file(entry.path()));
        ASSERT_TRUE(errors) << errors.error().text();
        EXPECT_EQ(*errors, std::vector<std::string>{}) << entry.path().filename();
    }
    // Guards against a pass on a directory without samples.
    EXPECT_GT(seen, 0);
}

TEST(Fa3Schema, RefusalsNameTheSchemaErrors) {
    auto valid = sample("podstawowa_FA_3_Przyklad_1.xml");
    // Each call edits a fresh copy and changes the first match only. A missing pattern is reported
    // and the text left alone, as replace at npos would throw.
    auto with = [&](std::string_view from, std::string_view to) {
        auto text = valid;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        std::string document;
        std::string message;
    };
    // The replacements add no line breaks, so the line numbers in the messages are those of the
    // sample. 2025-02-30 has the right shape but is no real date. The last case is not
    // well-formed, and its parse error comes back under the same prefix as a schema error.
    const Case cases[] = {
        {with("<P_1>2025-11-13</P_1>", "<P_1>2025-02-30</P_1>"),
         "Dokument XML jest niezgodny ze schematem FA(3): wiersz 150: Element "
         "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_1': '2025-02-30' is not a valid value of the atomic type "
         "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TDataT'."},
        {with("<P_13_7>4001.49</P_13_7>", "<P_13_7>inf</P_13_7>"),
         "Dokument XML jest niezgodny ze schematem FA(3): wiersz 152: Element "
         "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_13_7': 'inf' is not a valid value of the atomic type "
         "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TKwotowy'."},
        {"<Faktura><Naglowek>",
         "Dokument XML jest niezgodny ze schematem FA(3): wiersz 1: Premature end of data in tag Naglowek line 1"},
    };
    for (const auto& c : cases) {
        auto checked = app_lib::xml::require_schema_valid(Schema::Fa3, c.document);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.message);
    }
    // The unedited sample passes, so the refusals above come from the edits alone.
    EXPECT_TRUE(app_lib::xml::require_schema_valid(Schema::Fa3, valid));
}

TEST(Fa3Schema, ReportsAtMostTheFirstErrors) {
    auto text = sample("podstawowa_FA_3_Przyklad_1.xml");
    // The tag is six characters long, so <P_12>23 becomes <P_12>x23. Searching on from at + 1
    // steps past the tag just handled; from at it would be found again without end.
    for (auto at = text.find("<P_12>"); at != std::string::npos; at = text.find("<P_12>", at + 1))
        text.insert(at + 6, "x");
    auto errors = app_lib::xml::schema_errors(Schema::Fa3, text, 2);
    ASSERT_TRUE(errors);
    // Both of the sample's lines now hold a bad rate, so the cap of 2 is reached.
    EXPECT_EQ(errors->size(), 2u);
}

} // namespace

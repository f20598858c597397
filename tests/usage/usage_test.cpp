/*
 * Checks which event a start reports and how the install tag is made, kept across starts and
 * replaced. The first three tests work in a temporary folder, where the usage.json left by one
 * call is the input of the next, so the order of the calls matters. The last two call the version
 * and tag functions directly, without a file.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "usage.hpp"

using namespace app_lib;
using app_lib::log::Level;

namespace {
// Reads the file anew on each call, so a test can compare what is on disk with what the run object
// holds in memory.
state_files::StoredUsage stored(const test_support::TempDir& dir) {
    return MUST(records::from_text<state_files::StoredUsage>(test_support::read_file(dir / "usage.json")));
}
} // namespace

TEST(UsageFile, EventAndTagAcrossStarts) {
    test_support::TempDir dir;
    auto first = usage::record_usage_event(dir.path(), "0.19.1");
    EXPECT_EQ(first->event, "install");
    const std::string tag = usage::usage_install_tag(*first);
    EXPECT_EQ(tag.size(), 36u);
    EXPECT_EQ(stored(dir), (state_files::StoredUsage{tag, "0.19.1"}));
    // The raw text is searched because parsing would hide the layout: the key has to start its own
    // line, indented by two spaces.
    EXPECT_NE(test_support::read_file(dir / "usage.json").find("\n  \"install_tag\": "), std::string::npos);

    auto again = usage::record_usage_event(dir.path(), "0.19.1");
    EXPECT_EQ(again->event, "launch");
    EXPECT_EQ(usage::usage_install_tag(*again), tag);
    EXPECT_EQ(usage::record_usage_event(dir.path(), "0.20.0")->event, "upgrade");
    EXPECT_EQ(stored(dir).last_version, "0.20.0");
}

TEST(UsageFile, EmptyTagIsReplacedAndCorruptFileRewritten) {
    test_support::TempDir dir;
    // A file with a version but no tag still counts as an earlier start: 0.18.4 against 0.19.1
    // gives "upgrade", and a new tag is made and stored.
    test_support::write_file(dir / "usage.json", R"({"last_version": "0.18.4"})");
    auto run = usage::record_usage_event(dir.path(), "0.19.1");
    EXPECT_EQ(run->event, "upgrade");
    EXPECT_EQ(stored(dir).install_tag, usage::usage_install_tag(*run));

    test_support::LogCapture logs;
    test_support::write_file(dir / "usage.json", "{not json");
    auto fresh = usage::record_usage_event(dir.path(), "0.19.1");
    // Text that does not parse is treated like a missing file, so the event is "install" and the
    // file is written afresh.
    EXPECT_EQ(fresh->event, "install");
    EXPECT_TRUE(logs.any_message_contains("usage.json is corrupt ("));
    EXPECT_EQ(stored(dir).last_version, "0.19.1");
}

TEST(UsageFile, TagResetWritesFirstAndKeepsOldTagOnFailure) {
    test_support::TempDir dir;
    auto run = usage::record_usage_event(dir.path(), "0.19.1");
    const std::string old_tag = usage::usage_install_tag(*run);
    auto fresh = usage::store_usage_record(dir.path(), "0.19.1", *run);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, old_tag);
    EXPECT_EQ(usage::usage_install_tag(*run), *fresh);
    EXPECT_EQ(stored(dir).install_tag, *fresh);

    // The folder does not exist, so the write fails. The run must then keep the tag it had, or
    // memory and disk would disagree.
    auto failed = usage::store_usage_record(dir / "missing", "0.19.1", *run);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("zapis usage.json: ")) << failed.error().text();
    EXPECT_EQ(usage::usage_install_tag(*run), *fresh);
}

namespace {

TEST(Usage, RunEvent) {
    using usage::usage_event;
    EXPECT_EQ(usage_event(std::nullopt, "0.19.1"), "install");
    EXPECT_EQ(usage_event("", "0.19.1"), "install");
    EXPECT_EQ(usage_event("0.19.1", "0.19.1"), "launch");
    EXPECT_EQ(usage_event("0.18.4", "0.19.1"), "upgrade");
    // A stored version newer than the running one is no upgrade.
    EXPECT_EQ(usage_event("0.19.1", "0.19.0"), "launch");
    // Only the three core numbers count, so the beta suffix makes no difference.
    EXPECT_EQ(usage_event("0.19.1-beta.2", "0.19.1"), "launch");
    EXPECT_EQ(usage_event("abc", "0.19.1"), "upgrade");
    // The parts compare as numbers; as text, "0.9.9" would sort after "0.10.0".
    EXPECT_EQ(usage_event("0.9.9", "0.10.0"), "upgrade");

    using Core = std::array<std::uint64_t, 3>;
    EXPECT_EQ(usage::parse_version_core("1.2.3.4+build"), (Core{1, 2, 3}));
    // The fourth entry ends in 2^64, one more than a 64-bit part can hold.
    for (const char* bad : {"1.2", "1..3", "1.2.x", "1.2.18446744073709551616", " 1.2.3", ""})
        EXPECT_EQ(usage::parse_version_core(bad), std::nullopt) << bad;
}

TEST(Usage, InstallTag) {
    std::string tag = usage::new_install_tag();
    ASSERT_EQ(tag.size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(tag[dash], '-');
    // In a random UUID the digit at index 14 is the version, 4, and the one at index 19 is the
    // variant, one of 8, 9, a or b.
    EXPECT_EQ(tag[14], '4');
    EXPECT_NE(std::string("89ab").find(tag[19]), std::string::npos);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(tag, usage::new_install_tag());

    usage::UsageRun run("install", tag);
    usage::replace_install_tag(run, "t2");
    EXPECT_EQ(usage::usage_install_tag(run), "t2");
    EXPECT_EQ(run.event, "install");
}

} // namespace

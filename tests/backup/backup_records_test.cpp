// The backup archive's manifest and synchronisation member: their key
// tables are compared in the service records' test; here what each adds.
#include <gtest/gtest.h>

#include "backup/records.hpp"
#include "records/record_test_support.hpp"

namespace {

using namespace app_lib::backup;
using app_lib::Result;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::to_compact;
using app_lib::records::to_pretty;

using record_test::outcome;

// A document to read and what outcome() makes of the reading: "ok" when it was accepted, otherwise
// the error's message.
struct BackupCase {
    std::string input;
    const char* outcome;
};

// Filled by position, so the values stand in the fields' order. The array form read back below
// lists them in that same order.
const BackupManifest manifest{"1.0", "0.19.1", "2026-01-02T03:04:05+00:00", "Firma", "5260250274", "demo", 3, 0};

TEST(BackupRecords, ManifestWrittenPrettyAndReadBack) {
    const std::string written = to_pretty(manifest);
    EXPECT_EQ(written, "{\n  \"format_version\": \"1.0\",\n  \"app_version\": \"0.19.1\",\n"
                       "  \"exported_at\": \"2026-01-02T03:04:05+00:00\",\n  \"company_name\": \"Firma\",\n"
                       "  \"company_nip\": \"5260250274\",\n  \"environment\": \"demo\",\n  \"invoice_count\": 3,\n"
                       "  \"attachment_count\": 0\n}");
    // The reader takes an object with named keys as well as a bare array of values by position,
    // and both must give back the same manifest.
    EXPECT_EQ(read_backup_manifest(written), manifest);
    EXPECT_EQ(read_backup_manifest(R"(["1.0","0.19.1","2026-01-02T03:04:05+00:00","Firma","5260250274","demo",3,0])"),
              manifest);
}

TEST(BackupRecords, ManifestRefusals) {
    // Ends in a comma so that a case adds only the last keys. It is 123 characters long and the
    // columns below count on that: "invoice_count":3.0 adds 15 for the key, 1 for the colon and 3
    // for the number, which gives 142. A longer or shorter value here shifts the columns of the
    // cases built on it.
    const std::string head = R"({"format_version":"1.0","app_version":"0.19.1","exported_at":"t","company_name":"F",)"
                             R"("company_nip":"1","environment":"demo",)";
    // An unknown key is passed over together with its nested value, while a missing one is noticed
    // only at the closing brace, hence column 141. In the array form seven values are too few, and
    // a ninth is refused where it begins, at column 40.
    const BackupCase cases[] = {
        {head + R"("invoice_count":3,"attachment_count":0,"extra":{"a":[1]}})", "ok"},
        {head + R"("invoice_count":3})", "missing field `attachment_count` at line 1 column 141"},
        {head + R"("invoice_count":3.0,"attachment_count":0})",
         "invalid type: floating point `3.0`, expected u64 at line 1 column 142"},
        {head + R"("invoice_count":"3","attachment_count":0})",
         "invalid type: string \"3\", expected u64 at line 1 column 142"},
        {head + R"("invoice_count":3,"attachment_count":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 162"},
        {head + R"("invoice_count":3,"attachment_count":null})",
         "invalid type: null, expected u64 at line 1 column 164"},
        {R"({"format_version":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 21"},
        {R"(["1.0","0.19.1","t","F","1","demo",3])",
         "invalid length 7, expected struct BackupManifest with 8 elements at line 1 column 37"},
        {R"(["1.0","0.19.1","t","F","1","demo",3,0,9])", "trailing characters at line 1 column 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_backup_manifest(c.input)), c.outcome) << c.input;
}

TEST(BackupRecords, SyncStateMember) {
    const SyncStateRow row{5,
                           7,
                           "Subject2",
                           std::nullopt,
                           "2026-01-01",
                           "2026-01-02T00:00:00Z",
                           std::nullopt,
                           true,
                           12,
                           "2025-12-01 10:00:00",
                           "2026-01-02 10:00:00"};
    const SyncStateExport state{{row}, {{7, "KS-1", "2026-01-02 10:00:00"}}};
    const std::string written = to_pretty(state);
    // An empty optional is written as null with its key kept, not left out.
    EXPECT_NE(written.find("\"permanent_storage_hwm_date\": null,"), std::string::npos) << written;
    EXPECT_NE(written.find("\"is_truncated\": true,"), std::string::npos) << written;
    EXPECT_EQ(from_text<SyncStateExport>(written), state);

    // Names no optional key, so the accepted case built on it also shows that those may be absent.
    const std::string row_head = R"({"id":1,"company_id":7,"subject_type":"Subject1","is_truncated":false,)";
    // The two top-level keys may come in either order. A required key missing from a row is
    // reported at that row's closing brace: 15 characters before the row, 70 of row_head and 34 of
    // the two dates make column 119. A 0 for the boolean is refused at once, before the row's
    // absent keys are noticed. The last case reads both levels by position and allows a space
    // after the end.
    const BackupCase cases[] = {
        {R"({"synced_numbers":[],"sync_state":[]})", "ok"},
        {R"({"sync_state":[]})", "missing field `synced_numbers` at line 1 column 17"},
        {R"({"sync_state":[)" + row_head +
             R"("total_synced_count":0,"created_at":"c","updated_at":"u"}],)"
             R"("synced_numbers":[]})",
         "ok"},
        {R"({"sync_state":[)" + row_head + R"("created_at":"c","updated_at":"u"}],"synced_numbers":[]})",
         "missing field `total_synced_count` at line 1 column 119"},
        {R"({"sync_state":[{"id":1,"company_id":7,"subject_type":"S","is_truncated":0}],"synced_numbers":[]})",
         "invalid type: integer `0`, expected a boolean at line 1 column 73"},
        {R"([[],[[7,"KS-1","s"]]] )", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(from_text<SyncStateExport>(c.input)), c.outcome) << c.input;
}

TEST(BackupRecords, ConfigurationExport) {
    using nlohmann::json;
    using namespace std::chrono;
    // The 120 milliseconds must show as ".120"; the midnight below has no fraction, so its text
    // goes straight from the seconds to the offset.
    const auto at = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 120ms;
    ConfigExport exported{"1.0", export_timestamp(at), {}, {}, {}, std::nullopt};
    EXPECT_EQ(exported.exported_at, "2026-01-02T03:04:05.120+00:00");
    EXPECT_EQ(export_timestamp(sys_days{2026y / 1 / 2}), "2026-01-02T00:00:00+00:00");
    exported.company.company_name = "Firma";
    const std::string written = to_pretty(exported);
    EXPECT_TRUE(written.starts_with("{\n  \"version\": \"1.0\",\n  \"exported_at\": ")) << written;
    EXPECT_TRUE(written.ends_with("\"contractors\": [],\n  \"invoice_upo_data\": null\n}")) << written;
    const json value = json::parse(written);
    EXPECT_EQ(from_value<ConfigExport>(value), exported);

    // The optional section filled in, with empty optionals inside its own entry, must survive the
    // compact form too.
    auto with_upo = exported;
    with_upo.invoice_upo_data = std::vector<app_lib::db::models::InvoiceUpoExport>{
        {"KS-1", std::nullopt, "ABC", "2026-01-02T03:04:05", std::nullopt}};
    EXPECT_EQ(from_value<ConfigExport>(json::parse(to_compact(with_upo))), with_upo);

    struct Change {
        const char* key;
        json value; // null: the key removed
        const char* outcome;
    };
    // These are read from a parsed value rather than from text, so the messages carry no line or
    // column. Only invoice_upo_data may be absent.
    const Change changes[] = {
        {"invoice_upo_data", nullptr, "ok"},
        {"extra", json::object(), "ok"},
        {"contractors", nullptr, "missing field `contractors`"},
        {"version", 1.0, "invalid type: floating point `1.0`, expected a string"},
        {"bank_accounts", json::object(), "invalid type: map, expected a sequence"},
    };
    for (const auto& c : changes) {
        // A fresh copy each round, so that one change cannot hide or cause the outcome of the
        // next.
        json changed = value;
        if (c.value.is_null())
            changed.erase(c.key);
        else
            changed[c.key] = c.value;
        EXPECT_EQ(outcome(from_value<ConfigExport>(changed)), c.outcome) << c.key;
    }
    json as_array = json::array();
    // The keys are spelled out because a parsed json object iterates in alphabetical order, while
    // the array form needs the fields' own order.
    for (const char* key : {"version", "exported_at", "company", "bank_accounts", "contractors", "invoice_upo_data"})
        as_array.push_back(value[key]);
    EXPECT_EQ(from_value<ConfigExport>(as_array), exported);
    // One value too many is reported here by the array's length, unlike the "trailing characters"
    // that the text reader gives for a manifest.
    as_array.push_back(1);
    EXPECT_EQ(outcome(from_value<ConfigExport>(as_array)), "invalid length 7, expected fewer elements in array");
}

} // namespace

// Attachments are copied under the year and month of a readable issue date,
// and nothing is created outside the attachments folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoices/files.hpp"
#include "support/console_fixture.hpp"

using namespace app_lib;
namespace fs = std::filesystem;

namespace {

class Attachments : public console_test::ConsoleDb {
  protected:
    Attachments() { test_support::write_file(source, "%PDF-1.4 skan"); }

    std::int64_t invoice_issued(std::string_view issue_date) {
        sql(fmt::format("INSERT INTO invoices (invoice_number, issue_date, direction, company_id) "
                        "VALUES ('FV/1', '{}', 'issued', 1)",
                        issue_date));
        return scalar<std::int64_t>("SELECT MAX(id) FROM invoices");
    }

    const fs::path source = temp_ / "skan.pdf";
    const fs::path attachments = data_dir / "attachments";
};

TEST_F(Attachments, StoredUnderTheIssueYearAndMonth) {
    const auto id = invoice_issued("2025-03-14");
    auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(stored->filename.starts_with(fmt::format("2025/03/{}_invoice_", id))) << stored->filename;
    EXPECT_TRUE(stored->filename.ends_with("_skan.pdf")) << stored->filename;
    EXPECT_EQ(stored->mime_type, "application/pdf");
    EXPECT_EQ(test_support::read_file(attachments / stored->filename), "%PDF-1.4 skan");
}

TEST_F(Attachments, UnreadableIssueDateGoesUnderUnknown) {
    for (const std::string date : {"../../../escape-01", "2025-13-01", "2025", "2025/03/14", ""}) {
        SCOPED_TRACE(date);
        const auto id = invoice_issued(date);
        auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_TRUE(stored->filename.starts_with("unknown/")) << stored->filename;
    }
    EXPECT_FALSE(fs::exists(temp_ / "escape"));
    EXPECT_FALSE(fs::exists(data_dir / "escape"));
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(attachments)) folders.push_back(entry.path().filename().string());
    EXPECT_EQ(folders, std::vector<std::string>{"unknown"});
}

TEST_F(Attachments, YearFolderLinkedOutsideIsRefusedBeforeCreatingAnything) {
    const fs::path outside = temp_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(attachments);
    fs::create_directory_symlink(outside, attachments / "2025");
    const auto id = invoice_issued("2025-03-14");
    auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), "Nieprawidłowa nazwa pliku");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_attachments"), 0);
}

} // namespace

/*
 * Exercises the store for PDF previews: a name is checked, the preview is written into a folder of
 * its own, and a cleanup later empties the preview root. The tests run on real directories and
 * symbolic links inside a TempDir, because what matters is what is left on disk and how many
 * entries were removed. The Polish error and log texts are compared whole, quoting included.
 */
#include <gtest/gtest.h>

#include "invoice_pdf/preview_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib::preview_files;

TEST(PreviewFiles, FileNameRule) {
    // The second text is the name as the error has to show it: in quotes, a backslash doubled, a
    // NUL byte written as \0. The explicit length 3 keeps that NUL in the string; without it the
    // name would end after "a".
    const std::pair<std::string, const char*> refused[] = {
        {"", "\"\""},
        {".", "\".\""},
        {"..", "\"..\""},
        {"a/b.pdf", "\"a/b.pdf\""},
        {"a\\b.pdf", "\"a\\\\b.pdf\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
    };
    for (const auto& [name, shown] : refused) {
        auto r = validate_preview_file_name(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), std::string("Nieprawidłowa nazwa pliku podglądu: ") + shown);
    }
    EXPECT_TRUE(validate_preview_file_name("Faktura FV 1 2026.pdf"));
}

TEST(PreviewFiles, EachPreviewGetsItsOwnFolder) {
    test_support::TempDir dir;
    auto a = write_pdf_preview(dir / "preview", "FV 1.pdf", "%PDF-a");
    auto b = write_pdf_preview(dir / "preview", "FV 1.pdf", "%PDF-b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->parent_path(), b->parent_path());
    EXPECT_EQ(a->parent_path().filename().string().size(), 32u);
    EXPECT_EQ(test_support::read_file(*a), "%PDF-a");
    EXPECT_EQ(test_support::read_file(*b), "%PDF-b");
    EXPECT_FALSE(write_pdf_preview(dir / "preview", "../x.pdf", "x"));
    std::string uuid = random_uuid_simple();
    // Without dashes, a UUID has its version digit at index 12 and its variant digit at 16;
    // version 4 needs '4' in the first place and 8, 9, a or b in the second.
    EXPECT_EQ(uuid[12], '4');
    EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos);
}

TEST(PreviewFiles, CleanupRemovesEntriesButNotLinkTargets) {
    test_support::TempDir dir;
    fs::path preview = dir / "preview";
    for (const char* sub : {"a", "b", "c"}) test_support::write_file(preview / sub / "x.pdf", "x");
    test_support::write_file(preview / "stray.txt", "x");
    test_support::write_file(dir / "elsewhere" / "keep.pdf", "keep");
    fs::create_directory_symlink(dir / "elsewhere", preview / "link");
    // Three folders, one stray file and one link make 5: a folder counts once, whatever it holds,
    // and a link is removed without touching its target.
    EXPECT_EQ(cleanup_preview_files(preview), 5u);
    EXPECT_TRUE(fs::is_empty(preview));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.pdf"));
    EXPECT_EQ(cleanup_preview_files(dir / "missing"), 0u);
}

TEST(PreviewFiles, LinkedPreviewFolderIsLeftAlone) {
    test_support::TempDir dir;
    test_support::LogCapture capture;
    test_support::write_file(dir / "real" / "keep.pdf", "keep");
    fs::create_directory_symlink(dir / "real", dir / "preview");
    EXPECT_EQ(cleanup_preview_files(dir / "preview"), 0u);
    EXPECT_TRUE(fs::exists(dir / "real" / "keep.pdf"));
    EXPECT_TRUE(capture.contains(app_lib::log::Level::Warn, "app_lib::preview_files",
                                 "Podgląd PDF: " + (dir / "preview").string() +
                                     " jest dowiązaniem symbolicznym, pomijam sprzątanie"));
}

/*
 * Checks how invoice attachments are stored, resolved, opened and removed, using files in a
 * sandbox, a test database and an opener that records what it is asked to show. Some tests call
 * the path functions directly; most go through call(), which runs a command by name and returns
 * its JSON reply. Preferences, invoices and attachment rows live in the database while contents
 * live under the attachments folder, so many checks look at both sides. Refusals are compared word
 * for word with the Polish messages, so a change in wording fails here.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/app_preferences.hpp"
#include "invoices/files.hpp"
#include "support/log_capture.hpp"
#include "support/mail_fixture.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using namespace app_lib::invoices::files;
using app_lib::log::Level;
namespace fs = std::filesystem;

// Adds two helpers to the database fixture: the expected default folder, and a maker of source
// files kept apart from that folder.
class Files : public MailDb {
  protected:
    // Only builds the path and creates nothing, so a test can use it to check that the code under
    // test made the folder.
    fs::path attachments() const { return data_dir / "attachments"; }
    // A file in the sandbox with the given rights.
    fs::path source(std::string_view name, fs::perms rights = fs::perms::owner_read | fs::perms::owner_write) {
        // Sources share one parent folder, which tests also pass as a path in its own right when
        // they need a directory.
        auto path = temp_ / "zrodla" / fs::path(std::string(name));
        fs::create_directories(path.parent_path());
        test_support::write_file(path, "%PDF-1.4 treść");
        // Rights are set after writing and replace the whole mode, so the result depends neither
        // on the umask nor on whether the rights allow writing.
        fs::permissions(path, rights);
        return path;
    }
};

TEST_F(Files, AttachmentsFolderFromThePreference) {
    // Capturing starts before the first lookup, so the empty record list shows that a preference
    // never set is normal and gives no warning.
    test_support::LogCapture logs;
    EXPECT_EQ(MUST(resolve_attachments_dir(pool, data_dir)), attachments());
    EXPECT_TRUE(fs::is_directory(attachments()));
    EXPECT_TRUE(logs.records().empty());

    // One capture serves the whole loop because the stored value is part of the expected warning.
    // "D:" counts as relative on a POSIX system, so it falls back like a plain folder name.
    for (const char* stored : {"attachments", "D:", ""}) {
        MUST(db::set_preference(pool, db::preference_keys::attachments_dir, stored));
        EXPECT_EQ(MUST(resolve_attachments_dir(pool, data_dir)), attachments()) << stored;
        EXPECT_TRUE(
            logs.contains(Level::Warn, invoices::files::log_target,
                          fmt::format("Custom attachments_dir '{}' is not absolute, falling back to default", stored)));
    }

    // An existing regular file is returned as it is; what follows under it fails.
    const auto file = source("plik.pdf");
    MUST(db::set_preference(pool, db::preference_keys::attachments_dir, file.string()));
    EXPECT_EQ(call("get_attachments_dir"), file.string());
}

TEST_F(Files, SettingTheFolder) {
    EXPECT_EQ(call("set_attachments_dir", {{"dir", "wzgledna/sciezka"}}), "Ścieżka musi być bezwzględna");
    EXPECT_EQ(call("set_attachments_dir", {{"dir", source("plik.pdf").string()}}),
              "Podana ścieżka nie jest katalogiem");
    // None of the three nested folders exists yet, so the command has to create the whole chain.
    // The trailing slash shows that the text is stored and returned exactly as given, without
    // normalising.
    const auto deep = (temp_ / "a" / "b" / "c").string() + "/";
    EXPECT_TRUE(call("set_attachments_dir", {{"dir", deep}}).is_null());
    EXPECT_TRUE(fs::is_directory(temp_ / "a" / "b" / "c"));
    EXPECT_EQ(MUST(db::get_preference(pool, db::preference_keys::attachments_dir)), deep);
    EXPECT_EQ(call("get_attachments_dir"), deep);
}

TEST_F(Files, StoredNamesResolveOnlyInsideTheFolder) {
    const auto dir = MUST(resolve_attachments_dir(pool, data_dir));
    fs::create_directories(dir / "2024" / "05");
    fs::create_directories(temp_ / "poza");
    test_support::write_file(temp_ / "poza" / "tajne.pdf", "x");
    // Two links lead out of the folder, one through a directory and one through a file, and the
    // third stays inside. Together they show that a link is judged by where it leads, not refused
    // for being a link.
    fs::create_directory_symlink(temp_ / "poza", dir / "link");
    fs::create_symlink(temp_ / "poza" / "tajne.pdf", dir / "2024" / "05" / "link.pdf");
    fs::create_symlink(dir / "2024" / "05", dir / "wewnatrz");

    struct Case {
        std::string name;
        std::optional<fs::path> resolved; // none: refused
    };
    // Backslashes count as separators, so "2024\05\x.pdf" resolves like its slash form. Dots
    // matter only as a whole component: "a..b" and "..." pass, while "2024\..\x.pdf" is refused
    // although it would end up inside the folder. An accepted path keeps the link's own name, as
    // "wewnatrz/x.pdf" shows, and is not replaced by the link's target.
    const std::vector<Case> cases{
        {"a.pdf", dir / "a.pdf"},
        {"2024/05/x.pdf", dir / "2024" / "05" / "x.pdf"},
        {"2024\\05\\x.pdf", dir / "2024" / "05" / "x.pdf"},
        {"a..b/...", dir / "a..b" / "..."}, // parent missing: nothing can be there
        {"wewnatrz/x.pdf", dir / "wewnatrz" / "x.pdf"},
        {"../x.pdf", std::nullopt},
        {"2024/../../x.pdf", std::nullopt},
        {"2024\\..\\x.pdf", std::nullopt},
        {"./x.pdf", std::nullopt},
        {"2024//x.pdf", std::nullopt},
        {"2024/05/", std::nullopt},
        {"", std::nullopt},
        {(temp_ / "poza" / "tajne.pdf").string(), std::nullopt},
        {"/nie/ma/takiego.pdf", std::nullopt},
        {"C:/x.pdf", std::nullopt},
        {"link/tajne.pdf", std::nullopt},   // folder link leading outside
        {"2024/05/link.pdf", std::nullopt}, // file link leading outside
    };
    for (const auto& c : cases) {
        auto resolved = resolve_attachment_path(dir, c.name);
        if (c.resolved) {
            // ASSERT is needed because the next line dereferences the result; a failure here ends
            // the test before the remaining cases run.
            ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().text();
            EXPECT_EQ(*resolved, *c.resolved) << c.name;
        } else {
            ASSERT_FALSE(resolved) << c.name;
            EXPECT_EQ(resolved.error().text(), "Nieprawidłowa ścieżka załącznika") << c.name;
        }
    }
}

TEST_F(Files, MimeTypes) {
    // The lookup takes the extension without its dot and is case-sensitive, so callers must lower
    // it first. Attaching "SKAN.JPG" still gives image/jpeg because that happens before the
    // lookup.
    EXPECT_EQ(mime_type_for_extension("jpg"), "image/jpeg");
    EXPECT_EQ(mime_type_for_extension("jpeg"), "image/jpeg");
    EXPECT_EQ(mime_type_for_extension("JPG"), std::nullopt);
    EXPECT_EQ(mime_type_for_extension("tif"), std::nullopt);
    // The order is fixed too, since this text is quoted in the refusal messages for unsupported
    // formats.
    EXPECT_EQ(supported_attachment_extensions(), "pdf, png, jpg, jpeg, webp, gif, bmp, tiff");
}

TEST_F(Files, ViewerOpensOnlyFoldersAndKnownInertFiles) {
    constexpr auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto script = source("skrypt.sh", rw);
    // A link with a harmless name to a script: the verdict must follow the target, so the message
    // names ".sh" and not ".pdf".
    fs::create_symlink(script, temp_ / "zrodla" / "udaje.pdf");
    struct Case {
        fs::path path;
        std::string failure; // empty: opened
    };
    // The viewer accepts more than can be attached, such as xml and tgz. "wykonywalny.pdf" has an
    // accepted extension, so the execute bit alone gets it refused. A name without an extension is
    // reported as a bare dot, because the message puts the dot in front of an empty text.
    const std::vector<Case> cases{
        {temp_ / "zrodla", ""},
        {source("faktura.pdf", rw), ""},
        {source("SKAN.JPG", rw), ""},
        {source("eksport.xml", rw), ""},
        {source("kopia.tgz", rw), ""},
        {temp_ / "brak.pdf", "nie ma takiego pliku ani folderu"},
        {source("wykonywalny.pdf", rw | fs::perms::owner_exec), "plik wykonywalny"},
        {script, "nieobsługiwany rodzaj pliku: .sh"},
        {source("start.desktop", rw), "nieobsługiwany rodzaj pliku: .desktop"},
        {source("bez_rozszerzenia", rw), "nieobsługiwany rodzaj pliku: ."},
        {temp_ / "zrodla" / "udaje.pdf", "nieobsługiwany rodzaj pliku: .sh"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a record from an earlier one from satisfying the check
        // below.
        test_support::LogCapture logs;
        const auto before = opener->opened().size();
        const auto reply = call("open_file_in_viewer", {{"path", c.path.string()}});
        if (c.failure.empty()) {
            EXPECT_TRUE(reply.is_null()) << c.path << reply.dump();
            ASSERT_EQ(opener->opened().size(), before + 1) << c.path;
            // The opener receives the path with links resolved, so what was checked is what gets
            // opened.
            EXPECT_EQ(opener->opened().back(), fs::canonical(c.path));
        } else {
            EXPECT_EQ(reply, "Nie udało się otworzyć pliku: " + c.failure) << c.path;
            EXPECT_EQ(opener->opened().size(), before) << c.path;
            EXPECT_TRUE(logs.contains(
                Level::Error, invoices::files::log_target,
                fmt::format("open_file_in_viewer: nie udało się otworzyć '{}': {}", c.path.string(), c.failure)));
        }
    }

    // The folder passed the checks above, so this failure can only come from the opener; its text
    // is handed on after the same prefix.
    opener->fail_with("xdg-open: nie ma takiego pliku ani folderu");
    EXPECT_EQ(call("open_file_in_viewer", {{"path", (temp_ / "zrodla").string()}}),
              "Nie udało się otworzyć pliku: xdg-open: nie ma takiego pliku ani folderu");
}

TEST_F(Files, AttachmentTypesFollowTheInvoiceAndTheUniqueIndex) {
    // A received invoice has two places: the first file becomes "invoice", the second
    // "supporting", and a third would repeat "supporting" and is refused. An issued invoice starts
    // at "supporting", so its second file is already a duplicate.
    const auto received = add_invoice("received");
    auto first = call("attach_file_to_invoice", {{"invoiceId", received}, {"sourcePath", source("skan.pdf").string()}});
    ASSERT_TRUE(first.is_object()) << first.dump();
    EXPECT_EQ(first["attachment_type"], "invoice");
    EXPECT_EQ(first["invoice_id"], received);
    EXPECT_EQ(first["original_name"], "skan.pdf");
    EXPECT_EQ(first["mime_type"], "application/pdf");
    EXPECT_FALSE(first["created_at"].get<std::string>().empty());
    const std::string name = first["filename"];
    // The stored name is year/month, invoice id, type, a varying part and then the original name.
    // Only the two ends are checked because the middle is not predictable.
    EXPECT_TRUE(name.starts_with(fmt::format("2024/05/{}_invoice_", received))) << name;
    EXPECT_TRUE(name.ends_with("_skan.pdf")) << name;
    EXPECT_EQ(test_support::read_file(attachments() / name), "%PDF-1.4 treść");

    auto second =
        call("attach_file_to_invoice", {{"invoiceId", received}, {"sourcePath", source("umowa.png").string()}});
    EXPECT_EQ(second["attachment_type"], "supporting");
    EXPECT_EQ(second["mime_type"], "image/png");

    // Counts files and folders at every depth. An equal count after the refusal shows that no copy
    // was left behind when the database rejected the row.
    const auto files_before = std::distance(fs::recursive_directory_iterator(attachments()), {});
    auto third =
        call("attach_file_to_invoice", {{"invoiceId", received}, {"sourcePath", source("trzeci.pdf").string()}});
    EXPECT_EQ(third["code"], "UNKNOWN");
    constexpr const char* duplicate = "Nie udało się zapisać załącznika: faktura ma już załącznik tego rodzaju";
    EXPECT_EQ(third["message"], duplicate);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(attachments()), {}), files_before);

    const auto issued = add_invoice("issued");
    EXPECT_EQ(call("attach_file_to_invoice",
                   {{"invoiceId", issued}, {"sourcePath", source("a.pdf").string()}})["attachment_type"],
              "supporting");
    EXPECT_EQ(
        call("attach_file_to_invoice", {{"invoiceId", issued}, {"sourcePath", source("b.pdf").string()}})["message"],
        duplicate);
}

TEST_F(Files, AttachmentSourcesAndFolders) {
    add_company(2);
    // Belongs to company 2, while the calls below run for the default company.
    const auto foreign = add_invoice("issued", "2024-05-17", 2);
    const auto invoice = add_invoice("received");
    struct Case {
        std::string source;
        std::string message;
    };
    // ".pdf" is a name with no extension by std::filesystem rules, but "raport." has the extension
    // ".". With the dot removed nothing is left, so its message shows a dot, the empty extension
    // and the full stop: "..".
    const std::vector<Case> refused{
        {source("x.pdf").string(), "Faktura nie istnieje lub nie należy do aktywnej firmy"},
        {source(".pdf").string(), "Plik nie ma rozszerzenia"},
        {source("raport.").string(),
         "Nieobsługiwany format pliku: .. Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff"},
        {source("obraz.tif").string(),
         "Nieobsługiwany format pliku: .tif. Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff"},
        {(temp_ / "zrodla").string(),
         fmt::format("Ścieżka {} wskazuje folder, a dołączyć można tylko zwykły plik", (temp_ / "zrodla").string())},
        {(temp_ / "brak.pdf").string(), fmt::format("Plik źródłowy nie istnieje: {}", (temp_ / "brak.pdf").string())},
        {(temp_ / "petla.pdf").string(),
         fmt::format("Ścieżka {} prowadzi w pętlę dowiązań symbolicznych, a dołączyć można tylko zwykły plik",
                     (temp_ / "petla.pdf").string())},
    };
    // The link points to itself. The list above holds only path strings, so it can be created
    // afterwards.
    fs::create_symlink("petla.pdf", temp_ / "petla.pdf");
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // The first case tests the invoice and not the file, so it must stay at index 0.
        const auto id = i == 0 ? foreign : invoice;
        auto reply = call("attach_file_to_invoice", {{"invoiceId", id}, {"sourcePath", refused[i].source}});
        EXPECT_EQ(reply, (nlohmann::ordered_json{{"code", "UNKNOWN"}, {"message", refused[i].message}}))
            << refused[i].source;
    }

    // Upper-case extension: accepted, the stored name keeps the case; an executable source is stored inert.
    auto scan = call("attach_file_to_invoice",
                     {{"invoiceId", invoice}, {"sourcePath", source("SKAN.JPG", fs::perms::owner_all).string()}});
    ASSERT_TRUE(scan.is_object()) << scan.dump();
    EXPECT_EQ(scan["mime_type"], "image/jpeg");
    EXPECT_EQ(scan["original_name"], "SKAN.JPG");
    EXPECT_TRUE(scan["filename"].get<std::string>().ends_with("_SKAN.JPG"));
    const auto stored = attachments() / scan["filename"].get<std::string>();
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(call("open_attachment", {{"attachmentId", scan["id"]}}).is_null());
    // Comparing the whole list also shows that none of the refused sources above reached the
    // opener.
    EXPECT_EQ(opener->opened(), std::vector{fs::canonical(stored)});

    test_support::LogCapture logs;
    // A date without dashes gives no year and month, yet the attachment is still accepted and goes
    // under "unknown".
    const auto undated = add_invoice("issued", "20240517");
    auto unknown = call("attach_file_to_invoice", {{"invoiceId", undated}, {"sourcePath", source("u.pdf").string()}});
    EXPECT_TRUE(unknown["filename"].get<std::string>().starts_with("unknown/")) << unknown.dump();
    EXPECT_TRUE(
        logs.contains(Level::Warn, invoices::files::log_target,
                      fmt::format("Invoice {} has malformed issue_date '20240517', using 'unknown' subdir", undated)));
}

TEST_F(Files, OpeningAndRemovingStoredAttachments) {
    const auto invoice = add_invoice("issued");
    auto attached = call("attach_file_to_invoice", {{"invoiceId", invoice}, {"sourcePath", source("a.pdf").string()}});
    const std::int64_t id = attached["id"];
    const auto file = attachments() / attached["filename"].get<std::string>();

    add_company(2);
    // The attachment exists but belongs to another company, and the reply is the same as for an id
    // that does not exist.
    for (const char* command : {"open_attachment", "remove_attachment"})
        EXPECT_EQ(call(command, {{"attachmentId", id}}, 2), "Załącznik nie istnieje") << command;

    // Names that lead outside, or to a kind the viewer must not get: refused, the row stays.
    const auto other = add_invoice("received");
    struct Case {
        std::string stored;
        std::string open_reply;
    };
    const std::vector<Case> cases{
        {"../poza.pdf", "Nieprawidłowa ścieżka załącznika"},
        {"2024/05/skrypt.sh", "Nieobsługiwany format pliku: .sh. Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff"},
    };
    for (const auto& c : cases) {
        // Rows are written straight to the table to get names the attach command would not
        // produce. Deleting first frees the invoice and type pair, which the unique index allows
        // only once.
        sql(fmt::format("DELETE FROM invoice_attachments WHERE invoice_id = {0}; INSERT INTO invoice_attachments "
                        "(invoice_id, company_id, attachment_type, filename, original_name) VALUES ({0}, 1, "
                        "'invoice', '{1}', 'x')",
                        other, c.stored));
        const auto row = scalar<std::int64_t>("SELECT MAX(id) FROM invoice_attachments");
        EXPECT_EQ(call("open_attachment", {{"attachmentId", row}}), c.open_reply) << c.stored;
        // Removal is tried only for the name leading outside; the script's name stays within the
        // folder, so only opening it is refused.
        if (c.stored.starts_with("..")) {
            EXPECT_EQ(call("remove_attachment", {{"attachmentId", row}}), "Nieprawidłowa ścieżka załącznika");
        }
        EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM invoice_attachments WHERE id = {}", row)), 1);
    }
    EXPECT_TRUE(opener->opened().empty());

    // A file already deleted by hand: the row goes, no failure.
    fs::remove(file);
    EXPECT_TRUE(call("remove_attachment", {{"attachmentId", id}}).is_null());
    EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM invoice_attachments WHERE id = {}", id)), 0);
    // Removing twice is an error: a missing file is tolerated, a missing row is not.
    EXPECT_EQ(call("remove_attachment", {{"attachmentId", id}}), "Załącznik nie istnieje");
}

TEST_F(Files, RemovingDeletesTheFile) {
    const auto invoice = add_invoice("issued");
    auto attached = call("attach_file_to_invoice", {{"invoiceId", invoice}, {"sourcePath", source("a.pdf").string()}});
    const auto file = attachments() / attached["filename"].get<std::string>();
    // Without this check the last expectation would also pass if the file had never been stored.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(call("remove_attachment", {{"attachmentId", attached["id"]}}).is_null());
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
} // namespace mail_test

// Attachments are copied under the year and month of a readable issue date,
// and nothing is created outside the attachments folder.
#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "invoices/files.hpp"
#include "support/console_fixture.hpp"
#include "util/time.hpp"

using namespace app_lib;
namespace fs = std::filesystem;

namespace {

// Attaches files to invoices and, after each attempt, compares the returned result, the files on
// disk and the rows of invoice_attachments. The fixture writes one source file in the temporary
// folder; a test inserts an invoice by SQL, passes its id to the attach call and checks what was
// stored or refused. One test uses a variant of the call that takes its own write function, so
// that disk errors can be produced at a chosen moment. Folder and table keep their contents
// through a whole test, so loops either clear them or count on what earlier rounds left.
class Attachments : public console_test::ConsoleDb {
  protected:
    Attachments() { test_support::write_file(source, "%PDF-1.4 skan"); }

    // The date goes into the SQL text unescaped, so it must not contain an apostrophe. Repeated
    // calls reuse the number FV/1; only the returned id tells the invoices apart, and MAX(id) is
    // the new row because nothing else inserts invoices meanwhile.
    std::int64_t invoice_issued(std::string_view issue_date) {
        sql(fmt::format("INSERT INTO invoices (invoice_number, issue_date, direction, company_id) "
                        "VALUES ('FV/1', '{}', 'issued', 1)",
                        issue_date));
        return scalar<std::int64_t>("SELECT MAX(id) FROM invoices");
    }

    std::int64_t invoice_received() {
        sql("INSERT INTO invoices (invoice_number, issue_date, direction, company_id) "
            "VALUES ('FZ/1', '2025-03-14', 'received', 1)");
        return scalar<std::int64_t>("SELECT MAX(id) FROM invoices");
    }
    // Every regular file under the attachments folder, by stored name.
    std::map<std::string, std::string> stored_files() const {
        std::map<std::string, std::string> found;
        // The iterator throws on a missing folder, and a refused first attachment may leave none,
        // so a missing folder counts as no files.
        if (!fs::exists(attachments)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(attachments))
            if (!entry.is_directory())
                found[fs::relative(entry.path(), attachments).generic_string()] = test_support::read_file(entry.path());
        return found;
    }

    // Both paths are built from base class members and are ready before the constructor body
    // writes the source file.
    const fs::path source = temp_ / "skan.pdf";
    const fs::path attachments = data_dir / "attachments";
};

// Agents attaching files of one name to one invoice within one millisecond:
// each kept row points at its own file with its own bytes, a refused call
// leaves nothing and removes nothing of the others, and no file is left
// without a row.
TEST_F(Attachments, AgentsAttachingAtOnceKeepEveryAttachedFile) {
    // With time standing still at 20000 days after the epoch, 2024-10-04, every thread sees the
    // same millisecond, so a time stamp cannot be what keeps the stored names apart. The pin has
    // to outlive the threads, which are joined inside the loop.
    const util::FixedClock clock{util::SysTime{} + std::chrono::hours(24 * 20000)};
    const util::ScopedClock pinned{clock};
    for (const int agents : {2, 20}) {
        SCOPED_TRACE(agents);
        // The round of 20 must start empty: rows and files left by the round of 2 would be counted
        // in the comparisons at the end.
        sql("DELETE FROM invoice_attachments");
        fs::remove_all(attachments);
        const auto id = invoice_received();
        // The vector has its full size before a thread starts and each thread writes only its own
        // element, so no lock is needed. A slot that was never filled keeps its own failure text
        // and fails the comparison of refusals below.
        std::vector<Result<db::models::InvoiceAttachment>> results(static_cast<std::size_t>(agents),
                                                                   fail("nie uruchomiono"));
        std::vector<std::thread> threads;
        for (int i = 0; i < agents; ++i) {
            // A folder per agent lets all sources be called a.pdf while their contents differ by
            // index, which later shows whose bytes a stored file holds.
            const fs::path file = temp_ / fmt::format("agent{}", i) / "a.pdf";
            fs::create_directories(file.parent_path());
            test_support::write_file(file, fmt::format("%PDF agent {}", i));
            // The index and path are copied because the loop changes them before the thread may
            // run; everything else is captured by reference and lives until the join.
            threads.emplace_back([&, i, file] {
                results[static_cast<std::size_t>(i)] =
                    invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, file.string());
            });
        }
        for (auto& thread : threads) thread.join();

        std::map<std::string, std::string> expected;
        for (int i = 0; i < agents; ++i) {
            const auto& result = results[static_cast<std::size_t>(i)];
            // Only this one refusal is accepted. A refused agent adds nothing to the expected map,
            // so a file it left behind would show as an extra entry.
            if (!result) {
                EXPECT_EQ(result.error().text(),
                          "Nie udało się zapisać załącznika: faktura ma już załącznik tego rodzaju");
                continue;
            }
            EXPECT_TRUE(expected.emplace(result->filename, fmt::format("%PDF agent {}", i)).second)
                << "two rows share " << result->filename;
        }
        // At most one document and one supporting file; agents that counted
        // no document at once all try to be the document.
        EXPECT_GE(expected.size(), 1u);
        // Map equality works both ways: a missing file, a file without a result and a file with
        // another agent's bytes each fail here.
        EXPECT_EQ(stored_files(), expected);
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_attachments"),
                  static_cast<std::int64_t>(expected.size()));
    }
}

// Nothing is written for a file a backup could not carry, nor for a copy the
// disk cannot take; the refusal says why.
TEST_F(Attachments, RefusedCopiesLeaveNothingAndNameTheirCause) {
    const fs::path large = temp_ / "duzy.pdf";
    test_support::write_file(large, "");
    // One byte over the limit, reached by setting the size, so the test need not write the
    // contents itself.
    fs::resize_file(large, invoices::files::max_attachment_bytes + 1);
    // 3 << 20 is 3145728 bytes. The file has to need more than one write call, or the error meant
    // for the second call would never occur.
    const fs::path big_enough = temp_ / "trzy.pdf";
    test_support::write_file(big_enough, std::string(3u << 20, 'x'));
    struct Case {
        const char* name;
        fs::path source;
        int write_error; // from the second piece written on
        std::string text;
    };
    const Case cases[] = {
        {"over the backup's limit", large, 0,
         fmt::format("Plik jest za duży: {} bajtów (załącznik może mieć najwyżej {} bajtów, tyle mieści kopia "
                     "zapasowa)",
                     invoices::files::max_attachment_bytes + 1, invoices::files::max_attachment_bytes)},
        {"full disk", big_enough, ENOSPC, "Nie udało się skopiować pliku: brak miejsca na dysku"},
        {"read-only disk", big_enough, EROFS, "Nie udało się skopiować pliku: dysk jest tylko do odczytu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = invoice_issued("2025-03-14");
        int writes = 0;
        auto stored = invoices::files::detail::attach_file_to_invoice_with(
            pool, data_dir, 1, id, c.source.string(), [&](int fd, const char* bytes, std::size_t count) -> long {
                // The first call really writes, so part of the copy is on disk when the second
                // fails, and the attach call has to remove it. As with the system call, errno is
                // set before -1 is returned, because the error text is chosen from it.
                if (++writes > 1 && c.write_error != 0) {
                    errno = c.write_error;
                    return -1;
                }
                return ::write(fd, bytes, count);
            });
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().text(), c.text);
        // Only the oversized file has no write error; zero calls show that its size was checked
        // before the first byte was copied.
        if (c.write_error == 0) {
            EXPECT_EQ(writes, 0) << "refused only after copying";
        }
        EXPECT_EQ(stored_files(), (std::map<std::string, std::string>{}));
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_attachments"), 0);
    }
}

TEST_F(Attachments, StoredUnderTheIssueYearAndMonth) {
    const auto id = invoice_issued("2025-03-14");
    auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
    ASSERT_TRUE(stored) << stored.error().text();
    // With id 7 the stored name would begin "2025/03/7_invoice_" and end "_skan.pdf"; the part
    // between is left open here.
    EXPECT_TRUE(stored->filename.starts_with(fmt::format("2025/03/{}_invoice_", id))) << stored->filename;
    EXPECT_TRUE(stored->filename.ends_with("_skan.pdf")) << stored->filename;
    EXPECT_EQ(stored->mime_type, "application/pdf");
    EXPECT_EQ(test_support::read_file(attachments / stored->filename), "%PDF-1.4 skan");
}

TEST_F(Attachments, UnreadableIssueDateGoesUnderUnknown) {
    // These fail in different ways: path steps in place of a year, month 13, no month, slashes for
    // dashes, and nothing at all. The attachment is still accepted each time.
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
    // The exact list shows that all five invoices went into one folder and that no other was made
    // beside it.
    EXPECT_EQ(folders, std::vector<std::string>{"unknown"});
}

TEST_F(Attachments, YearFolderLinkedOutsideIsRefusedBeforeCreatingAnything) {
    const fs::path outside = temp_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(attachments);
    // The date is readable, so the copy would go to 2025/03 and through this link. The empty
    // target checked below shows that not even the month folder was created there.
    fs::create_directory_symlink(outside, attachments / "2025");
    const auto id = invoice_issued("2025-03-14");
    auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), "Nieprawidłowa nazwa pliku");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_attachments"), 0);
}

// A file's name is a name like every other the program keeps: a direction
// mark left open or a byte-order mark is refused before anything is copied;
// Polish letters and a closed pair pass.
TEST_F(Attachments, NamesFollowTheRuleOfNames) {
    // A null text means the name is accepted. U+202E opens an override that U+202C closes, while
    // U+2069 closes an isolate that was never opened, so both lone marks count as unpaired.
    const std::pair<const char*, const char*> cases[] = {
        {"skan\u202e.pdf", "Nazwa załącznika: tekst zawiera znak kierunku pisma bez pary (U+202E)."},
        {"\ufeffskan.pdf", "Nazwa załącznika: tekst zawiera niedozwolony znak (U+FEFF)."},
        {"skan\u2069.pdf", "Nazwa załącznika: tekst zawiera znak kierunku pisma bez pary (U+2069)."},
        {"Faktura źródłowa żółć.pdf", nullptr},
        {"skan \u202eabc\u202c.pdf", nullptr},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const fs::path named = temp_ / name;
        test_support::write_file(named, "%PDF-1.4 skan");
        const auto id = invoice_issued("2025-03-14");
        auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, named.string());
        if (!text) {
            ASSERT_TRUE(stored) << stored.error().text();
            EXPECT_EQ(stored->original_name, name);
            continue;
        }
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().text(), text);
        EXPECT_EQ(
            scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM invoice_attachments WHERE invoice_id = {}", id)), 0);
    }
    // The loop never clears the folder, so the two files are those of the two accepted names.
    EXPECT_EQ(stored_files().size(), 2u);
}

// A database that fails is named as such, by the storage's own Polish cause;
// SQLite's words go to the log only.
TEST_F(Attachments, DatabaseFailuresAreSaidInPolish) {
    const auto id = invoice_issued("2025-03-14");
    // The order matters because the damage adds up. In the first case the invoice is found and the
    // attachment check fails; in the second both tables are gone and the invoice look-up fails
    // first. Swapped, both cases would report the invoice.
    const std::pair<const char*, const char*> cases[] = {
        {"DROP TABLE invoice_attachments",
         "Nie udało się sprawdzić istniejących załączników: wewnętrzny błąd bazy danych programu; szczegóły są w "
         "logu programu"},
        {"ALTER TABLE invoices RENAME TO invoices_gone",
         "Nie udało się znaleźć faktury: wewnętrzny błąd bazy danych programu; szczegóły są w logu programu"},
    };
    for (const auto& [statement, text] : cases) {
        SCOPED_TRACE(statement);
        sql(statement);
        auto stored = invoices::files::attach_file_to_invoice_core(pool, data_dir, 1, id, source.string());
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().text(), text);
        EXPECT_EQ(stored.error().kind, ErrorKind::Database);
    }
}

} // namespace

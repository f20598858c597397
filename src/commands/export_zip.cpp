/*
 * Packs the PDFs, XML documents and attachments of chosen invoices into one ZIP, in two passes
 * over the ids. The first pass reads and judges every invoice, because the choice between flat
 * names and month folders depends on all the accepted ones. The second writes the entries into a
 * temporary sibling, which replaces the destination only when no step failed and at least one file
 * was written. Skipped invoices and missing XML don't stop the export but are listed in the report
 * that both passes fill. The command handlers hold the pool guard for the whole call and pass PDF
 * rendering and the attachments directory in as callbacks.
 */
#include "commands/export_zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.hpp"
#include "backup/archive.hpp"
#include "companies/config.hpp"
#include "db/enum_columns.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/filename_pattern.hpp"
#include "invoices/documents.hpp"
#include "invoices/files.hpp"
#include "invoices/store.hpp"
#include "ksef/offline_certificate.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::commands::export_zip {

namespace {

// Attachments are copied in pieces of this size, so memory use doesn't grow with the file.
constexpr std::size_t copy_buffer_size = 8 * 1024;

// What the first pass keeps of an accepted invoice. Both dates have passed their shape checks, so
// the second pass can cut the month out with `substr(0, 7)` without testing again.
struct ZipInvoiceEntry {
    std::int64_t id = 0;
    db::Direction direction = db::Direction::Issued;
    std::string issue_date;
    // Only the first seven characters are known to have the form of a month; whatever follows them
    // is unchecked.
    std::string month_assignment_date;
    std::string invoice_number;
    // Empty for an invoice without a KSeF number, which the XML step then lists as missing.
    std::optional<std::string> ksef_number;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four digits, "-", two digits.
bool has_month_shape(std::string_view text) {
    // Longer text is accepted, so a full date passes as well as a bare month.
    if (text.size() < 7) return false;
    // Tests the form and not the calendar: "2025-13" passes.
    for (std::size_t i = 0; i < 7; ++i)
        if (i == 4 ? text[i] != '-' : !is_digit(text[i])) return false;
    return true;
}

// Exactly ten characters, so a date with a time after it is refused. "2025-02-30" passes here and
// gets its substitute in `local_day_start`.
bool has_date_shape(std::string_view text) {
    return text.size() == 10 && has_month_shape(text) && text[7] == '-' && is_digit(text[8]) && is_digit(text[9]);
}

// For the log: the quotes tell an empty text, Some(""), from an absent one, None.
std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Only ASCII counts, and neither slash is in the set, so a cleaned name can't open a folder inside
// the archive.
bool is_safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '.';
}

std::string_view direction_word(db::Direction direction) {
    return direction == db::Direction::Issued ? "wychodzaca" : "przychodzaca";
}

// `label` is separate from `name` because the message may call the column by a phrase, as it does
// for the month date.
template <class T>
Result<T> column(const db::Row& row, std::string_view name, std::string_view label, std::int64_t id) {
    auto value = row.get<T>(name);
    if (!value) return fail(value.error().context(fmt::format("Błąd odczytu {} faktury {}", label, id)));
    return std::move(*value);
}

// An unknown text is an error that ends the export, unlike a bad date, which only skips the
// invoice.
Result<db::Direction> parse_direction(std::string_view text) {
    if (text == "issued") return db::Direction::Issued;
    if (text == "received") return db::Direction::Received;
    return fail(fmt::format("Nieznany kierunek: '{}'. Dozwolone: issued, received", text));
}

// Phase 1 for one id: the entry, or none when the invoice is skipped.
Result<std::optional<ZipInvoiceEntry>> read_entry(db::Connection& connection, std::string_view month_date_expression,
                                                  std::int64_t company_id, std::int64_t id) {
    auto statement = invoices::store::open_export_entry(connection, month_date_expression, id);
    if (!statement) return fail(statement.error().context(fmt::format("Błąd odczytu faktury {}", id)));
    auto stepped = statement->step();
    if (!stepped) return fail(stepped.error().context(fmt::format("Błąd odczytu faktury {}", id)));
    // An id without a row fails the whole export. Skipping, by returning `nullopt`, is kept for
    // invoices that exist but can't or shouldn't be packed.
    if (!*stepped) return fail(ErrorKind::NotFound, fmt::format("Faktura {} nie istnieje", id));
    const db::Row& row = statement->row();

    // The query isn't given the company, so ownership is checked here and a foreign invoice gets
    // its own message.
    if (TRY(column<std::int64_t>(row, "company_id", "company_id", id)) != company_id)
        return fail(fmt::format("Faktura {} nie nalezy do aktywnej firmy", id));
    // Tested before the dates, so a pro forma with a bad date is logged as a pro forma.
    if (TRY(column<std::string>(row, "document_kind", "document_kind", id)) == "proforma") {
        log::warn(log_target, "export_to_zip: pominięto pro-formę id={} — nie jest dokumentem księgowym", id);
        return std::nullopt;
    }
    const auto issue_date = TRY(column<std::optional<std::string>>(row, "issue_date", "issue_date", id));
    if (!issue_date || !has_date_shape(*issue_date)) {
        log::warn(log_target, "export_to_zip: pominięto fakturę id={} — niepoprawna data wystawienia: {}", id,
                  debug_form(issue_date));
        return std::nullopt;
    }
    const auto month_date =
        TRY(column<std::optional<std::string>>(row, "month_assignment_date", "daty przypisania", id));
    if (!month_date || !has_month_shape(*month_date)) {
        log::warn(log_target,
                  "export_to_zip: pominięto fakturę id={} — z daty przypisania do miesiąca nie da się odczytać "
                  "miesiąca: {}",
                  id, debug_form(month_date));
        return std::nullopt;
    }
    const auto direction_text = TRY(column<std::string>(row, "direction", "direction", id));
    auto direction = parse_direction(direction_text);
    if (!direction) return fail(direction.error().context(fmt::format("Błąd parsowania direction faktury {}", id)));
    ZipInvoiceEntry entry;
    entry.id = id;
    entry.direction = *direction;
    entry.issue_date = *issue_date;
    entry.month_assignment_date = *month_date;
    // Kept as stored; `safe_document_number` cleans it when the entry names are built.
    entry.invoice_number = TRY(column<std::string>(row, "invoice_number", "invoice_number", id));
    entry.ksef_number = TRY(column<std::optional<std::string>>(row, "ksef_number", "ksef_number", id));
    return entry;
}

// Folders are used when the accepted invoices span more than one assigned month, or when one was
// issued outside its assigned month. A single invoice issued 2025-03-31 and assigned to 2025-04
// gives true; two invoices issued in and assigned to 2025-03 give false, as does an empty list.
bool use_month_folders(const std::vector<ZipInvoiceEntry>& entries) {
    // The views point into the strings of `entries`, which must stay unchanged while the set is in
    // use.
    std::set<std::string_view> months;
    for (const auto& e : entries) {
        const std::string_view month = std::string_view(e.month_assignment_date).substr(0, 7);
        if (std::string_view(e.issue_date).substr(0, 7) != month) return true;
        months.insert(month);
    }
    return months.size() > 1;
}

// The start of the day in local time, as ZIP stores its times; a date that
// is no day of the calendar (2025-02-30) gives ZIP's first day, 1980-01-01.
std::time_t local_day_start(std::string_view date) {
    std::tm tm{};
    // The fallback is filled in first and overwritten when the date parses. `tm` counts years from
    // 1900 and months from 0, so 80 is 1980 and 2025-03-09 becomes 125, 2 and 9.
    tm.tm_year = 80;
    tm.tm_mday = 1;
    if (const auto day = util::parse_date(date)) {
        tm.tm_year = static_cast<int>(day->year()) - 1900;
        tm.tm_mon = static_cast<int>(static_cast<unsigned>(day->month())) - 1;
        tm.tm_mday = static_cast<int>(static_cast<unsigned>(day->day()));
    }
    // A negative value leaves it to `mktime` to find out whether summer time applies on that day;
    // a fixed 0 or 1 could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A ZIP being written into a temporary sibling of its destination. Dropped
// before `commit`, it removes the sibling.
class ZipFile {
  public:
    static Result<ZipFile> create(const std::filesystem::path& destination) {
        auto file = util::AtomicFile::create(destination);
        if (!file) return fail(file.error().context("Nie można utworzyć pliku docelowego"));
        // From here on a failure destroys `zip`, which frees the archive and drops the temporary
        // file.
        ZipFile zip(std::move(*file));
        zip.archive_ = archive_write_new();
        if (!zip.archive_ || archive_write_set_format_zip(zip.archive_) != ARCHIVE_OK ||
            archive_write_zip_set_compression_deflate(zip.archive_) != ARCHIVE_OK ||
            archive_write_open_fd(zip.archive_, zip.file_.fd()) != ARCHIVE_OK)
            return fail(
                fmt::format("Nie można utworzyć pliku docelowego: {}", backup::archive_write_failure(zip.archive_)));
        return zip;
    }
    // The source is left with a null archive, so its destructor doesn't free the same one a second
    // time.
    ZipFile(ZipFile&& other) noexcept
        : file_(std::move(other.file_)), archive_(std::exchange(other.archive_, nullptr)) {}
    ZipFile& operator=(ZipFile&&) = delete;
    ~ZipFile() {
        // Freeing an archive that isn't closed also closes it, which may still write to the
        // descriptor. The destructor body runs before the members are destroyed, so `file_` is
        // still there at that moment.
        if (archive_) archive_write_free(archive_);
    }

    // Dated as its document: `modified` is the ZIP's local time of it.
    Result<void> start_entry(const std::string& name, std::int64_t size, std::time_t modified) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size goes into the header ahead of the data, so a caller must know it before the
        // first write.
        archive_entry_set_size(entry, size);
        archive_entry_set_mtime(entry, modified, 0);
        const int rc = archive_write_header(archive_, entry);
        archive_entry_free(entry);
        // The code is kept in `rc` so that the entry is freed on both paths. Anything but
        // `ARCHIVE_OK` counts as failure, a warning too.
        if (rc != ARCHIVE_OK)
            return fail(fmt::format("Błąd start_file ({}): {}", name, backup::archive_write_failure(archive_)));
        return {};
    }
    // One call may take only a part of the bytes, so the rest is offered again. A return of 0 is
    // an error like a negative one, since the loop would otherwise never end; empty input succeeds
    // without a call.
    Result<void> write(std::string_view bytes) {
        while (!bytes.empty()) {
            const la_ssize_t n = archive_write_data(archive_, bytes.data(), bytes.size());
            if (n <= 0) return fail(backup::archive_write_failure(archive_));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Finishes the archive, flushes it and puts it in place of the destination.
    Result<void> commit() {
        // Closing writes the ZIP's central directory, so it has to come before the file is put in
        // place.
        if (archive_write_close(archive_) != ARCHIVE_OK)
            return fail(fmt::format("Błąd zamykania archiwum: {}", backup::archive_write_failure(archive_)));
        if (auto placed = file_.commit(); !placed) return fail(placed.error().context("Błąd zamykania archiwum"));
        return {};
    }

  private:
    explicit ZipFile(util::AtomicFile file) : file_(std::move(file)) {}
    // The archive writes to this file's descriptor, so the two are moved together and the file
    // must outlive the archive.
    util::AtomicFile file_;
    // Null before `create` sets it and in an object that was moved from.
    struct archive* archive_ = nullptr;
};

// Each id once, where it first stands.
std::vector<std::int64_t> distinct_in_order(const std::vector<std::int64_t>& ids) {
    // `insert` tells whether the id was new: 7, 3, 7 gives 7, 3.
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (const auto id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

std::string ids_text(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// What the second pass shares between its steps, mostly references to objects of
// `export_to_zip_core`, so it must not outlive that call. It's built by brace initialisation,
// which ties the order of the fields to the order of the values there.
struct Phase2 {
    db::Connection& connection;
    std::int64_t company_id;
    const ZipExportSources& sources;
    ZipFile& zip;
    // The entry names given out so far in this archive, across all invoices and formats.
    std::set<std::string, std::less<>> used;
    ZipExportReport& report;
    // Set only when attachments were asked for; `attachments` dereferences it without a check.
    std::optional<std::filesystem::path> attachments_dir;

    // Different invoices can lead to the same name, for example numbers "1/2" and "1-2" of one day
    // and direction, so each name goes through here before its entry starts. The name is recorded
    // at once, for the next call to see.
    std::string claim(const std::string& name) {
        auto unique = app_state::unique_entry_name(name, used);
        used.insert(unique);
        return unique;
    }
    // A rendered or stored document of the invoice, dated by its issue date.
    Result<void> add_bytes(const std::string& name, std::string_view bytes, std::string_view what,
                           const ZipInvoiceEntry& e) {
        const auto unique = claim(name);
        TRY(zip.start_entry(unique, static_cast<std::int64_t>(bytes.size()), local_day_start(e.issue_date)));
        if (auto written = zip.write(bytes); !written)
            return fail(written.error().context(fmt::format("Błąd zapisu {} do ZIP (faktura {})", what, e.id)));
        return {};
    }

    // Returns whether an XML entry was written. False means the id went into the report's list of
    // missing XML, and the export goes on.
    Result<bool> xml(const ZipInvoiceEntry& e, const std::string& stem) {
        // Without a KSeF number the invoice counts as missing and its stored content isn't looked
        // at.
        if (!e.ksef_number) {
            report.missing_xml_invoice_ids.push_back(e.id);
            return false;
        }
        auto statement = invoices::store::open_xml_content(connection, e.id, company_id);
        if (!statement) return fail(statement.error().context("Błąd odczytu xml_content"));
        auto stepped = statement->step();
        if (!stepped) return fail(stepped.error().context("Błąd odczytu xml_content"));
        // The first pass has already read this invoice, so a missing row is an error here and not
        // a skip.
        if (!*stepped) return fail(ErrorKind::NotFound, fmt::format("Faktura o id {} nie istnieje", e.id));
        auto content = statement->row().get_first<std::optional<std::string>>();
        if (!content)
            return fail(content.error().context(fmt::format("Błąd deserializacji xml_content dla faktury {}", e.id)));
        // A null and an empty document are treated alike, so no empty XML entry is made.
        if (!*content || (*content)->empty()) {
            report.missing_xml_invoice_ids.push_back(e.id);
            return false;
        }
        TRY(add_bytes(stem + ".xml", **content, "XML", e));
        ++report.xmls_written;
        return true;
    }

    // Returns whether at least one attachment was written; an invoice without attachments gives
    // false and no error. An attachment that can't be read ends the whole export.
    Result<bool> attachments(const ZipInvoiceEntry& e, const std::string& stem) {
        struct Stored {
            std::string filename;
            std::string original_name;
        };
        const auto label = [&](std::string_view column_name) {
            return fmt::format("Błąd odczytu {} załącznika faktury {}", column_name, e.id);
        };
        const auto query_failed = [&](const Error& error) {
            return fail(error.context(fmt::format("Błąd odczytu załączników faktury {}", e.id)));
        };
        auto statement = invoices::store::open_attachment_names(connection, e.id, company_id);
        if (!statement) return query_failed(statement.error());
        // The rows are collected first, so copying starts only after the last row has been read.
        std::vector<Stored> rows;
        while (true) {
            auto stepped = statement->step();
            if (!stepped) return query_failed(stepped.error());
            if (!*stepped) break;
            auto filename = statement->row().get<std::string>("filename");
            if (!filename) return fail(filename.error().context(label("filename")));
            auto original = statement->row().get<std::string>("original_name");
            if (!original) return fail(original.error().context(label("original_name")));
            rows.push_back({std::move(*filename), std::move(*original)});
        }
        bool any = false;
        for (const auto& stored : rows) {
            // The entry takes the original name, while the file on disk is found by the stored
            // one. An attachment "skan 1.pdf" ends up as the stem followed by "-skan_1.pdf".
            const auto name = claim(stem + "-" + safe_file_name(stored.original_name));
            const auto path = TRY(invoices::files::resolve_attachment_path(*attachments_dir, stored.filename));
            std::ifstream in(path, std::ios::binary);
            // With an error code passed in, `file_size` reports a failure through it instead of
            // throwing.
            std::error_code size_error;
            const auto size = std::filesystem::file_size(path, size_error);
            // The attached file is dated as it was stored.
            struct ::stat status {};
            // Runs only if the size was read, and puts its own failure into the same variable, so
            // one test below covers both calls.
            if (!size_error && ::stat(path.c_str(), &status) != 0) size_error.assign(errno, std::generic_category());
            if (!in || size_error)
                return fail(fmt::format("Nie można otworzyć załącznika {}: {}", invoices::files::path_text_lossy(path),
                                        util::os_error_text(size_error ? size_error.value() : errno)));
            TRY(zip.start_entry(name, static_cast<std::int64_t>(size), status.st_mtime));
            std::array<char, copy_buffer_size> buffer;
            // The last read is usually short: it ends the loop but its bytes are still written, as
            // `gcount` tells how many came. A file of 20000 bytes gives 8192, 8192 and 3616; an
            // empty file gives one read of 0 bytes.
            while (in) {
                in.read(buffer.data(), buffer.size());
                // Reaching the end of the file sets the fail bit but not the bad bit, so only real
                // read errors stop here.
                if (in.bad())
                    return fail(fmt::format("Błąd kopiowania załącznika do ZIP (faktura {}): błąd odczytu", e.id));
                if (auto w = zip.write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))); !w)
                    return fail(w.error().context(fmt::format("Błąd kopiowania załącznika do ZIP (faktura {})", e.id)));
            }
            ++report.attachments_written;
            any = true;
        }
        return any;
    }
};

} // namespace

// The unnamed pointer is never read; its type alone picks the overload.
const records::EnumDesc& describe_enum(const ExportFormat*) {
    static constexpr std::string_view texts[] = {"pdf", "xml", "attachments"};
    static const records::EnumDesc desc{"ExportFormat", texts};
    return desc;
}

const records::RecordDesc& describe(const ZipExportReport*) {
    using records::field;
    // Static, so the returned reference stays valid for the rest of the program. A field added to
    // the report has to be listed here to be part of the description.
    static const records::RecordDesc desc(
        "ZipExportReport", {
                               field<&ZipExportReport::pdfs_written>("pdfs_written"),
                               field<&ZipExportReport::xmls_written>("xmls_written"),
                               field<&ZipExportReport::attachments_written>("attachments_written"),
                               field<&ZipExportReport::invoices_processed>("invoices_processed"),
                               field<&ZipExportReport::skipped_invoice_ids>("skipped_invoice_ids"),
                               field<&ZipExportReport::missing_xml_invoice_ids>("missing_xml_invoice_ids"),
                           });
    return desc;
}

// Replaces each character outside the permitted set by one "_", so "Żółw.pdf" becomes "___w.pdf".
// An empty name stays empty.
std::string safe_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // Bytes from 0xC0 up begin a multi-byte character. A continuation byte standing alone is
        // below that, falls to the other branch and gets a "_" of its own.
        if (byte >= 0xC0) {
            // One "_" for the whole UTF-8 sequence of a character.
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
            out.push_back('_');
        } else {
            out.push_back(is_safe_char(name[i]) ? name[i] : '_');
        }
    }
    return out;
}

// Slashes are turned into "-" first because `safe_file_name` would make them "_": "FV/12/2025"
// gives "FV-12-2025", while "FV 12" gives "FV_12".
std::string safe_document_number(std::string_view number) {
    std::string slashes(number);
    std::replace(slashes.begin(), slashes.end(), '/', '-');
    std::replace(slashes.begin(), slashes.end(), '\\', '-');
    return safe_file_name(slashes);
}

// Runs both passes and returns the report only once the archive is in place. On any error the
// destination isn't replaced.
Result<ZipExportReport> export_to_zip_core(const db::Pool& pool, std::int64_t company_id,
                                           db::KsefEnvironment environment, std::string_view nip,
                                           const ZipExportSources& sources, std::vector<std::int64_t> invoice_ids,
                                           const std::vector<ExportFormat>& formats,
                                           const std::filesystem::path& dest_path) {
    if (formats.empty()) return fail("Nie wybrano zadnego formatu");
    const auto wants = [&](ExportFormat f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };
    // Done before anything is counted, so a repeated id is neither packed nor reported twice.
    invoice_ids = distinct_in_order(invoice_ids);
    const auto mode = TRY(companies::config::read_invoice_month_date_mode(pool));
    // The setting decides which date assigns an invoice to its month; the expression goes into the
    // query of the first pass.
    const std::string month_date = companies::config::invoice_month_date_expression(mode, "");
    auto connection = TRY(pool->acquire());

    ZipExportReport report;
    std::vector<ZipInvoiceEntry> entries;
    entries.reserve(invoice_ids.size());
    for (const auto id : invoice_ids) {
        // An error returns at once, before a temporary file exists.
        auto entry = TRY(read_entry(*connection, month_date, company_id, id));
        if (entry)
            entries.push_back(std::move(*entry));
        else
            report.skipped_invoice_ids.push_back(id);
    }
    // Decided once for the whole archive, so flat names and month folders never mix.
    const bool folders = use_month_folders(entries);

    // Wrapped in a lambda so that every error of the second pass arrives in one place, where the
    // skipped ids can be logged before it is returned.
    auto written = [&]() -> Result<ZipFile> {
        auto zip = TRY(ZipFile::create(dest_path));
        Phase2 phase{*connection, company_id, sources, zip, {}, report, std::nullopt};
        // Looked up once, before the first entry, and only when attachments are wanted.
        if (wants(ExportFormat::Attachments)) phase.attachments_dir = TRY(sources.attachments_dir());
        for (const auto& e : entries) {
            const std::string prefix = folders ? e.month_assignment_date.substr(0, 7) + "/" : std::string();
            // The common start of the invoice's entry names. With folders, month 2025-04, an
            // issued invoice FV/7 of 2025-03-31 gives "2025-04/", the environment prefix and the
            // NIP, then "-wychodzaca-2025-03-31-FV-7".
            const std::string stem =
                fmt::format("{}{}{}-{}-{}-{}", prefix, filename_pattern::environment_name_prefix(environment), nip,
                            direction_word(e.direction), e.issue_date, safe_document_number(e.invoice_number));
            bool any = false;
            if (wants(ExportFormat::Pdf)) {
                const auto pdf = TRY(sources.render_pdf(e.id));
                TRY(phase.add_bytes(stem + ".pdf", pdf, "PDF", e));
                ++report.pdfs_written;
                any = true;
            }
            // The format is tested first, so `xml` doesn't run, and reports nothing missing, when
            // XML wasn't asked for.
            if (wants(ExportFormat::Xml) && TRY(phase.xml(e, stem))) any = true;
            if (wants(ExportFormat::Attachments) && TRY(phase.attachments(e, stem))) any = true;
            // Counts the invoice once, however many files it gave, and not at all if it gave none.
            if (any) ++report.invoices_processed;
        }
        return zip;
    }();
    const auto& skipped = report.skipped_invoice_ids;
    if (!written) {
        // The report is lost on failure, so the log is where the skipped ids are still named.
        if (!skipped.empty())
            log::warn(log_target, "export_to_zip: hard error po pominieciu {} faktur: {} (powody wyżej w logu)",
                      skipped.size(), ids_text(skipped));
        return fail(written.error());
    }
    // Returning without `commit` drops the empty archive, and a file already at the destination
    // stays as it was.
    if (report.pdfs_written + report.xmls_written + report.attachments_written == 0) {
        if (!skipped.empty()) {
            log::warn(log_target, "export_to_zip: 'Brak danych' po pominieciu {} faktur: {} (powody wyżej w logu)",
                      skipped.size(), ids_text(skipped));
            return fail(fmt::format("Brak danych do eksportu — pominieto {} faktur (szczegoly w logu aplikacji)",
                                    skipped.size()));
        }
        return fail("Brak danych do eksportu");
    }
    TRY(written->commit());
    return report;
}

Result<std::int64_t> count_invoices_with_attachments_core(const db::Pool& pool, std::int64_t company_id,
                                                          const std::vector<std::int64_t>& invoice_ids) {
    if (invoice_ids.empty()) return std::int64_t{0};
    const auto ids = distinct_in_order(invoice_ids);
    // The lambda lets a failed `acquire` and a failed query share one context message.
    auto counted = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return invoices::store::count_with_attachments(*connection, company_id, ids);
    }();
    if (!counted) return fail(counted.error().context("Błąd liczenia faktur z załącznikami"));
    return *counted;
}

Result<std::vector<std::int64_t>> invoices_with_stored_xml_core(const db::Pool& pool, std::int64_t company_id,
                                                                const std::vector<std::int64_t>& invoice_ids) {
    const auto ids = distinct_in_order(invoice_ids);
    if (ids.empty()) return std::vector<std::int64_t>{};
    auto found = [&]() -> Result<std::vector<std::int64_t>> {
        auto connection = TRY(pool->acquire());
        return invoices::store::ids_with_stored_xml(*connection, company_id, ids);
    }();
    if (!found) return fail(found.error().context("Błąd odczytu dokumentów XML faktur"));
    // The answer follows the order of the request and not that of the query: for 9, 4, 7 with 4
    // and 9 found, the result is 9, 4.
    const std::unordered_set<std::int64_t> with_xml(found->begin(), found->end());
    std::vector<std::int64_t> out;
    for (const auto id : ids)
        if (with_xml.contains(id)) out.push_back(id);
    return out;
}

namespace {

Result<ZipExportReport> export_to_zip(const CommandContext& context, std::vector<std::int64_t> invoice_ids,
                                      std::vector<ExportFormat> formats, std::string dest_path) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // Held until the archive is finished, so an environment switch can't replace the pool halfway
    // through; it waits for the export.
    auto guard = app_state::read_db_pool(*context.state);
    const auto company = TRY(invoices::load_company_and_bank_account(*guard, company_id, std::nullopt)).company;
    // Taken from the pool in use, so the prefix in the names fits the database the invoices come
    // from.
    const auto environment = startup::database_environment(*guard, company);
    const auto& state = *context.state;
    // The callbacks capture the guard and other locals by reference, so they may be called only
    // while this function runs, as `export_to_zip_core` does.
    const ZipExportSources sources{
        [&](std::int64_t id) {
            return invoices::render_invoice_pdf(state.data_dir, *guard, company_id, id, invoice_pdf::PdfLanguage::Pl,
                                                ksef::offline_certificates(*guard));
        },
        [&] { return invoices::files::resolve_attachments_dir(*guard, state.data_dir); },
    };
    return export_to_zip_core(*guard, company_id, environment, company.nip, sources, std::move(invoice_ids), formats,
                              dest_path);
}

// Builds only the text and creates no file. It begins with the same environment prefix and NIP as
// the entries inside the archive.
Result<std::string> default_zip_archive_name(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    auto company = invoices::load_company_and_bank_account(*guard, company_id, std::nullopt);
    if (!company) return fail(company.error().context("Nie udało się załadować konfiguracji firmy"));
    const auto environment = startup::database_environment(*guard, company->company);
    return fmt::format("{}{}-eksport-{}.zip", filename_pattern::environment_name_prefix(environment),
                       company->company.nip, util::format_date(util::today_local()));
}

Result<std::int64_t> count_invoices_with_attachments(const CommandContext& context,
                                                     std::vector<std::int64_t> invoice_ids) {
    // Answered before the active company is required, so an empty selection gives 0 and not an
    // error when no company is active.
    if (invoice_ids.empty()) return std::int64_t{0};
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return count_invoices_with_attachments_core(*guard, company_id, invoice_ids);
}

Result<std::vector<std::int64_t>> invoices_with_stored_xml(const CommandContext& context,
                                                           std::vector<std::int64_t> invoice_ids) {
    // As with the count, an empty selection needs no active company.
    if (invoice_ids.empty()) return std::vector<std::int64_t>{};
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return invoices_with_stored_xml_core(*guard, company_id, invoice_ids);
}

} // namespace

std::vector<CommandRow> export_zip_command_rows() {
    return {
        command("export_to_zip", RunMode::Task, ErrorForm::Text, &export_to_zip,
                param<std::vector<std::int64_t>>("invoiceIds"), param<std::vector<ExportFormat>>("formats"),
                path_param<std::string>("destPath")),
        command("default_zip_archive_name", RunMode::Task, ErrorForm::Text, &default_zip_archive_name),
        command("count_invoices_with_attachments", RunMode::Task, ErrorForm::Text, &count_invoices_with_attachments,
                param<std::vector<std::int64_t>>("invoiceIds")),
        command("invoices_with_stored_xml", RunMode::Task, ErrorForm::Text, &invoices_with_stored_xml,
                param<std::vector<std::int64_t>>("invoiceIds")),
    };
}

} // namespace app_lib::commands::export_zip

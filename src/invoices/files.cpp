/*
 * Stores files attached to invoices, finds them again by their stored name, and hands files to the
 * desktop's opener. Attaching runs through checks of the invoice and source, a copy into a
 * reserved name, the database row, and last the placing of the copy; opening and removing start
 * from the row's stored name and resolve it against the configured folder. The folder comes from a
 * preference read on each call, so no state is kept here between calls. Database connections are
 * taken in short scopes and let go before file work. Failures return as Polish texts, with some
 * details logged.
 */
#include "invoices/files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/app_preferences.hpp"
#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "platform/opener.hpp"
#include "util/log.hpp"
#include "util/new_file.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::invoices::files {

namespace fs = std::filesystem;

namespace {

// Extensions are written in lower case without the dot. The lookup compares them exactly, so a row
// in another form would never match.
struct MimeRow {
    std::string_view extension;
    std::string_view mime_type;
};
// In the order the accepted extensions are listed to the user.
constexpr std::array<MimeRow, 8> attachment_types{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tiff", "image/tiff"},
}};

// What the viewer may be given besides the attachment types: the files the
// program writes itself (previews, exports, backups, logs).
constexpr std::array<std::string_view, 6> written_types{"pdf", "xml", "txt", "zip", "tgz", "json"};

std::string io_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// Follows links, so a link whose target is gone counts as missing, and so does a path whose status
// can't be read. Callers then either create the folder or treat the file as absent.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    // Each round decodes one character and moves `pos` past it. Comparing the bytes consumed tells
    // a replacement character really present in the text from one the decoder put in for bad
    // input.
    while (pos < text.size()) {
        const auto start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        // A real U+FFFD is three bytes; an invalid sequence decodes to it from fewer or other bytes.
        if (c == U'\uFFFD' && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

// Plain relative components only: nothing empty, ".", "..", rooted or a drive.
bool is_plain_relative_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t start = 0;
    bool first = true;
    // The bound is `<=` so that a trailing separator is seen: for "a/" the second round starts at
    // 2, equal to the size, finds an empty part and refuses the name. For "a" the next start is 2,
    // past the size of 1, and the loop ends. Both slash kinds split, so "a\..\b" is refused as
    // well.
    while (start <= name.size()) {
        const auto end = std::min(name.find_first_of("/\\", start), name.size());
        const auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Only the first component can be a drive: "C:/x" is refused, while "x/C:" passes this
        // test.
        if (first && part.size() == 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            return false;
        first = false;
        start = end + 1;
    }
    return true;
}

// Whether `path` begins, component by component, with `folder`.
bool is_within(const fs::path& path, const fs::path& folder) {
    // Comparing whole components keeps "/data/att2" from passing as inside "/data/att", which a
    // text prefix test would allow. Nothing is resolved here, so callers must pass paths whose
    // links are already resolved.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing separator of the folder
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Takes the last extension only: "scan.tar.GZ" gives "gz". A name without a dot, or one like
// ".pdf" whose only dot comes first, gives empty text.
std::string lower_extension(const fs::path& path) {
    auto extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return util::to_lower(extension);
}

// The common exit of the viewer's refusals: the same reason goes to the log, together with the
// path, and to the caller, without it.
Result<void> refuse_opening(const fs::path& path, std::string_view reason) {
    log::error(log_target, "open_file_in_viewer: nie udało się otworzyć '{}': {}", path_text_lossy(path), reason);
    return fail(fmt::format("Nie udało się otworzyć pliku: {}", reason));
}

std::string unsupported_format_text(std::string_view extension) {
    return fmt::format("Nieobsługiwany format pliku: .{}. Dozwolone: {}", extension, supported_attachment_extensions());
}

std::int64_t now_millis() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(util::now().time_since_epoch()).count();
    // A clock set before 1970 would give a negative count and put a minus sign into stored names,
    // so it is held at 0.
    return std::max<std::int64_t>(since, 0);
}

} // namespace

Result<fs::path> configured_attachments_dir(const db::Pool& pool, const fs::path& data_dir) {
    auto stored = db::get_preference(pool, db::preference_keys::attachments_dir);
    if (!stored) return fail(attachment_database_error("Nie udało się odczytać katalogu załączników", stored.error()));
    if (*stored) {
        fs::path custom(**stored);
        // A relative path would depend on the directory the process was started in, so it is
        // passed over for the default instead of failing the call.
        if (custom.is_absolute()) return custom;
        log::warn(log_target, "Custom attachments_dir '{}' is not absolute, falling back to default", **stored);
    }
    return data_dir / db::preference_defaults::attachments_folder;
}

Result<fs::path> resolve_attachments_dir(const db::Pool& pool, const fs::path& data_dir) {
    fs::path dir = TRY(configured_attachments_dir(pool, data_dir));
    if (metadata_readable(dir)) return dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Nie udało się utworzyć katalogu załączników: {}", io_text(ec)));
    return dir;
}

Result<fs::path> resolve_attachment_path(const fs::path& dir, std::string_view stored_name) {
    // The name is checked as text before any path is built, since appending a rooted component to
    // a path would replace the folder altogether.
    if (!is_plain_relative_name(stored_name)) return fail(invalid_attachment_path_text);
    fs::path candidate = dir;
    std::size_t start = 0;
    while (start <= stored_name.size()) {
        const auto end = std::min(stored_name.find_first_of("/\\", start), stored_name.size());
        // Appending one component at a time turns either separator into the platform's own:
        // "2024\05\x.pdf" and "2024/05/x.pdf" give the same path.
        candidate /= fs::path(std::string(stored_name.substr(start, end - start)));
        start = end + 1;
    }
    const auto parent = candidate.parent_path();
    // No folder, so no file: the caller's open or delete finds nothing.
    if (!metadata_readable(parent)) return candidate;
    std::error_code ec;
    // The parent is resolved rather than the file, because the file may already be gone while its
    // folder remains. The attachments folder is resolved too: it may itself be reached through a
    // link, and only two resolved paths can be compared.
    const auto canonical_parent = fs::canonical(parent, ec);
    if (ec) return fail(fmt::format("Nie udało się rozwiązać ścieżki załącznika: {}", io_text(ec)));
    const auto canonical_dir = fs::canonical(dir, ec);
    if (ec) return fail(fmt::format("Nie udało się rozwiązać ścieżki katalogu: {}", io_text(ec)));
    if (!is_within(canonical_parent, canonical_dir)) return fail(invalid_attachment_path_text);
    // The file itself may be a link: where it leads must be inside too.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::symlink) {
        // A link that leads nowhere can't be resolved and is refused here, unlike a file that is
        // simply absent.
        const auto target = fs::canonical(candidate, ec);
        if (ec || !is_within(target, canonical_dir)) return fail(invalid_attachment_path_text);
    }
    // The path goes back with its links unresolved, so a later removal takes away a link itself
    // and not the file it leads to.
    return candidate;
}

// `dir` must exist already, or resolving it fails. The last component of `target` is taken as a
// file name and is not created, so a caller that wants a folder made must pass a path below it.
Result<void> create_attachment_folders(const fs::path& dir, const fs::path& target, std::string_view refusal) {
    std::error_code ec;
    const auto canonical_dir = fs::canonical(dir, ec);
    if (ec) return fail(fmt::format("Nie udało się rozwiązać ścieżki katalogu: {}", io_text(ec)));
    // Containment before anything is created: a link already standing in the
    // folder must not lead the new folders elsewhere.
    const auto planned_parent = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Nie udało się rozwiązać ścieżki docelowej: {}", io_text(ec)));
    if (!is_within(planned_parent, canonical_dir)) return fail(std::string(refusal));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Nie udało się utworzyć podkatalogu: {}", io_text(ec)));
    // The first check looked at the planned path; a link could have been put there before the
    // folders were made, so the result is resolved and compared once more.
    const auto canonical_parent = fs::canonical(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Nie udało się rozwiązać ścieżki docelowej: {}", io_text(ec)));
    if (!is_within(canonical_parent, canonical_dir)) return fail(std::string(refusal));
    return {};
}

// The match is exact, so callers lower-case first: "PDF" finds nothing. The returned view points
// into the constant table and stays valid for the whole run.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
    for (const auto& row : attachment_types)
        if (row.extension == extension) return row.mime_type;
    return std::nullopt;
}

bool is_supported_attachment_extension(std::string_view extension) {
    return mime_type_for_extension(extension).has_value();
}

std::string supported_attachment_extensions() {
    std::string text;
    for (const auto& row : attachment_types) {
        if (!text.empty()) text += ", ";
        text += row.extension;
    }
    return text;
}

std::string path_text_lossy(const fs::path& path) { return util::lossy_utf8(path.native()); }

Result<void> open_file_in_viewer_core(const std::shared_ptr<platform::Opener>& opener, const fs::path& path) {
    std::error_code ec;
    // Links are resolved first, so every later test and the opening itself concern the real
    // target: a link named "a.pdf" that leads to "run.sh" is judged as "sh". A missing path
    // already fails here.
    const auto target = fs::canonical(path, ec);
    if (ec) return refuse_opening(path, io_text(ec));
    const auto status = fs::status(target, ec);
    if (ec) return refuse_opening(path, io_text(ec));
    // Folders skip the tests below, since execute permission on a folder only means that it may be
    // entered.
    if (!fs::is_directory(status)) {
        if (!fs::is_regular_file(status)) return refuse_opening(path, "to nie jest zwykły plik ani katalog");
        constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        // One execute bit for owner, group or others is enough to refuse: a PDF with mode 0755 is
        // turned away, one with 0644 goes on.
        if ((status.permissions() & exec) != fs::perms::none) return refuse_opening(path, "plik wykonywalny");
        const auto extension = lower_extension(target);
        const bool known = is_supported_attachment_extension(extension) ||
                           std::find(written_types.begin(), written_types.end(), extension) != written_types.end();
        if (!known) return refuse_opening(path, fmt::format("nieobsługiwany rodzaj pliku: .{}", extension));
    }
    const auto chosen = opener ? opener : platform::system_opener();
    auto opened = chosen->open(target);
    if (!opened) return refuse_opening(path, opened.error().text());
    return {};
}

// ---- invoice attachments

std::string link_loop_text(std::string_view given) {
    return fmt::format("Ścieżka {} prowadzi w pętlę dowiązań symbolicznych, a dołączyć można tylko zwykły plik", given);
}

std::optional<std::string> not_a_source_file(const fs::path& source, std::string_view given) {
    std::error_code ec;
    const auto kind = fs::status(source, ec).type();
    // Must come before the choice by kind: a loop gives no file type, and would otherwise be
    // reported as a file that does not exist.
    if (ec == std::errc::too_many_symbolic_link_levels) return link_loop_text(given);
    // The words are in the case that the sentence "wskazuje {}" needs. Empty text stands both for
    // a regular file and for a missing or unreadable one, so the kind is tested first when the
    // result is used.
    const auto what = [&]() -> std::string_view {
        switch (kind) {
        case fs::file_type::regular: return {};
        case fs::file_type::directory: return "folder";
        case fs::file_type::fifo: return "kolejkę FIFO";
        case fs::file_type::block:
        case fs::file_type::character: return "urządzenie";
        case fs::file_type::socket: return "gniazdo";
        case fs::file_type::not_found:
        case fs::file_type::none: return "";
        default: return "coś innego niż plik";
        }
    }();
    if (kind == fs::file_type::regular) return std::nullopt;
    if (what.empty()) return fmt::format("Plik źródłowy nie istnieje: {}", given);
    return fmt::format("Ścieżka {} wskazuje {}, a dołączyć można tylko zwykły plik", given, what);
}

// The full cause is logged before its text may be replaced. In the second case a copy of the error
// is changed, so that fields other than the text still reach the caller.
Error attachment_database_error(std::string_view context, const Error& cause) {
    log::error(log_target, "{}: {}", context, cause.text());
    // What SQLite answered is told by its cause already (a held database with
    // its holder, a full disk, a folder without the right to write), as at
    // every other door; anything else read from the database has no words
    // for a person.
    if (cause.sqlite_code) return cause.context(context);
    Error shown = cause;
    shown.set_text(fmt::format("{}: błąd bazy danych (szczegóły w logu programu)", context));
    return shown;
}

namespace {

// The size when it is known; a file that grew while it was copied has none.
std::string too_large_text(std::optional<std::uint64_t> size) {
    return fmt::format("Plik jest za duży{} (załącznik może mieć najwyżej {} bajtów, tyle mieści kopia zapasowa)",
                       size ? fmt::format(": {} bajtów", *size) : std::string(), max_attachment_bytes);
}

Error copy_failed(int error) {
    return Error(fmt::format("Nie udało się skopiować pliku: {}", util::os_error_text(error)));
}

// The open source's bytes into `copy`, at most max_attachment_bytes of them
// (the file may grow while it is read).
Result<void> copy_source(int fd, util::AtomicFile& copy) {
    const auto failed = [](int error) { return fail(copy_failed(error)); };
    std::string buffer(1 << 20, '\0');
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; reading again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) return {};
        // Counted before writing, so the block that crosses the limit is never written. A total of
        // exactly `max_attachment_bytes` still passes.
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_attachment_bytes) return fail(ErrorKind::Invalid, too_large_text(std::nullopt));
        if (auto written = copy.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
            return fail(written.error().context("Nie udało się skopiować pliku"));
    }
}

} // namespace

Result<db::models::InvoiceAttachment> attach_file_to_invoice_core(const db::Pool& pool, const fs::path& data_dir,
                                                                  std::int64_t company_id, std::int64_t invoice_id,
                                                                  std::string_view source_path,
                                                                  const OpenedSourceCheck& opened) {
    return detail::attach_file_to_invoice_with(
        pool, data_dir, company_id, invoice_id, source_path,
        [](int fd, const char* bytes, std::size_t count) -> long { return ::write(fd, bytes, count); }, opened);
}

// The order matters: whatever can refuse the file is asked before the folder is touched, the copy
// is finished before the row is stored, and the copy takes its final name last. A failure up to
// the insert leaves no row, and a failed placing takes the row back.
Result<db::models::InvoiceAttachment>
detail::attach_file_to_invoice_with(const db::Pool& pool, const fs::path& data_dir, std::int64_t company_id,
                                    std::int64_t invoice_id, std::string_view source_path,
                                    const util::detail::WriteFn& write, const OpenedSourceCheck& check_opened) {
    // The connection lives only inside the lambda, so none is held while a large file is being
    // copied. The other database steps here do the same.
    auto found = [&]() -> Result<std::optional<store::AttachmentOwner>> {
        auto connection = TRY(pool->acquire());
        return store::read_attachment_owner(*connection, invoice_id, company_id);
    }();
    if (!found) return fail(attachment_database_error("Nie udało się znaleźć faktury", found.error()));
    if (!*found) return fail(ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    const auto invoice = std::move(**found);

    auto documents = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::count_document_attachments(*connection, invoice_id, company_id);
    }();
    if (!documents)
        return fail(attachment_database_error("Nie udało się sprawdzić istniejących załączników", documents.error()));
    // The first file of a received invoice is taken as the invoice document itself: received with
    // 0 files gives "invoice", received with 1 gives "supporting", and any other direction gives
    // "supporting" even with 0. Two calls at once may both count 0; the taken-key branch after the
    // insert answers the later one.
    const std::string attachment_type = invoice.direction == "received" && *documents == 0 ? "invoice" : "supporting";

    const fs::path source{std::string(source_path)};
    if (auto refused = not_a_source_file(source, source_path)) return fail(std::move(*refused));

    const std::string last = source.filename().string();
    const auto dot = last.rfind('.');
    // A leading dot alone is no extension, so ".pdf" is refused here. "scan." passes with an empty
    // extension and is then refused as an unsupported format.
    if (dot == std::string::npos || dot == 0 || !is_valid_utf8(std::string_view(last).substr(dot + 1)))
        return fail("Plik nie ma rozszerzenia");
    const auto extension = util::to_lower(std::string_view(last).substr(dot + 1));
    const auto mime_type = mime_type_for_extension(extension);
    if (!mime_type) return fail(unsupported_format_text(extension));
    // Opened once, without waiting on a FIFO put in the file's place: the
    // checks below and the copy are of this one file.
    const auto opened = util::open_regular_file(source);
    if (!opened) {
        // The source may have changed since the first check, so it is asked again for a clearer
        // reason. If it still looks like a regular file, the system's error from the opening is
        // reported, with EINVAL when none came along.
        if (auto refused = not_a_source_file(source, source_path)) return fail(std::move(*refused));
        return fail(copy_failed(opened.error().os_error.value_or(EINVAL)));
    }
    // Runs on the path of the file actually opened, not on the text the caller gave. An empty
    // function means no extra check.
    if (check_opened) TRY(check_opened(opened->real_path()));
    // Refused at the door: a file no backup could carry is never taken in.
    if (opened->size() > max_attachment_bytes) return fail(ErrorKind::Invalid, too_large_text(opened->size()));

    std::string clean_name = last;
    if (clean_name.empty() || !is_valid_utf8(clean_name)) {
        log::warn(log_target, "Could not decode filename for {}, using fallback 'attachment'", path_text_lossy(source));
        clean_name = "attachment";
    }
    std::replace(clean_name.begin(), clean_name.end(), '/', '_');
    // A backslash is an ordinary character in a Linux file name, but stored names are split at it
    // when resolved. Left in, "a\b.pdf" would later be looked for in a folder "a"; it is stored as
    // "a_b.pdf".
    std::replace(clean_name.begin(), clean_name.end(), '\\', '_');

    // The year and month folder comes from a readable issue date only: the
    // stored text is never made into a path.
    std::string subfolder = "unknown";
    // An issue date in May 2024 gives "2024/05". The zero padding keeps the names at a fixed
    // width, so folders sort by time.
    if (const auto issued = util::parse_date(invoice.issue_date))
        subfolder =
            fmt::format("{:04}/{:02}", static_cast<int>(issued->year()), static_cast<unsigned>(issued->month()));
    else
        log::warn(log_target, "Invoice {} has malformed issue_date '{}', using 'unknown' subdir", invoice_id,
                  invoice.issue_date);
    // The stored name must resolve later exactly as it is written now.
    const auto planned_name = subfolder + "/" + fmt::format("{}_invoice_0_{}", invoice_id, clean_name);
    // The name is tried with 0 in place of the time, which is not known yet. The real name differs
    // only in digits and underscores, so it splits into the same components.
    if (!is_plain_relative_name(planned_name)) return fail("Nieprawidłowa nazwa pliku");
    // Refused before anything is copied: the row would refuse the name.
    TRY(store::check_attachment_names(planned_name, clean_name));

    const auto dir = TRY(resolve_attachments_dir(pool, data_dir));
    const auto folder = dir / subfolder;
    // The file name is added only because the function creates the parent of what it is given; no
    // file is made by this call.
    TRY(create_attachment_folders(dir, folder / clean_name, "Nieprawidłowa nazwa pliku"));

    // A name of its own, created new: "{invoice}_invoice_{ms}_{name}", or with
    // a number before the name when another call holds that one.
    const auto millis = now_millis();
    // For invoice 7 at millisecond 1700, n = 0 gives "7_invoice_1700_scan.pdf" and n = 1 gives
    // "7_invoice_1700_1_scan.pdf". The time is read once, outside the lambda, so attempts differ
    // by the number alone.
    auto reserved = util::NewFile::reserve_with(
        folder,
        [&](int n) {
            return n == 0 ? fmt::format("{}_invoice_{}_{}", invoice_id, millis, clean_name)
                          : fmt::format("{}_invoice_{}_{}_{}", invoice_id, millis, n, clean_name);
        },
        util::shared_file_mode, write);
    if (!reserved) return fail(reserved.error().context("Nie udało się skopiować pliku"));
    // From here on the reserved name is ours, and only ours to remove: the
    // file goes with `reserved` unless it is placed.
    auto& file = *reserved;
    // Built from the name that was really reserved, since it may carry a number that the planned
    // name did not.
    const auto stored_name = subfolder + "/" + file.name();
    if (auto copied = copy_source(opened->fd(), file.content()); !copied) return fail(copied.error());
    // Must succeed before the insert below, so that an incomplete copy never gets a row.
    if (auto flushed = file.content().finish(); !flushed)
        return fail(flushed.error().context("Nie udało się skopiować pliku"));

    auto inserted = [&]() -> Result<std::pair<std::int64_t, std::string>> {
        auto connection = TRY(pool->acquire());
        return store::insert_attachment(*connection, invoice_id, company_id,
                                        {attachment_type, stored_name, clean_name, std::string(*mime_type)});
    }();
    if (!inserted) {
        // The count made earlier is not locked against other calls, so the database has the last
        // word on a second attachment of the same kind. The error keeps its other fields; only its
        // text is replaced.
        if (db::is_key_taken(inserted.error())) {
            log::warn(log_target, "attach_file: invoice {} already has a {} attachment: {}", invoice_id,
                      attachment_type, inserted.error().text());
            Error shown = inserted.error();
            shown.set_text("Nie udało się zapisać załącznika: faktura ma już załącznik tego rodzaju");
            return fail(std::move(shown));
        }
        return fail(attachment_database_error("Nie udało się zapisać załącznika", inserted.error()));
    }
    if (auto placed = file.place(); !placed) {
        // The row would point at an empty file: it goes again.
        auto removed = [&]() -> Result<std::int64_t> {
            auto connection = TRY(pool->acquire());
            return store::delete_attachment(*connection, inserted->first, company_id);
        }();
        // When the row can't be taken back, that is only logged; the caller still gets the placing
        // error, which is the first cause.
        if (!removed)
            log::error(log_target, "attach_file: row {} left without its file {}: {}", inserted->first,
                       path_text_lossy(file.path()), removed.error().text());
        return fail(placed.error().context("Nie udało się skopiować pliku"));
    }
    return db::models::InvoiceAttachment{inserted->first, invoice_id, attachment_type,
                                         stored_name,     clean_name, std::string(*mime_type),
                                         inserted->second};
}

namespace {

// Shared by opening and removing. The company is part of the lookup, so an id that isn't found for
// this company reads as not existing. Resolving the folder creates it when it is missing, even for
// these two callers.
Result<fs::path> stored_attachment_path(const db::Pool& pool, const fs::path& data_dir, std::int64_t company_id,
                                        std::int64_t attachment_id) {
    auto name = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return store::attachment_filename(*connection, attachment_id, company_id);
    }();
    if (!name) return fail(attachment_database_error("Nie udało się odczytać załącznika", name.error()));
    if (!*name) return fail(ErrorKind::NotFound, "Załącznik nie istnieje");
    const auto dir = TRY(resolve_attachments_dir(pool, data_dir));
    return resolve_attachment_path(dir, **name);
}

} // namespace

Result<void> open_attachment_core(const db::Pool& pool, const fs::path& data_dir,
                                  const std::shared_ptr<platform::Opener>& opener, std::int64_t company_id,
                                  std::int64_t attachment_id) {
    const auto path = TRY(stored_attachment_path(pool, data_dir, company_id, attachment_id));
    // Checks the whole path, including the configured folder, and not just the stored name.
    if (!is_valid_utf8(path.native())) {
        log::error(log_target, "open_attachment: ścieżka załącznika id={} zawiera nieprawidłowe znaki UTF-8: {}",
                   attachment_id, path_text_lossy(path));
        return fail("Ścieżka załącznika zawiera nieprawidłowe znaki");
    }
    // Only the stored kinds; a folder or a file of another kind is not handed on.
    const auto extension = lower_extension(path);
    // Narrower than the viewer's own list: "xml" or "zip" would be accepted there but is refused
    // here.
    if (!is_supported_attachment_extension(extension)) return fail(unsupported_format_text(extension));
    std::error_code ec;
    // The viewer accepts folders, so one named "x.pdf" has to be stopped here. A missing file
    // passes this line and is refused by the viewer, with the system's reason.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) return fail(invalid_attachment_path_text);
    log::debug(log_target, "open_attachment: id={} company={} path={}", attachment_id, company_id, path.string());
    return open_file_in_viewer_core(opener, path);
}

Result<void> remove_attachment_core(const db::Pool& pool, const fs::path& data_dir, std::int64_t company_id,
                                    std::int64_t attachment_id) {
    // The path is worked out first because the row holds the name and is about to go. A name that
    // doesn't resolve inside the folder ends the call with the row still in place.
    const auto path = TRY(stored_attachment_path(pool, data_dir, company_id, attachment_id));
    auto deleted = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::delete_attachment(*connection, attachment_id, company_id);
    }();
    if (!deleted) return fail(attachment_database_error("Nie udało się usunąć załącznika", deleted.error()));
    std::error_code ec;
    // The link itself is examined, not its target, so a link that leads nowhere is still found and
    // removed. A file already gone is no failure.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
        // With the row deleted the attachment no longer exists for the program, so a file that
        // can't be removed is logged and the call still succeeds. A false result without an error
        // means the file vanished in between.
        if (!fs::remove(path, ec) && ec)
            log::warn(log_target, "Failed to delete attachment file {}: {}", path_text_lossy(path), io_text(ec));
    }
    return {};
}

} // namespace app_lib::invoices::files

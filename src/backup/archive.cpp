#include "backup/archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::backup {

namespace {

std::string archive_cause(struct ::archive* archive) {
    const char* text = archive ? archive_error_string(archive) : nullptr;
    return text ? text : "nieznany błąd archiwum";
}

std::string size_text(std::uint64_t bytes) { return fmt::format("{} bajtów", bytes); }

} // namespace

// ---- writer

Result<TarGzWriter> TarGzWriter::create(const std::filesystem::path& destination) {
    if (!destination.has_filename()) return fail("ścieżka pliku nie ma nazwy");
    TarGzWriter writer;
    writer.destination_ = destination;
    writer.temporary_ = util::detail::temporary_path_for(destination);
    writer.fd_ = ::open(writer.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (writer.fd_ < 0) return fail(util::os_error_text(errno));
    writer.archive_ = archive_write_new();
    if (!writer.archive_) return fail("brak pamięci");
    if (archive_write_add_filter_gzip(writer.archive_) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.archive_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_format_gnutar(writer.archive_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.archive_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(writer.archive_, writer.fd_) != ARCHIVE_OK)
        return fail(archive_cause(writer.archive_));
    return writer;
}

TarGzWriter::TarGzWriter(TarGzWriter&& other) noexcept
    : destination_(std::move(other.destination_)), temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)), archive_(std::exchange(other.archive_, nullptr)) {}

TarGzWriter::~TarGzWriter() {
    if (archive_) archive_write_free(archive_);
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

Result<void> TarGzWriter::start_member(const std::string& name, std::int64_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, size);
    archive_entry_set_mtime(entry, 0, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    const int rc = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return fail(archive_cause(archive_));
    return {};
}

Result<void> TarGzWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const la_ssize_t n = archive_write_data(archive_, bytes.data(), bytes.size());
        if (n <= 0) return fail(archive_cause(archive_));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> TarGzWriter::add_member(const std::string& name, std::string_view bytes) {
    TRY(start_member(name, static_cast<std::int64_t>(bytes.size())));
    return write(bytes);
}

Result<void> TarGzWriter::commit() {
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(archive_cause(archive_));
    if (::fsync(fd_) != 0) return fail(util::os_error_text(errno));
    if (::close(std::exchange(fd_, -1)) != 0 || ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return fail(util::os_error_text(error));
    }
    return {};
}

// ---- reader

namespace {

// Neither absolute nor climbing out with a ".." part.
bool stays_inside(std::string_view name) {
    if (name.starts_with('/')) return false;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        if (name.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

} // namespace

Result<std::vector<ArchiveEntry>> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Nie udało się otworzyć pliku: {}", util::os_error_text(errno)));
    // Declared before the reader, so the reader is freed first.
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    std::unique_ptr<struct ::archive, int (*)(struct ::archive*)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return fail("Błąd odczytu archiwum: brak pamięci");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Opening reads the first header to tell the format, so what it refuses
    // is the first entry's failure; a tar without the gzip layer is refused too.
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("Błąd wpisu archiwum: {}", archive_cause(reader.get())));
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("Błąd wpisu archiwum: plik nie jest skompresowany gzip");

    std::vector<ArchiveEntry> entries;
    std::set<std::string> names;
    std::optional<std::string> last_name; // of the last entry read whole
    std::uint64_t unpacked = 0;
    std::uint64_t count = 0;
    std::array<char, 64 * 1024> buffer;
    while (true) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A header that does not read right after an entry: that entry's
        // size said less than its bytes, or more of them come than it said.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN && last_name)
            return fail(fmt::format("Błąd wpisu archiwum po pliku '{}' (rozmiar w nagłówku tego pliku nie zgadza się "
                                    "z jego treścią): {}",
                                    util::excerpt(*last_name), archive_cause(reader.get())));
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(fmt::format("Błąd wpisu archiwum: {}", archive_cause(reader.get())));
        if (++count > limits.entries)
            return fail(fmt::format("Archiwum ma za dużo wpisów (dozwolone najwyżej {})", limits.entries));
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return fail("Błąd ścieżki: wpis archiwum nie ma nazwy");
        std::string name = util::lossy_utf8(raw);
        if (!stays_inside(name))
            return fail(fmt::format("Błąd ścieżki: plik '{}' w archiwum ma ścieżkę bezwzględną albo wychodzącą poza "
                                    "archiwum; kopii nie przywrócono",
                                    util::excerpt(name)));
        const bool attachment = name.starts_with(attachments_prefix);
        if (attachment && name.size() == attachments_prefix.size()) continue;
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) continue;
        if (type != AE_IFREG) // a hard link reads with no type at all
            return fail(fmt::format("Plik '{}' w archiwum nie jest zwykłym plikiem (dowiązanie, potok albo "
                                    "urządzenie); kopii nie przywrócono",
                                    util::excerpt(name)));
        if (!names.insert(name).second)
            return fail(fmt::format("Plik '{}' występuje w archiwum więcej niż raz; kopii nie przywrócono",
                                    util::excerpt(name)));

        const std::uint64_t member_limit = limits.member_bytes;
        const auto too_big_member = [&] {
            return fail(fmt::format("Plik '{}' w archiwum jest za duży (dozwolone najwyżej {})", util::excerpt(name),
                                    size_text(member_limit)));
        };
        const auto too_much = [&] {
            return fail(fmt::format("Archiwum po rozpakowaniu jest za duże (dozwolone najwyżej {})",
                                    size_text(limits.unpacked_bytes)));
        };
        // The declared size first, then the bytes actually read: the header may lie.
        if (archive_entry_size_is_set(entry)) {
            const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (declared > member_limit) return too_big_member();
            if (unpacked + declared > limits.unpacked_bytes) return too_much();
        }
        std::string bytes;
        while (true) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                const std::string cause = archive_cause(reader.get());
                if (attachment)
                    return fail(fmt::format("Błąd odczytu załącznika '{}': {}", util::excerpt(name), cause));
                return fail(fmt::format("Błąd odczytu '{}': {}", util::excerpt(name), cause));
            }
            unpacked += static_cast<std::uint64_t>(n);
            if (unpacked > limits.unpacked_bytes) return too_much();
            if (bytes.size() + static_cast<std::uint64_t>(n) > member_limit) return too_big_member();
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        if (!attachment) {
            if (const auto bad = util::invalid_utf8_at(bytes))
                return fail(
                    fmt::format("Błąd odczytu '{}': nieprawidłowy tekst UTF-8 (bajt {})", util::excerpt(name), *bad));
        }
        last_name = name;
        entries.push_back({std::move(name), std::move(bytes), attachment});
    }
    return entries;
}

} // namespace app_lib::backup

/*
 * Writes backups as gzip-compressed tar files and reads them back with strict checks. A writer is
 * created, given its members one after another, and committed, which finishes the archive before
 * the file. Reading is layered: GzipReader inflates and verifies the file, TarSource feeds its
 * output to libarchive through a callback, and read_tar_gz checks each entry and passes it to a
 * visitor. libarchive learns of a gzip failure as a bare -1, so TarSource keeps the real error and
 * the reader reports that one first. After the last entry the rest of the stream is still read, to
 * reach the checksum and refuse trailing data.
 */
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
#include <zlib.h>

#include "util/log.hpp"
#include "util/regular_file.hpp"

#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::backup {

namespace {

constexpr std::string_view archive_log_target = "app_lib::backup::archive";

// Accepts null, and libarchive itself returns null when no error text was set; both end in the
// fallback.
std::string archive_cause(struct ::archive* archive) {
    const char* text = archive ? archive_error_string(archive) : nullptr;
    return text ? text : "nieznany błąd archiwum";
}

std::string size_text(std::uint64_t bytes) { return fmt::format("{} bajtów", bytes); }

} // namespace

std::string archive_write_failure(struct ::archive* archive) {
    // A null archive means that it could not be allocated, hence ENOMEM.
    const int error = archive ? archive_errno(archive) : ENOMEM;
    log::warn(archive_log_target, "archive write: {} ({})", archive_cause(archive), error);
    // A positive code is an errno with a system text. The library also uses a negative code for
    // failures without one; those, and zero, get the general message, while the log line above
    // keeps the detail.
    if (error > 0) return util::os_error_text(error);
    return "błąd zapisu archiwum (szczegóły w logu programu)";
}

// ---- writer

Result<TarGzWriter> TarGzWriter::create(const std::filesystem::path& destination) {
    // From here on each failed return destroys the writer, which frees whatever part of the
    // archive exists by then.
    TarGzWriter writer(TRY(util::AtomicFile::create(destination)));
    writer.archive_ = archive_write_new();
    if (!writer.archive_) return fail(util::os_error_text(ENOMEM));
    // Filter, options and format have to be set before the archive is opened. The chain stops at
    // the first failure, so the error read afterwards belongs to that call. The last block is left
    // unpadded because GzipReader refuses any byte after the gzip trailer.
    if (archive_write_add_filter_gzip(writer.archive_) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.archive_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_format_gnutar(writer.archive_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.archive_, 1) != ARCHIVE_OK ||
        archive_write_open_fd(writer.archive_, writer.file_.fd()) != ARCHIVE_OK)
        return fail(archive_write_failure(writer.archive_));
    return writer;
}

// Leaves null in the source, so the archive is freed by one writer only.
TarGzWriter::TarGzWriter(TarGzWriter&& other) noexcept
    : file_(std::move(other.file_)), archive_(std::exchange(other.archive_, nullptr)) {}

TarGzWriter::~TarGzWriter() {
    // This body runs before the members are destroyed, so file_ still holds its descriptor if
    // freeing an unfinished archive writes out remaining bytes.
    if (archive_) archive_write_free(archive_);
}

// The size stands in the header and so must be known before the contents; the bytes written
// afterwards have to add up to it.
Result<void> TarGzWriter::start_member(const std::string& name, std::int64_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, size);
    // Time, user and group are fixed at zero, so a member's tar header depends on its name and
    // size, not on when or by whom the backup was made.
    archive_entry_set_mtime(entry, 0, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    const int rc = archive_write_header(archive_, entry);
    // Freed before the result is looked at, so both ways out release it; the error text lives in
    // the archive, not in the entry.
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return fail(archive_write_failure(archive_));
    return {};
}

Result<void> TarGzWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const la_ssize_t n = archive_write_data(archive_, bytes.data(), bytes.size());
        // Zero is a failure too: the loop would make no progress. libarchive returns it once the
        // size declared in the header is used up.
        if (n <= 0) return fail(archive_write_failure(archive_));
        // A call may take less than it was offered: of 100 bytes with 60 taken, the next round
        // offers the last 40. An empty input makes no call at all.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> TarGzWriter::add_member(const std::string& name, std::string_view bytes) {
    TRY(start_member(name, static_cast<std::int64_t>(bytes.size())));
    return write(bytes);
}

Result<void> TarGzWriter::commit() {
    // Closing writes the tar's end blocks and the rest of the gzip stream. It must come before the
    // file's commit, or an incomplete archive would be committed.
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(archive_write_failure(archive_));
    return file_.commit();
}

// ---- reader

namespace {

constexpr std::size_t raw_chunk = 64 * 1024;
constexpr std::size_t tar_chunk = 64 * 1024;
// A tar may be padded with zeros after its end blocks up to its record
// (10240 bytes for GNU tar); more than this after the end is no padding.
constexpr std::uint64_t max_end_padding = 64 * 1024;

// Neither absolute nor climbing out with a ".." part.
bool stays_inside(std::string_view name) {
    if (name.starts_with('/')) return false;
    // Compares whole parts between slashes: "a/../b" is refused and "a..b" is not. For "a/.." the
    // parts are 0 to 1 and 2 to 4; min turns a search without a further slash into the end of the
    // name.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        if (name.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

// For contents that cannot be a whole backup. Lack of memory and read errors use fail without this
// kind, since they say nothing about the copy itself.
std::unexpected<Error> damaged(std::string_view what) {
    return fail(ErrorKind::Damaged,
                fmt::format("Kopia zapasowa jest uszkodzona ({}); nic nie zostało zmienione. Użyj innej kopii.", what));
}

// Why a file could not be opened or read, in our words; the system's in the log.
std::string open_failure_text(int error) {
    switch (error) {
    case ENOENT: return "plik nie istnieje";
    case EACCES:
    case EPERM: return "brak uprawnień do odczytu pliku";
    case EISDIR: return "to jest folder, a nie plik";
    default: return "system nie pozwolił go odczytać (szczegóły w logu programu)";
    }
}

// The gzip stream of the file (RFC 1952), inflated by zlib and checked here:
// the header, the data, and the trailer's CRC-32 and length against the data
// that came out. One member only, with nothing after it.
class GzipReader {
  public:
    explicit GzipReader(int fd) : fd_(fd) {}
    // zlib's state points back to its z_stream, and the stream points into raw_, so a copied
    // reader would work on the wrong object and end the same state twice.
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    ~GzipReader() {
        // The flag is set after inflateInit2 succeeded; before that there is no state to release.
        if (inflating_) inflateEnd(&stream_);
    }

    // The header; a file that does not begin as gzip is no backup.
    Result<void> open() {
        // Inside the header the end of the file is damage. The first two bytes are read without
        // this helper, because a file too short for them is simply not a backup.
        const auto byte = [&]() -> Result<std::uint8_t> {
            auto b = TRY(next_raw_byte());
            if (!b) return damaged("plik kończy się przed końcem kopii");
            return *b;
        };
        const auto first = TRY(next_raw_byte());
        const auto second = first ? TRY(next_raw_byte()) : std::nullopt;
        if (!first || !second || *first != 0x1f || *second != 0x8b)
            return fail(ErrorKind::Damaged, "Ten plik nie jest kopią zapasową programu (nie jest archiwum tar "
                                            "skompresowanym gzip); nic nie zostało zmienione.");
        const std::uint8_t method = TRY(byte());
        const std::uint8_t flags = TRY(byte());
        // Method 8 is deflate. The mask covers the three reserved flag bits, which could announce
        // fields that this code would not know how to skip.
        if (method != 8 || (flags & 0xE0) != 0) return damaged("nieznany sposób kompresji");
        for (int i = 0; i < 6; ++i) TRY(byte()); // time, extra flags, system
        if (flags & 0x04) {                      // FEXTRA
            const std::uint16_t low = TRY(byte());
            const std::uint16_t high = TRY(byte());
            // The length is little-endian: low 0x05 and high 0x01 give 261 bytes to skip.
            for (unsigned n = low | (high << 8); n > 0; --n) TRY(byte());
        }
        // Both fields end with a zero byte and come in this order. Each loop consumes that zero as
        // well, which leaves the position at the next field.
        for (const std::uint8_t flag : {std::uint8_t{0x08}, std::uint8_t{0x10}}) // FNAME, FCOMMENT
            if (flags & flag)
                while (TRY(byte()) != 0) {
                }
        if (flags & 0x02) { // FHCRC
            TRY(byte());
            TRY(byte());
        }
        // Negative window bits select raw deflate, since the header has been consumed here and the
        // trailer is checked here. The input position in stream_ already stands on the first
        // compressed byte, so nothing has to be handed over.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return fail("Nie udało się odczytać kopii: brak pamięci");
        inflating_ = true;
        return {};
    }

    // Up to `size` bytes of the data, 0 once the stream has ended (its
    // trailer checked, and nothing after it).
    Result<std::size_t> read(char* out, std::size_t size) {
        if (ended_ || size == 0) return 0;
        // avail_out is a 32-bit count on common platforms; the cap of 1 GiB keeps a larger size
        // from being cut off by the cast.
        const auto want = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = want;
        bool stream_end = false;
        // Goes on until there is some output or the stream ends. Input can be consumed without
        // producing anything, and returning 0 then would look like the end of the data.
        while (stream_.avail_out == want) {
            if (stream_.avail_in == 0 && !TRY(refill())) return damaged("plik kończy się przed końcem kopii");
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                stream_end = true;
                break;
            }
            // Z_BUF_ERROR is not fatal: inflate could make no progress with what it had, and the
            // next round refills the input if it is used up.
            if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
            log::warn(archive_log_target, "inflate: {} ({})", stream_.msg ? stream_.msg : "", rc);
            if (rc == Z_MEM_ERROR) return fail("Nie udało się odczytać kopii: brak pamięci");
            return damaged("skompresowane dane są nieprawidłowe");
        }
        const uInt produced = want - stream_.avail_out;
        // The last bytes can arrive together with the end of the stream, so the checksum and
        // length have to take them in before check_trailer compares.
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), produced);
        length_ += produced;
        // If the trailer is wrong, the error replaces the last piece, which the caller then does
        // not get.
        if (stream_end) TRY(check_trailer());
        return static_cast<std::size_t>(produced);
    }

    // Total of inflated bytes so far; read_tar_gz measures the padding with it.
    std::uint64_t produced() const { return length_; }

  private:
    // False at the end of the file.
    Result<bool> refill() {
        while (true) {
            const ssize_t n = ::read(fd_, raw_.data(), raw_.size());
            // A signal interrupted the read before any byte arrived, so it is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                log::warn(archive_log_target, "read: {}", util::os_error_text(errno));
                return fail(fmt::format("Nie udało się odczytać pliku kopii: {}", open_failure_text(errno)));
            }
            stream_.next_in = raw_.data();
            stream_.avail_in = static_cast<uInt>(n);
            return n > 0;
        }
    }
    // Takes bytes from the same position that inflate uses. Header, data and trailer therefore
    // follow each other without a gap, even when one chunk of the file holds parts of all three.
    // Empty means the end of the file.
    Result<std::optional<std::uint8_t>> next_raw_byte() {
        if (stream_.avail_in == 0 && !TRY(refill())) return std::optional<std::uint8_t>{};
        --stream_.avail_in;
        return std::optional<std::uint8_t>(*stream_.next_in++);
    }
    Result<void> check_trailer() {
        // Set before the checks, so a later read returns 0 and does not call inflate on a finished
        // stream.
        ended_ = true;
        std::uint32_t fields[2] = {0, 0}; // CRC-32, length modulo 2^32; little-endian
        for (auto& field : fields)
            for (int shift = 0; shift < 32; shift += 8) {
                const auto b = TRY(next_raw_byte());
                if (!b) return damaged("plik kończy się przed końcem kopii");
                // Builds the number from its lowest byte up: 78 56 34 12 becomes 0x12345678.
                field |= static_cast<std::uint32_t>(*b) << shift;
            }
        // uLong can be 64 bits wide, so the comparison is made on the 32 bits that the file
        // stores.
        if (fields[0] != static_cast<std::uint32_t>(crc_)) {
            log::warn(archive_log_target, "gzip CRC {:08x}, computed {:08x}", fields[0], crc_);
            return damaged("suma kontrolna danych nie zgadza się z zapisaną");
        }
        // The stored length wraps at 4 GiB, and the cast wraps ours the same way: 5 GiB of data is
        // stored as 1073741824.
        if (fields[1] != static_cast<std::uint32_t>(length_)) {
            log::warn(archive_log_target, "gzip length {}, computed {}", fields[1], length_);
            return damaged("długość danych nie zgadza się z zapisaną");
        }
        // Even a zero byte or a second gzip member is refused here; zeros are accepted as padding
        // inside the compressed data only.
        if (TRY(next_raw_byte())) return damaged("po końcu kopii w pliku są jeszcze inne dane");
        return {};
    }

    // Borrowed, not closed here: the file it comes from must outlive the reader.
    int fd_;
    z_stream stream_{};
    bool inflating_ = false;
    bool ended_ = false;
    uLong crc_ = crc32(0, nullptr, 0);
    std::uint64_t length_ = 0;
    std::array<Bytef, raw_chunk> raw_{};
};

// The tar stream as libarchive reads it: the gzip reader's data in chunks.
// The last two chunks handed over are kept, so that what libarchive took but
// did not use after the tar's end can be checked.
struct TarSource {
    GzipReader* gzip = nullptr;
    std::optional<Error> failure; // of the gzip reader, which libarchive only sees as -1
    // libarchive works on the buffer it was given until it asks for the next one. Filling the two
    // in turn leaves that one untouched during a read and keeps the one before it.
    std::array<std::string, 2> chunks{std::string(tar_chunk, '\0'), std::string(tar_chunk, '\0')};
    // Where each chunk begins in the inflated stream; a size of 0 marks a buffer not filled yet.
    std::array<std::uint64_t, 2> starts{0, 0};
    std::array<std::size_t, 2> sizes{0, 0};
    // Begins at 1 so that the first read fills chunk 0.
    int current = 1;
    std::uint64_t handed = 0; // bytes handed to libarchive

    static la_ssize_t read(struct ::archive*, void* self, const void** buffer) {
        auto& source = *static_cast<TarSource*>(self);
        const int next = 1 - source.current;
        auto n = source.gzip->read(source.chunks[next].data(), tar_chunk);
        if (!n) {
            // libarchive's callback can return no more than -1, so the error is put aside for
            // read_tar_gz.
            source.failure = std::move(n.error());
            return -1;
        }
        if (*n == 0) return 0; // the chunks handed over stay as they are
        source.current = next;
        source.starts[next] = source.handed;
        source.sizes[next] = *n;
        source.handed += *n;
        *buffer = source.chunks[next].data();
        return static_cast<la_ssize_t>(*n);
    }

    // Whether every byte handed over from `from` on is zero; false also when
    // a byte to check is no longer kept. The two chunks follow each other:
    // the older ends where the newer starts.
    bool zeros_from(std::uint64_t from) const {
        const int older = 1 - current;
        // After a single read the older buffer is still empty, and the kept bytes begin with the
        // current one.
        const std::uint64_t kept_from = sizes[older] > 0 ? starts[older] : starts[current];
        if (from < kept_from) return from >= handed;
        for (const int i : {older, current}) {
            const std::uint64_t end = starts[i] + sizes[i];
            if (sizes[i] == 0 || from >= end) continue;
            // With chunks at 0 and at 65536 and a start of 66560, the older chunk ends too early
            // and is skipped, and the newer is checked from its byte 1024.
            const auto at = static_cast<std::size_t>(std::max(from, starts[i]) - starts[i]);
            if (std::string_view(chunks[i].data() + at, sizes[i] - at).find_first_not_of('\0') !=
                std::string_view::npos)
                return false;
        }
        return true;
    }
};

} // namespace

// Hands members to the visitor while the file is still being read, so a wrong checksum or trailing
// data can turn up after every member was delivered. A visitor must treat what it got as
// provisional until this returns success.
Result<void> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits, ArchiveVisitor& visitor) {
    // Declared before the reader, so the reader is freed first.
    auto file = util::open_regular_file(path);
    // An error without a system code is the case where the path led to something other than a
    // regular file.
    if (!file && !file.error().os_error)
        return fail("Ten plik nie jest zwykłym plikiem (to potok, gniazdo albo urządzenie), więc nie może być kopią "
                    "zapasową; nic nie zostało zmienione.");
    if (!file) {
        const int error = *file.error().os_error;
        log::warn(archive_log_target, "open {}: {}", util::lossy_utf8(path.string()), util::os_error_text(error));
        return fail(fmt::format("Nie udało się otworzyć pliku: {}", open_failure_text(error)));
    }
    const int fd = file->fd();

    GzipReader gzip(fd);
    TRY(gzip.open());
    TarSource source;
    source.gzip = &gzip;
    // Declared after gzip and source, so it is freed before the objects that its callback uses.
    std::unique_ptr<struct ::archive, int (*)(struct ::archive*)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return fail("Nie udało się odczytać kopii: brak pamięci");
    // Tar is the one format enabled and no filter is, because the gzip layer has already been
    // removed; any other content is refused on opening.
    archive_read_support_format_tar(reader.get());
    // The cause of a refusal of libarchive's: ours when the gzip reader failed
    // under it, else the library's words to the log and ours to the caller.
    const auto refused = [&](std::string_view what) -> std::unexpected<Error> {
        // The gzip failure is the cause and libarchive's complaint its consequence, so it goes
        // first.
        if (source.failure) return fail(*source.failure);
        log::warn(archive_log_target, "{}: {}", what, archive_cause(reader.get()));
        return damaged(what);
    };
    // Opening reads the first header to tell the format.
    if (archive_read_open(reader.get(), &source, nullptr, &TarSource::read, nullptr) != ARCHIVE_OK) {
        if (source.failure) return fail(*source.failure);
        log::warn(archive_log_target, "tar: {}", archive_cause(reader.get()));
        return fail(ErrorKind::Damaged, "Ten plik nie jest kopią zapasową programu (skompresowane dane nie są "
                                        "archiwum tar); nic nie zostało zmienione.");
    }

    std::set<std::string> names;
    std::optional<std::string> last_name; // of the last entry read whole
    // Adds up the bytes of all members, including those that the visitor does not want.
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
            return refused(fmt::format("wpis po pliku '{}' nie daje się odczytać: rozmiar w nagłówku tego pliku nie "
                                       "zgadza się z jego treścią",
                                       util::excerpt(*last_name)));
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return refused("nagłówek wpisu nie daje się odczytać");
        // Counts before anything is skipped, so folders use up the limit as well: with a limit of
        // 3, the fourth entry of any type ends the reading.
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
        // The bare prefix names the attachments folder itself and carries nothing to restore.
        if (attachment && name.size() == attachments_prefix.size()) continue;
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) continue;
        if (type != AE_IFREG) // a hard link reads with no type at all
            return fail(fmt::format("Plik '{}' w archiwum nie jest zwykłym plikiem (dowiązanie, potok albo "
                                    "urządzenie); kopii nie przywrócono",
                                    util::excerpt(name)));
        // Folders were skipped above, so a repeated folder entry is no duplicate.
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
        MemberInfo info{name, 0, attachment};
        // Lets an oversized member be refused before the visitor hears of it. With 70 of 100 bytes
        // used, a declared size of 40 fails without a read. A negative size counts as 0, and so
        // does a missing one.
        if (archive_entry_size_is_set(entry)) {
            info.size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (info.size > member_limit) return too_big_member();
            if (unpacked + info.size > limits.unpacked_bytes) return too_much();
        }
        // The visitor chooses: Keep gathers the bytes in memory and delivers them at once, Stream
        // passes them on piece by piece. With any other answer they are read and counted, then
        // dropped.
        const MemberUse use = TRY(visitor.start(info));
        std::string bytes;
        std::uint64_t member_read = 0;
        while (true) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) return refused(fmt::format("plik '{}' w archiwum urywa się w połowie", util::excerpt(name)));
            unpacked += static_cast<std::uint64_t>(n);
            member_read += static_cast<std::uint64_t>(n);
            // Both limits are tested before the piece is passed on, so the visitor does not
            // receive bytes beyond them.
            if (unpacked > limits.unpacked_bytes) return too_much();
            if (member_read > member_limit) return too_big_member();
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (use == MemberUse::Keep) bytes.append(piece);
            if (use == MemberUse::Stream) TRY(visitor.write(piece));
        }
        // Reached only after the whole member was read. A visitor that got a start but no end
        // holds an incomplete member.
        if (use == MemberUse::Stream) TRY(visitor.end());
        if (use == MemberUse::Keep) {
            // Attachments may hold any bytes; other kept members have to be valid UTF-8 text.
            // Streamed members are not tested here.
            if (!attachment)
                if (const auto bad = util::invalid_utf8_at(bytes))
                    return fail(fmt::format("Błąd odczytu '{}': nieprawidłowy tekst UTF-8 (bajt {})",
                                            util::excerpt(name), *bad));
            TRY(visitor.kept({std::move(name), std::move(bytes), attachment}));
        }
        // Taken from info because name may have been moved into the kept entry. It is set after
        // the member's data, so that a bad header following it can be blamed on this member.
        last_name = info.path;
    }
    // Needed although the loop ended normally: a read failure met at the tar's end may not have
    // shown in libarchive's result.
    if (source.failure) return fail(*source.failure);
    // The tar ends at its end blocks; what libarchive took after them, and
    // whatever the gzip stream still holds, may only be zeros of padding.
    const la_int64_t consumed = archive_filter_bytes(reader.get(), 0);
    // The count is a position in the inflated stream, like those in TarSource. If the tar ends at
    // 3072 and 10240 bytes were handed over, bytes 3072 to 10239 must be zero.
    if (consumed < 0 || !source.zeros_from(static_cast<std::uint64_t>(consumed)))
        return damaged("po końcu archiwum są jeszcze inne dane");
    // libarchive may stop before the gzip stream does. Reading on to 0 is what makes GzipReader
    // compare the checksum and length and look for data after the trailer.
    while (true) {
        const std::size_t n = TRY(gzip.read(buffer.data(), buffer.size()));
        if (n == 0) break;
        // The padding is measured from the tar's end, including what libarchive took: 10240
        // produced less 3072 consumed is 7168 and passes. Testing each piece stops a long run of
        // zeros early, without inflating all of it.
        if (std::string_view(buffer.data(), n).find_first_not_of('\0') != std::string_view::npos ||
            gzip.produced() - static_cast<std::uint64_t>(consumed) > max_end_padding)
            return damaged("po końcu archiwum są jeszcze inne dane");
    }
    return {};
}

// Holds all members in memory at once, so limits.unpacked_bytes is what bounds its use.
Result<std::vector<ArchiveEntry>> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits) {
    struct KeepAll final : ArchiveVisitor {
        std::vector<ArchiveEntry> entries;
        Result<MemberUse> start(const MemberInfo&) override { return MemberUse::Keep; }
        Result<void> kept(ArchiveEntry entry) override {
            entries.push_back(std::move(entry));
            return {};
        }
        // Not called, as start answers Keep for every member; the interface still requires it and
        // end.
        Result<void> write(std::string_view) override { return {}; }
        Result<void> end() override { return {}; }
    } visitor;
    TRY(read_tar_gz(path, limits, visitor));
    // entries is a member of a local object, which a plain return would copy; the move avoids
    // that.
    return std::move(visitor.entries);
}

} // namespace app_lib::backup

// The container of a company backup: a gzip stream (level 6, no name, time
// 0) holding a GNU tar archive of regular files (mode 0644, time 0, owner 0).
//
// The writer puts the archive into a temporary sibling of its destination
// and renames it over the destination only after the last byte is flushed:
// a failed export leaves an earlier file of that name as it was and no
// partial file behind. The reader streams an archive through once, handing
// each member to its caller, and stops, with a Polish text, at the named
// limits: the bytes unpacked in total, one member (an attachment as any
// other), and the number of entries. The export checks the same limits before it writes, so whatever
// it writes can be read back. The reader refuses, naming the member, what
// the writer never writes: a member that is no regular file (a link, a
// FIFO, a device), a name that is absolute or climbs out with "..", a name
// given twice, a size header that does not match what follows it, a gzip
// stream whose CRC or length does not match its data, and bytes after the
// archive's end; so an archive is checked whole before the import changes
// anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "invoices/files_limit.hpp"
#include "util/result.hpp"
#include "util/util.hpp"

struct archive;

namespace app_lib::backup {

inline constexpr std::string_view attachments_prefix = "attachments/";

// Why the archive library failed to write, in Polish: the system's text of
// the error number that the failed write left (a full disk is "brak miejsca
// na dysku"), else a text of our own. The library's own words go to the log.
std::string archive_write_failure(struct ::archive* archive);

class TarGzWriter {
  public:
    // Creates the temporary sibling; `create_failed_text` takes the cause.
    static Result<TarGzWriter> create(const std::filesystem::path& destination);
    TarGzWriter(TarGzWriter&& other) noexcept;
    TarGzWriter& operator=(TarGzWriter&&) = delete;
    ~TarGzWriter();

    // One member: the header of `size` bytes, then the bytes (the causes are
    // archive_write_failure's).
    Result<void> start_member(const std::string& name, std::int64_t size);
    Result<void> write(std::string_view bytes);
    Result<void> add_member(const std::string& name, std::string_view bytes);
    // End blocks, gzip trailer, flush, then rename over the destination.
    Result<void> commit();

  private:
    explicit TarGzWriter(util::AtomicFile file) : file_(std::move(file)) {}
    util::AtomicFile file_;
    struct ::archive* archive_ = nullptr;
};

// The limits of an archive read. The packed size on disk is not one of
// them: the reader streams it, and only what it unpacks counts.
struct ArchiveLimits {
    std::uint64_t unpacked_bytes = 3ull << 30;                          // every entry together
    std::uint64_t member_bytes = invoices::files::max_attachment_bytes; // one member, an attachment too
    std::uint64_t entries = 200'000;
};

struct ArchiveEntry {
    std::string path;
    std::string bytes;
    bool is_attachment = false; // under "attachments/"
};

// One member as its header gives it.
struct MemberInfo {
    std::string path;
    std::uint64_t size = 0;
    bool is_attachment = false;
};

// What the reader does with a member's bytes: hands them back whole (the
// JSON members), passes them on piece by piece as they come (a file to be
// written), or reads them through for the archive's checks alone.
enum class MemberUse : std::uint8_t { Keep, Stream, Skip };

class ArchiveVisitor {
  public:
    virtual ~ArchiveVisitor() = default;
    // At each member's header, before any of its bytes.
    virtual Result<MemberUse> start(const MemberInfo& member) = 0;
    // A kept member, whole (a member outside "attachments/" checked as UTF-8).
    virtual Result<void> kept(ArchiveEntry entry) = 0;
    // The bytes of the streamed member, in order; `end` after its last.
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual Result<void> end() = 0;
};

// Reads the archive through to its very end and checks it whole: the gzip
// stream's own checks (its CRC and length), every tar entry through the
// tar's end, nothing after it but zeros, and nothing after the gzip stream.
// Members go to the visitor as they come; a refusal may come after some of
// them did (the checks of the end come last), so a visitor keeps what it was
// given apart until the read has succeeded. The file must be a regular file:
// anything else (a FIFO, a device, a folder) is refused before it is read.
// The texts are Polish: "Nie udało się otworzyć pliku: {}", "Kopia zapasowa
// jest uszkodzona ({}); …" (kind Damaged), the limit texts and the refusals
// of what the writer never writes; the libraries' own words go to the log.
Result<void> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits, ArchiveVisitor& visitor);

// Every entry in archive order, kept whole in memory; folders and an entry
// "attachments/" alone are dropped.
Result<std::vector<ArchiveEntry>> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits);

} // namespace app_lib::backup

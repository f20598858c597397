// The container of a company backup: a gzip stream (level 6, no name, time
// 0) holding a GNU tar archive of regular files (mode 0644, time 0, owner 0).
//
// The writer puts the archive into a temporary sibling of its destination
// and renames it over the destination only after the last byte is flushed:
// a failed export leaves an earlier file of that name as it was and no
// partial file behind. The reader takes a whole archive into memory and
// stops, with a Polish text, at the named limits: the bytes unpacked in
// total, one member (an attachment as any other), and the number of
// entries. The export checks the same limits before it writes, so whatever
// it writes can be read back. The reader refuses, naming the member, what
// the writer never writes: a member that is no regular file (a link, a
// FIFO, a device), a name that is absolute or climbs out with "..", a name
// given twice, and a size header that does not match what follows it; so an
// archive is checked whole before the import changes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct archive;

namespace app_lib::backup {

inline constexpr std::string_view attachments_prefix = "attachments/";

class TarGzWriter {
  public:
    // Creates the temporary sibling; `create_failed_text` takes the cause.
    static Result<TarGzWriter> create(const std::filesystem::path& destination);
    TarGzWriter(TarGzWriter&& other) noexcept;
    TarGzWriter& operator=(TarGzWriter&&) = delete;
    ~TarGzWriter();

    // One member: the header of `size` bytes, then the bytes (the causes are
    // the archive library's texts).
    Result<void> start_member(const std::string& name, std::int64_t size);
    Result<void> write(std::string_view bytes);
    Result<void> add_member(const std::string& name, std::string_view bytes);
    // End blocks, gzip trailer, flush, then rename over the destination.
    Result<void> commit();

  private:
    TarGzWriter() = default;
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    struct ::archive* archive_ = nullptr;
};

// The limits of an archive read into memory. The packed size on disk is not
// one of them: the reader streams it, and only what it unpacks is held.
struct ArchiveLimits {
    std::uint64_t unpacked_bytes = 3ull << 30; // every entry together
    std::uint64_t member_bytes = 512ull << 20; // one member, an attachment too
    std::uint64_t entries = 200'000;
};

struct ArchiveEntry {
    std::string path;
    std::string bytes;
    bool is_attachment = false; // under "attachments/"
};

// Every entry in archive order; folders and an entry "attachments/" alone
// are dropped. The texts are the import's: "Nie udało się otworzyć pliku: {}",
// "Błąd odczytu archiwum: {}", "Błąd wpisu archiwum: {}", "Błąd ścieżki: {}",
// "Błąd odczytu załącznika '{}': {}", "Błąd odczytu '{}': {}", the limit
// texts and the refusals of what the writer never writes.
Result<std::vector<ArchiveEntry>> read_tar_gz(const std::filesystem::path& path, const ArchiveLimits& limits);

} // namespace app_lib::backup

// Logged failures, and atomic file writes.
//
// `logged_error` is how commands and background steps end with an error: the
// error (its context added with Error::context) is logged and handed back
// whole, kind and all.
// `write_file_atomic` never leaves a half-written target: the bytes go to a
// temporary sibling that is renamed over the target only once flushed. The
// sibling is created new with the caller's permission bits, so a file meant
// for its owner alone ("daemon.json" with its bearer token) is never readable
// by others, not even for the moment between writing and renaming. A link
// standing at the target is replaced, never written through: a file written
// into a folder that someone else can write to never lands where a planted
// link points. Only a regular file (or a link) is ever replaced: a device,
// a FIFO, a socket or a folder standing at the target is refused and left as
// it was, before anything is written and again just before the rename.
// `AtomicFile` is the same write for a file made piece by piece
// (an archive, a copied attachment); every writer of a whole file goes
// through it.
// `read_small_file` reads a small file of our own whole, and never waits or
// grows on a file that is not one: only a regular file is read (a link is
// followed to its target), at most `limit` bytes of it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::util {

// Logs the error's text at ERROR (WARN) and returns the error unchanged:
// `return fail(util::logged_error(e.context("Nie udało się zapisać")));`
Error logged_error(Error error);
Error logged_warning(Error error);

// The display text of an OS error number, in Polish: "nie ma takiego pliku ani folderu" for ENOENT,
// "błąd systemu nr N" for a number without words of its own.
std::string os_error_text(int errno_value);

inline constexpr std::filesystem::perms shared_file_mode = std::filesystem::perms(0644);
inline constexpr std::filesystem::perms owner_only_file_mode = std::filesystem::perms(0600);

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::filesystem::perms mode = shared_file_mode);

// Nothing, or the refusal "w miejscu {target} jest potok, a nie zwykły plik"
// (urządzenie, gniazdo, folder) when what stands at `target` may not be
// replaced by a file. Nothing at the name, a regular file and a link may.
Result<void> check_replaceable_target(const std::filesystem::path& target);

namespace detail {
// rename(2) as the atomic writes call it; returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// write(2) as the atomic writes call it: the count written, or -1 with errno set.
using WriteFn = std::function<long(int fd, const char* bytes, std::size_t count)>;
} // namespace detail

// A file being written in place of `target`, in a temporary sibling created
// new. `finish` flushes it to the disk and closes it; `commit` (finishing
// first when needed) renames it over the target. Dropped before `commit`, it
// removes the sibling and leaves the target as it was. Failures are the
// system's Polish texts (os_error_text); callers add their context.
class AtomicFile {
  public:
    static Result<AtomicFile> create(const std::filesystem::path& target,
                                     std::filesystem::perms mode = shared_file_mode);
    static Result<AtomicFile> create_with(const std::filesystem::path& target, std::filesystem::perms mode,
                                          detail::WriteFn write, detail::RenameFn rename);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    // Open until `finish`; an archive writer may write to it directly.
    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }
    Result<void> write(std::string_view bytes);
    Result<void> finish();
    Result<void> commit();

  private:
    AtomicFile() = default;
    Result<void> failed(int error);
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    bool done_ = false; // the temporary file is gone: renamed over the target, or removed
    detail::WriteFn write_;
    detail::RenameFn rename_;
};

// The bytes of an open file from where it stands, to its end or to `count`
// of them, whichever comes first; a failed read is the system's text. A
// caller asks for one byte past its bound to tell a file past it (one that
// grew since it was measured too) from one within it.
Result<std::string> read_up_to(int fd, std::size_t count);

// The file's bytes; none when it does not exist. A FIFO, a device, a folder
// (or a link to one) and a file of more than `limit` bytes are refused at
// once with kind Damaged; any other failure to open or read it is returned
// with the system's text.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t limit);

// The folder and its missing parents; every folder it creates is for its
// owner alone (0700), whatever the umask. One that exists is left as it is.
Result<void> create_owner_only_directories(const std::filesystem::path& path);

namespace detail {
Result<void> write_file_atomic_with(const std::filesystem::path& target, std::string_view bytes, const RenameFn& rename,
                                    std::filesystem::perms mode = shared_file_mode);
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
} // namespace detail

} // namespace app_lib::util

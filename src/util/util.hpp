// Logged failures, and atomic file writes.
//
// `logged_error` is how commands and background steps end with an error: the
// error (its context added with Error::context) is logged and handed back
// whole, kind and all.
// `write_file_atomic` never leaves a half-written target: the bytes go to a
// temporary sibling that is renamed over the target only once flushed. The
// sibling is created new with the caller's permission bits, so a file meant
// for its owner alone ("daemon.json" with its bearer token) is never readable
// by others, not even for the moment between writing and renaming.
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

// The file's bytes; none when it does not exist. A FIFO, a device, a folder
// (or a link to one) and a file of more than `limit` bytes are refused at
// once with kind Damaged; any other failure to open or read it is returned
// with the system's text.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t limit);

// The folder and its missing parents; every folder it creates is for its
// owner alone (0700), whatever the umask. One that exists is left as it is.
Result<void> create_owner_only_directories(const std::filesystem::path& path);

namespace detail {
// rename(2) as write_file_atomic calls it; returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
Result<void> write_file_atomic_with(const std::filesystem::path& target, std::string_view bytes, const RenameFn& rename,
                                    std::filesystem::perms mode = shared_file_mode);
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
} // namespace detail

} // namespace app_lib::util

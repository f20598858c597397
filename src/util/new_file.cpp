/*
 * Creates a file on disk in two stages: an empty file claims the name, and the bytes arrive
 * through an AtomicFile whose commit renames them over it. `reserve_with` claims the name, `place`
 * commits and gives up ownership, and `discard`, which the destructor also runs, removes the name
 * while `owned_` is still set. That flag alone decides whether the name is unlinked, so a path
 * that hands the file on must clear it.
 */
#include "util/new_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "util/log.hpp"

namespace app_lib::util {

namespace {

constexpr std::string_view new_file_log_target = "app_lib::util";

// Enough for every call that can run at once; past that the folder is taken as full.
constexpr int new_file_attempts = 1000;

} // namespace

NewFile::NewFile(std::string name, std::filesystem::path path, AtomicFile content)
    : name_(std::move(name)), path_(std::move(path)), content_(std::move(content)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : name_(std::move(other.name_)), path_(std::move(other.path_)), content_(std::move(other.content_)),
      owned_(std::exchange(other.owned_, false)) {
    // A moved-from optional still holds a value, so it is emptied here; `place` on the source then
    // fails with EBADF.
    other.content_.reset();
}

NewFile::~NewFile() {
    if (auto discarded = discard(); !discarded)
        log::warn(new_file_log_target, "Nie usunięto porzuconego pliku {}: {}", path_.string(),
                  discarded.error().text());
}

Result<NewFile> NewFile::reserve(const std::filesystem::path& folder, const Candidate& candidate,
                                 std::filesystem::perms mode) {
    return reserve_with(folder, candidate, mode,
                        [](int fd, const char* bytes, std::size_t count) -> long { return ::write(fd, bytes, count); });
}

Result<NewFile> NewFile::reserve_with(const std::filesystem::path& folder, const Candidate& candidate,
                                      std::filesystem::perms mode, detail::WriteFn write) {
    const auto mode_bits = static_cast<::mode_t>(mode & std::filesystem::perms::mask);
    for (int n = 0; n < new_file_attempts; ++n) {
        auto name = candidate(n);
        auto path = folder / name;
        // The empty file stands for the name until the content is renamed over it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail(os_error_text(errno));
        ::close(fd);
        // `write` can be moved inside the loop because every path below returns, so no second pass
        // finds it empty.
        auto content = AtomicFile::create_with(path, mode, std::move(write),
                                               [](const std::filesystem::path& from, const std::filesystem::path& to) {
                                                   return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                                               });
        if (!content) {
            ::unlink(path.c_str());
            return fail(std::move(content.error()));
        }
        return NewFile(std::move(name), std::move(path), std::move(*content));
    }
    return fail(os_error_text(EEXIST));
}

Result<void> NewFile::place() {
    if (!owned_ || !content_) return fail(os_error_text(EBADF));
    // A failed commit returns here with `owned_` still true, so the destructor still removes the
    // name.
    TRY(content_->commit());
    owned_ = false;
    return {};
}

Result<void> NewFile::discard() {
    content_.reset();
    // Cleared before the unlink, so the destructor does not try again after a failed call.
    if (!std::exchange(owned_, false)) return {};
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

} // namespace app_lib::util

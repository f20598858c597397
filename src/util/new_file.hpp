// A file the program stores under a name of its own (an attachment, a logo):
// the name is created new in its folder, so no other call, in this process
// or another, can take it; a taken one moves on to the next candidate. The
// bytes go to a temporary sibling, and `place` renames them over the name
// once the caller's row names it. Dropped before `place` (or with `discard`),
// it removes what it wrote itself and nothing else: its name and its
// temporary file, never a file another call holds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/util.hpp"

namespace app_lib::util {

class NewFile {
  public:
    // The n-th name to try in the folder, from n = 0.
    using Candidate = std::function<std::string(int n)>;

    // Failures are the system's Polish texts (os_error_text); callers add their context.
    static Result<NewFile> reserve(const std::filesystem::path& folder, const Candidate& candidate,
                                   std::filesystem::perms mode = shared_file_mode);
    static Result<NewFile> reserve_with(const std::filesystem::path& folder, const Candidate& candidate,
                                        std::filesystem::perms mode, detail::WriteFn write);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The bytes that `place` puts under the name.
    AtomicFile& content() noexcept { return *content_; }
    // The content renamed over the name; from then on the file is the caller's to keep.
    Result<void> place();
    // Removes the name and the content when not placed; the system's text when the name stays.
    Result<void> discard();

  private:
    NewFile(std::string name, std::filesystem::path path, AtomicFile content);
    std::string name_;
    std::filesystem::path path_;
    std::optional<AtomicFile> content_;
    bool owned_ = true; // the name is ours to remove
};

} // namespace app_lib::util

#include "usage.hpp"

#include <charconv>

#include "preview_files.hpp"

namespace app_lib::usage {

std::string usage_install_tag(const UsageRun& run) {
    std::lock_guard lock(run.mutex_);
    return run.install_tag_;
}

void replace_install_tag(UsageRun& run, std::string tag) {
    std::lock_guard lock(run.mutex_);
    run.install_tag_ = std::move(tag);
}

std::optional<std::array<std::uint64_t, 3>> parse_version_core(std::string_view version) {
    version = version.substr(0, version.find_first_of("-+"));
    std::array<std::uint64_t, 3> core{};
    for (std::size_t i = 0; i < core.size(); ++i) {
        auto dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        if (part.empty()) return std::nullopt;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), core[i]);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        if (dot == std::string_view::npos) {
            if (i + 1 < core.size()) return std::nullopt;
            break;
        }
        version.remove_prefix(dot + 1);
    }
    return core;
}

std::string_view usage_event(std::optional<std::string_view> last_version, std::string_view current_version) {
    if (!last_version || last_version->empty()) return "install";
    if (*last_version == current_version) return "launch";
    auto previous = parse_version_core(*last_version);
    auto current = parse_version_core(current_version);
    if (!previous || !current) return "upgrade";
    return *previous < *current ? "upgrade" : "launch";
}

std::string new_install_tag() {
    // The same random version-4 value as a preview folder's name, in the hyphenated form.
    std::string simple = preview_files::random_uuid_simple();
    return fmt::format("{}-{}-{}-{}-{}", simple.substr(0, 8), simple.substr(8, 4), simple.substr(12, 4),
                       simple.substr(16, 4), simple.substr(20));
}

} // namespace app_lib::usage

#include "usage.hpp"

#include <charconv>

#include "invoice_pdf/preview_files.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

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

namespace {
constexpr std::string_view usage_target = "app_lib::usage";
} // namespace

std::optional<state_files::StoredUsage> read_usage_record(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        int error = errno;
        if (error != ENOENT)
            log::warn(usage_target, "usage.json could not be read ({}); treating as a fresh install",
                      util::os_error_text(error));
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) {
        log::warn(usage_target, "usage.json could not be read ({}); treating as a fresh install",
                  util::os_error_text(error));
        return std::nullopt;
    }
    auto record = records::from_text<state_files::StoredUsage>(text);
    if (!record) {
        log::warn(usage_target, "usage.json is corrupt ({}); treating as a fresh install", record.error().text());
        return std::nullopt;
    }
    return *record;
}

std::optional<std::string> write_usage_record(const std::filesystem::path& path,
                                              const state_files::StoredUsage& record) {
    // Writing a record cannot fail, so the serialisation error of the file format never arises.
    if (auto written = util::write_file_atomic(path, records::to_pretty(record)); !written)
        return fmt::format("zapis usage.json: {}", written.error().text());
    return std::nullopt;
}

std::shared_ptr<UsageRun> record_usage_event(const std::filesystem::path& data_dir, std::string_view current_version) {
    const auto path = data_dir / usage_file_name;
    auto previous = read_usage_record(path);
    std::optional<std::string_view> last_version;
    if (previous) last_version = previous->last_version;
    std::string event(usage_event(last_version, current_version));
    std::string tag = previous && !previous->install_tag.empty() ? previous->install_tag : new_install_tag();
    if (auto error = write_usage_record(path, {tag, std::string(current_version)}))
        log::error(usage_target, "Failed to write usage.json: {}", *error);
    return std::make_shared<UsageRun>(std::move(event), std::move(tag));
}

Result<std::string> store_usage_record(const std::filesystem::path& data_dir, std::string_view current_version,
                                       UsageRun& run) {
    std::string tag = new_install_tag();
    if (auto error = write_usage_record(data_dir / usage_file_name, {tag, std::string(current_version)}))
        return fail(*error);
    replace_install_tag(run, tag);
    return tag;
}

} // namespace app_lib::usage

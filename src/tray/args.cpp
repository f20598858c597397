/*
 * Turns the tray program's arguments into TrayArgs or the text of the first error met. The loop
 * takes an option and its value together, and both results stay in optionals until it ends, so an
 * option that was never given differs from one given as PID 0.
 */
#include "tray/args.hpp"

#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "records/record.hpp"
#include "util/text.hpp"

namespace tolvka_tray {

namespace {

constexpr std::string_view data_dir_option = "--data-dir";
constexpr std::string_view follow_parent_option = "--follow-parent";

// The value in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// from_chars takes no plus sign, so one is removed first: "+42" gives 42, while "++42" fails the
// digit test. 4294967295 is the largest value accepted; one more is reported by from_chars as out
// of range. Zero passes.
std::optional<std::uint32_t> parse_pid(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (!app_lib::util::is_ascii_digits(value)) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return pid;
}

} // namespace

std::expected<TrayArgs, std::string> parse_tray_args(const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::uint32_t> follow_parent;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string text = app_lib::util::lossy_utf8(args[i]);
        if (text != data_dir_option && text != follow_parent_option)
            return std::unexpected(fmt::format("nieznany argument {}", text));
        if (i + 1 == args.size()) return std::unexpected(fmt::format("{}: brak wartości", text));
        // The value is consumed whatever it looks like: after `--data-dir`, the text
        // `--follow-parent` becomes the folder and not the next option.
        const std::string& value = args[++i];
        if (text == data_dir_option) {
            // Checked as every door checks a path, before anything is opened.
            if (auto refused = app_lib::records::refuse_path_text(value, {}); !refused)
                return std::unexpected(fmt::format("{}: {}", data_dir_option, refused.error().text()));
            data_dir = std::filesystem::path(value);
            continue;
        }
        const std::string value_text = app_lib::util::lossy_utf8(value);
        auto pid = value_text == value ? parse_pid(value) : std::nullopt;
        if (!pid)
            return std::unexpected(
                fmt::format("{}: niepoprawny PID {}", follow_parent_option, debug_quoted(value_text)));
        follow_parent = *pid;
    }
    // With no arguments at all, this check answers first, so the message names `--follow-parent`.
    if (!follow_parent) return std::unexpected(fmt::format("brak {}", follow_parent_option));
    if (!data_dir) return std::unexpected(fmt::format("brak {}", data_dir_option));
    return TrayArgs{*data_dir, *follow_parent};
}

} // namespace tolvka_tray

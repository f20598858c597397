/*
 * Turns the JSON document named on the command line into a parsed value, lays option values over
 * it and picks the directory for output files. The document comes as bytes from standard input
 * (path "-") or from a file, and passes the size, UTF-8, byte-order mark, nesting and line-count
 * checks before the JSON parser sees it. The overlay works on the parsed value, so it has to come
 * after loading. Failures come back as Polish text in a Result, and parser exceptions are turned
 * into the same form.
 */
#include "cli/registry/params.hpp"

#include <unistd.h>

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/json_outline.hpp"
#include "cli/registry/registry.hpp"
#include "invoices/payload_rules.hpp"
#include "records/parse.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli::registry {

using app_lib::fail;

const records::RecordDesc& describe(const NoParams*) {
    static const records::RecordDesc desc("NoParams", {});
    return desc;
}

namespace {

// 16 times 1,048,576 is 16,777,216 bytes, the 16 MiB that a message below spells out; change both
// together.
constexpr std::size_t max_params_bytes = 16u << 20;
constexpr int max_params_depth = 128;

Result<std::string> read_params_stdin(std::size_t limit) {
    // One byte past the limit is requested so that the caller can tell a full input from a longer
    // one: 16,777,216 bytes pass, 16,777,217 are refused.
    auto text = app_lib::util::read_up_to(STDIN_FILENO, limit + 1);
    if (!text) return fail(fmt::format("Nie udało się odczytać stdin: {}", text.error().text()));
    return std::move(*text);
}

} // namespace

Result<std::string> read_params_file(const std::string& path, std::size_t limit) {
    const auto refused = [&](std::string_view why) {
        return fail(fmt::format("Nie udało się odczytać pliku '{}': {}", path, why));
    };
    const auto file = app_lib::util::open_regular_file(path);
    // An error without a system code is the case of a path that is no regular file; it must be
    // handled first, because the next line dereferences the code.
    if (!file && !file.error().os_error) return refused("to nie jest zwykły plik (to potok, gniazdo albo urządzenie)");
    if (!file) return refused(app_lib::util::os_error_text(*file.error().os_error));
    auto text = app_lib::util::read_up_to(file->fd(), limit + 1);
    if (!text) return refused(text.error().text());
    return std::move(*text);
}

Result<nlohmann::json> load_from_json_params(const std::string& path) {
    const bool from_stdin = path == "-";
    std::string text = TRY(from_stdin ? read_params_stdin(max_params_bytes) : read_params_file(path, max_params_bytes));
    const auto read_failure = [&](std::string_view why) {
        return from_stdin ? fail(fmt::format("Nie udało się odczytać stdin: {}", why))
                          : fail(fmt::format("Nie udało się odczytać pliku '{}': {}", path, why));
    };
    if (text.size() > max_params_bytes) return read_failure("dane większe niż 16 MiB");
    if (app_lib::util::lossy_utf8(text) != text) return read_failure("tekst nie jest poprawnym UTF-8");
    // The reader would skip a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("Niepoprawny JSON: znacznik kolejnosci bajtow (BOM) na poczatku, linia 1, kolumna 1");
    if (records::json_nesting_depth(text) > max_params_depth)
        return fail(fmt::format("Niepoprawny JSON: zagnieżdżenie głębsze niż {} poziomów", max_params_depth));
    // An invoice with more lines than a document carries is refused before it is built.
    TRY(app_lib::invoices::validate_line_count(outline_json(text).most_line_items));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail("Niepoprawny JSON: " + records::json_error_text(e));
    }
}

namespace {

// The value as the command line read it: an integer (a leading "+" allowed,
// as the options take it), a boolean, or the text.
nlohmann::json overlay_json_value(const std::string& text) {
    std::string_view digits = text;
    // from_chars takes no leading plus, so it is dropped, but only before a digit: "+5" becomes 5,
    // while "+" and "+-5" stay text.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be consumed: "12" is a number, while "12a", "1.5" and a value outside 64
    // bits stay strings.
    if (ec == std::errc{} && end == digits.data() + digits.size()) return number;
    if (text == "true") return true;
    if (text == "false") return false;
    return text;
}

} // namespace

Result<void> overlay_cli_values(nlohmann::json& value, const ToolCall& call) {
    if (!call.overlay_candidates) return {};
    if (!value.is_object()) return fail("Niepoprawny JSON: oczekiwano obiektu");
    // An overlay value replaces a member of the same name from the document.
    for (const auto& [id, text] : call.overlay) value[id] = overlay_json_value(text);
    return {};
}

std::string default_output_dir(const ToolContext& context) {
    if (!context.from_mcp) return ".";
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    return app_lib::util::lossy_utf8(ec ? std::string("/tmp") : dir.native());
}

} // namespace tolvka_cli::cli::registry

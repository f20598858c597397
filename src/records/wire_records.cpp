#include "records/wire_records.hpp"

#include <algorithm>
#include <type_traits>

#include "util/log.hpp"

namespace app_lib::ksef {

// The engine reaches a secret through a pointer to its only member.
static_assert(std::is_standard_layout_v<Secret> && sizeof(Secret) == sizeof(std::string));

namespace {
constexpr std::string_view wire_records_target = "app_lib::ksef::wire_records";
} // namespace

std::string mask_quoted_values(std::string_view text) {
    constexpr std::string_view opener = "string \"";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto at = text.find(opener, i);
        if (at == std::string_view::npos) break;
        at += opener.size();
        out.append(text.substr(i, at - i)).append(secret_mask);
        // Skip to the closing quote; the quoted form escapes quotes and backslashes.
        std::size_t j = at;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        i = std::min(j, text.size());
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

namespace detail {

Result<void> read_token_reply(const records::TypeOps& ops, void* out, std::string_view body, std::string_view name) {
    auto read = records::detail::read_text(ops, out, body);
    if (read) return {};
    auto text = mask_quoted_values(read.error().text());
    log::error(wire_records_target, "KSeF token reply unreadable ({}): {}", name, text);
    return fail(std::move(text));
}

} // namespace detail

} // namespace app_lib::ksef

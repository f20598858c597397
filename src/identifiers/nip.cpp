#include "identifiers/nip.hpp"

#include "util/text.hpp"

namespace app_lib::identifiers {

std::optional<std::string> nip_digits(std::string_view text) {
    std::string cleaned;
    for (char c : util::remove_whitespace(text))
        if (c != '-') cleaned.push_back(c);
    cleaned = util::to_upper_ascii(cleaned);
    std::string_view digits = cleaned;
    if (digits.starts_with("PL")) digits.remove_prefix(2);
    if (!util::is_ascii_digits(digits)) return std::nullopt;
    return std::string(digits);
}

std::string nip_search_text(std::string_view text) { return nip_digits(text).value_or(std::string(text)); }

std::optional<std::string> normalize_nip(std::string_view text) {
    auto digits = nip_digits(text);
    if (!digits || digits->size() != 10) return std::nullopt;
    return digits;
}

bool is_valid_nip(std::string_view text) {
    if (text.size() != 10 || !util::is_ascii_digits(text)) return false;
    static constexpr int weights[9] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += weights[i] * (text[i] - '0');
    int remainder = sum % 11;
    if (remainder == 10) return false;
    return remainder == text[9] - '0';
}

std::optional<std::string> normalize_valid_nip(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto nip = normalize_nip(*text);
    if (!nip || !is_valid_nip(*nip)) return std::nullopt;
    return nip;
}

} // namespace app_lib::identifiers

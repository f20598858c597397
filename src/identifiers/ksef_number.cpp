#include "identifiers/ksef_number.hpp"

namespace app_lib::identifiers {

namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool upper_hex(char c) noexcept { return digit(c) || (c >= 'A' && c <= 'F'); }

// `count` characters that all pass, taken from the front.
template <class Test> bool take(std::string_view& text, std::size_t count, Test test) noexcept {
    if (text.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!test(text[i])) return false;
    text.remove_prefix(count);
    return true;
}

bool take_char(std::string_view& text, char c) noexcept {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

int number(std::string_view digits) noexcept {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

} // namespace

std::optional<KsefNumberParts> ksef_number_parts(std::string_view text) noexcept {
    // The seller's NIP: no leading zero, and its second and third digits not both zero.
    const std::string_view nip = text.substr(0, 10);
    if (!take(text, 10, digit) || nip[0] == '0' || (nip[1] == '0' && nip[2] == '0')) return std::nullopt;
    if (!take_char(text, '-')) return std::nullopt;
    const std::string_view date = text.substr(0, 8);
    if (!take(text, 8, digit)) return std::nullopt;
    const std::chrono::year_month_day taken_on{std::chrono::year(number(date.substr(0, 4))),
                                               std::chrono::month(static_cast<unsigned>(number(date.substr(4, 2)))),
                                               std::chrono::day(static_cast<unsigned>(number(date.substr(6, 2))))};
    if (taken_on.year() < std::chrono::year(2020) || !taken_on.ok()) return std::nullopt;
    if (!take_char(text, '-') || !take(text, 6, upper_hex)) return std::nullopt;
    take_char(text, '-');
    if (!take(text, 6, upper_hex) || !take_char(text, '-') || !take(text, 2, upper_hex) || !text.empty())
        return std::nullopt;
    return KsefNumberParts{nip, taken_on};
}

bool is_ksef_number(std::string_view text) noexcept { return ksef_number_parts(text).has_value(); }

} // namespace app_lib::identifiers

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

bool is_ksef_number(std::string_view text) noexcept {
    // The seller's NIP: no leading zero, and its second and third digits not both zero.
    const std::string_view nip = text.substr(0, 10);
    if (!take(text, 10, digit) || nip[0] == '0' || (nip[1] == '0' && nip[2] == '0')) return false;
    if (!take_char(text, '-')) return false;
    const std::string_view date = text.substr(0, 8);
    if (!take(text, 8, digit)) return false;
    const int year = number(date.substr(0, 4)), month = number(date.substr(4, 2)), day = number(date.substr(6, 2));
    if (year < 2020 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (!take_char(text, '-') || !take(text, 6, upper_hex)) return false;
    take_char(text, '-');
    if (!take(text, 6, upper_hex) || !take_char(text, '-') || !take(text, 2, upper_hex)) return false;
    return text.empty();
}

} // namespace app_lib::identifiers

#include "identifiers/nrb.hpp"

#include "util/text.hpp"

namespace app_lib::identifiers {

namespace {
bool present(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }
} // namespace

std::optional<std::string> normalize_nrb(std::string_view text) {
    std::string cleaned = util::to_upper_ascii(util::remove_whitespace(text));
    std::string_view digits = cleaned;
    if (digits.size() >= 2 && digits.starts_with("PL")) digits.remove_prefix(2);
    if (digits.size() != 26 || !util::is_ascii_digits(digits)) return std::nullopt;
    return std::string(digits);
}

bool is_valid_nrb(std::string_view text) {
    if (text.size() != 26 || !util::is_ascii_digits(text)) return false;
    std::string rearranged = std::string(text.substr(2)) + "2521" + std::string(text.substr(0, 2));
    int remainder = 0;
    for (char c : rearranged) remainder = (remainder * 10 + (c - '0')) % 97;
    return remainder == 1;
}

std::optional<std::string> nrb_bank_code(std::string_view text) {
    if (text.size() != 26 || !util::is_ascii_digits(text)) return std::nullopt;
    return std::string(text.substr(2, 8));
}

bool is_valid_iban(std::string_view text) {
    if (text.size() < 5 || text.size() > 34) return false;
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!upper(text[0]) || !upper(text[1]) || !digit(text[2]) || !digit(text[3])) return false;
    std::string rearranged = std::string(text.substr(4)) + std::string(text.substr(0, 4));
    int remainder = 0;
    for (char c : rearranged) {
        if (digit(c))
            remainder = (remainder * 10 + (c - '0')) % 97;
        else if (upper(c))
            remainder = (remainder * 100 + (c - 'A' + 10)) % 97;
        else
            return false;
    }
    return remainder == 1;
}

std::optional<std::string> to_iban(std::string_view text) {
    std::string cleaned = util::to_upper_ascii(util::remove_whitespace(text));
    if (cleaned.size() == 26 && util::is_ascii_digits(cleaned)) cleaned = "PL" + cleaned;
    if (!is_valid_iban(cleaned)) return std::nullopt;
    return cleaned;
}

std::optional<std::string> pick_valid_nrb(const std::optional<std::string>& first,
                                          const std::optional<std::string>& second) {
    for (const auto* candidate : {&first, &second}) {
        if (!present(*candidate)) continue;
        auto nrb = normalize_nrb(**candidate);
        if (nrb && is_valid_nrb(*nrb)) return nrb;
    }
    return std::nullopt;
}

} // namespace app_lib::identifiers

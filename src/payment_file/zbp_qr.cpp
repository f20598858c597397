/*
 * Builds the "|"-separated text of a transfer QR code from an invoice's payee, account, amount and
 * title. Free text passes through one chain: Polish letters become ASCII, everything else
 * unprintable and every "|" is dropped, blanks are trimmed, and the result is cut to its field's
 * limit. The payload cleans its title again, so it accepts raw text as well as the output of the
 * title function.
 */
#include "payment_file/zbp_qr.hpp"

#include <fmt/format.h>

#include "identifiers/nrb.hpp"
#include "payment_file/transfer.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::payment_file::zbp_qr {

namespace {

// An empty result means there is no replacement, and the caller then appends nothing, which drops
// the character.
std::string_view polish_letter(char32_t c) {
    switch (c) {
    case U'Ą': return "A";
    case U'ą': return "a";
    case U'Ć': return "C";
    case U'ć': return "c";
    case U'Ę': return "E";
    case U'ę': return "e";
    case U'Ł': return "L";
    case U'ł': return "l";
    case U'Ń': return "N";
    case U'ń': return "n";
    case U'Ó': return "O";
    case U'ó': return "o";
    case U'Ś': return "S";
    case U'ś': return "s";
    case U'Ź':
    case U'Ż': return "Z";
    case U'ź':
    case U'ż': return "z";
    default: return {};
    }
}

std::string digits_only(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(c);
    return digits;
}

} // namespace

std::string transliterate_polish(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = util::decode_utf8(text, pos);
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            out += polish_letter(c);
    }
    return out;
}

std::string keep_printable_ascii(std::string_view text) {
    std::string out;
    // Bytes of multi-byte characters fail this test whether char is signed or not: they are either
    // negative or above 0x7E.
    for (char c : text)
        if (c >= 0x20 && c <= 0x7E && c != '|') out.push_back(c);
    return out;
}

std::string sanitize_zbp_text(std::string_view text) {
    // Transliteration has to run first, or the filter would delete the Polish letters. Trimming
    // runs last because dropped characters can leave blanks at the ends.
    return std::string(util::trim(keep_printable_ascii(transliterate_polish(text))));
}

std::string truncate_chars(std::string_view text, std::size_t count) {
    // A cut can fall right after a blank, so the result may be shorter than the count.
    return std::string(util::trim_end(util::first_chars(text, count)));
}

std::string zbp_qr_title(std::string_view invoice_number) {
    const std::string number = sanitize_zbp_text(invoice_number);
    if (number.empty()) return "Faktura";
    std::string title = "Faktura " + number;
    // The prefix takes 8 of the 32 characters: a number of up to 24 keeps it, one of 25 to 32
    // stands alone, and a longer one is cut.
    if (util::utf8_length(title) <= title_max_chars) return title;
    return truncate_chars(number, title_max_chars);
}

std::string_view zbp_payload_error_name(ZbpPayloadError error) {
    switch (error) {
    case ZbpPayloadError::InvalidNrb: return "InvalidNrb";
    case ZbpPayloadError::NonPositiveAmount: return "NonPositiveAmount";
    case ZbpPayloadError::EmptyTitle: return "EmptyTitle";
    }
    // Reached only by a value outside the enumerators.
    return "InvalidNrb";
}

std::expected<ZbpPayload, ZbpPayloadError> zbp_qr_payload(const std::optional<std::string>& nip, std::string_view nrb,
                                                          std::int64_t amount_grosze, std::string_view name,
                                                          std::string_view title) {
    if (nrb.size() != 26 || !util::is_ascii_digits(nrb) || !app_lib::identifiers::is_valid_nrb(nrb))
        return std::unexpected(ZbpPayloadError::InvalidNrb);
    if (amount_grosze <= 0) return std::unexpected(ZbpPayloadError::NonPositiveAmount);
    // 12345 grosze gives "012345" and 999999 still fits; from 1000000 on the six digits would
    // overflow, so zeros are written and the flag is set.
    const bool manual = amount_grosze >= manual_amount_from_grosze;
    const std::string amount = manual ? "000000" : fmt::format("{:06}", amount_grosze);
    const std::string title_field = truncate_chars(sanitize_zbp_text(title), title_max_chars);
    if (title_field.empty()) return std::unexpected(ZbpPayloadError::EmptyTitle);
    // Unlike the title, a name left empty by cleaning is accepted.
    const std::string name_field = truncate_chars(sanitize_zbp_text(name), name_max_chars);
    const std::string nip_field = nip ? digits_only(*nip) : std::string();
    // A missing NIP leaves its field empty but keeps the separator, and the trailing "|||" closes
    // the title and adds three empty fields, which makes nine.
    return ZbpPayload{fmt::format("{}|PL|{}|{}|{}|{}|||", nip_field, nrb, amount, name_field, title_field), manual};
}

} // namespace app_lib::payment_file::zbp_qr

/*
 * Turns a list of domestic transfers into the text of an Elixir-0 file. Both public builders run
 * the same loop: it picks a title for each transfer, lays the record out in UTF-8, ends it with CR
 * LF and converts the whole text to windows-1250 once at the end. Cleaning and cutting happen
 * before that conversion, so limits count characters and not bytes or references. The first
 * transfer that fails ends the build with its error, and no partial text is returned.
 */
#include "payment_file/elixir.hpp"

#include <array>
#include <optional>

#include <fmt/core.h>

#include "identifiers/nrb.hpp"
#include "util/text.hpp"

namespace app_lib::payment_file {

namespace {

// No leaves the choice of title to each transfer's own split-payment flag; Yes forces the
// split-payment title on the whole list.
enum class MppOnly { No, Yes };

constexpr std::size_t line_chars = 35;
constexpr std::size_t max_lines = 4;
constexpr std::size_t mpp_title_chars = 140;

// The code points of the bytes 0x80..0xFF in windows-1250. The five bytes the
// code page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98) stand for the C1
// control of the same number, as the WHATWG index has it.
constexpr std::array<char32_t, 128> windows_1250_high = {{
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
}};

// The position in the table gives the byte: U+20AC stands at index 0 and becomes 0x80. ASCII is
// not in the table, so the caller has to handle codes below 0x80 first.
std::optional<unsigned char> windows_1250_byte(char32_t code) {
    for (std::size_t i = 0; i < windows_1250_high.size(); ++i)
        if (windows_1250_high[i] == code) return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

// Each text starts a new line, and a text that is blank after cleaning takes none. A name of 40
// characters and an address of 20 give lines of 35, 5 and 20. Cleaning removes any "|" from the
// input, so those in the result are line separators only.
std::string joined_lines(std::initializer_list<std::string_view> texts) {
    std::string joined;
    std::size_t pieces = 0;
    for (auto text : texts) {
        std::string cleaned(util::trim(sanitize_elixir_text(text)));
        std::string_view rest = cleaned;
        while (!rest.empty()) {
            // The limit holds across all texts together: once four lines are filled, whatever
            // remains is dropped without an error.
            if (pieces == max_lines) return joined;
            std::string piece = first_chars(rest, line_chars);
            // The piece is cut by characters but removed by its size in bytes, which keeps the
            // rest on a character boundary.
            rest.remove_prefix(piece.size());
            if (pieces > 0) joined += '|';
            joined += piece;
            ++pieces;
        }
    }
    return joined;
}

Result<std::string> build(const std::vector<PaymentTransfer>& transfers, MppOnly mpp_only) {
    std::string text;
    for (const auto& transfer : transfers) {
        // A split payment needs the VAT amount and supplier NIP, so this branch can fail, while
        // the ordinary title cannot.
        std::string title = mpp_only == MppOnly::Yes || transfer.is_split_payment
                                ? TRY(mpp_transfer_title(transfer))
                                : elixir_title_lines({transfer.title});
        text += TRY(elixir_record(transfer, title));
        text += "\r\n";
    }
    return encode_windows_1250(text);
}

} // namespace

// Each replaced character becomes exactly one blank, so the text keeps its length in characters.
// Quotes would end a field early, "|" would start a new line in it, and CR or LF would break the
// record. Other characters are copied with their original bytes.
std::string sanitize_elixir_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = util::decode_utf8(text, pos);
        if (c == U'"' || c == U'|' || c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += ' ';
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string elixir_title_lines(std::initializer_list<std::string_view> texts) { return joined_lines(texts); }

// The result is one run of text without "|" line breaks, unlike the ordinary title.
Result<std::string> mpp_transfer_title(const PaymentTransfer& transfer) {
    if (!transfer.vat_grosze)
        return fail(fmt::format("MPP: brak kwoty VAT dla przelewu '{}' — błąd wewnętrzny", transfer.title));
    if (!transfer.supplier_nip)
        return fail(fmt::format("MPP: brak NIP dostawcy dla przelewu '{}' — błąd wewnętrzny", transfer.title));
    std::string prefix = fmt::format("/VAT/{}/IDC/{}/INV/", *transfer.vat_grosze, *transfer.supplier_nip);
    // The 5 is the length of "/TXT/". A prefix of 29 characters leaves 140 - 29 - 5 = 106 for the
    // invoice number. The arithmetic is signed so that an overlong prefix gives a negative room,
    // taken as zero below, and not a huge unsigned count.
    auto room =
        static_cast<std::ptrdiff_t>(mpp_title_chars) - static_cast<std::ptrdiff_t>(util::utf8_length(prefix)) - 5;
    std::string number = first_chars(util::trim(transfer.title), room < 0 ? 0 : static_cast<std::size_t>(room));
    // Cutting the number beforehand keeps the closing "/TXT/" intact; this last cut only matters
    // when the prefix alone leaves no room.
    return first_chars(sanitize_elixir_text(prefix + number + "/TXT/"), mpp_title_chars);
}

// The title goes between its quotes as it stands, so the caller must pass one that is already
// cleaned; names and addresses are cleaned here.
Result<std::string> elixir_record(const PaymentTransfer& transfer, std::string_view title) {
    const auto* accounts = std::get_if<DomesticAccounts>(&transfer.accounts);
    if (accounts == nullptr) return fail("Elixir-0: instrukcja z kontem SEPA — błąd wewnętrzny");
    std::string date_digits;
    for (char c : transfer.execution_date)
        if (c != '-') date_digits += c;
    // Hyphens are gone by now: 2025-03-07 is checked and written as 20250307.
    if (date_digits.size() != 8 || !util::is_ascii_digits(date_digits))
        return fail(fmt::format("Niepoprawna data dokumentu: {}", transfer.execution_date));
    auto payer_code = identifiers::nrb_bank_code(accounts->payer_nrb);
    if (!payer_code) return fail("Niepoprawny NRB płatnika");
    auto recipient_code = identifiers::nrb_bank_code(accounts->recipient_nrb);
    if (!recipient_code) return fail("Niepoprawny NRB odbiorcy");
    return fmt::format(
        R"(110,{},{},{},"","{}","{}","{}","{}",0,{},"{}","","","51")", date_digits, transfer.amount_grosze, *payer_code,
        accounts->payer_nrb, accounts->recipient_nrb, elixir_title_lines({transfer.payer_name, transfer.payer_address}),
        elixir_title_lines({transfer.recipient_name, transfer.recipient_address}), *recipient_code, title);
}

Result<std::string> build_elixir_file(const std::vector<PaymentTransfer>& transfers) {
    return build(transfers, MppOnly::No);
}

Result<std::string> build_elixir_mpp_file(const std::vector<PaymentTransfer>& transfers) {
    return build(transfers, MppOnly::Yes);
}

std::string encode_windows_1250(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = util::decode_utf8(text, pos);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (auto byte = windows_1250_byte(c)) {
            out += static_cast<char>(*byte);
        } else {
            // U+03A9, for instance, is written as "&#937;", so one character can take several
            // bytes and the output can outgrow the reserved size.
            out += fmt::format("&#{};", static_cast<std::uint32_t>(c));
        }
    }
    return out;
}

std::string elixir_file_name(std::string_view date_digits) { return fmt::format("przelewy_{}.txt", date_digits); }
std::string elixir_mpp_file_name(std::string_view date_digits) {
    return fmt::format("przelewy_mpp_{}.txt", date_digits);
}

} // namespace app_lib::payment_file

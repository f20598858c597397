#include "payment_file/elixir.hpp"

#include <iconv.h>

#include <array>
#include <unordered_map>

#include <fmt/core.h>

#include "identifiers/nrb.hpp"
#include "util/text.hpp"

namespace app_lib::payment_file {

namespace {

enum class MppOnly { No, Yes };

constexpr std::size_t line_chars = 35;
constexpr std::size_t max_lines = 4;
constexpr std::size_t mpp_title_chars = 140;

// Code point -> byte for 0x80..0xFF, read once from glibc's CP1250 table.
// The five bytes that table leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98)
// stand for the C1 control of the same number, as the WHATWG index has it.
const std::unordered_map<char32_t, unsigned char>& windows_1250_table() {
    static const std::unordered_map<char32_t, unsigned char> table = [] {
        std::unordered_map<char32_t, unsigned char> map;
        iconv_t cd = iconv_open("UTF-32LE", "WINDOWS-1250");
        for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
            char in = static_cast<char>(byte);
            std::array<unsigned char, 4> out{};
            char* in_ptr = &in;
            char* out_ptr = reinterpret_cast<char*>(out.data());
            std::size_t in_left = 1, out_left = out.size();
            bool decoded = cd != reinterpret_cast<iconv_t>(-1) &&
                           iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
            char32_t code = decoded ? static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)
                                    : static_cast<char32_t>(byte);
            if (!decoded && byte > 0x9F) continue;
            map.emplace(code, static_cast<unsigned char>(byte));
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        return map;
    }();
    return table;
}

std::string joined_lines(std::initializer_list<std::string_view> texts) {
    std::string joined;
    std::size_t pieces = 0;
    for (auto text : texts) {
        std::string cleaned(util::trim(sanitize_elixir_text(text)));
        std::string_view rest = cleaned;
        while (!rest.empty()) {
            if (pieces == max_lines) return joined;
            std::string piece = first_chars(rest, line_chars);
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
        std::string title = mpp_only == MppOnly::Yes || transfer.is_split_payment
                                ? TRY(mpp_transfer_title(transfer))
                                : elixir_title_lines({transfer.title});
        text += TRY(elixir_record(transfer, title));
        text += "\r\n";
    }
    return encode_windows_1250(text);
}

} // namespace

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

Result<std::string> mpp_transfer_title(const PaymentTransfer& transfer) {
    if (!transfer.vat_grosze)
        return fail(fmt::format("MPP: brak kwoty VAT dla przelewu '{}' — błąd wewnętrzny", transfer.title));
    if (!transfer.supplier_nip)
        return fail(fmt::format("MPP: brak NIP dostawcy dla przelewu '{}' — błąd wewnętrzny", transfer.title));
    std::string prefix = fmt::format("/VAT/{}/IDC/{}/INV/", *transfer.vat_grosze, *transfer.supplier_nip);
    auto room = static_cast<std::ptrdiff_t>(mpp_title_chars) - static_cast<std::ptrdiff_t>(util::utf8_length(prefix)) - 5;
    std::string number = first_chars(util::trim(transfer.title), room < 0 ? 0 : static_cast<std::size_t>(room));
    return first_chars(sanitize_elixir_text(prefix + number + "/TXT/"), mpp_title_chars);
}

Result<std::string> elixir_record(const PaymentTransfer& transfer, std::string_view title) {
    const auto* accounts = std::get_if<DomesticAccounts>(&transfer.accounts);
    if (accounts == nullptr) return fail("Elixir-0: instrukcja z kontem SEPA — błąd wewnętrzny");
    std::string date_digits;
    for (char c : transfer.execution_date)
        if (c != '-') date_digits += c;
    if (date_digits.size() != 8 || !util::is_ascii_digits(date_digits))
        return fail(fmt::format("Niepoprawna data dokumentu: {}", transfer.execution_date));
    auto payer_code = identifiers::nrb_bank_code(accounts->payer_nrb);
    if (!payer_code) return fail("Niepoprawny NRB płatnika");
    auto recipient_code = identifiers::nrb_bank_code(accounts->recipient_nrb);
    if (!recipient_code) return fail("Niepoprawny NRB odbiorcy");
    return fmt::format(R"(110,{},{},{},"","{}","{}","{}","{}",0,{},"{}","","","51")", date_digits,
                       transfer.amount_grosze, *payer_code, accounts->payer_nrb, accounts->recipient_nrb,
                       elixir_title_lines({transfer.payer_name, transfer.payer_address}),
                       elixir_title_lines({transfer.recipient_name, transfer.recipient_address}), *recipient_code,
                       title);
}

Result<std::string> build_elixir_file(const std::vector<PaymentTransfer>& transfers) {
    return build(transfers, MppOnly::No);
}

Result<std::string> build_elixir_mpp_file(const std::vector<PaymentTransfer>& transfers) {
    return build(transfers, MppOnly::Yes);
}

std::string encode_windows_1250(std::string_view text) {
    const auto& table = windows_1250_table();
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = util::decode_utf8(text, pos);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (auto found = table.find(c); found != table.end()) {
            out += static_cast<char>(found->second);
        } else {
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

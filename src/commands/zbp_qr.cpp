#include "commands/zbp_qr.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include "app_state.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mapping.hpp"
#include "commands/payment_file.hpp"
#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "payment_file/transfer.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands::zbp_qr {

namespace {

constexpr int module_pixels = 8;
constexpr int quiet_zone_modules = 4;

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

struct PngOutput {
    std::string bytes;
    char error[200] = {};
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    out->bytes.append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
    auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
    std::snprintf(out->error, sizeof out->error, "%s", message);
    png_longjmp(png, 1);
}

void png_warn_nothing(png_structp, png_const_charp) {}

// Everything the writing touches lives outside the frame that calls setjmp,
// so libpng's longjmp on failure skips no destructor and clobbers no local.
struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep row = nullptr;
    std::size_t row_bytes = 0;
    int side = 0;
    const QRcode* code = nullptr;
};

// 1-bit grayscale rows: a cleared bit is a dark module.
bool write_rows(PngJob& job) {
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(job.side), static_cast<png_uint_32>(job.side), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job.png, job.info);
    const int width = job.code->width;
    for (int y = 0; y < job.side; ++y) {
        std::memset(job.row, 0xFF, job.row_bytes);
        const int my = y / module_pixels - quiet_zone_modules;
        for (int x = 0; x < job.side; ++x) {
            const int mx = x / module_pixels - quiet_zone_modules;
            const bool inside = mx >= 0 && my >= 0 && mx < width && my < width;
            if (inside && (job.code->data[my * width + mx] & 1))
                job.row[x / 8] = static_cast<png_byte>(job.row[x / 8] & ~(0x80 >> (x % 8)));
        }
        png_write_row(job.png, job.row);
    }
    png_write_end(job.png, job.info);
    return true;
}

bool write_png(PngOutput& out, const QRcode& code) {
    PngJob job;
    job.code = &code;
    job.side = (code.width + 2 * quiet_zone_modules) * module_pixels;
    job.row_bytes = (static_cast<std::size_t>(job.side) + 7) / 8;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, png_fail, png_warn_nothing);
    if (job.png) job.info = png_create_info_struct(job.png);
    job.row = static_cast<png_bytep>(std::malloc(job.row_bytes));
    bool written = false;
    if (!job.png || !job.info || !job.row) {
        std::snprintf(out.error, sizeof out.error, "%s", "brak pamięci");
    } else {
        png_set_write_fn(job.png, &out, png_write_bytes, png_flush_nothing);
        written = write_rows(job);
    }
    std::free(job.row);
    if (job.png) png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
    return written;
}

QRecLevel qrencode_level(QrErrorLevel level) {
    switch (level) {
    case QrErrorLevel::L: return QR_ECLEVEL_L;
    case QrErrorLevel::M: return QR_ECLEVEL_M;
    case QrErrorLevel::Q: return QR_ECLEVEL_Q;
    case QrErrorLevel::H: return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_L;
}

Error not_eligible(std::string_view reason) { return Error(ErrorKind::NotEligible, std::string(reason)); }

// The first account in PLN (or without a currency) whose number or IBAN gives a
// valid NRB.
std::optional<std::string> payee_nrb(const std::vector<db::models::BankAccountSnapshot>& accounts) {
    for (const auto& account : accounts) {
        const auto currency = account.currency_code ? util::trim(*account.currency_code) : std::string_view{};
        if (!currency.empty() && currency != "PLN") continue;
        if (auto nrb = app_lib::identifiers::pick_valid_nrb(account.account_number, account.iban)) return nrb;
    }
    return std::nullopt;
}

Result<PaymentQrReply> get_payment_qr(const CommandContext& context, std::int64_t invoice_id) {
    auto company_id = app_state::require_active_company_id(*context.state);
    if (!company_id) return fail(company_id.error());
    auto guard = app_state::read_db_pool(*context.state);
    return payment_qr_core(*guard, *company_id, invoice_id);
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
    for (char c : text)
        if (c >= 0x20 && c <= 0x7E && c != '|') out.push_back(c);
    return out;
}

std::string sanitize_zbp_text(std::string_view text) {
    return std::string(util::trim(keep_printable_ascii(transliterate_polish(text))));
}

std::string truncate_chars(std::string_view text, std::size_t count) {
    return std::string(util::trim_end(util::first_chars(text, count)));
}

std::string zbp_qr_title(std::string_view invoice_number) {
    const std::string number = sanitize_zbp_text(invoice_number);
    if (number.empty()) return "Faktura";
    std::string title = "Faktura " + number;
    if (util::utf8_length(title) <= title_max_chars) return title;
    return truncate_chars(number, title_max_chars);
}

std::string_view zbp_payload_error_name(ZbpPayloadError error) {
    switch (error) {
    case ZbpPayloadError::InvalidNrb: return "InvalidNrb";
    case ZbpPayloadError::NonPositiveAmount: return "NonPositiveAmount";
    case ZbpPayloadError::EmptyTitle: return "EmptyTitle";
    }
    return "InvalidNrb";
}

std::expected<ZbpPayload, ZbpPayloadError> zbp_qr_payload(const std::optional<std::string>& nip, std::string_view nrb,
                                                          std::int64_t amount_grosze, std::string_view name,
                                                          std::string_view title) {
    if (nrb.size() != 26 || !util::is_ascii_digits(nrb) || !app_lib::identifiers::is_valid_nrb(nrb))
        return std::unexpected(ZbpPayloadError::InvalidNrb);
    if (amount_grosze <= 0) return std::unexpected(ZbpPayloadError::NonPositiveAmount);
    const bool manual = amount_grosze >= manual_amount_from_grosze;
    const std::string amount = manual ? "000000" : fmt::format("{:06}", amount_grosze);
    const std::string title_field = truncate_chars(sanitize_zbp_text(title), title_max_chars);
    if (title_field.empty()) return std::unexpected(ZbpPayloadError::EmptyTitle);
    const std::string name_field = truncate_chars(sanitize_zbp_text(name), name_max_chars);
    const std::string nip_field = nip ? digits_only(*nip) : std::string();
    return ZbpPayload{fmt::format("{}|PL|{}|{}|{}|{}|||", nip_field, nrb, amount, name_field, title_field), manual};
}

Result<std::string> qr_png(std::string_view text, QrErrorLevel level) {
    const std::string input(text); // qrencode takes a NUL-terminated text
    errno = 0;
    QRcode* code = QRcode_encodeString8bit(input.c_str(), 0, qrencode_level(level));
    if (!code) {
        const int error = errno;
        return fail(fmt::format("Błąd generowania kodu QR dla '{}': {}", text,
                                error ? util::os_error_text(error) : std::string("nieznany błąd")));
    }
    PngOutput out;
    const bool written = write_png(out, *code);
    QRcode_free(code);
    if (!written) return fail(fmt::format("Błąd kodowania obrazu QR do PNG: {}", out.error));
    return std::move(out.bytes);
}

std::string base64_encode(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

Result<PaymentQrReply> payment_qr_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    namespace pf = commands::payment_file;
    std::string invoice_number;
    std::int64_t amount_grosze = 0;
    std::optional<db::models::ContractorSnapshot> contractor;
    {
        const auto read = TRY(pf::read_payment_invoice(pool, company_id, invoice_id));
        const db::Row row = read.row();
        const auto check = TRY(pf::check_payable_invoice(row, invoice_id, "PLN"));
        if (check.refusal) return fail(not_eligible(*check.refusal));
        amount_grosze = check.amount_grosze;
        invoice_number = TRY(pf::read_invoice_number(row, invoice_id));
        contractor = invoices::map_contractor_snapshot(row);
    }
    const auto accounts = TRY(invoices::load_invoice_bank_accounts(pool, invoice_id));
    const auto nrb = payee_nrb(accounts);
    if (!nrb) return fail(ErrorKind::NoBankAccount, "Faktura nie zawiera numeru rachunku bankowego.");

    PaymentQrReply reply;
    reply.nrb = *nrb;
    reply.amount_grosze = amount_grosze;
    reply.recipient = contractor ? contractor->name : std::string();
    reply.title = zbp_qr_title(invoice_number);
    std::optional<std::string> nip;
    if (contractor) nip = identifiers::normalize_valid_nip(pf::contractor_nip_of(*contractor));

    auto payload = zbp_qr_payload(nip, *nrb, amount_grosze, reply.recipient, reply.title);
    if (!payload)
        return fail(fmt::format("Błąd budowy payloadu ZBP faktury {}: {}", invoice_id,
                                zbp_payload_error_name(payload.error())));
    const auto png = TRY(qr_png(payload->text, QrErrorLevel::L));
    reply.qr = PaymentQrCode{base64_encode(png), payload->text, payload->manual_amount};
    return reply;
}

std::vector<CommandRow> zbp_qr_command_rows() {
    return {
        command("get_payment_qr", RunMode::Task, ErrorForm::AppError, &get_payment_qr,
                param<std::int64_t>("invoiceId")),
    };
}

} // namespace app_lib::commands::zbp_qr

#include "payment_file/zbp_qr.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/payment_file.hpp"
#include "crypto/primitives.hpp"
#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/mapping.hpp"
#include "payment_file/transfer.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands::zbp_qr {

namespace {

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

Error not_eligible(std::string_view reason) { return Error(ErrorKind::NotEligible, std::string(reason)); }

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
    const auto nrb = invoice_pdf::payee_nrb(accounts);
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
    const auto png = TRY(invoice_pdf::qr_png(payload->text, invoice_pdf::QrErrorLevel::L));
    reply.qr = PaymentQrCode{crypto::base64_encode(png), payload->text, payload->manual_amount};
    return reply;
}

std::vector<CommandRow> zbp_qr_command_rows() {
    return {
        command("get_payment_qr", RunMode::Task, ErrorForm::AppError, &get_payment_qr,
                param<std::int64_t>("invoiceId")),
    };
}

} // namespace app_lib::commands::zbp_qr

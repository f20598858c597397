/*
 * Builds the payment QR reply for one invoice: it reads the invoice, decides whether it may be
 * paid, picks the payee account, lays out the payload text and draws that text as a PNG. The
 * command handler only adds the active company and the pool; payment_qr_core does the work and
 * needs no command context. Refusals come before the drawing, and an ineligible invoice ends
 * before its accounts are loaded.
 */
#include "commands/zbp_qr.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/payment_file.hpp"
#include "crypto/primitives.hpp"
#include "identifiers/nip.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/mapping.hpp"
#include "payment_file/zbp_qr.hpp"

namespace app_lib::commands::zbp_qr {

namespace {

Error not_eligible(std::string_view reason) { return Error(ErrorKind::NotEligible, std::string(reason)); }

Result<PaymentQrReply> get_payment_qr(const CommandContext& context, std::int64_t invoice_id) {
    auto company_id = app_state::require_active_company_id(*context.state);
    if (!company_id) return fail(company_id.error());
    auto guard = app_state::read_db_pool(*context.state);
    return payment_qr_core(*guard, *company_id, invoice_id);
}

} // namespace

Result<PaymentQrReply> payment_qr_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    namespace pf = commands::payment_file;
    std::string invoice_number;
    std::int64_t amount_grosze = 0;
    std::optional<db::models::ContractorSnapshot> contractor;
    {
        // The row comes from this read, so the amount, number and contractor are copied out; the
        // block then ends the read before the pool is used again for the accounts.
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
    // A missing contractor leaves the recipient empty, and a missing or invalid NIP is passed on
    // as none; whether the payload can do without them is decided by zbp_qr_payload.
    reply.recipient = contractor ? contractor->name : std::string();
    reply.title = app_lib::payment_file::zbp_qr::zbp_qr_title(invoice_number);
    std::optional<std::string> nip;
    if (contractor) nip = identifiers::normalize_valid_nip(pf::contractor_nip_of(*contractor));

    auto payload =
        app_lib::payment_file::zbp_qr::zbp_qr_payload(nip, *nrb, amount_grosze, reply.recipient, reply.title);
    if (!payload)
        return fail(fmt::format("Błąd budowy payloadu ZBP faktury {}: {}", invoice_id,
                                app_lib::payment_file::zbp_qr::zbp_payload_error_name(payload.error())));
    // The image is drawn from the same text that the reply carries, so the two cannot differ.
    // Level L is the lowest QR error correction and keeps the code small.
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

/*
 * Decides whether an invoice gets a payment code and builds it. make_payment_qr checks the invoice
 * first, then takes the account from payee_nrb, and only then builds the payload text and draws it
 * as a PNG. Each step that yields nothing ends the work with nullopt, so the caller gets a
 * finished image or none.
 */
#include "invoice_pdf/payment_qr.hpp"

#include "db/models/invoice.hpp"
#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "payment_file/zbp_qr.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

std::optional<std::string> payee_nrb(const std::vector<db::models::BankAccountSnapshot>& accounts) {
    for (const auto& account : accounts) {
        // A missing or blank currency counts as PLN, while "EUR" is passed over; a PLN account
        // without a valid number does not end the search.
        const auto currency = account.currency_code ? util::trim(*account.currency_code) : std::string_view{};
        if (!currency.empty() && currency != "PLN") continue;
        if (auto nrb = identifiers::pick_valid_nrb(account.account_number, account.iban)) return nrb;
    }
    return std::nullopt;
}

std::optional<PaymentQrImage> make_payment_qr(const db::models::Invoice& invoice,
                                              const std::vector<db::models::BankAccountSnapshot>& accounts,
                                              const db::models::CompanyConfig& company, PaymentQrSwitch qr_switch) {
    if (qr_switch != PaymentQrSwitch::On || invoice.direction != db::Direction::Issued ||
        invoice.currency_code != "PLN" || db::models::paid_by_document_or_user(invoice) || accounts.empty() ||
        invoice.proforma_status == db::ProformaStatus::Cancelled)
        return std::nullopt;
    // A missing or blank method passes like "transfer".
    if (invoice.payment_method) {
        const auto method = util::trim(*invoice.payment_method);
        if (!method.empty() && method != "transfer") return std::nullopt;
    }
    // An amount due of 0 is a stated value, so it does not fall back to the gross total and the
    // invoice gets no code.
    const std::int64_t grosze = util::to_grosze(invoice.amount_due.value_or(invoice.gross_total));
    if (grosze < 1) return std::nullopt;
    const auto nrb = payee_nrb(accounts);
    if (!nrb) return std::nullopt;

    const auto nip = identifiers::normalize_valid_nip(company.nip);
    const auto title = payment_file::zbp_qr::zbp_qr_title(invoice.invoice_number);
    auto payload = payment_file::zbp_qr::zbp_qr_payload(nip, *nrb, grosze, company.company_name, title);
    if (!payload) {
        log::error(payment_qr_log_target,
                   "Dokument {}: nie udało się zbudować payloadu QR płatności: {}; PDF powstanie bez kodu QR",
                   invoice.id, payment_file::zbp_qr::zbp_payload_error_name(payload.error()));
        return std::nullopt;
    }
    auto png = qr_png(payload->text, QrErrorLevel::M);
    if (!png) {
        log::error(payment_qr_log_target,
                   "Dokument {}: nie udało się wyrenderować QR płatności: {}; PDF powstanie bez kodu QR", invoice.id,
                   png.error().text());
        return std::nullopt;
    }
    // With manual_amount set the code is still made; the flag tells the caller that the payer
    // types the amount in.
    return PaymentQrImage{std::move(*png), payload->manual_amount};
}

} // namespace app_lib::invoice_pdf

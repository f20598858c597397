/*
 * Makes a new invoice from a stored one: the source is loaded and refused if its kind, direction
 * or type cannot be copied, the given dates are checked, and a payload is built and handed to the
 * ordinary creation of invoices. The buyer, lines, parties and accounts come from the source's
 * stored copies, while the dates and the exchange rate come from the caller. The buyer's country
 * code travels beside the payload, since the creation step takes it as a separate argument.
 */
#include "invoices/copy.hpp"

#include <fmt/format.h>

#include "db/models/invoice_mappings.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/load.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::invoices {

namespace {

using namespace db::models;

constexpr std::string_view copy_target = "app_lib::commands::invoices::copy";

CreateInvoicePayload payload_from(const InvoiceWithDetails& source, std::string issue_date, std::string sale_date,
                                  std::optional<std::string> due_date, std::optional<ExchangeRateInfo> rate) {
    const auto& invoice = source.invoice;
    CreateInvoicePayload p;
    db::models::copy_invoice_terms(p, invoice);
    p.direction = invoice.direction;
    p.issue_date = std::move(issue_date);
    p.sale_date = std::move(sale_date);
    p.due_date = std::move(due_date);
    // The buyer is taken from the snapshot, not from the contractor register, so later changes in
    // the register do not show in the copy.
    if (const auto& s = source.contractor_snapshot) db::models::copy_buyer(p, *s);
    // The caller's rate is used even when it is empty; the source's own rate information is not
    // put in its place.
    p.exchange_rate_info = std::move(rate);
    p.payment_date = invoice.payment_date;
    p.is_paid = invoice.is_paid;
    p.bank_accounts = db::models::bank_snapshots_to_payloads(source.bank_accounts);
    p.line_items = db::models::invoice_lines_to_line_payloads(source.line_items);
    p.allow_duplicate = true;
    p.additional_subjects = db::models::additional_subjects_to_payloads(source.additional_subjects);
    // Only adjustments entered by hand are carried over; items of another origin stay with the
    // source. Runs of whitespace in the reason are collapsed, so "late   fee" becomes "late fee".
    for (const auto& item : source.payment_adjustments)
        if (item.origin == db::PaymentAdjustmentOrigin::Manual)
            p.payment_adjustments.push_back(
                {item.kind, item.amount, util::collapse_whitespace(item.reason), item.origin});
    return p;
}

} // namespace

Result<void> parse_date_argument(const std::string& text, std::string_view field) {
    // The parsed value is dropped: this only checks the form, and the text itself goes on into the
    // payload.
    if (util::parse_date(text)) return {};
    return fail(fmt::format("Nieprawidłowy format daty dla '{}': oczekiwano YYYY-MM-DD, otrzymano '{}'", field, text));
}

Result<CopyPayload> copy_payload(std::int64_t source_id, const std::optional<std::string>& issue_date,
                                 const std::optional<std::string>& sale_date,
                                 const std::optional<std::string>& due_date, std::optional<ExchangeRateInfo> rate,
                                 ProformaSource proformas, const db::Pool& pool, std::int64_t company_id) {
    auto source = TRY(load_invoice_by_id(pool, company_id, source_id));
    const auto& invoice = source.invoice;
    // Depends on the caller: without ProformaSource::Refused a pro-forma goes on to the direction
    // and type checks below like any other document.
    if (proformas == ProformaSource::Refused && invoice.document_kind == db::DocumentKind::Proforma) {
        log::warn(copy_target, "copy_invoice: odrzucono kopiowanie pro-formy id={}", source_id);
        return fail("Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby "
                    "przekształcić ją w fakturę VAT lub zaliczkową.");
    }
    if (invoice.direction == db::Direction::Received) return fail("Nie można skopiować faktury otrzymanej");
    // Corrections and settlement invoices are refused by name; a type not listed here passes, so a
    // newly added type can be copied until it gets a case.
    switch (invoice.invoice_type) {
    case db::InvoiceType::VatCorrecting:
    case db::InvoiceType::AdvanceCorrecting:
    case db::InvoiceType::SettlementCorrecting: return fail("Nie można skopiować faktury korygującej");
    case db::InvoiceType::Settlement:
        return fail("Nie można skopiować faktury rozliczeniowej — zawiera powiązania z zaliczkami");
    default: break;
    }
    if (issue_date) TRY(parse_date_argument(*issue_date, "issue_date"));
    if (sale_date) TRY(parse_date_argument(*sale_date, "sale_date"));
    if (due_date) TRY(parse_date_argument(*due_date, "due_date"));
    // Read once, so the issue and sale dates agree even if midnight passes during the call. It
    // fills only those two: a missing due date stays missing, and the source's due date is not
    // carried over.
    const std::string today = util::format_date(util::today_local());
    if (!source.contractor_snapshot)
        log::warn(copy_target,
                  "copy_invoice_core: invoice {} has no contractor_snapshot — copy will have empty "
                  "contractor fields",
                  source_id);
    // Empty when the source has no buyer snapshot, matching the buyer fields left unfilled in the
    // payload.
    BareCountryCode country{source.contractor_snapshot ? std::optional(source.contractor_snapshot->country_code)
                                                       : std::nullopt};
    return CopyPayload{
        payload_from(source, issue_date.value_or(today), sale_date.value_or(today), due_date, std::move(rate)),
        std::move(country)};
}

Result<CreatedInvoice> copy_invoice_core(std::int64_t source_id, const std::optional<std::string>& issue_date,
                                         const std::optional<std::string>& sale_date,
                                         const std::optional<std::string>& due_date,
                                         std::optional<ExchangeRateInfo> rate, ProformaSource proformas,
                                         const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id) {
    auto copy =
        TRY(copy_payload(source_id, issue_date, sale_date, due_date, std::move(rate), proformas, pool, company_id));
    // Only the payload member is moved from, so the country beside it is still intact when it is
    // passed.
    return create_invoice_core(std::move(copy.payload), copy.country, pool, rates, company_id);
}

} // namespace app_lib::invoices

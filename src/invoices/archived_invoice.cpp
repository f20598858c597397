/*
 * Holds a finished invoice record to the save's rules by splitting it in two. What the record
 * states goes into a payload for the payload validators, and the amounts it keeps go into the
 * structure the range checks read. Nothing is recomputed: the kept figures are checked as they
 * stand. Both structures are local to the check, and each check returns at its first failure, so
 * the order of the calls decides which refusal the caller sees.
 */
#include "invoices/archived_invoice.hpp"

#include "db/models/invoice_mappings.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/payload_rules.hpp"

namespace app_lib::invoices {

namespace {

using namespace db::models;

// What the record states as a payload states it: no amounts, which the
// payload never carries.
CreateInvoicePayload payload_of(const InvoiceExport& record) {
    const Invoice& v = record.invoice;
    CreateInvoicePayload p;
    copy_invoice_terms(p, v);
    p.direction = v.direction;
    p.invoice_number = v.invoice_number;
    p.issue_date = v.issue_date;
    p.sale_date = v.sale_date;
    p.period_start = v.period_start;
    p.period_end = v.period_end;
    p.due_date = v.due_date;
    // Without a buyer snapshot this step is skipped, and the validators see whatever buyer fields
    // the payload has by default.
    if (record.contractor_snapshot) copy_buyer(p, *record.contractor_snapshot);
    p.exchange_rate_info = v.exchange_rate_info;
    p.vat_exchange_rate = v.vat_exchange_rate;
    p.is_paid = v.is_paid;
    p.payment_date = v.payment_date;
    p.correction_reason = v.correction_reason;
    p.correction_type = v.correction_type;
    p.correction_period = v.correction_period;
    // The single account of older archives stands where the list is empty, as the restore stores it.
    if (!record.bank_accounts.empty())
        p.bank_accounts = bank_snapshots_to_payloads(record.bank_accounts);
    else if (record.bank_account_snapshot)
        p.bank_accounts = bank_snapshots_to_payloads({*record.bank_account_snapshot});
    p.line_items = invoice_lines_to_line_payloads(record.line_items);
    p.additional_subjects = additional_subjects_to_payloads(record.additional_subjects);
    p.payment_adjustments = record.payment_adjustments;
    return p;
}

// The amounts the record keeps, in the form the save computes them.
InvoiceAmounts amounts_of(const InvoiceExport& record) {
    InvoiceAmounts amounts;
    for (const auto& line : record.line_items)
        amounts.lines.push_back({line.net_amount, line.vat_amount, line.gross_amount});
    for (const auto& row : record.vat_summary)
        amounts.vat_summary[row.vat_rate] = {row.net_amount, row.vat_amount, row.gross_amount};
    amounts.net_total = record.invoice.net_total;
    amounts.vat_total = record.invoice.vat_total;
    amounts.gross_total = record.invoice.gross_total;
    return amounts;
}

} // namespace

Result<void> check_archived_invoice(const InvoiceExport& record) {
    const Invoice& v = record.invoice;
    // Counted first, so an oversized record is refused before its lines are copied into the
    // payload.
    TRY(validate_line_count(record.line_items.size()));
    // Not const, because the NIP step below works on the payload itself; nothing is copied back,
    // so the record keeps its own spelling.
    auto payload = payload_of(record);
    TRY(db::validate_payload_values(payload));
    TRY(db::normalize_payload_nips(payload));
    TRY(db::check_ksef_receipt_texts(v));
    const auto amounts = amounts_of(record);
    TRY(amounts_out_of_range(amounts));
    // Stays empty when the record has no rate information. The same optional serves the converted
    // amounts and the settlement, while the VAT rate is passed only to the former.
    const std::optional<double> rate = v.exchange_rate_info ? std::optional(v.exchange_rate_info->rate) : std::nullopt;
    TRY(converted_amounts_out_of_range(amounts, {rate, v.vat_exchange_rate}));
    TRY(payment_adjustments::settlement_out_of_range(v.gross_total, record.payment_adjustments, {rate}));
    if (v.amount_due) TRY(db::check_computed_amount("Kwota do zapłaty", *v.amount_due));
    return {};
}

} // namespace app_lib::invoices

/*
 * Answers questions about stored templates over pooled connections and turns a loaded template
 * into an invoice payload. Each StoredTemplates call takes its own connection for a single query,
 * while the payload function touches no database: it copies what the template already holds, so
 * bank accounts and further parties must be loaded beforehand.
 */
#include "recurring/source_templates.hpp"

#include "db/models/invoice_mappings.hpp"
#include "recurring/recurring_rules.hpp"
#include "recurring/store_subjects.hpp"
#include "util/log.hpp"

namespace app_lib::recurring {

Result<bool> StoredTemplates::in_use(std::int64_t company_id, std::int64_t template_id) const {
    auto connection = TRY(pool_->acquire());
    return template_in_use(*connection, template_id, company_id);
}

Result<invoices::additional_subjects::Podmiot3CountryMap>
StoredTemplates::podmiot3_countries(std::int64_t template_id) const {
    auto connection = TRY(pool_->acquire());
    return template_podmiot3_countries(*connection, template_id);
}

db::models::CreateInvoicePayload invoice_payload_from_template(const InvoiceTemplate& t, util::Date issue_date) {
    db::models::CreateInvoicePayload p;
    p.issue_date = util::format_date(issue_date);
    if (t.payment_days) {
        // A term that leaves the calendar costs only the due date; the payload is still made. A
        // term of 0 days makes the invoice due on its issue date.
        if (auto due = due_date_after(issue_date, *t.payment_days))
            p.due_date = std::move(*due);
        else
            log::warn(recurring_log_target, "Termin {} dni od {} wychodzi poza rok 9999 — faktura bez terminu",
                      *t.payment_days, p.issue_date);
    }
    db::models::copy_invoice_terms(p, t);
    p.is_paid = t.is_paid;
    // A paid template counts as paid on the day of issue; an unpaid one leaves the payment date
    // unset.
    if (t.is_paid) p.payment_date = p.issue_date;
    p.line_items = db::models::template_lines_to_line_payloads(t.line_items);
    for (const auto& row : t.bank_accounts) {
        db::models::CreateInvoiceBankAccountPayload account;
        account.bank_account_id = row.bank_account_id;
        account.opis_rachunku = row.opis_rachunku;
        p.bank_accounts.push_back(std::move(account));
    }
    for (const auto& s : t.additional_subjects)
        p.additional_subjects.push_back(db::models::additional_subject_payload(s));
    p.derived_from_template_id = t.id;
    return p;
}

} // namespace app_lib::recurring

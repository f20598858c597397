// Pure mappings between invoice records: a stored invoice's lines, bank
// snapshots and additional parties back into the payload of a new invoice
// (copying), and key/value pairs into the JSON form of the column
// `additional_descriptions`. No database, no clock, no failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/registers.hpp"
#include "db/models/templates.hpp"

namespace app_lib::db::models {

// The amounts, ids and line numbers are left out: the create path numbers and computes lines anew.
std::vector<CreateInvoiceLinePayload> invoice_lines_to_line_payloads(const std::vector<InvoiceLineItem>& lines);
// Keeps the account data printed on the invoice, not the current register entry.
std::vector<CreateInvoiceBankAccountPayload>
bank_snapshots_to_payloads(const std::vector<BankAccountSnapshot>& accounts);
// The terms that an invoice, a template and a schedule all state under the
// same names, as the terms of a new invoice made from one of them: its
// kind, buyer, currency, payment, annotations, place of issue and notes.
template <class Source> void copy_invoice_terms(CreateInvoicePayload& p, const Source& source) {
    p.invoice_type = source.invoice_type;
    p.contractor_id = source.contractor_id;
    p.currency_code = source.currency_code;
    p.payment_method = source.payment_method;
    p.payment_description = source.payment_description;
    p.is_split_payment = source.is_split_payment;
    p.use_iban = source.use_iban;
    p.is_cash_accounting = source.is_cash_accounting;
    p.is_self_billing = source.is_self_billing;
    p.is_reverse_charge = source.is_reverse_charge;
    p.margin_procedure_type = source.margin_procedure_type;
    p.issue_place = source.issue_place;
    p.notes = source.notes;
}
// The buyer frozen on an invoice as the typed buyer of a payload.
void copy_buyer(CreateInvoicePayload& p, const ContractorSnapshot& s);
// A further party of an invoice or a template as a party of a new invoice's payload.
template <class Subject> AdditionalSubjectPayload additional_subject_payload(const Subject& s) {
    return {.contractor_id = s.contractor_id,
            .name = s.name,
            .short_name = s.short_name,
            .nip = s.nip,
            .tax_id_type = s.tax_id_type,
            .tax_id_value = s.tax_id_value,
            .country_code = s.country_code,
            .street = s.street,
            .building_number = s.building_number,
            .apartment_number = s.apartment_number,
            .postal_code = s.postal_code,
            .city = s.city,
            .address_line1 = s.address_line1,
            .address_line2 = s.address_line2,
            .rola = s.rola,
            .rola_inna = s.rola_inna,
            .opis_roli = s.opis_roli,
            .udzial = s.udzial,
            .nr_klienta = s.nr_klienta};
}
std::vector<AdditionalSubjectPayload> additional_subjects_to_payloads(const std::vector<AdditionalSubject>& subjects);
// A recurring schedule's lines; gross price and correction flag stay unset.
std::vector<CreateInvoiceLinePayload> template_lines_to_line_payloads(const std::vector<TemplateLineItem>& lines);
// A stored invoice's lines as the lines of a schedule or template, every line
// (before-correction ones too) in order; amounts, ids and marks are dropped.
std::vector<TemplateLineItem> invoice_lines_to_template_lines(const std::vector<InvoiceLineItem>& lines);
// One "{number} ({issue date})" label per link, with ", KSeF: {number}" when
// the link has a KSeF number (also an empty one); texts as stored.
std::vector<std::string> corrected_invoice_labels(const std::vector<InvoiceCorrectionLink>& links);
// The buyer's data frozen on an invoice; the NIP is normalised from the tax id.
ContractorSnapshot contractor_snapshot_from_row(const Contractor& contractor);
// Empty texts become unset; `opis_rachunku` is the description of an "other"
// channel, or the account name when the account asks for it to be sent.
BankAccountSnapshot bank_account_snapshot_from_row(const BankAccount& account);
// [{"key":…,"value":…}, …] in the pairs' order, compact.
std::string key_value_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace app_lib::db::models

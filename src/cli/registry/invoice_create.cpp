#include "cli/registry/invoice_create.hpp"

namespace tolvka_cli::cli::registry::invoice_create {

using records::defaulted;
using records::field;
using records::optional;

const records::RecordDesc& describe(const CreateInvoiceParams*) {
    using R = CreateInvoiceParams;
    static const records::RecordDesc desc(
        "CreateInvoiceParams",
        {
            field<&R::invoice>("invoice").doc(
                "A single JSON object containing ALL invoice data. All fields below are INSIDE this object.\n"
                "REQUIRED: issue_date (YYYY-MM-DD) and line_items, an array of manual entries (name, quantity, "
                "vat_rate and unit_net_price or unit_gross_price, never both) or product references (product_id, "
                "quantity; other fields override the product's, deposit_per_unit null removes the product's "
                "deposit).\n"
                "DIRECTION: direction \"issued\" (default) or \"received\"; invoice_number is the vendor's number of "
                "a received invoice and is generated for an issued one when omitted.\n"
                "CONTRACTOR: contractor_id, or contractor_name, contractor_nip, contractor_tax_id_type and the "
                "address fields; save_contractor stores the contractor.\n"
                "CURRENCY: currency_code (default \"PLN\"); for another currency the NBP rate is fetched when "
                "exchange_rate_info is absent.\n"
                "TYPE: invoice_type \"VAT\" (default), \"ADVANCE\", \"SETTLEMENT\" (advance_invoice_ids), "
                "\"VAT_CORRECTING\", \"ADVANCE_CORRECTING\", \"SETTLEMENT_CORRECTING\" (correction_reason, "
                "correction_type, original_invoice_ids or corrected_invoice_refs), \"MARGIN\" "
                "(margin_procedure_type) or \"RR\".\n"
                "PAYMENT: bank_accounts (at most 100), payment_method, payment_description, is_paid, payment_date, "
                "payment_adjustments (charges and deductions outside VAT)."),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Allow creating a duplicate invoice (domyslnie false).\n"
                     "Without this flag, creating an invoice with a number that already exists returns an error.\n"
                     "Set to true to bypass the duplicate check."),
        });
    return desc;
}

const records::RecordDesc& describe(const CreateInvoiceCliParams*) {
    using R = CreateInvoiceCliParams;
    static const records::RecordDesc desc(
        "CreateInvoiceCliParams",
        {
            field<&R::from_json>("from_json", optional)
                .doc("Sciezka do pliku JSON z danymi faktury (lub \"-\" dla stdin).\n"
                     "JSON moze zawierac pola faktur korygujacych: correction_reason, correction_type\n"
                     "(1=dane, 2=kwoty, 3=dane+kwoty), correction_period, original_invoice_ids\n"
                     "(wymagane dla korekty wystawianej). Korekta otrzymana (direction \"received\")\n"
                     "zamiast tego moze podac corrected_invoice_refs: [{invoice_number, issue_date,\n"
                     "ksef_number?}] — fakture korygowana spoza aplikacji."),
            field<&R::from_template>("from_template", optional)
                .doc("ID szablonu do uzycia. Starszy szablon korekty (VAT, zaliczkowej,\n"
                     "rozliczeniowej) albo faktury rozliczeniowej dziala tylko z --draft:\n"
                     "fakture korygowana albo zaliczki wskazuje sie w aplikacji"),
            field<&R::contractor_id>("contractor_id", optional).doc("ID kontrahenta (nadpisuje wartosc z szablonu)"),
            field<&R::issue_date>("issue_date", optional).doc("Data wystawienia YYYY-MM-DD (domyslnie dzis)"),
            field<&R::draft>("draft", defaulted)
                .doc("Otworz formularz w aplikacji bez zapisu (do recznego przejrzenia)"),
            field<&R::finalize>("finalize", defaulted).doc("Zatwierdz fakture do wysylki (draft -> ready_to_send)"),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Zezwol na duplikat faktury (bez tej flagi duplikat skutkuje bledem)"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoice_create

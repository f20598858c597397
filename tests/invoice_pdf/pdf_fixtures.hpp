// Small invoices for the PDF tests: a domestic issued VAT invoice in złoty
// with one line, one VAT row and one bank account, which each test changes
// as far as its case needs.
#pragma once

#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"

namespace pdf_test {

// Fills a seller and an invoice with fixed literal values, so repeated calls set the same data and
// PDFs rendered from separate calls can be compared with each other. The two functions share no
// state; the invoice is tied to the company only by the id written in both. Each call returns a
// new object by value, so a test can change its copy without touching another's.
inline app_lib::db::models::CompanyConfig sample_company() {
    app_lib::db::models::CompanyConfig company;
    company.id = 1;
    company.company_name = "Firma Testowa sp. z o.o.";
    company.nip = "5260250274";
    company.street = "Marszałkowska";
    company.building_number = "10";
    company.apartment_number = "4";
    company.postal_code = "00-590";
    company.city = "Warszawa";
    company.country_code = "PL";
    company.email = "biuro@example.pl";
    company.phone = "+48 22 000 00 00";
    return company;
}

inline app_lib::db::models::InvoiceWithDetails sample_invoice() {
    using namespace app_lib::db::models;
    InvoiceWithDetails details;
    Invoice& invoice = details.invoice;
    invoice.id = 7;
    invoice.invoice_number = "FV/1/12/2026";
    invoice.issue_date = "2026-12-15";
    invoice.sale_date = "2026-12-14";
    invoice.due_date = "2026-12-29";
    invoice.currency_code = "PLN";
    // Net, VAT and gross stand here, on the line and in the VAT row, and nothing in this function
    // derives one from another: 10 x 100 gives 1000 net, 23% of that is 230, together 1230. A test
    // that changes one amount has to change its counterparts to keep the invoice consistent.
    invoice.net_total = 1000;
    invoice.vat_total = 230;
    invoice.gross_total = 1230;
    invoice.payment_method = "transfer";
    invoice.ksef_status = app_lib::db::KsefStatus::Draft;
    // Has to equal the id set in sample_company.
    invoice.company_id = 1;

    InvoiceLineItem line;
    line.line_number = 1;
    line.name = "Usługa programistyczna";
    line.unit = "godz.";
    line.quantity = 10;
    line.unit_net_price = 100;
    line.net_amount = 1000;
    line.vat_rate = "23";
    line.vat_amount = 230;
    line.gross_amount = 1230;
    details.line_items.push_back(line);

    InvoiceVatSummary vat;
    vat.vat_rate = "23";
    vat.net_amount = 1000;
    vat.vat_amount = 230;
    vat.gross_amount = 1230;
    details.vat_summary.push_back(vat);

    ContractorSnapshot buyer;
    buyer.name = "Klient SA";
    buyer.tax_id_type = "NIP";
    buyer.tax_id_value = "7251801126";
    // Repeats tax_id_value; change both together.
    buyer.nip = "7251801126";
    buyer.street = "Piotrkowska";
    buyer.building_number = "1";
    buyer.postal_code = "90-001";
    buyer.city = "Łódź";
    buyer.country_code = "PL";
    details.contractor_snapshot = buyer;

    BankAccountSnapshot account;
    account.account_name = "Główne";
    account.account_number = "61109010140000071219812874";
    account.bank_name = "Bank Testowy";
    account.currency_code = "PLN";
    details.bank_accounts.push_back(account);
    return details;
}

} // namespace pdf_test

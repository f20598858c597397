// The whole rendering of an invoice PDF as the commands call it: the KSeF and
// payment QR codes, the document data and the layout into PDF bytes. A
// one-page accepted invoice with a logo and a payment code, and a ten-page
// invoice of many lines. The thread's fonts are built on the first run, as
// in the program.
#include <benchmark/benchmark.h>

#include "invoice_pdf/generator.hpp"
#include "invoice_pdf/qr_image.hpp"

namespace bench_pdf {

using namespace app_lib::db::models;
using namespace app_lib::invoice_pdf;

struct Sample {
    InvoiceWithDetails details;
    CompanyConfig company;
    PdfRequest request;

    explicit Sample(int lines) {
        company.id = 1;
        company.company_name = "Firma Testowa sp. z o.o.";
        company.nip = "5260250274";
        company.street = "Marszałkowska";
        company.building_number = "10";
        company.postal_code = "00-590";
        company.city = "Warszawa";
        company.country_code = "PL";
        company.email = "biuro@example.pl";

        Invoice& invoice = details.invoice;
        invoice.id = 1;
        invoice.invoice_number = "FV/2026/12/0042";
        invoice.issue_date = "2026-12-17";
        invoice.sale_date = "2026-12-16";
        invoice.due_date = "2026-12-31";
        invoice.currency_code = "PLN";
        invoice.payment_method = "transfer";
        invoice.ksef_status = app_lib::db::KsefStatus::Accepted;
        invoice.ksef_number = "5260250274-20261217-0100A0B1C2D3-4F";
        invoice.verification_code = "Xc3vT0mQ";
        invoice.qr_code_url =
            "https://qr.ksef.mf.gov.pl/invoice/5260250274/17-12-2026/Xc3vT0mQ9pK2wLr8sYb5nZ1aHd6eFg4jUi7oPq0tRs";
        double net = 0;
        for (int i = 1; i <= lines; ++i) {
            InvoiceLineItem l;
            l.line_number = i;
            l.name = "Usługa programistyczna \"Zażółć gęślą jaźń\" nr " + std::to_string(i);
            l.unit = "godz.";
            l.quantity = 12.5;
            l.unit_net_price = 180;
            l.net_amount = 2250;
            l.vat_rate = "23";
            l.vat_amount = 517.5;
            l.gross_amount = 2767.5;
            net += l.net_amount;
            details.line_items.push_back(l);
        }
        invoice.net_total = net;
        invoice.vat_total = net * 0.23;
        invoice.gross_total = net * 1.23;
        details.vat_summary.push_back(InvoiceVatSummary{0, 1, "23", net, net * 0.23, net * 1.23});
        ContractorSnapshot buyer;
        buyer.name = "Klient SA";
        buyer.tax_id_type = "NIP";
        buyer.tax_id_value = "7251801126";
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

        request.logo = PdfLogo{*qr_png("Firma Testowa", QrErrorLevel::M), LogoFormat::Png};
        request.payment_qr = PaymentQrSwitch::On;
    }
};

void render(benchmark::State& state, int lines) {
    const Sample sample(lines);
    for (auto _ : state) {
        auto pdf = compile_pdf_template(sample.details, sample.company, sample.request);
        if (!pdf) state.SkipWithError(pdf.error().message.c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

void BM_InvoicePdfOnePage(benchmark::State& state) { render(state, 10); }
void BM_InvoicePdfTenPages(benchmark::State& state) { render(state, 380); }
BENCHMARK(BM_InvoicePdfOnePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfTenPages)->Unit(benchmark::kMillisecond);

} // namespace bench_pdf

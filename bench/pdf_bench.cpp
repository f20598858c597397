// The whole rendering of an invoice PDF as the commands call it: the KSeF and
// payment QR codes, the document data and the layout into PDF bytes. A
// one-page accepted invoice with a logo and a payment code, a ten-page
// invoice of many lines, and a synchronised invoice printed from its FA(3)
// document (four pages with an attachment of thirteen tables). The thread's
// fonts are built on the first run, as in the program.
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "invoice_pdf/generator.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "invoice_pdf/qr_image.hpp"

namespace bench_pdf {

using namespace app_lib::db::models;
using namespace app_lib::invoice_pdf;

// The PDF tests' small invoice, made accepted and given `lines` lines, a
// logo and a payment code.
struct Sample {
    InvoiceWithDetails details = pdf_test::sample_invoice();
    CompanyConfig company = pdf_test::sample_company();
    PdfRequest request;

    explicit Sample(int lines) {
        Invoice& invoice = details.invoice;
        invoice.ksef_status = app_lib::db::KsefStatus::Accepted;
        invoice.ksef_number = "5260250274-20261217-0100A0B1C2D3-4F";
        invoice.verification_code = "Xc3vT0mQ";
        invoice.qr_code_url =
            "https://qr.ksef.mf.gov.pl/invoice/5260250274/17-12-2026/Xc3vT0mQ9pK2wLr8sYb5nZ1aHd6eFg4jUi7oPq0tRs";
        const InvoiceLineItem first = details.line_items.front();
        details.line_items.clear();
        for (int i = 1; i <= lines; ++i) {
            InvoiceLineItem l = first;
            l.line_number = i;
            l.name = "Usługa programistyczna \"Zażółć gęślą jaźń\" nr " + std::to_string(i);
            details.line_items.push_back(l);
        }
        auto& vat = details.vat_summary.front();
        vat.net_amount = first.net_amount * lines;
        vat.vat_amount = first.vat_amount * lines;
        vat.gross_amount = first.gross_amount * lines;
        invoice.net_total = vat.net_amount;
        invoice.vat_total = vat.vat_amount;
        invoice.gross_total = vat.gross_amount;

        request.logo = PdfLogo{*qr_png("Firma Testowa", QrErrorLevel::M), LogoFormat::Png};
        request.payment_qr = PaymentQrSwitch::On;
    }
};

void render(benchmark::State& state, int lines) {
    const Sample sample(lines);
    for (auto _ : state) {
        auto pdf = compile_pdf_template(sample.details, sample.company, sample.request);
        if (!pdf) state.SkipWithError(pdf.error().text().c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

void BM_InvoicePdfOnePage(benchmark::State& state) { render(state, 10); }
void BM_InvoicePdfTenPages(benchmark::State& state) { render(state, 380); }
void BM_InvoicePdfFromDocument(benchmark::State& state) {
    Sample sample(1);
    std::ifstream file(std::string(TOLVKA_FA3_SAMPLES) + "/zalacznik_FA_3_Zalacznik_Przyklad_2.xml");
    sample.details.xml_content = std::string(std::istreambuf_iterator<char>(file), {});
    sample.details.invoice.ksef_status = app_lib::db::KsefStatus::Synced;
    sample.details.invoice.direction = app_lib::db::Direction::Received;
    for (auto _ : state) {
        auto pdf = compile_pdf_template(sample.details, sample.company, sample.request);
        if (!pdf) state.SkipWithError(pdf.error().text().c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

BENCHMARK(BM_InvoicePdfOnePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfTenPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfFromDocument)->Unit(benchmark::kMillisecond);

} // namespace bench_pdf

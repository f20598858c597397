// The whole rendering of an invoice PDF as the commands call it: the KSeF and
// payment QR codes, the document data and the layout into PDF bytes. A
// one-page accepted invoice with a logo and a payment code, a ten-page
// invoice of many lines (both with the document they were sent as, which
// names their seller), and a synchronised invoice printed from its FA(3)
// document (four pages with an attachment of thirteen tables). The thread's
// fonts are built on the first run, as in the program. The one-page invoice
// also without a logo, and with an SVG logo at the edge of every drawing
// bound (its check, made once per process, is made before the loop).
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "fa3/builder.hpp"
#include "invoice_pdf/generator.hpp"
#include "invoice_pdf/logo_check.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "support/logo_fixtures.hpp"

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

        // An accepted invoice keeps the document it was sent as, which names its seller.
        auto document =
            app_lib::invoice_xml::build_invoice_xml(invoice, details.line_items, details.vat_summary, company,
                                                    details.contractor_snapshot, details.bank_accounts, {}, {}, {}, {});
        if (document) details.xml_content = std::move(*document);
    }
};

void render(benchmark::State& state, int lines) {
    const Sample sample(lines);
    if (!sample.details.xml_content) state.SkipWithError("the sample invoice has no stored document");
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

// Every work-setting attribute at its bound, the largest embedded image and
// the most elements.
std::string logo_at_the_bounds() {
    std::string matrix = "1";
    for (int i = 1; i < max_kernel_order * max_kernel_order; ++i) matrix += " 0";
    std::string out = fmt::format(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="300" viewBox="0 0 800 300">)~"
        R"~(<filter id="t" x="-450%" y="-450%" width="1000%" height="1000%"><feTurbulence baseFrequency="0.05" )~"
        R"~(numOctaves="{}"/></filter><filter id="k"><feConvolveMatrix order="{}" kernelMatrix="{}"/></filter>)~"
        R"~(<filter id="m"><feMorphology radius="{}"/></filter><filter id="b"><feGaussianBlur stdDeviation="{}"/>)~"
        R"~(</filter><rect filter="url(#t)" width="800" height="300" fill="#eee"/>)~"
        R"~(<rect filter="url(#k)" x="20" y="20" width="200" height="100" fill="#336"/>)~"
        R"~(<rect filter="url(#m)" x="300" y="20" width="200" height="100" fill="#633"/>)~"
        R"~(<rect filter="url(#b)" x="550" y="20" width="200" height="100" fill="#363"/>)~"
        R"~(<image x="20" y="150" width="100" height="100" href="data:image/png;base64,{}"/>)~",
        max_octaves, max_kernel_order, matrix, max_radius, max_deviation,
        app_lib::crypto::base64_encode(test_support::png_image(2000, 2000)));
    for (std::size_t i = 14; i < max_svg_logo_elements; ++i) out += "<g/>";
    return out + "</svg>";
}

void render_one_page(benchmark::State& state, std::optional<PdfLogo> logo) {
    Sample sample(10);
    sample.request.logo = std::move(logo);
    if (sample.request.logo) {
        if (auto kept = check_logo(sample.request.logo->bytes, sample.request.logo->format, upload_wait); !kept) {
            state.SkipWithError(kept.error().text().c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto pdf = compile_pdf_template(sample.details, sample.company, sample.request);
        if (!pdf) state.SkipWithError(pdf.error().text().c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

void BM_InvoicePdfWithoutLogo(benchmark::State& state) { render_one_page(state, std::nullopt); }
void BM_InvoicePdfLogoAtTheBounds(benchmark::State& state) {
    render_one_page(state, PdfLogo{logo_at_the_bounds(), LogoFormat::Svg});
}

BENCHMARK(BM_InvoicePdfOnePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfWithoutLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfLogoAtTheBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfTenPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoicePdfFromDocument)->Unit(benchmark::kMillisecond);

} // namespace bench_pdf

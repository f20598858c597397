// Writing one FA(3) invoice of ten lines and reading it back with the FA(3)
// reader; the time per document (a batch of 10,000 invoices is 10,000 times
// that).
#include <benchmark/benchmark.h>

#include "fa3/builder.hpp"
#include "fa3/fa_invoice.hpp"

namespace bench_xml {

using namespace app_lib::db::models;

// The in-memory input for both benchmarks: the invoice with its lines, VAT summary, seller,
// optional buyer snapshot and bank accounts, as separate members because the builder takes them as
// separate arguments. Nothing is read from a database, so the timings hold only the XML work.
struct Sample {
    Invoice invoice;
    std::vector<InvoiceLineItem> lines;
    std::vector<InvoiceVatSummary> vat_summary;
    CompanyConfig company;
    std::optional<ContractorSnapshot> buyer;
    std::vector<BankAccountSnapshot> accounts;

    Sample() {
        invoice.id = 1;
        invoice.invoice_number = "FV/2026/12/0042";
        invoice.issue_date = "2026-12-17";
        invoice.sale_date = "2026-12-16";
        invoice.due_date = "2026-12-31";
        invoice.currency_code = "PLN";
        invoice.payment_method = "transfer";
        // The ampersand here and the quotes and Polish letters in the names below give the writer
        // characters to escape and multi-byte UTF-8 to carry, which plain ASCII text would leave
        // out of the measurement.
        invoice.notes = "Dziękujemy za zakupy & zapraszamy ponownie";
        double net = 0;
        for (int i = 1; i <= 10; ++i) {
            InvoiceLineItem l;
            l.line_number = i;
            l.name = "Usługa programistyczna \"Zażółć gęślą jaźń\" nr " + std::to_string(i);
            l.pkwiu = "62.01.11.0";
            l.unit = "godz.";
            l.quantity = 12.5;
            l.unit_net_price = 180;
            // The amounts of a line agree with each other: 12.5 × 180 = 2250 net, 23% of that is
            // 517.5 VAT, and together they make 2767.5 gross. Change one and the others have to
            // follow.
            l.net_amount = 2250;
            l.vat_rate = "23";
            l.vat_amount = 517.5;
            l.gross_amount = 2767.5;
            net += l.net_amount;
            lines.push_back(l);
        }
        // The loop has summed ten lines into net = 22500, so the single 23% row carries 5175 VAT
        // and 27675 gross, the same gross total the invoice gets below.
        vat_summary.push_back(InvoiceVatSummary{0, 0, "23", net, net * 0.23, net * 1.23});
        invoice.gross_total = net * 1.23;
        company.company_name = "Przedsiębiorstwo Handlowe \"Zażółć\" Sp. z o.o.";
        company.nip = "5260250274";
        company.street = "Marszałkowska";
        company.building_number = "12";
        company.apartment_number = "4";
        company.postal_code = "00-001";
        company.city = "Warszawa";
        company.country_code = "PL";
        ContractorSnapshot b;
        b.name = "Odbiorca S.A.";
        b.tax_id_type = "NIP";
        b.nip = "1234563218";
        b.street = "Krótka";
        b.building_number = "7";
        b.postal_code = "30-001";
        b.city = "Kraków";
        b.country_code = "PL";
        buyer = b;
        BankAccountSnapshot account;
        account.account_name = "Główne";
        account.account_number = "61109010140000071219812874";
        account.bank_name = "Santander";
        accounts.push_back(account);
    }

    // Builds the document anew on each call and leaves the sample unchanged, so one const Sample
    // can serve every iteration. MUST unwraps the builder's result, so callers get the plain
    // string.
    std::string write() const {
        return MUST(app_lib::invoice_xml::build_invoice_xml(invoice, lines, vat_summary, company, buyer, accounts, {},
                                                            {}, {}, {}));
    }
};

void BM_WriteFa3Invoice(benchmark::State& state) {
    // Built once, outside the loop, so that filling the strings and vectors is not counted as
    // writing.
    const Sample sample;
    for (auto _ : state) {
        auto document = sample.write();
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFa3Invoice)->Unit(benchmark::kMicrosecond);

// The document comes from this program's own writer, once before the timing starts, so the reader
// is measured on exactly what BM_WriteFa3Invoice produces.
void BM_ReadFa3Invoice(benchmark::State& state) {
    const std::string document = Sample().write();
    for (auto _ : state) {
        auto parsed = app_lib::ksef::xml_parser::parse_fa_xml(document);
        // A failed parse would be quick and would look like a good time; marking the run as an
        // error keeps such a figure out of the results.
        if (!parsed) state.SkipWithError(parsed.error().text().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    // One document per iteration, so the reported items per second are documents per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFa3Invoice)->Unit(benchmark::kMicrosecond);

} // namespace bench_xml

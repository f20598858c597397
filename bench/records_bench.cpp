// Reading and writing the 54-key invoice creation payload (texts, numbers,
// optional and three-state fields, nested lines).
#include <benchmark/benchmark.h>

#include "db/enums.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/record.hpp"

namespace bench_records {

using app_lib::db::models::CreateInvoiceBankAccountPayload;
using app_lib::db::models::CreateInvoiceLinePayload;
using app_lib::db::models::CreateInvoicePayload;
using app_lib::db::models::ExchangeRateInfo;
using app_lib::db::models::PaymentAdjustment;
using app_lib::records::ThreeState;
using Payload = CreateInvoicePayload;

// A full payload as the front-end sends it: every key given, three lines.
std::string sample_payload() {
    // Builds the one input that all the benchmarks here share. It contains no clock or random
    // values, so the text is the same on every call and results can be compared between runs.
    Payload p;
    p.direction = app_lib::db::Direction::Issued;
    p.invoice_type = app_lib::db::InvoiceType::Vat;
    p.invoice_number = "FV/2026/02/0042";
    p.issue_date = "2026-02-11";
    p.sale_date = "2026-02-10";
    p.due_date = "2026-02-25";
    p.contractor_name = "Przedsiębiorstwo Handlowe \"Zażółć\" Sp. z o.o.";
    p.contractor_nip = "5260250274";
    p.contractor_tax_id_type = "NIP";
    p.contractor_street = "Marszałkowska";
    p.contractor_building_number = "12";
    p.contractor_apartment_number = "4";
    p.contractor_postal_code = "00-001";
    p.contractor_city = "Warszawa";
    p.contractor_country_code = "PL";
    p.contractor_is_jst = false;
    p.currency_code = "EUR";
    p.exchange_rate_info = ExchangeRateInfo{4.2851, "2026-02-10", "029/A/NBP/2026"};
    p.payment_method = "transfer";
    // The values are matched to the fields by position, so each std::nullopt holds the place of a
    // field left empty. A field added or moved in the struct shifts the meaning of those after it.
    p.bank_accounts = {CreateInvoiceBankAccountPayload{7, "bank", "Główne", "61109010140000071219812874",
                                                       "PL61109010140000071219812874", "WBKPPLPP", "Santander",
                                                       std::nullopt, "EUR", std::nullopt}};
    p.payment_description = "Przelew 14 dni";
    p.is_split_payment = false;
    p.use_iban = true;
    p.issue_place = "Warszawa";
    p.notes = "Dziękujemy za zakupy";
    for (int i = 0; i < 3; ++i) {
        // Filled by position as well. The lines differ only in the number at the end of the name
        // and in the fifth value, which goes 12.5, 13.5, 14.5.
        p.line_items.push_back(CreateInvoiceLinePayload{"Usługa programistyczna " + std::to_string(i), "62.01.11.0",
                                                        std::nullopt, "godz.", 12.5 + i, 180.0, "od_stu", std::nullopt,
                                                        "23", std::nullopt, std::nullopt, "Opis pozycji", std::nullopt,
                                                        std::nullopt, std::nullopt, false});
    }
    // An explicit null is a state of its own, apart from a field never set and from one holding a
    // list, so this exercises the three-state handling.
    p.advance_invoice_ids = ThreeState<std::vector<std::int64_t>>::null();
    p.payment_adjustments = {PaymentAdjustment{app_lib::db::PaymentAdjustmentKind::Charge, 12.0, "kaucja",
                                               app_lib::db::PaymentAdjustmentOrigin::Manual}};
    p.derived_from_template_id = 3;
    // The text comes from the same writer that BM_RecordWriteCompact54Keys measures. A change to
    // what to_compact writes therefore also changes the input of the reading benchmarks.
    return app_lib::records::to_compact(p);
}

} // namespace bench_records

// Measures the way from text to a filled payload in one call. The text is made once before the
// loop, so writing it is not counted.
static void BM_RecordReadText54Keys(benchmark::State& state) {
    const std::string text = bench_records::sample_payload();
    for (auto _ : state) {
        auto payload = app_lib::records::from_text<bench_records::Payload>(text);
        if (!payload) state.SkipWithError(payload.error().text().c_str());
        benchmark::DoNotOptimize(payload);
    }
    // Gives the report a rate in bytes per second, from the text's size times the number of
    // passes. The size is unsigned, hence the cast to the signed type that the call takes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReadText54Keys);

// Measures only the filling of the payload from a JSON tree that is already parsed. Set against
// BM_RecordReadText54Keys, it shows what starting from text costs. The tree is const and is reused
// by every pass.
static void BM_RecordReadValue54Keys(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(bench_records::sample_payload());
    for (auto _ : state) {
        auto payload = app_lib::records::from_value<bench_records::Payload>(value);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_RecordReadValue54Keys);

static void BM_RecordWriteCompact54Keys(benchmark::State& state) {
    // The payload is read back from the text, so the writer is measured on what the reader
    // produces. It is an object of its own, not a reference into the temporary result, and stays
    // valid through the loop.
    const auto payload = *app_lib::records::from_text<bench_records::Payload>(bench_records::sample_payload());
    // Passing the result to DoNotOptimize keeps the compiler from dropping the call as unused.
    // Releasing the written text is part of each pass.
    for (auto _ : state) benchmark::DoNotOptimize(app_lib::records::to_compact(payload));
}
BENCHMARK(BM_RecordWriteCompact54Keys);

// The same text parsed by the general JSON library, as a yardstick for the
// machine the numbers above come from.
static void BM_JsonLibraryParse54Keys(benchmark::State& state) {
    const std::string text = bench_records::sample_payload();
    // Builds the library's generic tree and fills no payload, so it does less than
    // BM_RecordReadText54Keys does on the same text. The parse throws on malformed input instead
    // of returning an error.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_JsonLibraryParse54Keys);

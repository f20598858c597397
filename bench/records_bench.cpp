// Reading and writing a 54-key record of the invoice creation payload's
// shape (texts, numbers, optional and three-state fields, nested lines).
#include <benchmark/benchmark.h>

#include "db/enums.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"

namespace bench_records {

using app_lib::db::models::CorrectedInvoiceRefPayload;
using app_lib::db::models::ExchangeRateInfo;
using app_lib::db::models::PaymentAdjustment;
using app_lib::records::ThreeState;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;

struct Line {
    std::string name;
    OptText pkwiu, gtu_code, unit;
    double quantity = 0, unit_net_price = 0;
    OptText calc_mode;
    std::optional<double> unit_gross_price;
    std::string vat_rate;
    std::optional<double> discount_percent;
    OptText cn_code, description, vat_exemption_reason_type, vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    OptBool is_before_correction;
};

struct BankAccount {
    OptInt bank_account_id;
    OptText kind, account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier;
};

struct Subject {
    std::string name;
    std::int64_t rola = 0;
    OptText nip;
};

struct Payload {
    std::optional<app_lib::db::Direction> direction;
    std::optional<app_lib::db::InvoiceType> invoice_type;
    OptText invoice_number;
    std::string issue_date;
    OptText sale_date, period_start, period_end, due_date;
    OptInt contractor_id;
    OptText contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value,
        contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code,
        contractor_city, contractor_country_code;
    OptBool contractor_is_jst, contractor_is_gv;
    OptText contractor_address_line1, contractor_address_line2;
    bool save_contractor = false;
    OptText currency_code;
    std::optional<ExchangeRateInfo> exchange_rate_info;
    std::optional<double> vat_exchange_rate;
    OptText payment_method;
    OptInt bank_account_id;
    std::vector<BankAccount> bank_accounts;
    bool is_paid = false;
    OptText payment_date, payment_description;
    OptBool is_split_payment, use_iban;
    bool is_cash_accounting = false, is_self_billing = false, is_reverse_charge = false;
    OptText issue_place, margin_procedure_type, notes, correction_reason, correction_type, correction_period;
    std::vector<Line> line_items;
    ThreeState<std::vector<std::int64_t>> advance_invoice_ids, original_invoice_ids;
    ThreeState<std::vector<CorrectedInvoiceRefPayload>> corrected_invoice_refs;
    bool allow_duplicate = false;
    std::vector<Subject> additional_subjects;
    std::vector<PaymentAdjustment> payment_adjustments;
    OptInt derived_from_invoice_id, derived_from_template_id;
};

using namespace app_lib::records;

const RecordDesc& describe(const Line*) {
    using R = Line;
    static const RecordDesc desc("CreateInvoiceLinePayload",
                                 {
                                     field<&R::name>("name"),
                                     field<&R::pkwiu>("pkwiu", optional),
                                     field<&R::gtu_code>("gtu_code", optional),
                                     field<&R::unit>("unit", optional),
                                     field<&R::quantity>("quantity"),
                                     field<&R::unit_net_price>("unit_net_price"),
                                     field<&R::calc_mode>("calc_mode", optional),
                                     field<&R::unit_gross_price>("unit_gross_price", optional),
                                     field<&R::vat_rate>("vat_rate"),
                                     field<&R::discount_percent>("discount_percent", optional),
                                     field<&R::cn_code>("cn_code", optional),
                                     field<&R::description>("description", optional),
                                     field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                                     field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                                     field<&R::deposit_per_unit>("deposit_per_unit", optional_default_absent),
                                     field<&R::is_before_correction>("is_before_correction", optional_default_absent),
                                 });
    return desc;
}

const RecordDesc& describe(const BankAccount*) {
    using R = BankAccount;
    static const RecordDesc desc("CreateInvoiceBankAccountPayload",
                                 {
                                     field<&R::bank_account_id>("bank_account_id", optional),
                                     field<&R::kind>("kind", optional_default_absent),
                                     field<&R::account_name>("account_name", optional),
                                     field<&R::account_number>("account_number", optional),
                                     field<&R::iban>("iban", optional),
                                     field<&R::swift>("swift", optional),
                                     field<&R::bank_name>("bank_name", optional),
                                     field<&R::opis_rachunku>("opis_rachunku", optional),
                                     field<&R::currency_code>("currency_code", optional),
                                     field<&R::identifier>("identifier", optional_default_absent),
                                 });
    return desc;
}

const RecordDesc& describe(const Subject*) {
    using R = Subject;
    static const RecordDesc desc("AdditionalSubjectPayload", {
                                                                 field<&R::name>("name"),
                                                                 field<&R::rola>("rola"),
                                                                 field<&R::nip>("nip", optional),
                                                             });
    return desc;
}

const RecordDesc& describe(const Payload*) {
    using R = Payload;
    static const RecordDesc desc(
        "CreateInvoicePayload",
        {
            field<&R::direction>("direction", optional),
            field<&R::invoice_type>("invoice_type", optional),
            field<&R::invoice_number>("invoice_number", optional),
            field<&R::issue_date>("issue_date"),
            field<&R::sale_date>("sale_date", optional),
            field<&R::period_start>("period_start", optional_default_absent),
            field<&R::period_end>("period_end", optional_default_absent),
            field<&R::due_date>("due_date", optional),
            field<&R::contractor_id>("contractor_id", optional),
            field<&R::contractor_name>("contractor_name", optional),
            field<&R::contractor_short_name>("contractor_short_name", optional),
            field<&R::contractor_nip>("contractor_nip", optional),
            field<&R::contractor_tax_id_type>("contractor_tax_id_type", optional),
            field<&R::contractor_tax_id_value>("contractor_tax_id_value", optional),
            field<&R::contractor_street>("contractor_street", optional),
            field<&R::contractor_building_number>("contractor_building_number", optional),
            field<&R::contractor_apartment_number>("contractor_apartment_number", optional),
            field<&R::contractor_postal_code>("contractor_postal_code", optional),
            field<&R::contractor_city>("contractor_city", optional),
            field<&R::contractor_country_code>("contractor_country_code", optional),
            field<&R::contractor_is_jst>("contractor_is_jst", optional_default_absent),
            field<&R::contractor_is_gv>("contractor_is_gv", optional_default_absent),
            field<&R::contractor_address_line1>("contractor_address_line1", optional_default_absent),
            field<&R::contractor_address_line2>("contractor_address_line2", optional_default_absent),
            field<&R::save_contractor>("save_contractor", with_default),
            field<&R::currency_code>("currency_code", optional),
            field<&R::exchange_rate_info>("exchange_rate_info", optional),
            field<&R::vat_exchange_rate>("vat_exchange_rate", optional),
            field<&R::payment_method>("payment_method", optional),
            field<&R::bank_account_id>("bank_account_id", optional),
            field<&R::bank_accounts>("bank_accounts", with_default),
            field<&R::is_paid>("is_paid", with_default),
            field<&R::payment_date>("payment_date", optional),
            field<&R::payment_description>("payment_description", optional),
            field<&R::is_split_payment>("is_split_payment", optional),
            field<&R::use_iban>("use_iban", optional),
            field<&R::is_cash_accounting>("is_cash_accounting", with_default),
            field<&R::is_self_billing>("is_self_billing", with_default),
            field<&R::is_reverse_charge>("is_reverse_charge", with_default),
            field<&R::issue_place>("issue_place", optional),
            field<&R::margin_procedure_type>("margin_procedure_type", optional),
            field<&R::notes>("notes", optional),
            field<&R::correction_reason>("correction_reason", optional),
            field<&R::correction_type>("correction_type", optional),
            field<&R::correction_period>("correction_period", optional),
            field<&R::line_items>("line_items"),
            field<&R::advance_invoice_ids>("advance_invoice_ids", three_state),
            field<&R::original_invoice_ids>("original_invoice_ids", three_state),
            field<&R::corrected_invoice_refs>("corrected_invoice_refs", three_state),
            field<&R::allow_duplicate>("allow_duplicate", with_default),
            field<&R::additional_subjects>("additional_subjects", with_default),
            field<&R::payment_adjustments>("payment_adjustments", with_default),
            field<&R::derived_from_invoice_id>("derived_from_invoice_id", optional_default_absent),
            field<&R::derived_from_template_id>("derived_from_template_id", optional_default_absent),
        });
    return desc;
}

// A full payload as the front-end sends it: every key given, three lines.
std::string sample_payload() {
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
    p.bank_accounts = {BankAccount{7, "bank", "Główne", "61109010140000071219812874", "PL61109010140000071219812874",
                                   "WBKPPLPP", "Santander", std::nullopt, "EUR", std::nullopt}};
    p.payment_description = "Przelew 14 dni";
    p.is_split_payment = false;
    p.use_iban = true;
    p.issue_place = "Warszawa";
    p.notes = "Dziękujemy za zakupy";
    for (int i = 0; i < 3; ++i) {
        p.line_items.push_back(Line{"Usługa programistyczna " + std::to_string(i), "62.01.11.0", std::nullopt, "godz.",
                                    12.5 + i, 180.0, "od_stu", std::nullopt, "23", std::nullopt, std::nullopt,
                                    "Opis pozycji", std::nullopt, std::nullopt, std::nullopt, false});
    }
    p.advance_invoice_ids = ThreeState<std::vector<std::int64_t>>::null();
    p.payment_adjustments = {PaymentAdjustment{app_lib::db::PaymentAdjustmentKind::Charge, 12.0, "kaucja",
                                               app_lib::db::PaymentAdjustmentOrigin::Manual}};
    p.derived_from_template_id = 3;
    return to_compact(p);
}

} // namespace bench_records

static void BM_RecordReadText54Keys(benchmark::State& state) {
    const std::string text = bench_records::sample_payload();
    for (auto _ : state) {
        auto payload = app_lib::records::from_text<bench_records::Payload>(text);
        if (!payload) state.SkipWithError(payload.error().message.c_str());
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReadText54Keys);

static void BM_RecordReadValue54Keys(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(bench_records::sample_payload());
    for (auto _ : state) {
        auto payload = app_lib::records::from_value<bench_records::Payload>(value);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_RecordReadValue54Keys);

static void BM_RecordWriteCompact54Keys(benchmark::State& state) {
    const auto payload = *app_lib::records::from_text<bench_records::Payload>(bench_records::sample_payload());
    for (auto _ : state) benchmark::DoNotOptimize(app_lib::records::to_compact(payload));
}
BENCHMARK(BM_RecordWriteCompact54Keys);

// The same text parsed by the general JSON library, as a yardstick for the
// machine the numbers above come from.
static void BM_JsonLibraryParse54Keys(benchmark::State& state) {
    const std::string text = bench_records::sample_payload();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_JsonLibraryParse54Keys);

// What a template or a schedule holds reaches the invoice made from it:
// every stored field of each, on the paths the window and the background
// take (a template's invoice as the editor starts from it, then saved; a
// schedule's occurrence generated), read back from the stored invoice. Each
// plan's own yes/no fields read back as they were stored, a "no" too.
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../invoices/core_fixture.hpp"
#include "commands/registry.hpp"
#include "recurring/recurring.hpp"

using namespace app_lib;
using nlohmann::json;

namespace {

// Stands in for the exchange rate service, so a generated euro invoice has a rate the test can
// know beforehand. The currency is ignored and the asked date is echoed back, which means only the
// rate, 4.2187, is fixed.
class FixedRates final : public invoices::ExchangeRateSource {
  public:
    Result<db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view date) override {
        return db::models::ExchangeRateInfo{4.2187, std::string(date), "255/A/NBP/2026"};
    }
};

// A line with every field a template's or a schedule's line has.
const char* full_line = R"({"name": "Serwis", "pkwiu": "62.02.30.0", "gtu_code": "GTU_12", "unit": "mies.",
    "quantity": 2, "unit_net_price": 150, "vat_rate": "zw", "discount_percent": 10, "cn_code": "8471",
    "description": "Opis pozycji", "vat_exemption_reason_type": "statute",
    "vat_exemption_reason": "art. 43 ust. 1 pkt 37", "deposit_per_unit": 1.5, "calc_mode": "od_stu"})";

// One value to find in the reply. The pointer is a JSON pointer from the root of the details
// object, so "/line_items/0/name" is the name of the first line.
struct Expected {
    const char* pointer; // in the stored invoice with its details
    json value;
};

// The line's fields on the invoice, the same for every source.
std::vector<Expected> line_expectations() {
    // These values mirror full_line and have to change together with it. Writing 2 there and 2.0
    // here is fine, because the JSON library compares integers and floats by numeric value.
    return {{"/line_items/0/name", "Serwis"},
            {"/line_items/0/pkwiu", "62.02.30.0"},
            {"/line_items/0/gtu_code", "GTU_12"},
            {"/line_items/0/unit", "mies."},
            {"/line_items/0/quantity", 2.0},
            {"/line_items/0/unit_net_price", 150.0},
            {"/line_items/0/vat_rate", "zw"},
            {"/line_items/0/discount_percent", 10.0},
            {"/line_items/0/cn_code", "8471"},
            {"/line_items/0/description", "Opis pozycji"},
            {"/line_items/0/vat_exemption_reason_type", "statute"},
            {"/line_items/0/vat_exemption_reason", "art. 43 ust. 1 pkt 37"},
            {"/line_items/0/deposit_per_unit", 1.5},
            {"/line_items/0/calc_mode", "od_stu"}};
}

// Seeds the seller, a buyer and two bank accounts before each test, then offers one helper per
// plan kind that takes the stored JSON all the way to an invoice. The ids 5, 10 and 11 set here
// are the ones the test payloads refer to, so a change to one needs the same change in the
// payloads.
class PlanInvoices : public invoices_test::InvoiceDb {
  protected:
    PlanInvoices() {
        // The expected dates count from this day. A template with 14 payment days is due on
        // 2027-01-06, and a template marked as paid gets 2026-12-23 as its payment date. The
        // issueDate passed in invoice_from_template repeats the same day and must stay equal to
        // it.
        today_is(2026, 12, 23);
        sql("UPDATE company_config SET nip = '5260250274', street = 'Prosta', building_number = '1', postal_code = "
            "'00-001', city = 'Warszawa' WHERE id = 1;"
            "INSERT INTO contractors (id, name, nip, street, building_number, postal_code, city, company_id) VALUES "
            "(5, 'Klient', '1234563218', 'Długa', '5', '30-001', 'Kraków', 1);"
            "INSERT INTO bank_accounts (id, kind, account_name, account_number, iban, company_id) VALUES "
            "(10, 'bank', 'Główne', '61109010140000071219812874', '', 1), "
            "(11, 'bank', 'Drugie', '60102010260000042270201111', '', 1)");
    }

    // Returns void because ASSERT_TRUE needs that. A missing field ends only this helper, skipping
    // the remaining expectations of the same list, while the calling test carries on with its next
    // step.
    void expect_on(const json& invoice, const std::vector<Expected>& expected) {
        for (const auto& e : expected) {
            const json::json_pointer at(e.pointer);
            // The presence check has to come first: indexing a const JSON value with a pointer to
            // a missing key is not allowed, and the dump shows what the reply held instead.
            ASSERT_TRUE(invoice.contains(at)) << e.pointer << " in " << invoice.dump();
            EXPECT_EQ(invoice[at], e.value) << e.pointer;
        }
    }

    // Every yes/no the plan was given, as the plan reads back.
    void expect_flags_read_back(const json& stored, const json& read) {
        // Walks the top level only, so booleans nested inside lines or subjects are not compared,
        // and a flag the case leaves out of its JSON is not looked at either.
        for (const auto& [key, value] : stored.items())
            if (value.is_boolean()) {
                // A flag missing from the plan reads as null here, which never equals true or
                // false, so a dropped "no" fails just as a dropped "yes" does. The plan read back
                // must be an object, since value() throws on anything else.
                EXPECT_EQ(read.value(key, json()), value) << key;
            }
    }

    // The invoice the window saves from the template, issued today.
    json invoice_from_template(const json& stored) {
        // Runs create, read back, payload and save in that order, each step using the id or
        // payload of the one before.
        const auto made = call("create_invoice_template", {{"payload", stored}});
        // Failures throw because a function returning a value cannot use ASSERT macros; the test
        // framework reports the exception as a failed test. contains() is false for a reply that
        // is no object, so a plain error text ends up here too.
        if (!made.contains("id")) throw std::runtime_error("create_invoice_template: " + made.dump());
        expect_flags_read_back(stored, call("get_invoice_template", {{"id", made.at("id")}}));
        auto payload = call("get_invoice_template_payload", {{"id", made.at("id")}, {"issueDate", "2026-12-23"}});
        if (!payload.is_object()) throw std::runtime_error("get_invoice_template_payload: " + payload.dump());
        // The payload goes on untouched, so a field lost while the template is turned into a
        // payload shows up as missing from the saved invoice.
        auto created = call("create_invoice", {{"payload", payload}});
        if (!created.contains("invoice")) throw std::runtime_error("create_invoice: " + created.dump());
        return created;
    }

    // The invoice the schedule generates for its occurrence of 2026-12-28.
    json invoice_from_schedule(const json& stored) {
        const auto made = call("create_recurring_invoice", {{"payload", stored}});
        if (!made.contains("id")) throw std::runtime_error("create_recurring_invoice: " + made.dump());
        const auto id = made.at("id").get<std::int64_t>();
        expect_flags_read_back(stored, call("get_recurring_invoice", {{"id", id}}));
        // Pins the occurrence to a known Monday, whatever date creating the schedule worked out.
        // The expected issue date is this day, and 7 payment days lead from it to 2027-01-04.
        sql(fmt::format("UPDATE recurring_invoices SET next_occurrence_date = '2026-12-28' WHERE id = {}", id));
        FixedRates rates;
        // Calls the generator directly, not through the command table, so that the fixed rates can
        // be handed in.
        auto outcome = recurring::generate_invoice_from_schedule(pool, rates, id, 1, std::nullopt);
        const auto* generated = std::get_if<recurring::Generated>(&outcome);
        // The outcome is a variant, so get_if gives null for any other alternative. A generated
        // outcome may still carry no invoice id, and the message tells that case apart from a
        // failure and from a skipped occurrence.
        if (!generated || !generated->result.invoice_id)
            throw std::runtime_error("generate_invoice_from_schedule: " +
                                     (std::holds_alternative<recurring::Failed>(outcome)
                                          ? std::get<recurring::Failed>(outcome).text
                                          : std::string(generated ? "no invoice" : "skipped")));
        // Fetches the details by id, as the generator's outcome is used only for the id. The reply
        // has the same roots as the one from create_invoice, which lets both tests share expect_on
        // and line_expectations.
        return call("get_invoice_details", {{"id", *generated->result.invoice_id}});
    }
};

TEST_F(PlanInvoices, EverythingATemplateStoresReachesItsInvoice) {
    struct Case {
        const char* name;
        const char* stored;
        std::vector<Expected> expected;
    };
    // The two cases complement each other: use_iban, is_paid and is_reverse_charge are each
    // expected once as true and once as false, so a value stuck at either one fails. In the first
    // case 14 days from 2026-12-23 pass the end of the year and give 2027-01-06.
    const Case cases[] = {
        {"VAT by transfer",
         R"({"name": "Abonament", "contractor_id": 5, "currency_code": "PLN", "payment_method": "transfer",
            "payment_days": 14, "is_split_payment": true, "use_iban": true, "is_cash_accounting": true,
            "is_self_billing": true, "invoice_type": "VAT", "issue_place": "Łódź", "notes": "Uwagi z szablonu",
            "bank_accounts": [{"bank_account_id": 10, "opis_rachunku": "Rachunek abonamentu"},
                              {"bank_account_id": 11}],
            "additional_subjects": [{"name": "Odbiorca", "nip": "7251801126", "tax_id_type": "NIP", "rola": 2,
                                     "street": "Piotrkowska", "building_number": "1", "postal_code": "90-001",
                                     "city": "Łódź"}]})",
         {{"/invoice/invoice_type", "VAT"},
          {"/invoice/contractor_id", 5},
          {"/invoice/currency_code", "PLN"},
          {"/invoice/payment_method", "transfer"},
          {"/invoice/due_date", "2027-01-06"},
          {"/invoice/is_split_payment", true},
          {"/invoice/use_iban", true},
          {"/invoice/is_cash_accounting", true},
          {"/invoice/is_self_billing", true},
          {"/invoice/is_reverse_charge", false},
          {"/invoice/is_paid", false},
          {"/invoice/issue_place", "Łódź"},
          {"/invoice/notes", "Uwagi z szablonu"},
          {"/bank_accounts/0/account_number", "61109010140000071219812874"},
          {"/bank_accounts/0/opis_rachunku", "Rachunek abonamentu"},
          {"/bank_accounts/1/account_number", "60102010260000042270201111"},
          {"/additional_subjects/0/name", "Odbiorca"},
          {"/additional_subjects/0/nip", "7251801126"},
          {"/additional_subjects/0/rola", 2},
          {"/additional_subjects/0/street", "Piotrkowska"},
          {"/additional_subjects/0/city", "Łódź"}}},
        {"margin paid otherwise",
         R"({"name": "Komis", "contractor_id": 5, "currency_code": "EUR", "payment_method": "other",
            "payment_description": "Kompensata", "is_paid": true, "is_reverse_charge": true, "use_iban": false,
            "invoice_type": "MARGIN", "margin_procedure_type": "USED_GOODS"})",
         {{"/invoice/invoice_type", "MARGIN"},
          {"/invoice/use_iban", false},
          {"/invoice/currency_code", "EUR"},
          {"/invoice/payment_method", "other"},
          {"/invoice/payment_description", "Kompensata"},
          {"/invoice/is_paid", true},
          {"/invoice/payment_date", "2026-12-23"},
          {"/invoice/is_reverse_charge", true},
          {"/invoice/margin_procedure_type", "USED_GOODS"}}},
    };
    // Kept beyond the loop because the XML check below needs the id of the first invoice. That
    // check relies on the transfer case staying first, as it is the one that stores an issue
    // place.
    std::vector<json> invoices;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = json::parse(c.stored);
        stored["line_items"] = json::array({json::parse(full_line)});
        invoices.push_back(invoice_from_template(stored));
        expect_on(invoices.back(), c.expected);
        expect_on(invoices.back(), line_expectations());
    }
    // The place of issue stands in the document as well.
    auto xml = call("generate_invoice_xml", {{"id", invoices.front()["invoice"]["id"]}});
    // Stops here when the reply is an error object, since get<std::string>() would throw on it.
    ASSERT_TRUE(xml.is_string()) << xml.dump();
    EXPECT_NE(xml.get<std::string>().find("<P_1M>Łódź</P_1M>"), std::string::npos);
}

TEST_F(PlanInvoices, EverythingAScheduleStoresReachesItsInvoice) {
    struct Case {
        const char* name;
        const char* stored;
        std::vector<Expected> expected;
    };
    // Unlike a template, a schedule names a single bank_account_id, which is expected as the first
    // entry of the invoice's account list. The euro case also proves that the rate from FixedRates
    // reaches the invoice. The second case gives no currency and so expects no rate.
    const Case cases[] = {
        {"VAT in euro by transfer",
         R"({"name": "Abonament", "contractor_id": 5, "bank_account_id": 10, "currency_code": "EUR",
            "payment_method": "transfer", "payment_days": 7, "is_split_payment": true, "use_iban": true,
            "is_cash_accounting": true, "is_self_billing": true, "invoice_type": "VAT", "issue_place": "Łódź",
            "notes": "Uwagi z harmonogramu"})",
         {{"/invoice/invoice_type", "VAT"},
          {"/invoice/issue_date", "2026-12-28"},
          {"/invoice/due_date", "2027-01-04"},
          {"/invoice/contractor_id", 5},
          {"/invoice/currency_code", "EUR"},
          {"/invoice/vat_exchange_rate", 4.2187},
          {"/invoice/payment_method", "transfer"},
          {"/invoice/is_split_payment", true},
          {"/invoice/use_iban", true},
          {"/invoice/is_cash_accounting", true},
          {"/invoice/is_self_billing", true},
          {"/invoice/issue_place", "Łódź"},
          {"/invoice/notes", "Uwagi z harmonogramu"},
          {"/bank_accounts/0/account_number", "61109010140000071219812874"}}},
        {"margin paid otherwise",
         R"({"name": "Komis", "contractor_id": 5, "payment_method": "other", "payment_description": "Kompensata",
            "is_reverse_charge": true, "use_iban": false, "invoice_type": "MARGIN",
            "margin_procedure_type": "USED_GOODS"})",
         {{"/invoice/invoice_type", "MARGIN"},
          {"/invoice/use_iban", false},
          {"/invoice/payment_method", "other"},
          {"/invoice/payment_description", "Kompensata"},
          {"/invoice/is_reverse_charge", true},
          {"/invoice/margin_procedure_type", "USED_GOODS"}}},
    };
    // Each round creates a schedule of its own, and the date is changed by id, so the second case
    // does not disturb the first one's schedule in the shared database.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = json::parse(c.stored);
        stored["line_items"] = json::array({json::parse(full_line)});
        const auto invoice = invoice_from_schedule(stored);
        expect_on(invoice, c.expected);
        expect_on(invoice, line_expectations());
    }
}

} // namespace

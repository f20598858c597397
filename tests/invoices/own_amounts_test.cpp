// The money of an invoice is the program's own: a payload's amounts are
// skipped by the window's create and update, an FA(3) document saved as it
// is keeps the totals it states only where they agree with its own lines,
// an edit that leaves the lines' prices alone keeps the stored figures, and
// the preview of a draft's amounts refuses what saving refuses, by the
// field at fault, and deducts a settlement's advances as saving does.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"

namespace {

using namespace app_lib;
using invoices_test::InvoiceDb;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view own_company_nip = "5260000001"; // company 1 of the fixture

class OwnAmounts : public InvoiceDb {
  protected:
    OwnAmounts() { today_is(2026, 3, 15); }

    // The answer of a command of the real table with the failure's kind and field.
    commands::CommandAnswer answer(std::string_view name, const json& args) {
        const auto* row = commands::command_table().find(name);
        if (row == nullptr) throw std::runtime_error("no command " + std::string(name));
        return row->handler(context(), args);
    }
    // The stored figures of an invoice: the totals, the lines' and the VAT rows'.
    std::vector<double> figures(std::int64_t id) const {
        std::vector<double> out;
        for (const char* column : {"net_total", "vat_total", "gross_total"})
            out.push_back(scalar<double>(fmt::format("SELECT {} FROM invoices WHERE id = {}", column, id)));
        for (const char* query : {"SELECT {} FROM invoice_line_items WHERE invoice_id = {} ORDER BY line_number",
                                  "SELECT {} FROM invoice_vat_summary WHERE invoice_id = {} ORDER BY vat_rate"})
            for (const char* column : {"net_amount", "vat_amount", "gross_amount"})
                out.push_back(scalar<double>(fmt::format(fmt::runtime(query), column, id) + " LIMIT 1"));
        return out;
    }
};

// One line of 100.00 at 23 % that claims other figures, with totals of its own.
json stated_payload() {
    return json::parse(R"({"issue_date": "2026-03-10", "invoice_number": "FV/ST/1", "contractor_name": "Nabywca",
        "line_items": [{"name": "Projekt", "quantity": 1, "unit_net_price": 100, "vat_rate": "23",
                        "net_amount": 1, "vat_amount": 0, "gross_amount": 1}],
        "stated_totals": {"vat_summary": [{"vat_rate": "23", "net_amount": 1, "vat_amount": 0}], "gross_total": 5}})");
}

TEST_F(OwnAmounts, TheWindowsCreateAndUpdateSkipAPayloadsAmounts) {
    const std::vector<double> computed = {100, 23, 123, 100, 23, 123, 100, 23, 123};
    auto created = call("create_invoice", {{"payload", stated_payload()}});
    ASSERT_TRUE(created.is_object()) << created;
    const auto id = created["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(figures(id), computed);

    auto edited = stated_payload();
    edited["line_items"][0]["quantity"] = 2;
    auto updated = call("update_invoice", {{"id", id}, {"payload", edited}});
    ASSERT_TRUE(updated.is_object()) << updated;
    EXPECT_EQ(figures(id), (std::vector<double>{200, 46, 246, 200, 46, 246, 200, 46, 246}));
}

// A received document saved as it is. Its two gross-priced lines round to
// 406.50 + 93.50 each in this program, and the document states 813.01 /
// 186.99 / 1000.00 for them: within a grosz per line, so its figures stand.
std::string received_document(std::string_view fa) {
    return fmt::format(
        "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>"
        "<Podmiot1><DaneIdentyfikacyjne><NIP>1010101016</NIP><Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne>"
        "<Adres><KodKraju>DE</KodKraju><AdresL1>Hauptstr. 1</AdresL1></Adres></Podmiot1>"
        "<Podmiot2><DaneIdentyfikacyjne><NIP>{}</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne></Podmiot2>"
        "<Fa><KodWaluty>PLN</KodWaluty><P_1>2026-03-02</P_1><P_2>FZ/1</P_2>{}</Fa></Faktura>",
        own_company_nip, fa);
}

constexpr std::string_view rounded_document =
    "<P_13_1>813.01</P_13_1><P_14_1>186.99</P_14_1><P_15>1000</P_15>"
    "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>1</P_8B><P_9B>500</P_9B><P_11A>500</P_11A>"
    "<P_12>23</P_12></FaWiersz><FaWiersz><NrWierszaFa>2</NrWierszaFa><P_7>b</P_7><P_8B>1</P_8B>"
    "<P_9B>500</P_9B><P_11A>500</P_11A><P_12>23</P_12></FaWiersz>";

TEST_F(OwnAmounts, AReceivedDocumentKeepsTheFiguresThatAgreeWithItsLines) {
    const auto xml = received_document(rounded_document);
    auto preview = call("parse_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(preview.is_object()) << preview;
    EXPECT_EQ(preview["totals"],
              ordered_json::parse(R"({"net_total":813.01,"vat_total":186.99,"gross_total":1000.0})"));
    EXPECT_FALSE(preview["payload"].contains("stated_totals"));
    EXPECT_FALSE(preview["payload"]["line_items"][0].contains("net_amount"));

    auto saved = call("save_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(saved.is_object()) << saved;
    const auto id = saved["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(saved["invoice"]["direction"], "received");
    EXPECT_EQ(saved["invoice"]["ksef_status"], "local");
    const std::vector<double> stated = {813.01, 186.99, 1000, 406.5, 93.5, 500, 813.01, 186.99, 1000};
    EXPECT_EQ(figures(id), stated);

    // An edit that leaves the lines' prices as they were keeps the document's
    // figures; one that changes a quantity computes them all anew.
    auto payload = preview["payload"];
    payload["notes"] = "sprawdzona";
    payload["invoice_number"] = "FZ/1";
    ASSERT_TRUE(call("update_invoice", {{"id", id}, {"payload", payload}}).is_object());
    EXPECT_EQ(figures(id), stated);
    payload["line_items"][1]["quantity"] = 2;
    ASSERT_TRUE(call("update_invoice", {{"id", id}, {"payload", payload}}).is_object());
    // Two pieces at a gross 500.00 come to 813.00 + 186.99 in this program.
    EXPECT_EQ(figures(id), (std::vector<double>{1219.5, 280.49, 1499.99, 406.5, 93.5, 500, 1219.5, 280.49, 1499.99}));
}

TEST_F(OwnAmounts, TotalsThatDisagreeWithTheLinesGiveWayToTheirSums) {
    // The issue's figures: a line of 100.00 at 23 % under totals of 1.00 / 0.00 / 5.00.
    const auto xml = received_document("<P_13_1>1</P_13_1><P_14_1>0</P_14_1><P_15>5</P_15>"
                                       "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>1</P_8B>"
                                       "<P_9A>100</P_9A><P_11>100</P_11><P_12>23</P_12></FaWiersz>");
    auto preview = call("parse_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(preview.is_object()) << preview;
    EXPECT_EQ(
        preview["warnings"],
        ordered_json::parse(
            R"(["Sumy podane w pliku XML (netto 1,00, VAT 0,00, brutto 5,00) różnią się od sum pozycji faktury (netto 100,00, VAT 23,00, brutto 123,00). Po zapisie faktura będzie miała kwoty pozycji — sprawdź ją."])"));
    EXPECT_EQ(preview["totals"], ordered_json::parse(R"({"net_total":100.0,"vat_total":23.0,"gross_total":123.0})"));
    auto saved = call("save_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(saved.is_object()) << saved;
    EXPECT_EQ(figures(saved["invoice"]["id"].get<std::int64_t>()),
              (std::vector<double>{100, 23, 123, 100, 23, 123, 100, 23, 123}));
}

json preview_line(double price, double quantity = 1) {
    return {{"name", ""}, {"quantity", quantity}, {"unit_net_price", price}, {"vat_rate", "23"}};
}

// Each limit of saving, with the case just inside it.
TEST_F(OwnAmounts, ThePreviewRefusesWhatSavingRefusesByItsField) {
    struct Case {
        const char* what;
        json lines;
        const char* field; // empty: answered
        const char* text;
    };
    json ten_thousand = json::array();
    for (int i = 0; i < 10000; ++i) ten_thousand.push_back(preview_line(1));
    json too_many = ten_thousand;
    too_many.push_back(preview_line(1));
    const Case cases[] = {
        {"a price of 1e308",
         {preview_line(10), preview_line(1e308)},
         "lines.2.unit_net_price",
         "Pozycja 2, cena jednostkowa netto: kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"a price of 1e12",
         {preview_line(1e12)},
         "lines.1.unit_net_price",
         "Pozycja 1, cena jednostkowa netto: kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"a price just inside", {preview_line(999999999999.99, 0.5)}, "", ""},
        {"a quantity that is not finite",
         {preview_line(10, std::numeric_limits<double>::infinity())},
         "lines.1.quantity",
         "Pozycja 1, ilość: wartość musi być liczbą skończoną (jest inf)."},
        {"a product past the amount range",
         {preview_line(1e9, 1e3)},
         "lines.1",
         "Pozycja 1, wartość netto: wyliczona kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"10,001 lines", too_many, "lines", "Faktura może mieć najwyżej 10000 pozycji (ma 10001)."},
        {"10,000 lines", ten_thousand, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = answer("compute_invoice_amounts", {{"lines", c.lines}});
        if (!*c.field) {
            ASSERT_TRUE(got) << got.error().value;
            EXPECT_EQ((*got)["lines"].size(), c.lines.size());
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::Invalid);
        EXPECT_FALSE(got.error().argument);
        EXPECT_EQ(got.error().field, c.field);
        EXPECT_EQ(got.error().value, c.text);
    }
}

// The amount to pay of a settlement while it is composed, against what saving the same draft stores.
TEST_F(OwnAmounts, ThePreviewDeductsTheAdvancesAsSavingDoes) {
    const auto advance =
        insert({.number = "ZAL/1", .type = "ADVANCE", .contractor_nip = "1234563218", .gross_total = 1230});
    sql(fmt::format("UPDATE invoices SET net_total = 1000, vat_total = 230 WHERE id = {0};"
                    "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({0}, '23', 1000, 230, 1230)",
                    advance));
    const json lines = {preview_line(5000)};
    const json adjustments = json::parse(R"([{"kind": "charge", "amount": 10, "reason": "transport"}])");
    auto preview = answer("compute_invoice_amounts", {{"lines", lines},
                                                      {"invoiceType", "SETTLEMENT"},
                                                      {"advanceInvoiceIds", {advance}},
                                                      {"paymentAdjustments", adjustments}});
    ASSERT_TRUE(preview) << preview.error().value;
    EXPECT_EQ((*preview)["gross_total"], 4920.0); // 6150.00 less the advance's 1230.00
    EXPECT_EQ((*preview)["amount_to_pay"], 4930.0);
    EXPECT_EQ((*preview)["lines"].size(), 2u);

    auto saved = call("create_invoice", {{"payload",
                                          {{"issue_date", "2026-03-10"},
                                           {"invoice_type", "SETTLEMENT"},
                                           {"contractor_name", "Nabywca"},
                                           {"contractor_nip", "1234563218"},
                                           {"line_items", lines},
                                           {"advance_invoice_ids", {advance}},
                                           {"payment_adjustments", adjustments}}}});
    ASSERT_TRUE(saved.is_object()) << saved;
    const auto id = saved["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(scalar<double>(fmt::format("SELECT gross_total FROM invoices WHERE id = {}", id)),
              (*preview)["gross_total"].get<double>());
    EXPECT_EQ(scalar<double>(fmt::format("SELECT amount_due FROM invoices WHERE id = {}", id)),
              (*preview)["amount_to_pay"].get<double>());

    // An advance that cannot be settled is refused beside the advances.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'draft' WHERE id = {}", advance));
    auto refused = answer("compute_invoice_amounts",
                          {{"lines", lines}, {"invoiceType", "SETTLEMENT"}, {"advanceInvoiceIds", {advance}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().field, "advance_invoice_ids");
    EXPECT_EQ(refused.error().value, "Faktura zaliczkowa ZAL/1 musi być zaakceptowana przez KSeF (status: draft)");
}

} // namespace

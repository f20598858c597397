// The VAT of a foreign-currency invoice in złoty: the NBP rate an issued
// invoice takes is also its VAT rate, unless the document states one, and
// its FA(3) document (P_14_xW, KursWaluty on each line) and its PDF say so.
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "crypto/primitives.hpp"
#include "invoice_pdf/pdf_scan.hpp"
#include "support/data_paths.hpp"
#include "support/fake_http.hpp"

namespace invoices_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class ForeignVat : public InvoiceDb {
  protected:
    ForeignVat() {
        today_is(2026, 12, 24);
        sql("UPDATE company_config SET nip = '5260250274', street = 'Prosta', building_number = '1', postal_code = "
            "'00-001', city = 'Warszawa' WHERE id = 1");
        // NBP's table of 23.12.2026 for whatever day is asked.
        nbp.server().Get(R"(/api/exchangerates/rates/a/(\w+)/([\d-]+)/)", [](const httplib::Request& request,
                                                                             httplib::Response& response) {
            response.set_content(fmt::format(R"({{"table":"A","code":"{}","rates":[{{"no":"255/A/NBP/2026",)"
                                             R"("effectiveDate":"2026-12-23","mid":4.2187}}]}})",
                                             request.matches[1].str()),
                                 "application/json");
        });
        nbp.start();
    }

    ordered_json run(std::string_view name, json args) {
        auto ctx = context();
        ctx.state->nbp_client.set_base_address(nbp.base_url());
        auto outcome =
            app_lib::commands::call_command(app_lib::commands::command_table(), ctx, tasks, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }

    // Two lines at 23%: 100.00 and 77.74 EUR net, 40.88 EUR of VAT in all.
    static json payload(const json& more) {
        json p = json::parse(R"({"issue_date": "2026-12-24", "currency_code": "EUR", "payment_method": "cash",
            "contractor_name": "Kupiec sp. z o.o.", "contractor_nip": "1234563218", "contractor_street": "Kupiecka",
            "contractor_building_number": "5", "contractor_postal_code": "30-001", "contractor_city": "Kraków",
            "line_items": [{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"},
                           {"name": "Wsparcie", "quantity": 2, "unit_net_price": 38.87, "vat_rate": "23"}]})");
        p.update(more);
        return p;
    }

    std::string pdf_text(std::int64_t id) {
        auto reply = run("generate_invoice_pdf", {{"id", id}, {"language", "pl"}});
        if (!reply.is_string()) throw std::runtime_error("generate_invoice_pdf: " + reply.dump());
        const auto pdf = app_lib::crypto::base64_decode(reply.get<std::string>());
        if (!pdf) throw std::runtime_error("generate_invoice_pdf: the reply is not base64");
        const auto file = temp_.path() / fmt::format("invoice-{}.pdf", id);
        std::ofstream(file, std::ios::binary) << *pdf;
        return pdf_test::run_command("pdftotext -enc UTF-8 '" + file.string() + "' - 2>/dev/null");
    }

    test_support::FakeHttpPeer nbp;
};

// What the document says of its rates, as created on each path: an issued
// invoice that states no rate takes NBP's for both; one that states its own
// (the parties' contract rate) keeps it apart from the VAT rate it states;
// one that states a rate but no VAT rate states its VAT in złoty at NBP's;
// a received one keeps what it states.
TEST_F(ForeignVat, TheNbpRateOfAnIssuedInvoiceStatesItsVatInZloty) {
    struct Case {
        const char* name;
        json more;
        std::optional<double> vat_rate;
        std::vector<std::string> xml;     // in the FA(3) document
        std::vector<std::string> not_xml; // nowhere in it
        std::vector<std::string> pdf;
    };
    const Case cases[] = {
        {"nbp",
         json::object(),
         4.2187,
         {"<P_14_1>40.88</P_14_1>", "<P_14_1W>172.46</P_14_1W>", "<KursUmowny>4.2187</KursUmowny>"},
         {},
         {"VAT w PLN", "172,46", "Kurs wymiany: 1 EUR = 4,2187 PLN", "Data kursu: 2026-12-23",
          "Tabela NBP: 255/A/NBP/2026"}},
        {"contract rate",
         {{"exchange_rate_info", {{"rate", 4.3}, {"date", "2026-12-20"}}}, {"vat_exchange_rate", 4.2187}},
         4.2187,
         {"<P_14_1W>172.46</P_14_1W>", "<KursUmowny>4.3000</KursUmowny>"},
         {},
         {"Kurs wymiany: 1 EUR = 4,3000 PLN", "Kurs do przeliczenia VAT: 1 EUR = 4,2187 PLN", "172,46"}},
        {"contract rate and a VAT rate of its own",
         {{"exchange_rate_info", {{"rate", 4.3}, {"date", "2026-12-20"}}}, {"vat_exchange_rate", 4.1}},
         4.1,
         {"<P_14_1W>167.61</P_14_1W>", "<KursUmowny>4.3000</KursUmowny>"},
         {},
         {"Kurs do przeliczenia VAT: 1 EUR = 4,1000 PLN", "167,61"}},
        {"a VAT rate of its own alone",
         {{"vat_exchange_rate", 4.1}},
         4.1,
         {"<P_14_1W>167.61</P_14_1W>", "<KursUmowny>4.2187</KursUmowny>"},
         {},
         {"Kurs wymiany: 1 EUR = 4,2187 PLN", "Kurs do przeliczenia VAT: 1 EUR = 4,1000 PLN", "167,61"}},
        {"stated rate alone",
         {{"exchange_rate_info", {{"rate", 4.3}, {"date", "2026-12-20"}}}, {"sale_date", "2026-12-22"}},
         4.2187,
         {"<P_14_1W>172.46</P_14_1W>", "<KursUmowny>4.3000</KursUmowny>"},
         {},
         {"Kurs wymiany: 1 EUR = 4,3000 PLN", "Kurs do przeliczenia VAT: 1 EUR = 4,2187 PLN", "172,46"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = run("create_invoice", {{"payload", payload(c.more)}});
        ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
        const auto id = created["invoice"]["id"].get<std::int64_t>();
        EXPECT_EQ(created["invoice"]["vat_exchange_rate"],
                  c.vat_rate ? ordered_json(*c.vat_rate) : ordered_json(nullptr));
        auto xml = run("generate_invoice_xml", {{"id", id}});
        ASSERT_TRUE(xml.is_string()) << xml.dump();
        const auto document = xml.get<std::string>();
        EXPECT_EQ(test_support::xsd_errors_of("fa3", document), "");
        for (const auto& part : c.xml) EXPECT_NE(document.find(part), std::string::npos) << part;
        for (const auto& part : c.not_xml) EXPECT_EQ(document.find(part), std::string::npos) << part;
        EXPECT_EQ(count_of(document, fmt::format("<KursWaluty>{:.4f}</KursWaluty>", c.vat_rate.value_or(0))),
                  c.vat_rate ? 2u : 0u);
        const auto text = pdf_text(id);
        for (const auto& part : c.pdf) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }

    auto received =
        run("create_invoice", {{"payload", payload({{"direction", "received"}, {"invoice_number", "Z/1"}})}});
    ASSERT_TRUE(received.is_object() && received.contains("invoice")) << received.dump();
    EXPECT_EQ(received["invoice"]["exchange_rate_info"]["rate"], 4.2187);
    EXPECT_TRUE(received["invoice"]["vat_exchange_rate"].is_null());
}

// An edit that gives the rate alone states the VAT in złoty at NBP's rate,
// as the invoice's creation does; one that gives the VAT rate keeps it, with
// the rate given or NBP's.
TEST_F(ForeignVat, AnEditThatGivesTheRateAloneStatesItsVatInZloty) {
    auto created = run("create_invoice", {{"payload", payload(json::object())}});
    ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
    const auto id = created["invoice"]["id"].get<std::int64_t>();
    struct Edit {
        json more;
        double rate, vat_rate;
    };
    const Edit edits[] = {
        {{{"exchange_rate_info", {{"rate", 4.3}, {"date", "2026-12-20"}}}}, 4.3, 4.2187},
        {{{"exchange_rate_info", {{"rate", 4.3}, {"date", "2026-12-20"}}}, {"vat_exchange_rate", 4.25}}, 4.3, 4.25},
        {{{"vat_exchange_rate", 4.25}}, 4.2187, 4.25},
    };
    for (const auto& [more, rate, vat_rate] : edits) {
        SCOPED_TRACE(more.dump());
        json edit = payload(more);
        edit["invoice_number"] = created["invoice"]["invoice_number"];
        auto edited = run("update_invoice", {{"id", id}, {"payload", edit}});
        ASSERT_TRUE(edited.is_object() && edited.contains("invoice")) << edited.dump();
        EXPECT_EQ(edited["invoice"]["exchange_rate_info"]["rate"], rate);
        EXPECT_EQ(edited["invoice"]["vat_exchange_rate"], vat_rate);
    }
}

// What the editor shows before saving is what the document will state: the
// VAT in złoty of each field, from the same lines and rate.
TEST_F(ForeignVat, ThePreviewStatesTheVatInZlotyAsTheDocumentWill) {
    const json lines = json::parse(R"([{"name": "A", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"},
        {"name": "B", "quantity": 3, "unit_net_price": 33.33, "vat_rate": "8"},
        {"name": "C", "quantity": 1, "unit_net_price": 50, "vat_rate": "zw", "vat_exemption_reason": "art. 43",
         "vat_exemption_reason_type": "statute"}])");
    auto preview =
        run("compute_invoice_amounts", {{"lines", lines}, {"currencyCode", "EUR"}, {"vatExchangeRate", 4.2187}});
    ASSERT_TRUE(preview.contains("vat_in_pln")) << preview.dump();
    auto created = run("create_invoice", {{"payload", payload({{"line_items", lines}})}});
    ASSERT_TRUE(created.contains("invoice")) << created.dump();
    const auto document = run("generate_invoice_xml", {{"id", created["invoice"]["id"]}}).get<std::string>();
    double total = 0;
    for (const auto& field : preview["vat_in_pln"]) {
        const auto name = field["field"].get<std::string>();
        EXPECT_NE(document.find(fmt::format("<{0}>{1:.2f}</{0}>", name, field["amount"].get<double>())),
                  std::string::npos)
            << name << "\n"
            << document;
        total += field["amount"].get<double>();
    }
    EXPECT_EQ(preview["vat_in_pln"].size(), 2u);
    EXPECT_DOUBLE_EQ(preview["vat_total_pln"].get<double>(), total);
    // In złoty, or without a rate, there is nothing to state.
    for (const json& args : {json{{"lines", lines}, {"currencyCode", "PLN"}, {"vatExchangeRate", 4.2187}},
                             json{{"lines", lines}, {"currencyCode", "EUR"}}})
        EXPECT_FALSE(run("compute_invoice_amounts", args).contains("vat_in_pln"));
}

} // namespace
} // namespace invoices_test

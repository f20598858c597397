// Every official FA(3) sample through the whole path a user takes: imported,
// completed where the form asks (the buyer's address, the corrected
// original), created, and generated again. The generated document must pass
// the schema and state the same parties, number, dates, currency, lines and
// totals as the original; a document whose own totals disagree with its lines
// is created from its lines and the import says so.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app_state.hpp"
#include "background/tasks.hpp"
#include "commands/invoices/xml_import.hpp"
#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "fa3/builder.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoice_pdf/document_data.hpp"
#include "invoices/documents.hpp"
#include "invoices/load.hpp"
#include "support/data_paths.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib;
using invoices_test::InvoiceDb;
using ksef::xml_parser::parse_fa_xml;
using ksef::xml_parser::ParsedFaInvoice;
using nlohmann::ordered_json;

// Some official samples name parties by NIPs whose check digit is wrong,
// which a save refuses; each gets the valid NIP that differs in its last
// digits. Only whole element texts change: account numbers hold the same digits.
std::string with_valid_nips(std::string xml) {
    const std::pair<std::string_view, std::string_view> swaps[] = {{"1010101010", "1010101016"},
                                                                   {"1212121212", "1212121200"},
                                                                   {"1122334455", "1122334406"},
                                                                   {"1234567890", "1234567802"}};
    for (const auto& [bad, good] : swaps) {
        const std::string text = fmt::format(">{}<", bad);
        for (auto at = xml.find(text); at != std::string::npos; at = xml.find(text, at))
            xml.replace(at + 1, bad.size(), good);
    }
    return xml;
}

class Fa3RoundTrip : public InvoiceDb {
  protected:
    Fa3RoundTrip() {
        today_is(2026, 3, 15); // FA(3) documents are created from September 2025 on
        // NBP's table A for any currency and day, as the user's form would fetch it.
        nbp.server().Get(R"(/api/exchangerates/rates/a/(\w+)/([\d-]+)/)", [](const httplib::Request& request,
                                                                             httplib::Response& response) {
            response.set_content(fmt::format(R"({{"table":"A","code":"{}","rates":[{{"no":"001/A/NBP/2025",)"
                                             R"("effectiveDate":"{}","mid":4.2512}}]}})",
                                             request.matches[1].str(), request.matches[2].str()),
                                 "application/json");
        });
        nbp.start();
    }

    ordered_json run(std::string_view name, nlohmann::json args) {
        auto ctx = context();
        ctx.state->nbp_client.set_base_address(nbp.base_url());
        auto outcome = commands::call_command(commands::command_table(), ctx, tasks, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }

    test_support::FakeHttpPeer nbp;

    // The company issues the sample: its seller's identity and address.
    void become_seller(const ParsedFaInvoice& original) {
        const auto& s = original.seller;
        auto text = [](const std::optional<std::string>& value, std::string_view fallback) {
            return value && !value->empty() ? *value : std::string(fallback);
        };
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "UPDATE company_config SET nip = ?, company_name = ?, street = ?, building_number = ?, postal_code = ?, "
            "city = ?, country_code = ?, address_line1 = ?, address_line2 = ? WHERE id = 1",
            s.tax_id_value.value_or(""), s.name, text(s.street, "Prosta"), text(s.building_number, "1"),
            text(s.postal_code, "00-001"), text(s.city, "Warszawa"), s.country_code, s.address_line1, s.address_line2));
    }

    // The buyer's address as the user completes it in the form, where the document leaves it out.
    void complete_stored_buyer_address(std::int64_t id) {
        sql(fmt::format(
            "UPDATE invoices SET contractor_building_number = COALESCE(NULLIF(contractor_building_number, ''), '1'), "
            "contractor_city = COALESCE(NULLIF(contractor_city, ''), 'Warszawa'), contractor_postal_code = CASE WHEN "
            "COALESCE(contractor_country_code, 'PL') = 'PL' THEN COALESCE(NULLIF(contractor_postal_code, ''), "
            "'00-001') ELSE contractor_postal_code END WHERE id = {} AND contractor_name IS NOT NULL AND NOT "
            "(COALESCE(contractor_country_code, 'PL') <> 'PL' AND contractor_address_line1 IS NOT NULL)",
            id));
    }

    // The originals a correction names, as the user would have them.
    void hold_corrected_originals(const ParsedFaInvoice& original) {
        for (const auto& ref : original.corrected_invoice_refs) {
            invoices_test::Row row;
            row.number = ref.invoice_number.value_or("ORIG");
            row.issue_date = ref.issue_date.value_or("2025-01-01");
            const auto id = insert(row);
            if (ref.ksef_number)
                sql(fmt::format("UPDATE invoices SET ksef_number = '{}' WHERE id = {}", *ref.ksef_number, id));
        }
    }
};

// What the form asks the user to fill in before saving: a Polish buyer's
// building number, postal code and city.
void complete_buyer_address(ordered_json& payload) {
    if (payload["contractor_name"].is_null()) return;
    const auto country = payload["contractor_country_code"];
    const bool polish = country.is_null() || country == "PL";
    if (!polish && !payload["contractor_address_line1"].is_null()) return;
    auto fill = [&](const char* key, const char* value) {
        if (payload[key].is_null() || payload[key] == "") payload[key] = value;
    };
    fill("contractor_building_number", "1");
    if (polish) fill("contractor_postal_code", "00-001");
    fill("contractor_city", "Warszawa");
}

std::map<int, std::pair<double, double>> totals_by_bucket(const ParsedFaInvoice& invoice) {
    std::map<int, std::pair<double, double>> out;
    for (const auto& row : invoice.vat_summary) {
        auto& sums = out[MUST(invoice_xml::vat_rate_bucket(row.vat_rate))];
        sums.first += row.net_amount;
        sums.second += row.vat_amount;
    }
    return out;
}

// `totals_within`: how far the generated totals may lie from the original's
// (the program computes them from the lines); none: not compared.
void expect_same_document(const ParsedFaInvoice& original, const ParsedFaInvoice& generated,
                          std::optional<double> totals_within) {
    EXPECT_EQ(generated.invoice_number, original.invoice_number);
    EXPECT_EQ(generated.issue_date, original.issue_date);
    EXPECT_EQ(generated.sale_date.value_or(original.issue_date), original.sale_date.value_or(original.issue_date));
    EXPECT_EQ(generated.currency_code, original.currency_code);
    EXPECT_EQ(generated.invoice_type, original.invoice_type);
    EXPECT_EQ(generated.seller.tax_id_value, original.seller.tax_id_value);
    EXPECT_EQ(generated.seller.name, original.seller.name);
    ASSERT_EQ(generated.buyer.has_value(), original.buyer.has_value());
    if (original.buyer) {
        EXPECT_EQ(generated.buyer->name, original.buyer->name);
        EXPECT_EQ(generated.buyer->tax_id_type, original.buyer->tax_id_type);
        EXPECT_EQ(generated.buyer->tax_id_value, original.buyer->tax_id_value);
    }
    ASSERT_EQ(generated.additional_subjects.size(), original.additional_subjects.size());
    for (std::size_t i = 0; i < original.additional_subjects.size(); ++i) {
        EXPECT_EQ(generated.additional_subjects[i].name, original.additional_subjects[i].name) << "Podmiot3 " << i;
        EXPECT_EQ(generated.additional_subjects[i].tax_id_value, original.additional_subjects[i].tax_id_value);
    }
    ASSERT_EQ(generated.line_items.size(), original.line_items.size());
    for (std::size_t i = 0; i < original.line_items.size(); ++i) {
        const auto& o = original.line_items[i];
        const auto& g = generated.line_items[i];
        SCOPED_TRACE(fmt::format("line {}", i + 1));
        EXPECT_EQ(g.name, o.name);
        EXPECT_EQ(g.vat_rate, o.vat_rate);
        EXPECT_EQ(g.unit, o.unit);
        EXPECT_EQ(g.has_quantity, o.has_quantity);
        EXPECT_DOUBLE_EQ(g.quantity, o.quantity);
        if (o.has_unit_net_price) {
            EXPECT_NEAR(g.unit_net_price, o.unit_net_price, 1e-8);
        }
        if (!o.has_net_amount && o.unit_gross_price != 0) {
            EXPECT_NEAR(g.unit_gross_price, o.unit_gross_price, 1e-8);
        }
        if (o.has_unit_net_price && o.discount) {
            EXPECT_NEAR(g.discount.value_or(0), *o.discount, 1e-8);
        }
        if (o.has_net_amount) {
            EXPECT_DOUBLE_EQ(g.net_amount, o.net_amount);
        }
        if (o.has_gross_amount && !o.has_net_amount) {
            EXPECT_DOUBLE_EQ(g.declared_gross_amount, o.declared_gross_amount);
        }
        EXPECT_EQ(g.is_before_correction, o.is_before_correction);
    }
    if (!totals_within) return;
    EXPECT_NEAR(generated.gross_total, original.gross_total, *totals_within);
    auto expected = totals_by_bucket(original);
    auto got = totals_by_bucket(generated);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [bucket, sums] : expected) {
        EXPECT_NEAR(got[bucket].first, sums.first, *totals_within) << "bucket " << bucket;
        EXPECT_NEAR(got[bucket].second, sums.second, *totals_within) << "bucket " << bucket;
    }
}

TEST_F(Fa3RoundTrip, EveryOfficialSampleComesBackTheSame) {
    std::vector<std::filesystem::path> samples;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::fa3_samples_dir()))
        if (entry.path().extension() == ".xml") samples.push_back(entry.path());
    std::sort(samples.begin(), samples.end());
    ASSERT_FALSE(samples.empty());
    for (const auto& path : samples) {
        SCOPED_TRACE(path.filename().string());
        sql("PRAGMA foreign_keys = OFF; DELETE FROM invoices; PRAGMA foreign_keys = ON;"); // one sample at a time
        const auto xml = with_valid_nips(test_support::read_file(path));
        const auto original = parse_fa_xml(xml);
        ASSERT_TRUE(original) << original.error().text();
        become_seller(*original);
        hold_corrected_originals(*original);

        auto imported = run("parse_invoice_xml", {{"xmlContent", xml}});
        ASSERT_TRUE(imported.is_object()) << imported.dump();
        const auto figures = commands::invoice_commands::check_stated_figures(*original);
        const auto warnings = imported["warnings"].get<std::vector<std::string>>();
        for (const auto& warning : figures.warnings)
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end());
        // Saved as it is, the document keeps the totals it states where they agree with its lines.
        std::optional<double> totals_within;
        if (figures.amounts.totals) totals_within = 0.001;

        auto created = run("save_invoice_xml", {{"xmlContent", xml}});
        ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
        complete_stored_buyer_address(created["invoice"]["id"].get<std::int64_t>());
        auto document = run("generate_invoice_xml", {{"id", created["invoice"]["id"]}});
        ASSERT_TRUE(document.is_string()) << document.dump();
        EXPECT_EQ(test_support::xsd_errors_of("fa3", document.get<std::string>()), "");
        const auto generated = parse_fa_xml(document.get<std::string>());
        ASSERT_TRUE(generated) << generated.error().text();
        expect_same_document(*original, *generated, totals_within);
    }

    // As the sample stands, the NIP with the wrong check digit is refused, by its field.
    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_1.xml");
    become_seller(*parse_fa_xml(xml));
    auto payload = run("parse_invoice_xml", {{"xmlContent", xml}})["payload"];
    complete_buyer_address(payload);
    EXPECT_EQ(run("create_invoice", {{"payload", payload}}),
              "Podmiot trzeci 11, NIP: NIP 1010101010 ma błędną cyfrę kontrolną.");
}

// Every sample whose own totals agree with its lines, issued by the company:
// it opens in the editor with the figures it states (a line stating its value
// and no unit price gets the price that gives it, an advance invoice without
// lines the lines of its advance, a document priced gross its own totals),
// the editor's running amounts are those figures, and saving the draft keeps
// them. The samples left out state totals that their lines do not give.
TEST_F(Fa3RoundTrip, AnIssuedDocumentOpensAndSavesWithTheFiguresItStates) {
    struct Case {
        const char* sample;
        std::size_t lines;
        double net, vat, gross;
    };
    const Case cases[] = {
        {"podstawowa_FA_3_Przyklad_2.xml", 2, 4001.49, 0, 4001.49},
        {"podstawowa_FA_3_Przyklad_3_brutto.xml", 2, 813.01, 186.99, 1000},
        {"podstawowa_FA_3_Przyklad_3_netto.xml", 2, 46, 10.58, 56.58},
        {"podstawowa_FA_3_Przyklad_4_EUR.xml", 1, 100, 23, 123},
        {"podstawowa_FA_3_Przyklad_5.xml", 2, 777, 178.71, 955.71},
        {"podstawowa_FA_3_Przyklad_WZ.xml", 1, 2843265, 653950.95, 3497215.95},
        {"podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml", 2, 777, 178.71, 955.71},
        {"poza_ue_FA_3_Przyklad_23.xml", 1, 8000, 0, 8000},
        {"qr_test_nip.xml", 2, 4001.49, 0, 4001.49},
        {"qr_test_osoba_fizyczna.xml", 2, 4001.49, 0, 4001.49},
        {"zalacznik_FA_3_Zalacznik_Przyklad_1.xml", 4, 12948.01, 2978.04, 15926.05},
        {"zalacznik_FA_3_Zalacznik_Przyklad_2.xml", 14, 14425.53, 3317.87, 17743.4},
        {"zaliczkowa_FA_3_Przyklad_1.xml", 1, 81.3, 18.7, 100},
        {"zaliczkowa_FA_3_Przyklad_3.xml", 1, 1231.93, 283.34, 1515.27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        sql("PRAGMA foreign_keys = OFF; DELETE FROM invoices; PRAGMA foreign_keys = ON;");
        const auto xml = with_valid_nips(test_support::read_file(test_support::fa3_samples_dir() / c.sample));
        const auto original = parse_fa_xml(xml);
        ASSERT_TRUE(original) << original.error().text();
        become_seller(*original);
        auto imported = run("parse_invoice_xml", {{"xmlContent", xml}});
        ASSERT_TRUE(imported.is_object()) << imported.dump();
        auto payload = imported["payload"];
        ASSERT_EQ(payload["direction"], "issued");
        ASSERT_EQ(payload["line_items"].size(), c.lines);
        EXPECT_EQ(imported["totals"],
                  (ordered_json{{"net_total", c.net}, {"vat_total", c.vat}, {"gross_total", c.gross}}));

        // The editor's running amounts for the lines as they came.
        auto preview = run("compute_invoice_amounts", {{"lines", payload["line_items"]},
                                                       {"invoiceType", payload["invoice_type"]},
                                                       {"currencyCode", payload["currency_code"]},
                                                       {"sourceXml", xml}});
        ASSERT_TRUE(preview.is_object()) << preview.dump();
        EXPECT_EQ(preview["from_document"], true);
        EXPECT_DOUBLE_EQ(preview["net_total"].get<double>(), c.net);
        EXPECT_DOUBLE_EQ(preview["vat_total"].get<double>(), c.vat);
        EXPECT_DOUBLE_EQ(preview["gross_total"].get<double>(), c.gross);
        for (std::size_t i = 0; i < original->line_items.size(); ++i) {
            const auto& stated = original->line_items[i];
            const auto& line = preview["lines"][i];
            // The program's own computation of the line gives what the line states.
            EXPECT_FALSE(line.contains("computed")) << "line " << i + 1 << ": " << line.dump();
            if (stated.has_net_amount) {
                EXPECT_DOUBLE_EQ(line["net"].get<double>(), stated.net_amount) << "line " << i + 1;
            }
            if (stated.has_gross_amount) {
                EXPECT_DOUBLE_EQ(line["gross"].get<double>(), stated.declared_gross_amount) << "line " << i + 1;
            }
        }

        // Saved from the editor, the draft keeps them.
        complete_buyer_address(payload);
        auto created = run("create_invoice", {{"payload", payload}, {"sourceXml", xml}});
        ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
        EXPECT_DOUBLE_EQ(created["invoice"]["net_total"].get<double>(), c.net);
        EXPECT_DOUBLE_EQ(created["invoice"]["vat_total"].get<double>(), c.vat);
        EXPECT_DOUBLE_EQ(created["invoice"]["gross_total"].get<double>(), c.gross);
    }
}

// A document read from a file keeps the rates it states: one that gives its
// contract rate but no rate for its VAT in złoty is not given NBP's.
TEST_F(Fa3RoundTrip, ADocumentFromAFileKeepsTheRatesItStates) {
    auto xml = test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_4_EUR.xml");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"<P_14_1W>99.36</P_14_1W>", ""},
          {"<KursWaluty>4.3200</KursWaluty>", ""},
          {"    </Fa>", "<WarunkiTransakcji><KursUmowny>4.3200</KursUmowny><WalutaUmowna>EUR</WalutaUmowna>"
                        "</WarunkiTransakcji></Fa>"}}) {
        const auto at = xml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        xml.replace(at, from.size(), to);
    }
    become_seller(*parse_fa_xml(xml));
    auto imported = run("parse_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(imported.is_object()) << imported.dump();
    auto payload = imported["payload"];
    ASSERT_EQ(payload["exchange_rate_info"]["rate"], 4.32) << payload.dump();
    ASSERT_TRUE(payload["vat_exchange_rate"].is_null()) << payload.dump();
    complete_buyer_address(payload);
    auto created = run("create_invoice", {{"payload", payload}, {"sourceXml", xml}});
    ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
    EXPECT_EQ(created["invoice"]["exchange_rate_info"]["rate"], 4.32);
    EXPECT_TRUE(created["invoice"]["vat_exchange_rate"].is_null()) << created["invoice"].dump();
}

// A draft opened from a document keeps its figures only while its lines are
// the document's: a quantity changed, a line added or a template's lines
// taken have every amount computed, and the preview says where the
// program's computation differs from what stands.
TEST_F(Fa3RoundTrip, AChangedLineHasTheProgramComputeTheDraft) {
    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_3_brutto.xml");
    become_seller(*parse_fa_xml(xml));
    auto payload = run("parse_invoice_xml", {{"xmlContent", xml}})["payload"];
    const auto preview = [&](const ordered_json& lines) {
        return run("compute_invoice_amounts", {{"lines", lines}, {"sourceXml", xml}});
    };
    auto kept = preview(payload["line_items"]);
    EXPECT_EQ(kept["from_document"], true);
    EXPECT_EQ(kept["computed"], (ordered_json{{"net", 813.0}, {"vat", 187.0}, {"gross", 1000.0}}));
    EXPECT_DOUBLE_EQ(kept["net_total"].get<double>(), 813.01);

    auto changed = payload["line_items"];
    changed[1]["quantity"] = 2;
    auto computed = preview(changed);
    EXPECT_EQ(computed["from_document"], false);
    EXPECT_FALSE(computed.contains("computed"));
    EXPECT_DOUBLE_EQ(computed["gross_total"].get<double>(), 1499.99); // two at a gross 500.00, as computed
    auto added = payload["line_items"];
    added.push_back(added[0]);
    EXPECT_EQ(preview(added)["from_document"], false);

    complete_buyer_address(payload);
    payload["line_items"] = changed;
    auto created = run("create_invoice", {{"payload", payload}, {"sourceXml", xml}});
    ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
    EXPECT_DOUBLE_EQ(created["invoice"]["net_total"].get<double>(), 1219.5);
    EXPECT_DOUBLE_EQ(created["invoice"]["gross_total"].get<double>(), 1499.99);
}

// A settlement saved as it is, with the advance invoice it names held:
// the deduction line of that advance comes after the document's lines, and
// the document's own figures still stand for its lines and totals.
TEST_F(Fa3RoundTrip, ASettlementKeepsItsFiguresBesideTheDeductionOfItsAdvance) {
    const auto advance_xml =
        test_support::read_file(test_support::fa3_samples_dir() / "zaliczkowa_FA_3_Przyklad_1.xml");
    become_seller(*parse_fa_xml(advance_xml));
    auto advance = run("save_invoice_xml", {{"xmlContent", advance_xml}});
    ASSERT_TRUE(advance.is_object() && advance.contains("invoice")) << advance.dump();
    // The two samples name different buyers; a settlement takes only its own buyer's advance.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', contractor_nip = '1111111111' WHERE id = {}",
                    advance["invoice"]["id"].get<std::int64_t>()));

    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / "rozliczeniowa_FA_3_Przyklad_1.xml");
    auto created = run("save_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
    ASSERT_EQ(created["line_items"].size(), 2u) << created["line_items"].dump();
    EXPECT_EQ(created["line_items"][1]["name"], "Rozliczenie zaliczki nr ABC/TEST/DEF");
    EXPECT_DOUBLE_EQ(created["line_items"][0]["net_amount"].get<double>(), 100);
    EXPECT_DOUBLE_EQ(created["invoice"]["net_total"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(created["invoice"]["gross_total"].get<double>(), 0);
}

// Advance and settlement invoices state totals apart from their lines: the
// import keeps them, with the document's accounts, through the create path.
TEST_F(Fa3RoundTrip, AdvanceAndSettlementKeepTheirTotalsAndAccounts) {
    struct Case {
        const char* sample;
        double net, vat, gross;
        std::vector<std::string> accounts; // name:number as stored
    };
    const Case cases[] = {
        {"rozliczeniowa_FA_3_Przyklad_1.xml", 0, 0, 0, {}},
        {"zaliczkowa_FA_3_Przyklad_1.xml", 81.3, 18.7, 100, {}},
        {"zaliczkowa_FA_3_Przyklad_2.xml", 2699.95, 620.99, 3320.94, {}},
        {"zaliczkowa_FA_3_Przyklad_3.xml", 1231.93, 283.34, 1515.27, {}},
        {"podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml",
         777,
         178.71,
         955.71,
         {"Rachunek faktora:62101000000000001234567890", "Rachunek faktora:27102010260000098765432101"}},
        {"zalacznik_FA_3_Zalacznik_Przyklad_1.xml", 12948.01, 2978.04, 15926.05, {":12345678901234567890123456"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        sql("PRAGMA foreign_keys = OFF; DELETE FROM invoices; PRAGMA foreign_keys = ON;");
        auto imported =
            run("parse_invoice_xml",
                {{"xmlContent", with_valid_nips(test_support::read_file(test_support::fa3_samples_dir() / c.sample))}});
        ASSERT_TRUE(imported.is_object()) << imported.dump();
        for (const auto& warning : imported["warnings"])
            EXPECT_FALSE(warning.get<std::string>().starts_with("Sumy podane")) << warning;
        // Stored as it is, the document keeps what it states.
        auto created =
            run("save_invoice_xml",
                {{"xmlContent", with_valid_nips(test_support::read_file(test_support::fa3_samples_dir() / c.sample))}});
        ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
        const auto id = created["invoice"]["id"].get<std::int64_t>();
        EXPECT_DOUBLE_EQ(scalar<double>(fmt::format("SELECT net_total FROM invoices WHERE id = {}", id)), c.net);
        EXPECT_DOUBLE_EQ(scalar<double>(fmt::format("SELECT vat_total FROM invoices WHERE id = {}", id)), c.vat);
        EXPECT_DOUBLE_EQ(scalar<double>(fmt::format("SELECT gross_total FROM invoices WHERE id = {}", id)), c.gross);
        std::vector<std::string> accounts;
        for (const auto& account : created["bank_accounts"])
            accounts.push_back(account["account_name"].get<std::string>() + ":" +
                               account["account_number"].get<std::string>());
        EXPECT_EQ(accounts, c.accounts);
    }
}

// The order an advance invoice is paid on comes along: it is stored with the
// invoice, printed on its PDF and stated again by the document it issues.
TEST_F(Fa3RoundTrip, AnAdvanceInvoiceKeepsItsOrder) {
    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / "zaliczkowa_FA_3_Przyklad_1.xml");
    const auto original = parse_fa_xml(xml);
    ASSERT_TRUE(original);
    become_seller(*original);
    auto imported = run("parse_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(imported.is_object()) << imported.dump();
    EXPECT_EQ(imported["payload"]["order"]["value"], 123.0);
    auto created = run("save_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(created.is_object() && created.contains("invoice")) << created.dump();
    const auto id = created["invoice"]["id"].get<std::int64_t>();
    complete_stored_buyer_address(id);

    auto full = MUST(invoices::load_invoice_by_id(pool, 1, id));
    ASSERT_TRUE(full.order);
    EXPECT_EQ(full.order, original->order);
    auto company = MUST(invoices::load_company_and_bank_account(pool, 1, std::nullopt)).company;
    const auto data = MUST(invoice_pdf::build_pdf_data(full, company, {}));
    EXPECT_NE(data["sections_summary"].dump().find("Wartość zamówienia (z VAT)"), std::string::npos);

    auto document = run("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(document.is_string()) << document.dump();
    EXPECT_EQ(test_support::xsd_errors_of("fa3", document.get<std::string>()), "");
    const auto generated = parse_fa_xml(document.get<std::string>());
    ASSERT_TRUE(generated && generated->order);
    EXPECT_EQ(*generated->order, *original->order);

    // Edited without it, the invoice keeps its order.
    auto payload = imported["payload"];
    complete_buyer_address(payload);
    payload["order"] = nullptr;
    auto updated = run("update_invoice", {{"id", id}, {"payload", payload}});
    ASSERT_TRUE(updated.is_object()) << updated.dump();
    EXPECT_TRUE(MUST(invoices::load_invoice_by_id(pool, 1, id)).order.has_value());
}

// A settlement invoice is linked to the advance invoices it deducts that the
// company holds and its save takes; the others are named in a warning. A
// received advance is not settled here, so the received settlement keeps
// the document's amounts and is saved without the link.
TEST_F(Fa3RoundTrip, SettlementLinksItsAdvances) {
    invoices_test::Row advance;
    advance.number = "ZAL/1";
    advance.type = "ADVANCE";
    advance.direction = "received";
    const auto id = insert(advance);
    sql(fmt::format("UPDATE invoices SET ksef_number = '5451824119-20251202-0100A0E87267-21' WHERE id = {}", id));
    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / "rozliczeniowa_FA_3_Przyklad_1.xml");
    auto imported = run("parse_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(imported.is_object()) << imported.dump();
    EXPECT_EQ(imported["payload"]["advance_invoice_ids"], nullptr);
    EXPECT_EQ(imported["warnings"],
              ordered_json::array({"Faktura zaliczkowa ZAL/1 jest fakturą otrzymaną — rozliczyć można tylko zaliczkę "
                                   "wystawioną — rozliczenie zachowa kwoty z pliku XML bez powiązania z nią.",
                                   "Nie znaleziono w aplikacji faktury zaliczkowej ABC/TEST/DEF "
                                   "— rozliczenie zachowa kwoty z pliku XML bez powiązania z nią."}));
    auto saved = run("save_invoice_xml", {{"xmlContent", xml}});
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_advance_links"), 0);
}

// A foreign-currency draft saved while NBP did not answer states no rate.
// The rate fetched later, from the invoice's page or by the background
// back-fill, is the one its FA(3) document and its PDF state, as if NBP had
// answered when it was saved (the sale date's table, else the issue date's),
// its VAT in złoty included; a rate the user stated stays as it is.
TEST_F(Fa3RoundTrip, ARateFetchedLaterIsTheOneADraftWithoutOneStates) {
    sql("UPDATE company_config SET street = 'Prosta', building_number = '1', postal_code = '00-001', city = "
        "'Warszawa' WHERE id = 1");
    const auto draft = [&](const char* number, std::optional<ordered_json> rate) {
        ordered_json payload = {
            {"invoice_number", number},
            {"issue_date", "2026-03-10"},
            {"currency_code", "EUR"},
            {"contractor_name", "Kupiec sp. z o.o."},
            {"contractor_nip", "1234563218"},
            {"contractor_street", "Kupiecka"},
            {"contractor_building_number", "5"},
            {"contractor_postal_code", "30-001"},
            {"contractor_city", "Kraków"},
            {"payment_method", "cash"},
            {"line_items", {{{"name", "Usługa"}, {"quantity", 2}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}};
        if (rate) payload["exchange_rate_info"] = *rate;
        auto ctx = context();
        ctx.state->nbp_client.set_base_address("http://127.0.0.1:9"); // NBP does not answer
        auto created =
            commands::call_command(commands::command_table(), ctx, tasks, "create_invoice", {{"payload", payload}});
        if (!created) throw std::runtime_error("create_invoice: " + created.error().dump());
        return (*created)["invoice"]["id"].get<std::int64_t>();
    };
    const auto from_page = draft("FV/EUR/1", std::nullopt);
    const auto from_backfill = draft("FV/EUR/2", std::nullopt);
    const auto stated = draft("FV/EUR/3", ordered_json{{"rate", 4.1}, {"date", "2026-03-06"}, {"table_no", "T"}});
    ASSERT_FALSE(MUST(invoices::load_invoice_by_id(pool, 1, from_page)).invoice.exchange_rate_info);

    // "Pobierz kurs NBP" on the invoice's page; the back-fill for the rest.
    for (const auto id : {from_page, stated}) {
        auto fetched = run("update_invoice_nbp_rate", {{"id", id}, {"currencyCode", "EUR"}, {"date", "2026-03-10"}});
        ASSERT_TRUE(fetched.is_object()) << fetched.dump();
    }
    auto ctx = context();
    ctx.state->nbp_client.set_base_address(nbp.base_url());
    std::stop_source running;
    background::backfill_nbp_rates(ctx.state->db_pool, ctx.state->nbp_client, running.get_token(), {{}, {}});

    struct Case {
        std::int64_t id;
        db::models::ExchangeRateInfo rate;
        std::optional<double> vat_rate; // the rate its VAT is stated in złoty at
    };
    const Case cases[] = {
        {from_page, {4.2512, "2026-03-09", "001/A/NBP/2025"}, 4.2512},
        {from_backfill, {4.2512, "2026-03-09", "001/A/NBP/2025"}, 4.2512},
        {stated, {4.1, "2026-03-06", "T"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto full = MUST(invoices::load_invoice_by_id(pool, 1, c.id));
        EXPECT_EQ(full.invoice.exchange_rate_info, c.rate);
        EXPECT_EQ(full.invoice.nbp_rate, 4.2512);
        const auto company = MUST(invoices::load_company_and_bank_account(pool, 1, std::nullopt)).company;
        const auto data = MUST(invoice_pdf::build_pdf_data(full, company, {}));
        EXPECT_EQ(data["has_exchange_rate"], true);
        EXPECT_EQ(data["exchange_rate_date_text"], c.rate.date);
        EXPECT_EQ(data["exchange_rate_table_no_text"], c.rate.table_no);

        auto document = run("generate_invoice_xml", {{"id", c.id}});
        ASSERT_TRUE(document.is_string() && document.get<std::string>().starts_with("<")) << document.dump();
        EXPECT_EQ(test_support::xsd_errors_of("fa3", document.get<std::string>()), "");
        const auto generated = MUST(parse_fa_xml(document.get<std::string>()));
        ASSERT_TRUE(generated.exchange_rate);
        EXPECT_EQ(*generated.exchange_rate, c.rate.rate);
        EXPECT_EQ(full.invoice.vat_exchange_rate, c.vat_rate);
        EXPECT_EQ(generated.vat_exchange_rate, c.vat_rate);
    }
}

// The causes one by one, each on the smallest document that shows it.
TEST(Fa3Totals, StatedTotalsAgainstTheLines) {
    struct Case {
        const char* what;
        const char* fa;
        const char* warning; // empty: the stated totals are kept
    };
    const Case cases[] = {
        {"gross lines rounded per line keep the document's VAT",
         "<P_13_1>813.01</P_13_1><P_14_1>186.99</P_14_1><P_15>1000</P_15>"
         "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>1</P_8B><P_9B>500</P_9B><P_11A>500</P_11A>"
         "<P_12>23</P_12></FaWiersz><FaWiersz><NrWierszaFa>2</NrWierszaFa><P_7>b</P_7><P_8B>1</P_8B>"
         "<P_9B>500</P_9B><P_11A>500</P_11A><P_12>23</P_12></FaWiersz>",
         ""},
        {"a totals-only document keeps its totals", "<P_13_1>-100</P_13_1><P_14_1>-23</P_14_1><P_15>-123</P_15>", ""},
        {"a gross total a grosz from its line keeps the document's totals",
         "<P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123.01</P_15>"
         "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>1</P_8B><P_9A>100</P_9A><P_11>100</P_11>"
         "<P_12>23</P_12></FaWiersz>",
         ""},
        {"a gross total two grosze from its line gives the warning, though net and VAT agree",
         "<P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123.02</P_15>"
         "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>1</P_8B><P_9A>100</P_9A><P_11>100</P_11>"
         "<P_12>23</P_12></FaWiersz>",
         "Sumy podane w pliku XML (netto 100,00, VAT 23,00, brutto 123,02) różnią się od sum pozycji faktury (netto "
         "100,00, VAT 23,00, brutto 123,00). Po zapisie faktura będzie miała kwoty pozycji — sprawdź ją."},
        {"totals beyond rounding give the warning with both figures",
         "<P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123</P_15>"
         "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>a</P_7><P_8B>20</P_8B><P_9A>1000</P_9A><P_10>100</P_10>"
         "<P_11>18000</P_11><P_12>23</P_12></FaWiersz>",
         "Sumy podane w pliku XML (netto 100,00, VAT 23,00, brutto 123,00) różnią się od sum pozycji faktury (netto "
         "18000,00, VAT 4140,00, brutto 22140,00). Po zapisie faktura będzie miała kwoty pozycji — sprawdź ją."},
    };
    for (const auto& c : cases) {
        auto parsed = parse_fa_xml(fmt::format(
            "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>"
            "<Podmiot1><DaneIdentyfikacyjne><NIP>5260000001</NIP><Nazwa>S</Nazwa></DaneIdentyfikacyjne></Podmiot1>"
            "<Fa><KodWaluty>PLN</KodWaluty><P_1>2025-01-02</P_1><P_2>FV/1</P_2>{}</Fa></Faktura>",
            c.fa));
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
        const auto figures = commands::invoice_commands::check_stated_figures(*parsed);
        EXPECT_EQ(figures.warnings, c.warning[0] ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(figures.amounts.totals.has_value(), std::string_view(c.warning).empty()) << c.what;
        if (figures.amounts.totals) {
            EXPECT_EQ(figures.amounts.totals->gross_total, parsed->gross_total) << c.what;
        }
    }
}

} // namespace

// The console's reading of invoice references and the company of a command,
// on a real database.
#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "cli/line_items.hpp"
#include "cli/mod.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tolvka_cli::cli;
using tolvka_cli::cli::registry::InvoiceRef;

// Checks how an invoice reference, a company choice and raw line items are resolved against real
// rows, comparing ids, completed JSON or exact Polish error texts. SetUp opens a migrated pool and
// fills it with rows that clash on purpose, and the tests then call the resolving functions on
// that pool, mostly as company 1. Line items go through the local helper resolve, which hands back
// the outcome text together with the invoice as the call left it. The expected values depend on
// the seeded ids, numbers and currencies, so a changed row means rechecking the tables below.
class ConsoleDatabase : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        auto c = MUST(pool_->acquire());
        // The rows are near misses of each other. Id 12 belongs to company 2 while the invoice
        // numbered '12' is id 20 of company 1, and ' 4' and '0x0C' are numbers that a lenient
        // integer reader would take for ids 4 and 12. Company 3 is inactive, product 2 is
        // inactive, product 3 belongs to company 2, and product 4 keeps its currency in lower
        // case.
        MUST(c->execute_batch(R"sql(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), (2, 'B', '7740001454');
            INSERT INTO company_config (id, company_name, nip, is_active) VALUES (3, 'C', '1111111111', 0);
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
              (4, 1, 'issued', 'FV/DUP', '2026-01-02', 'VAT', 'draft'),
              (9, 1, 'issued', 'FV/DUP', '2026-01-02', 'VAT', 'draft'),
              (11, 1, 'issued', 'FV/DUP', '2026-01-02', 'VAT', 'draft'),
              (12, 2, 'issued', 'FV/12', '2026-01-02', 'VAT', 'draft'),
              (20, 1, 'issued', '12', '2026-01-02', 'VAT', 'draft'),
              (21, 1, 'issued', ' 4', '2026-01-02', 'VAT', 'draft'),
              (22, 1, 'issued', '0x0C', '2026-01-02', 'VAT', 'draft'),
              (-5, 1, 'issued', 'FV/M5', '2026-01-02', 'VAT', 'draft');
            INSERT INTO products (id, company_id, name, unit, unit_net_price, vat_rate, currency_code, pkwiu,
                                  deposit_per_unit, is_active) VALUES
              (1, 1, 'Kawa', 'kg', 50, '23', 'EUR', '10.83', 0.5, 1),
              (2, 1, 'Stary', 'szt.', 10, '8', 'PLN', '', NULL, 0),
              (3, 2, 'Cudzy', 'szt.', 10, '8', 'PLN', '', NULL, 1),
              (4, 1, 'Herbata', 'szt.', 7, '5', 'pln', '', NULL, 1);
        )sql"));
    }
    // Opened again by SetUp for each test, and used both by the code under test and by direct SQL.
    app_lib::db::Pool pool_;
};

TEST_F(ConsoleDatabase, InvoiceReferencesStayWithinTheCompany) {
    struct Case {
        InvoiceRef reference;
        // Holds the id when the reference must resolve, or the whole error text when it must be
        // refused.
        std::variant<std::int64_t, std::string> expected;
    };
    // A reference made from text tries the id within the company first and then the invoice
    // number. So "12" misses as an id, because that row is company 2's, and ends at id 20, whose
    // number is '12'. InvoiceRef{12, nullopt} carries no text to fall back on, so the same id is
    // refused.
    const Case cases[] = {
        {InvoiceRef::from_text("4"), 4},
        {InvoiceRef::from_text("+4"), 4},
        {InvoiceRef::from_text("-5"), -5},
        // One sign at most: a second one makes the text an invoice number.
        {InvoiceRef::from_text("+-5"), std::string("Nie znaleziono faktury o ID lub numerze '+-5'")},
        {InvoiceRef::from_text("-+5"), std::string("Nie znaleziono faktury o ID lub numerze '-+5'")},
        {InvoiceRef::from_text("--5"), std::string("Nie znaleziono faktury o ID lub numerze '--5'")},
        // Another company's id: the digits are read as an invoice number.
        {InvoiceRef::from_text("12"), 20},
        {InvoiceRef::from_text(" 4"), 21},
        {InvoiceRef::from_text("0x0C"), 22},
        {InvoiceRef::from_text(""), std::string("Nie znaleziono faktury o ID lub numerze ''")},
        {InvoiceRef::from_text("FV/12"), std::string("Nie znaleziono faktury o ID lub numerze 'FV/12'")},
        {InvoiceRef::from_text("FV/DUP"),
         std::string("Znaleziono 3 faktur o numerze 'FV/DUP' (ID: [4, 9, 11]). Uzyj ID zamiast numeru.")},
        {InvoiceRef{9, std::nullopt}, 9},
        // An id of another company's invoice is refused like an unknown one.
        {InvoiceRef{12, std::nullopt}, std::string("Nie znaleziono faktury o ID lub numerze '12'")},
        {InvoiceRef{999, std::nullopt}, std::string("Nie znaleziono faktury o ID lub numerze '999'")},
    };
    for (const Case& c : cases) {
        auto id = resolve_invoice_id(c.reference, pool_, 1);
        // A reference without text is labelled by its id, so a failing case can still be told
        // apart.
        const std::string label = c.reference.text ? *c.reference.text : std::to_string(c.reference.id);
        if (const auto* expected = std::get_if<std::int64_t>(&c.expected)) {
            // The result must hold a value before it is dereferenced below, hence ASSERT here and
            // EXPECT for the comparison. A failed ASSERT also ends the test, leaving later cases
            // untried.
            ASSERT_TRUE(id) << label << ": " << id.error().text();
            EXPECT_EQ(*id, *expected) << label;
        } else {
            ASSERT_FALSE(id) << label;
            EXPECT_EQ(id.error().text(), std::get<std::string>(c.expected)) << label;
        }
    }
}

TEST_F(ConsoleDatabase, CompanyComesFromTheOverrideOrTheActiveOne) {
    EXPECT_EQ(*resolve_company_context(pool_, 2), 2);
    // Companies 1 and 2 both qualify here, and without an override the answer is 1.
    EXPECT_EQ(*resolve_company_context(pool_, std::nullopt), 1);
    // Company 3 exists but is inactive and 999 has no row. Both get the same text, so the caller
    // can't tell the two apart.
    for (std::int64_t missing : {3, 999}) {
        auto company = resolve_company_context(pool_, missing);
        ASSERT_FALSE(company);
        EXPECT_EQ(company.error().text(),
                  "Firma o ID " + std::to_string(missing) + " nie istnieje lub jest nieaktywna");
    }
    // This deactivates the companies used above, so it has to stay after those checks.
    MUST(MUST(pool_->acquire())->execute_batch("UPDATE company_config SET is_active = 0"));
    auto none = resolve_company_context(pool_, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Brak aktywnej firmy. Uzyj --company-id lub skonfiguruj firme w aplikacji.");
}

// "ok" with the resolved lines, or the failure text; warnings collected.
std::pair<std::string, nlohmann::json> resolve(const app_lib::db::Pool& pool, std::string invoice_text,
                                               std::string* warnings = nullptr) {
    // Parsed into a local that resolve_cli_line_items edits in place. It is returned on failure
    // too, next to the error text.
    nlohmann::json invoice = nlohmann::json::parse(invoice_text);
    std::FILE* sink = std::tmpfile();
    auto resolved = resolve_cli_line_items(invoice, 1, pool, sink);
    if (warnings) {
        // The stream was just written, so its position is at the end. Without the rewind the read
        // would return nothing.
        std::rewind(sink);
        char buffer[1024] = {};
        // Reads at most 1023 bytes, so a longer warning text would arrive cut.
        warnings->assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, sink));
    }
    std::fclose(sink);
    if (!resolved) return {resolved.error().text(), invoice};
    return {"ok", invoice};
}

TEST_F(ConsoleDatabase, LineItemsAreCheckedAndCompletedFromProducts) {
    struct Case {
        const char* invoice;
        const char* outcome;
    };
    // Some rows fix the order of checks: product 99 with quantity 0 reports the quantity, so that
    // is tested before the product is looked up. With "eur", product 1 (EUR) passes and the
    // failure is on line_items[1], so case is ignored when comparing. A missing currency_code
    // counts as PLN.
    const Case failures[] = {
        {R"({"line_items": null})", "Brak pola 'line_items' w danych faktury"},
        {R"({})", "Brak pola 'line_items' w danych faktury"},
        {R"({"currency_code": 5, "line_items": []})", "Pole 'currency_code' musi być tekstem (np. \"PLN\", \"EUR\")"},
        {R"({"line_items": [{"product_id": 99, "quantity": 0}]})",
         "line_items[0]: quantity musi być większa od zera (podano: 0)"},
        {R"({"line_items": [{"name": "A", "unit_net_price": 1, "vat_rate": "23", "quantity": -1.5}]})",
         "line_items[0]: quantity musi być większa od zera (podano: -1.5)"},
        {R"({"line_items": [{"name": "A", "unit_net_price": 1, "vat_rate": "23", "quantity": -1e-7}]})",
         "line_items[0]: quantity musi być większa od zera (podano: -0.0000001)"},
        {R"({"line_items": [{"product_id": 3, "quantity": 1}]})",
         "line_items[0]: Produkt nie istnieje lub nie należy do aktywnej firmy"},
        {R"({"line_items": [{"product_id": 2, "quantity": 1}]})", "line_items[0]: produkt id=2 jest nieaktywny"},
        {R"({"line_items": [{"product_id": 1, "quantity": 1}]})",
         "line_items[0]: waluta produktu id=1 (EUR) nie zgadza się z walutą faktury (PLN)"},
        {R"({"currency_code": "eur", "line_items": [{"product_id": 1, "quantity": 1}, {"product_id": 4, "quantity": 1}]})",
         "line_items[1]: waluta produktu id=4 (pln) nie zgadza się z walutą faktury (EUR)"},
        {R"({"line_items": [{"quantity": 1, "unit_net_price": 1, "vat_rate": "23"}]})",
         "line_items[0]: brak pola 'name' (wymagane gdy brak product_id)"},
        {R"({"line_items": [{"name": "A", "quantity": 1, "vat_rate": "23"}]})",
         "line_items[0]: brak pola 'unit_net_price' lub 'unit_gross_price' (jedno z nich wymagane gdy brak "
         "product_id)"},
        {R"({"line_items": [{"name": "A", "quantity": 1, "unit_gross_price": 2}]})",
         "line_items[0]: brak pola 'vat_rate' (wymagane gdy brak product_id)"},
    };
    for (const Case& c : failures) EXPECT_EQ(resolve(pool_, c.invoice).first, c.outcome) << c.invoice;
    // Wrong JSON types are reported in another form than the rule failures above: a dotted path
    // that counts lines from 1, so the first line is line_items.1 and not line_items[0].
    EXPECT_EQ(resolve(pool_, R"({"line_items": {}})").first, "Pole line_items: wartość musi być listą (jest obiekt).");
    EXPECT_EQ(
        resolve(pool_, R"({"line_items": [{"name": "A", "quantity": "1", "unit_net_price": 1, "vat_rate": "23"}]})")
            .first,
        "Pole line_items.1.quantity: wartość musi być liczbą (jest \"1\").");

    auto [empty, empty_invoice] = resolve(pool_, R"({"line_items": [], "other": 1})");
    EXPECT_EQ(empty, "ok");
    // Comparing the whole dump shows that an unknown key survives and that no currency_code is
    // added.
    EXPECT_EQ(empty_invoice.dump(), R"({"line_items":[],"other":1})");

    std::string warnings;
    // Product 1 appears twice, which gives a warning but still succeeds.
    auto [ok, invoice] = resolve(pool_, R"({"currency_code": "eur", "line_items": [
        {"product_id": 1, "quantity": 2},
        {"product_id": 1, "quantity": 1, "deposit_per_unit": null, "unit_net_price": 9, "unit_gross_price": 12,
         "name": "Kawa ziarnista"},
        {"name": "Usluga", "quantity": 1, "unit_gross_price": 123, "vat_rate": "23"}]})",
                                 &warnings);
    ASSERT_EQ(ok, "ok");
    EXPECT_EQ(warnings, "Uwaga: product_id=1 pojawia się więcej niż raz w line_items — czy to zamierzone?\n");
    // The currency is compared without regard to case, but the document keeps it as typed.
    EXPECT_EQ(invoice["currency_code"], "eur");
    const auto& lines = invoice["line_items"];
    ASSERT_EQ(lines.size(), 3u);
    // The input line had two fields. The resolved one carries the full set, with unknown ones
    // present as null.
    EXPECT_EQ(lines[0].size(), 16u);
    EXPECT_EQ(lines[0]["name"], "Kawa");
    EXPECT_EQ(lines[0]["unit_net_price"], 50.0);
    EXPECT_EQ(lines[0]["deposit_per_unit"], 0.5);
    EXPECT_EQ(lines[0]["pkwiu"], "10.83");
    EXPECT_TRUE(lines[0]["unit_gross_price"].is_null());
    EXPECT_TRUE(lines[0]["is_before_correction"].is_null());
    EXPECT_EQ(lines[1]["name"], "Kawa ziarnista");
    EXPECT_TRUE(lines[1]["deposit_per_unit"].is_null());
    // The input gave both net 9 and gross 12. The gross price wins and the net is set to 0, not
    // kept or computed.
    EXPECT_EQ(lines[1]["unit_net_price"], 0.0);
    EXPECT_EQ(lines[1]["unit_gross_price"], 12.0);
    EXPECT_EQ(lines[2]["unit_net_price"], 0.0);
    EXPECT_EQ(lines[2]["unit_gross_price"], 123.0);
}

} // namespace

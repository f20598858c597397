// tolvka-seed: fills a data folder with a small, fixed set of records for the
// tests that run the console program as a process.
//
//   tolvka-seed [--env test|demo|production] [DATA_DIR]
//
// DATA_DIR defaults to the program's data folder (under XDG_DATA_HOME), the
// one `tolvka-cli` reads. The environment defaults to test. Creates DATA_DIR and the environment's database (migrated),
// then two companies (1 "Firma Testowa" with an offline certificate, 2 "Druga Firma"), for company 1 two contractors,
// two products, one template and four invoices, and for company 2 one invoice. Prints the ids as one JSON object on
// standard output:
// {"companies":[1,2],"contractors":[…],"products":[…],"templates":[…],
//  "invoices":{"draft":…,"ready":…,"accepted":…,"received":…,"other_company":…}}.
// Exit 0, or 1 with the failure on standard error. The dates are fixed in
// 2026, so nothing depends on the day of the run.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/products.hpp"
#include "db/enums.hpp"
#include "invoices/create.hpp"
#include "platform/dirs.hpp"
#include "records/record.hpp"
#include "recurring/source_templates.hpp"
#include "registers/contractors.hpp"
#include "startup/database.hpp"

namespace {

namespace db = app_lib::db;
namespace invoices = app_lib::invoices;
using app_lib::fail;
using app_lib::Result;
using nlohmann::json;

// Every seeded invoice is in złoty: no rate is ever asked for.
class NoRates final : public invoices::ExchangeRateSource {
  public:
    // A payload whose currency needs a rate makes the creation fail with this text, so seeding
    // stops instead of waiting for an outside rate service.
    Result<db::models::ExchangeRateInfo> fetch(std::string_view currency, std::string_view) override {
        return fail("Brak kursu w danych testowych: " + std::string(currency));
    }
};

// Sends the JSON through the same record conversion for invoices, contractors and products, so a
// payload that does not fit its record comes back as an error Result rather than an exception
// handled here.
template <class T> Result<T> read(const json& value) { return app_lib::records::from_value<T>(value); }

// Creates one invoice for a company and gives back its id. The payload goes through the
// application's own creation call rather than raw SQL, so the call's rules apply to the seeded
// data too. TRY hands the first failure to the caller. Without a status the invoice starts as a
// draft.
Result<std::int64_t> invoice(const db::Pool& pool, std::int64_t company, const json& payload,
                             invoices::InitialStatus status = invoices::InitialStatus::Draft) {
    NoRates rates;
    auto parsed = TRY(read<db::models::CreateInvoicePayload>(payload));
    auto created = TRY(invoices::create_invoice_entry(std::move(parsed), pool, rates,
                                                      app_lib::recurring::StoredTemplates(pool), company, status));
    return created.invoice.invoice.id;
}

// Builds one invoice line. The VAT rate is a string, not a number, and defaults to 23 percent:
// line("Konsultacja", 2, 200) means 400 net before VAT.
json line(const char* name, double quantity, double price, const char* rate = "23") {
    return {{"name", name}, {"quantity", quantity}, {"unit", "szt"}, {"unit_net_price", price}, {"vat_rate", rate}};
}

// Fills the database in dependency order: companies first, since all other rows carry a company
// id, then contractors, because the template refers to the first one, and the invoices last.
// Returns the collected ids, or the first failure, after which nothing further is inserted.
Result<json> seed(const db::Pool& pool) {
    // Held for the whole function and used for the raw SQL. The create calls take the pool
    // instead.
    auto connection = TRY(pool->acquire());
    // The company ids are written out because the calls below and the reported list use 1 and 2 as
    // constants. The certificate row must stay active and unexpired, hence the year 2999.
    TRY(connection->execute_batch(
        "INSERT INTO company_config (id, company_name, nip, street, building_number, city, postal_code) VALUES "
        "(1, 'Firma Testowa sp. z o.o.', '5260250274', 'Prosta', '1', 'Warszawa', '00-001'), "
        "(2, 'Druga Firma', '1234563218', 'Krzywa', '2', 'Krakow', '30-001');"
        // Company 1 may finalise: an active offline certificate, and a default account for transfers.
        "INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number) "
        "VALUES (1, 'offline', 'active', '2999-01-01 00:00:00', 'SEED-1');"
        "INSERT INTO bank_accounts (company_id, account_name, account_number, iban, currency_code, is_default) "
        "VALUES (1, 'Rachunek glowny', '61109010140000071219812874', '', 'PLN', 1)"));

    // The library turns a brace list of string-first pairs into an object, so the outer braces
    // give {"companies": …}, while {1, 2} becomes an array.
    json ids = {{"companies", {1, 2}}};
    json contractors = json::array();
    // Order matters: the first entry is the buyer that the template refers to as contractors[0],
    // the second is the seller of the received invoice.
    for (const json& c : {json{{"name", "Kupiec sp. z o.o."},
                               {"nip", "7740001454"},
                               {"building_number", "5"},
                               {"postal_code", "80-001"},
                               {"city", "Gdansk"}},
                          json{{"name", "Dostawca S.A."},
                               {"nip", "9542751368"},
                               {"building_number", "7"},
                               {"postal_code", "40-001"},
                               {"city", "Katowice"}}}) {
        auto payload = TRY(read<db::models::CreateContractorPayload>(c));
        contractors.push_back(TRY(app_lib::registers::contractors::create_contractor_for_company(pool, 1, payload)).id);
    }
    ids["contractors"] = contractors;

    json products = json::array();
    // Two different rates and units, 23 percent by the hour and 5 percent by the piece; each goes
    // through the product command for company 1.
    for (const json& p : {json{{"name", "Konsultacja"}, {"unit", "godz"}, {"unit_net_price", 200}, {"vat_rate", "23"}},
                          json{{"name", "Ksiazka"}, {"unit", "szt"}, {"unit_net_price", 40}, {"vat_rate", "5"}}}) {
        auto payload = TRY(read<db::models::CreateProductPayload>(p));
        products.push_back(TRY(app_lib::commands::products::create_product_for_company(pool, 1, payload)).id);
    }
    ids["products"] = products;

    // The template is inserted directly. Its two placeholders take the id of the first contractor
    // and the line items serialised to JSON text, here an array with one line of 500 net.
    TRY(connection->execute(
        "INSERT INTO invoice_templates (company_id, name, currency_code, contractor_id, payment_method, payment_days, "
        "invoice_type, line_items_json) VALUES (1, 'Abonament', 'PLN', ?, 'transfer', 14, 'VAT', ?)",
        contractors[0].get<std::int64_t>(), json::array({line("Abonament miesieczny", 1, 500)}).dump()));
    // SQLite keeps the last row id per connection, so this must use the connection that ran the
    // insert, before it inserts anything else.
    ids["templates"] = {connection->last_insert_rowid()};

    // Buyer fields shared by the issued invoices. They repeat the first contractor's name and NIP
    // as plain text; no contractor id is passed.
    const json buyer = {{"contractor_name", "Kupiec sp. z o.o."},
                        {"contractor_nip", "7740001454"},
                        {"contractor_city", "Gdansk"},
                        {"contractor_street", "ul. Morska 5"},
                        {"contractor_postal_code", "80-001"}};
    // Makes the payload of an issued invoice with the same day for issue and sale. It works on a
    // copy of the buyer, so one invoice's dates and lines do not leak into the next.
    auto issued = [&](const char* date, json lines) {
        json p = buyer;
        p["issue_date"] = date;
        p["sale_date"] = date;
        p["payment_method"] = "transfer";
        p["line_items"] = std::move(lines);
        return p;
    };
    json seeded;
    seeded["draft"] = TRY(invoice(pool, 1, issued("2026-11-02", {line("Konsultacja", 2, 200)})));
    seeded["ready"] =
        TRY(invoice(pool, 1, issued("2026-11-03", {line("Wdrozenie", 1, 1000)}), invoices::InitialStatus::ReadyToSend));
    // Accepted is reached in two steps: the invoice is first created as ready to send, then the
    // update below changes its row.
    const std::int64_t accepted =
        TRY(invoice(pool, 1, issued("2026-10-05", {line("Szkolenie", 1, 800)}), invoices::InitialStatus::ReadyToSend));
    // Sets the accepted state straight in the table, with no exchange with KSeF. The number begins
    // with company 1's NIP and carries 20261005, the issue date used above; change them together.
    TRY(connection->execute("UPDATE invoices SET ksef_status = 'accepted', ksef_number = "
                            "'5260250274-20261005-0100A0B1C2D3-E4' WHERE id = ?",
                            accepted));
    seeded["accepted"] = accepted;
    // A purchase, so the contractor is the seller and the payload brings its own invoice number
    // and a due date, 14 days after issue. It is built apart from the helper above, which fills in
    // the buyer. The line comes to 10 × 25 = 250 net.
    json received = {{"direction", "received"},
                     {"invoice_number", "FZ/7/2026"},
                     {"issue_date", "2026-11-10"},
                     {"sale_date", "2026-11-10"},
                     {"payment_method", "transfer"},
                     {"due_date", "2026-11-24"},
                     {"contractor_name", "Dostawca S.A."},
                     {"contractor_nip", "9542751368"},
                     {"line_items", {line("Papier", 10, 25)}}};
    seeded["received"] = TRY(invoice(pool, 1, received));
    // Uses the same buyer data but belongs to company 2, which has no contractors, products or
    // certificate of its own here.
    seeded["other_company"] = TRY(invoice(pool, 2, issued("2026-11-04", {line("Usluga", 1, 300)})));
    ids["invoices"] = seeded;
    return ids;
}

// Exit code 2 marks a command line that cannot be used, apart from 1 for a failed open or seeding.
int usage() {
    std::fputs("Uzycie: tolvka-seed [--env test|demo|production] [DATA_DIR]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    db::KsefEnvironment environment = db::KsefEnvironment::Test;
    std::string data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value is consumed by advancing i. A trailing --env without a value fails this test,
        // then the next one because of its dash, and ends in the usage text.
        if (arg == "--env" && i + 1 < argc) {
            auto parsed = db::parse_ksef_environment(argv[++i]);
            if (!parsed) return usage();
            environment = *parsed;
        } else if (data_dir.empty() && !arg.starts_with("-")) {
            // Takes one folder; a second positional argument finds data_dir filled and is refused.
            data_dir = arg;
        } else {
            return usage();
        }
    }
    if (data_dir.empty()) {
        auto standard = app_lib::platform::app_data_dir();
        if (!standard) return usage();
        data_dir = standard->string();
    }
    // The error code keeps this call from throwing. It is not examined; the outcome that decides
    // is opening the database below.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    auto pool = app_lib::startup::open_database_pool(data_dir, environment);
    if (!pool) {
        std::cerr << pool.error().text() << "\n";
        return 1;
    }
    // The pool is closed and waited for before the result is looked at, so success and failure
    // both leave through the same shutdown, and the ids are printed once the database is closed.
    auto ids = seed(*pool);
    (*pool)->close();
    (*pool)->wait_closed();
    if (!ids) {
        std::cerr << ids.error().text() << "\n";
        return 1;
    }
    // Reached after complete success, so a caller parsing standard output gets one JSON object or
    // nothing.
    std::cout << ids->dump() << "\n";
    return 0;
}

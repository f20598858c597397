// A second writer on a shared database file, started by the console tests:
// it creates documents on a pool of its own, as another program would.
//
//   console_writer invoices DATA_DIR COMPANY COUNT [TODAY ISSUE_DATE]
//                                                    COUNT invoices with automatic numbers, made on the
//                                                    day TODAY (the clock pinned) and dated ISSUE_DATE
//   console_writer proformas DATA_DIR COMPANY COUNT   COUNT pro-formas
//   console_writer convert DATA_DIR COMPANY ID        converts pro-forma ID into a VAT invoice
//
// The SQL function stop_here() ends this process at once with status 9, in
// the middle of whatever statement calls it: a trigger that calls it kills
// the writer between two steps of a transaction.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include "invoices/create.hpp"
#include "invoices/proformas.hpp"
#include "recurring/source_templates.hpp"
#include "startup/database.hpp"
#include "util/time.hpp"

using namespace app_lib;

namespace {

class NoRates final : public invoices::ExchangeRateSource {
  public:
    Result<db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view) override {
        return fail("brak kursów w tym procesie");
    }
};

void stop_here(sqlite3_context*, int, sqlite3_value**) { _exit(9); }

int register_stop(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "stop_here", 0, SQLITE_UTF8, nullptr, stop_here, nullptr, nullptr);
}

// Noon (UTC) of an ISO date.
util::SysTime noon_of(const std::string& date) {
    using namespace std::chrono;
    const year_month_day day{year{std::stoi(date.substr(0, 4))},
                             month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                             std::chrono::day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
    return sys_days{day} + hours{12};
}

db::models::CreateInvoicePayload sample_payload(const std::string& issue_date = "2026-12-18") {
    db::models::CreateInvoicePayload payload;
    payload.issue_date = issue_date;
    payload.contractor_name = "Kupiec";
    db::models::CreateInvoiceLinePayload line;
    line.name = "Usługa";
    line.quantity = 1;
    line.unit_net_price = 10;
    line.vat_rate = "23";
    payload.line_items.push_back(line);
    return payload;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::cerr << "usage: console_writer invoices|proformas|convert DATA_DIR COMPANY N [TODAY ISSUE_DATE]\n";
        return 2;
    }
    util::FixedClock clock{argc == 7 ? noon_of(argv[5]) : util::now()};
    std::optional<util::ScopedClock> pinned;
    if (argc == 7) pinned.emplace(clock);
    const std::string issue_date = argc == 7 ? argv[6] : "2026-12-18";
    const std::string mode = argv[1];
    const std::int64_t company_id = std::stoll(argv[3]);
    const std::int64_t n = std::stoll(argv[4]);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_stop));
    auto pool = startup::open_database_pool(argv[2], db::KsefEnvironment::Test);
    if (!pool) {
        std::cerr << pool.error().text() << "\n";
        return 1;
    }
    NoRates rates;
    auto report = [](const auto& outcome) {
        if (outcome) return true;
        std::cerr << outcome.error().text() << "\n";
        return false;
    };
    if (mode == "invoices" || mode == "proformas") {
        for (std::int64_t i = 0; i < n; ++i) {
            bool done = mode == "invoices"
                            ? report(invoices::create_invoice_core(sample_payload(issue_date), std::monostate{}, *pool,
                                                                   rates, company_id))
                            : report(recurring::proformas::create_proforma_core(
                                  *pool, rates, recurring::StoredTemplates(*pool), company_id, sample_payload()));
            if (!done) return 1;
        }
        return 0;
    }
    if (mode == "convert") {
        db::models::ConvertProformaRequest request;
        request.target_type = db::ProformaConvertTarget::Vat;
        return report(recurring::proformas::convert_proforma(*pool, rates, company_id, n, request)) ? 0 : 1;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}

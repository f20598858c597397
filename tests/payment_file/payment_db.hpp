// A sandboxed environment database with one company (id 1) and helpers that
// store received invoices with their bank accounts, the company's own
// accounts and white-list journal rows, plus a pinned "today".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "startup/database.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace payments_test {

// Both have correct check digits.
inline constexpr const char* payer_nrb = "61109010140000071219812874";
inline constexpr const char* supplier_nrb = "27114020040000300201355387";
// A NIP ends in a check digit: the first nine digits weighted 6, 5, 7, 2, 3, 4, 5, 6, 7 sum to
// 169, and 169 mod 11 is 4, the last digit. Changing that digit alone makes an invalid NIP.
inline constexpr const char* supplier_nip = "5260250274";

// The defaults describe an invoice that can be paid, so a test names just the fields it changes.
// Designated initializers must follow declaration order, so reordering fields breaks callers.
struct Invoice {
    std::string number = "FV 1/2025";
    std::string direction = "received";
    std::string currency = "PLN";
    double gross = 123.45;
    double vat = 23.08;
    // Empty is stored as NULL, which is not the same as 0.0: the export then uses the gross, while
    // a stored zero means nothing is left to pay.
    std::optional<double> amount_due{};
    bool paid = false;             // the user's mark
    bool paid_by_document = false; // the document's own word
    std::optional<std::string> contractor_name = "Dostawca Sp. z o.o.";
    std::optional<std::string> contractor_nip = supplier_nip;
    std::optional<std::string> tax_id_type{};
    std::optional<std::string> due_date{};
    std::int64_t company_id = 1;
};

struct Account {
    std::optional<std::string> number = supplier_nrb;
    std::optional<std::string> iban{};
    std::optional<std::string> currency{};
    std::string kind = "bank";
    std::optional<std::string> swift{};
};

class PaymentDb : public test_support::SandboxTest {
  protected:
    explicit PaymentDb(app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Test)
        : environment_(environment) {
        using namespace std::chrono;
        // Noon UTC, so a local offset of less than twelve hours does not move the date off 7
        // March.
        clock_.set(sys_days{year{2025} / March / day{7}} + hours{12});
        pinned_.emplace(clock_);
        // The folder has to exist before the database is opened inside it.
        std::filesystem::create_directories(temp_.path() / "data");
        pool = MUST(test_support::open_migrated_pool(temp_.path() / "data", environment_));
        sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES "
            "(1, 'Firma', '5260000001', 'Prosta', '1', '00-001', 'Warszawa')");
    }

    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    template <class... Args> void exec(std::string_view statement, const Args&... args) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(statement, args...));
    }

    // The net is derived, not given: with the defaults 123.45 - 23.08 = 100.37. A VAT above the
    // gross would store a negative net.
    std::int64_t add(const Invoice& i) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, amount_due, internal_is_paid, is_paid, "
            "contractor_name, contractor_nip, contractor_tax_id_type, contractor_street, contractor_building_number, "
            "contractor_postal_code, contractor_city, due_date) VALUES (?, '2025-03-01', ?, 'synced', 'invoice', "
            "'VAT', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'Krzywa', '2', '30-001', 'Kraków', ?)",
            i.number, i.direction, i.company_id, i.currency, i.gross - i.vat, i.vat, i.gross, i.amount_due, i.paid,
            i.paid_by_document, i.contractor_name, i.contractor_nip, i.tax_id_type, i.due_date));
        // The row id belongs to the connection that did the insert, so it is read from that same
        // one and not from a newly acquired connection.
        return connection->last_insert_rowid();
    }
    // Appends a bank-account snapshot to the invoice.
    void account(std::int64_t invoice_id, const Account& a = {}) const {
        auto connection = MUST(pool->acquire());
        // The number of accounts already stored becomes the new position: 0 for the first, 1 for
        // the second.
        const auto order = MUST(connection->query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM invoice_bank_accounts WHERE invoice_id = ?", invoice_id));
        // An account of kind "other" also gets an identifier, so it has a payee reference even
        // with no account number.
        MUST(connection->execute(
            "INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number, iban, currency_code, "
            "swift, identifier) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            invoice_id, order, a.kind, a.number, a.iban, a.currency, a.swift,
            a.kind == "other" ? std::optional<std::string>("dostawca@example.com") : std::nullopt));
    }
    // An omitted number or IBAN is stored as empty text, not NULL.
    void company_account(std::string_view number, std::string_view iban = "", std::string_view currency = "PLN") const {
        exec("INSERT INTO bank_accounts (company_id, account_name, account_number, iban, currency_code) VALUES (1, "
             "'Główne', ?, ?, ?)",
             number, iban, currency);
    }

    // Builds new application state for each call over the same pool, so rows stored between calls
    // are visible. Passing nullopt means no company is active.
    app_lib::commands::CommandContext context(std::optional<std::int64_t> company = 1) const {
        app_lib::commands::CommandContext context;
        context.state = app_lib::app_state::new_app_state(pool, environment_, temp_.path() / "data", company);
        return context;
    }
    // Success and failure both come back as JSON, so tests compare an error object the same way as
    // a reply.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args, std::optional<std::int64_t> company = 1) {
        auto outcome = app_lib::commands::call_command(app_lib::commands::command_table(), context(company), tasks_,
                                                       name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }

    app_lib::db::Pool pool;

  private:
    app_lib::db::KsefEnvironment environment_;
    app_lib::util::FixedClock clock_{app_lib::util::SysTime{}};
    // Declared after clock_, which it refers to, so that it is destroyed first and the pinned
    // clock never outlives its source.
    std::optional<app_lib::util::ScopedClock> pinned_;
    app_lib::commands::TaskPool tasks_{1};
};

} // namespace payments_test

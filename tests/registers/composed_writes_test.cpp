// The register writes compose: on the caller's connection they join the
// caller's transaction (a later failure takes them back), and their pool forms
// hold one connection at a time, so a pool of one serves them all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/products.hpp"
#include "companies/companies.hpp"
#include "db/app_preferences.hpp"
#include "db/transactions.hpp"
#include "register_db.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"

using namespace app_lib;
using namespace app_lib::commands;

namespace composed_writes {

// Has valid check digits, so the account payloads below pass the entry check.
constexpr const char* nrb = "61109010140000071219812874";

// Sets the name alone; the other fields keep the payload type's initial values.
db::models::CreateContractorPayload contractor(std::string name) {
    db::models::CreateContractorPayload payload;
    payload.name = std::move(name);
    return payload;
}

// Asks for the default flag, so creation also runs the step that clears other defaults, and the
// later unset step has a flag to remove.
db::models::CreateBankAccountPayload account(std::string name) {
    db::models::CreateBankAccountPayload payload;
    payload.account_name = std::move(name);
    payload.account_number = nrb;
    payload.is_default = true;
    return payload;
}

db::models::CreateProductPayload product(std::string name) {
    db::models::CreateProductPayload payload;
    payload.name = std::move(name);
    payload.vat_rate = "23";
    return payload;
}

// A write's outcome without its value.
template <class T> Result<void> written(Result<T> result) {
    // Moves the error out and drops the value, so that writes returning different types fit in one
    // list of Result<void> functions.
    if (!result) return fail(std::move(result.error()));
    return {};
}

// Adds row counts that serve as a snapshot: equal vectors before and after mean that no counted
// write was left behind.
class ComposedWrites : public registers_test::RegisterDb {
  protected:
    // The table name is joined into the text because SQL placeholders stand for values, not for
    // names. Callers pass literals.
    std::int64_t rows(const char* table) const {
        return scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
    }
    // A rename does not show in a row count, so the last entry counts the companies still called
    // 'Firma 1'; a rename that survived would lower it.
    std::vector<std::int64_t> counts() const {
        return {rows("contractors"), rows("bank_accounts"), rows("products"), rows("app_preferences"),
                scalar<std::int64_t>("SELECT COUNT(*) FROM company_config WHERE company_name = 'Firma 1'")};
    }
};

// Each round runs all the good writes and then one failing call inside a single transaction. If
// any write committed on its own, its row would outlive the rollback and the counts would differ.
TEST_F(ComposedWrites, AFailingLaterWriteTakesBackTheEarlierOnes) {
    db::models::UpdateCompanyConfigPayload renamed;
    renamed.company_name = "Nowa nazwa";
    // Every write of the first group succeeds on the caller's connection; the
    // last one fails, and the caller drops its transaction.
    using Write = std::function<Result<void>(db::Connection&)>;
    // Each entry takes the connection as a parameter, so the writes run on the one that holds the
    // open transaction. Only the company update captures anything, namely the renamed payload.
    const std::vector<Write> writes = {
        [](db::Connection& c) {
            return written(registers::contractors::create_contractor_for_company(c, 1, contractor("Alfa")));
        },
        [](db::Connection& c) {
            return written(registers::bank_accounts::create_bank_account_for_company(c, 1, account("Główne")));
        },
        [](db::Connection& c) { return written(products::create_product_for_company(c, 1, product("Usługa"))); },
        [](db::Connection& c) { return db::set_preference(c, "allowed_currencies", "PLN,EUR"); },
        [&](db::Connection& c) {
            return written(companies::apply_company_update(c, 1, renamed, companies::UpdateTarget::GivenCompany));
        },
    };
    // Id 999 belongs to no row, so each of these calls is refused after the earlier writes have
    // gone through.
    const std::vector<Write> failing = {
        [](db::Connection& c) { return registers::contractors::delete_contractor_for_company(c, 1, 999); },
        [](db::Connection& c) { return registers::bank_accounts::delete_bank_account_for_company(c, 1, 999); },
        [](db::Connection& c) {
            return written(registers::bank_accounts::set_default_bank_account_for_company(c, 1, 999));
        },
        [](db::Connection& c) { return products::delete_product_for_company(c, 1, 999); },
    };
    const auto before = counts();
    for (std::size_t i = 0; i < failing.size(); ++i) {
        // Acquired outside the inner block so that it outlives the transaction, which needs it for
        // the rollback.
        auto connection = MUST(pool->acquire());
        {
            // Never committed: leaving the block destroys it and takes the writes back.
            auto transaction = MUST(db::Transaction::begin(*connection));
            for (const auto& write : writes) {
                auto written = write(*connection);
                // Stops the test, because a write that failed here would leave nothing to roll
                // back and the final comparison would prove less.
                ASSERT_TRUE(written) << written.error().text();
            }
            EXPECT_FALSE(failing[i](*connection)) << i;
        }
        // Compared after the block has closed, once the transaction is over. The index tells which
        // failing call was in play.
        EXPECT_EQ(counts(), before) << i;
    }
}

TEST_F(ComposedWrites, APoolOfOneConnectionServesEveryPoolForm) {
    // A second pool on the fixture's own database file, limited to one connection. A function that
    // asked for another connection while holding the first would wait two seconds and fail,
    // instead of hanging the test.
    db::PoolOptions options;
    options.connect.path = data_dir() / startup::database_file_name(environment_);
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(2);
    const db::Pool one = MUST(db::ConnectionPool::open(options));

    // The three results are kept because the steps below need their ids. Each is asserted, since
    // reading the id of a failed result would be invalid.
    const auto made = registers::contractors::create_contractor_for_company(one, 1, contractor("Beta"));
    ASSERT_TRUE(made) << made.error().text();
    const auto saved = registers::bank_accounts::create_bank_account_for_company(one, 1, account("Główne"));
    ASSERT_TRUE(saved) << saved.error().text();
    const auto stocked = products::create_product_for_company(one, 1, product("Usługa"));
    ASSERT_TRUE(stocked) << stocked.error().text();
    db::models::UpdateCompanyConfigPayload renamed;
    renamed.company_name = "Nowa nazwa";

    using Step = std::function<Result<void>()>;
    // Order matters here. Updates come before the delete of the same row. Unset works because the
    // account was created as default and an update leaves the flag alone; set then raises it again
    // before the account is deleted.
    const std::vector<Step> steps = {
        [&] {
            return written(
                registers::contractors::update_contractor_for_company(one, 1, made->id, contractor("Gamma")));
        },
        [&] { return registers::contractors::delete_contractor_for_company(one, 1, made->id); },
        [&] {
            return written(
                registers::bank_accounts::update_bank_account_for_company(one, 1, saved->id, account("Inne")));
        },
        [&] { return written(registers::bank_accounts::unset_default_bank_account_for_company(one, 1, saved->id)); },
        [&] { return written(registers::bank_accounts::set_default_bank_account_for_company(one, 1, saved->id)); },
        [&] { return registers::bank_accounts::delete_bank_account_for_company(one, 1, saved->id); },
        [&] { return written(products::update_product_for_company(one, 1, stocked->id, product("Towar"))); },
        [&] { return products::delete_product_for_company(one, 1, stocked->id); },
        [&] { return db::set_bool_preference(one, "auto_exchange_rate", false); },
        [&] {
            return written(companies::apply_company_update(one, 1, renamed, companies::UpdateTarget::GivenCompany));
        },
    };
    // The steps run here, in list order, not when the list is built. A failure does not stop the
    // loop, and its index names the step: 3 is the unset, 5 the account delete.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto done = steps[i]();
        EXPECT_TRUE(done) << i << ": " << done.error().text();
    }
}

} // namespace composed_writes

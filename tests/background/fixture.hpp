// A migrated database with three companies that background work serves
// (1 active, 2 and 3), each with a stored token, and an application state.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "db/sqlite.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace background_test {

// Opens a migrated pool in a temporary directory, builds the application state on that same pool
// and inserts the companies through it, so test code and background work share one database. The
// sql and scalar helpers take a connection from the pool for one call and give it back on return.
class BackgroundDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        state_ = app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, temp_.path(), 1);
        sql("INSERT INTO company_config (id, company_name, nip, is_active, ksef_token_encrypted) VALUES "
            "(1, 'Alfa', '5260250274', 1, 'tok1'), (2, 'Beta', '3935777054', 1, 'tok2'), "
            "(3, 'Gamma', '7251801126', 1, 'tok3')");
    }
    // Background work is waited for while the state, the pool and the directory still exist.
    void TearDown() override { state_->background.wait_idle(); }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    template <class T = std::int64_t> T scalar(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<T>(text));
    }

    // Declared first, so destroyed last: the state and the pool go before their directory.
    test_support::TempDir temp_;
    app_lib::db::Pool pool_;
    app_lib::app_state::SharedAppState state_;
};

} // namespace background_test

// A migrated database of the test environment with an AppState over it; a
// second AppState on the same file stands in for another process.
#pragma once

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace ksef_client_test {

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        state_ =
            app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, temp_.path(), std::nullopt);
    }

    app_lib::app_state::SharedAppState other_process() {
        auto pool = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        return app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, temp_.path(), std::nullopt);
    }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }

    test_support::TempDir temp_;
    app_lib::db::Pool pool_;
    app_lib::app_state::SharedAppState state_;
};

} // namespace ksef_client_test

// An exchange-rate source that never answers: the benchmarks create PLN
// invoices, which never ask for a rate.
#pragma once

#include <string_view>

#include "invoices/exchange_rate_check.hpp"

namespace bench_support {

class NoRates final : public app_lib::invoices::ExchangeRateSource {
  public:
    app_lib::Result<app_lib::db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view) override {
        return app_lib::fail("no rates in the benchmark");
    }
};

} // namespace bench_support

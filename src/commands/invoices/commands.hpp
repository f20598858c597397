// The front-end commands that create and change invoices: create, update,
// copy, finalise and return to draft. Each takes the active company first,
// fetches the NBP rates it needs before it takes the read guard of the
// database pool (an environment switch never waits for the network), holds
// the guard for its database work, and emits its events through the
// application's event sink after the guard is released.
#pragma once

#include <memory>
#include <vector>

#include "commands/dispatcher.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "nbp/client.hpp"

namespace app_lib::commands::invoices {

std::vector<CommandRow> invoice_create_command_rows();

// The NBP rates behind the application state's rate client (its cache, then NBP).
class NbpClientRateSource final : public ExchangeRateSource {
  public:
    explicit NbpClientRateSource(nbp::NbpRateClient& client) : client_(client) {}
    Result<db::models::ExchangeRateInfo> fetch(std::string_view currency_code, std::string_view date) override;

  private:
    nbp::NbpRateClient& client_;
};

} // namespace app_lib::commands::invoices

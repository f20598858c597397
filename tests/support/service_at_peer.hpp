// A data folder of the test environment for the real background service and
// the KSeF peer: company 1 takes part in background work with its KSeF token
// stored and an account at the peer, which decides at once; the test starts
// the service itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/connection_pool.hpp"
#include "ksef_peer/peer.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline constexpr const char* service_company_nip = "5265877635";

class ServiceAtPeerTest : public SandboxTest {
  protected:
    ServiceAtPeerTest();
    ~ServiceAtPeerTest() override;

    // Company 1 was synchronised in the background a moment ago and its
    // interval is an hour, so no synchronisation is due while a test runs.
    void no_sync_due();
    void sql(const std::string& text);
    std::string status_of(std::int64_t id);
    // A ready invoice of company 1 to a Polish buyer, one line at 100 net and 23 % VAT.
    std::int64_t ready_invoice(const std::string& number);

    std::unique_ptr<ksef_peer::Peer> peer_;
    std::optional<ScopedEnv> api_url_;
    app_lib::db::Pool pool_;
};

} // namespace test_support

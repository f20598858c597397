// Tests against the KSeF peer: one peer per test, started on a port chosen by
// the system, with TOLVKA_KSEF_API_URL_TEST pointing at its API for the life
// of the test.
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "ksef_peer/peer.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class KsefPeerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    ksef_peer::Peer& peer() { return *peer_; }

  private:
    std::unique_ptr<ksef_peer::Peer> peer_;
    std::optional<ScopedEnv> api_url_;
};

} // namespace test_support

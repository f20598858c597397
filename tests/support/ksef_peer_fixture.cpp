/*
 * Brings up a fresh peer before each test and takes it down afterwards, with its address in the
 * environment.
 */
#include "support/ksef_peer_fixture.hpp"

namespace test_support {

void KsefPeerTest::SetUp() {
    auto started = ksef_peer::Peer::start();
    ASSERT_TRUE(started) << started.error().text();
    peer_ = std::move(*started);
    api_url_.emplace("TOLVKA_KSEF_API_URL_TEST", peer_->api_url());
}

void KsefPeerTest::TearDown() {
    // TearDown also runs after a failed SetUp, when there is no peer.
    if (peer_) peer_->stop();
    api_url_.reset();
}

} // namespace test_support

#include <gtest/gtest.h>

#include <httplib.h>

#include "support/fake_http.hpp"

TEST(FakeHttpPeer, ServesOnLoopbackWithEphemeralPort) {
    test_support::FakeHttpPeer peer;
    peer.server().Get("/api/exchangerates/tables/A", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    peer.start();
    ASSERT_GT(peer.port(), 0);
    httplib::Client client("127.0.0.1", peer.port());
    auto res = client.Get("/api/exchangerates/tables/A");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "[]");
    EXPECT_EQ(client.Get("/missing")->status, 404);
}

// The KSeF peer and a logged-in client over the migrated database of
// SyncDbTest, for the tests of export runs and synchronisations.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include <httplib.h>

#include "fixtures.hpp"
#include "ksef/client.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/peer.hpp"
#include "support/fake_http.hpp"

namespace ksef_sync_test {

using namespace std::chrono_literals;

inline constexpr const char* seller_nip = "5265877635";
inline constexpr const char* buyer_nip = "3935777054";

inline app_lib::util::SysTime at(const char* text) { return *app_lib::util::parse_rfc3339(text); }

// A migrated database and the KSeF peer with an account for the buyer NIP, a
// logged-in client whose pauses are recorded and move the injected clock.
class PeerSyncTest : public SyncDbTest {
  protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
        auto started = ksef_peer::Peer::start();
        ASSERT_TRUE(started) << started.error().text();
        peer_ = std::move(*started);
        peer_->set_clock(at(start_at_));
        ksef_peer::Account account;
        account.nip = buyer_nip;
        account.tokens = {"token"};
        peer_->add_account(account);
        nbp_.server().Get(R"(/api/exchangerates/rates/a/(\w+)/([0-9-]+)/)", [this](const httplib::Request& request,
                                                                                   httplib::Response& response) {
            ++nbp_requests_;
            response.set_content(fmt::format(R"({{"table":"A","code":"{}","rates":[{{"no":"041/A/NBP/2026",)"
                                             R"("effectiveDate":"{}","mid":4.2512}}]}})",
                                             request.matches[1].str(), request.matches[2].str()),
                                 "application/json");
        });
        nbp_.start();
        state_->nbp_client.set_base_address(nbp_.base_url());
        clock_.emplace(at(start_at_));
        scoped_clock_.emplace(*clock_);
        app_lib::ksef::KsefClientOptions options;
        options.timeout = 5000ms;
        options.pause = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(pauses_mutex_);
            pauses_.push_back(pause);
            clock_->advance(pause + extra_gap_);
            extra_gap_ = 0ms;
        };
        client_ = MUST(app_lib::ksef::to_result(
            app_lib::ksef::new_ksef_client(app_lib::db::KsefEnvironment::Test, peer_->api_url(), options)));
        token_ = ksef_client_test::log_in(*client_, buyer_nip, "token");
        sink_ptr_ = std::make_shared<app_lib::core_events::RecordingSink>();
        pauses_.clear(); // the log-in's own waits
    }
    void TearDown() override {
        // The peer's stop waits for every open connection, so the client
        // goes first, from the state too.
        client_.reset();
        state_->ksef_session.client.write([](auto& slot) { slot.reset(); });
        if (peer_) peer_->stop();
        scoped_clock_.reset();
        SyncDbTest::TearDown();
    }

    std::string seed(Doc doc, const char* stored_at = "2026-05-01T10:00:00Z") {
        return peer_->seed_invoice({fa_xml(doc), at(stored_at), ""});
    }
    const char* start_at_ = "2026-06-01T12:00:00Z"; // set before SetUp
    std::unique_ptr<ksef_peer::Peer> peer_;
    test_support::FakeHttpPeer nbp_;
    std::atomic<int> nbp_requests_{0};
    std::optional<app_lib::util::FixedClock> clock_;
    std::optional<app_lib::util::ScopedClock> scoped_clock_;
    std::mutex pauses_mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::chrono::milliseconds extra_gap_{0};
    std::shared_ptr<app_lib::ksef::KsefClient> client_;
    std::string token_;
    std::shared_ptr<app_lib::core_events::RecordingSink> sink_ptr_;
};

} // namespace ksef_sync_test

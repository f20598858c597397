// The background loop with the program's own passes against the KSeF peer:
// company 1 takes part in background work with its session cached; no
// synchronisation is due unless a test turns automatic synchronisation on,
// so whatever the loop does is queue work.
#pragma once

#include <thread>

#include "ksef_send/send_fixture.hpp"

#include "background/auto_sync.hpp"
#include "ksef/orchestration/session.hpp"
#include "net/http.hpp"

namespace loop_fixture {

using namespace app_lib;
using namespace std::chrono_literals;

// Runs the automatic loop on a thread of its own while the test watches its effects through the
// database and the peer's journal. SetUp leaves a client and a session in place, start_loop
// launches the thread, and TearDown stops it before the base fixture is taken down.
class LoopAtPeer : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        ksef::orchestration::store_session(state_->ksef_session, 1,
                                           {ksef_client_test::log_in(*client_, send_fixture::seller_nip, "token"), {}});
        sql("UPDATE company_config SET ksef_token_encrypted = 'token', is_active = 1 WHERE id = 1;"
            "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
        // The login above has already reached the peer; with the journal emptied, requests_to
        // counts from zero for the test.
        peer().clear_journal();
    }
    void TearDown() override {
        // The thread uses this fixture's members, so it must have ended before the base takes its
        // part down. A test that started no loop skips this.
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
        SendFixture::TearDown();
    }

    void start_loop(background::AutoSyncTimings timings) {
        loop_ = std::jthread([this, timings](std::stop_token stop) {
            const net::StopScope requests(stop);
            background::auto_sync_loop(state_, events_, requests_, stop, background::production_sync_services(),
                                       timings);
        });
    }
    // Polls every 10 ms and asks once more after the deadline, so a change during the last sleep
    // still counts.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    bool accepted(std::initializer_list<std::int64_t> ids) {
        for (const auto id : ids)
            if (column(id, "ksef_status") != "accepted") return false;
        return true;
    }
    int requests_to(std::string_view method, std::string_view path_end) {
        int n = 0;
        for (const auto& entry : peer().journal()) n += entry.method == method && entry.path.ends_with(path_end);
        return n;
    }

    // The empty deleter leaves sink_ with its owner.
    std::shared_ptr<core_events::EventSink> events_{&sink_, [](core_events::EventSink*) {}};
    background::BackgroundRequests requests_;
    std::jthread loop_;
};

} // namespace loop_fixture

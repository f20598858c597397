// The background loop's synchronisation on a data folder whose disk fills
// up under it: the run ends told by the full disk, never as a busy
// database, and once the disk takes writes again the next order of the user
// is served at once, not deferred by the row the aborted run left.
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include "loop_fixture.hpp"

#include "support/log_capture.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;

namespace storage_test {

class SyncStorage : public loop_fixture::LoopAtPeer {
  protected:
    void SetUp() override {
        if (::mount("tmpfs", temp_.path().c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        mounted_ = true;
        LoopAtPeer::SetUp();
        for (const auto& [seller, buyer] : {std::pair{send_fixture::seller_nip, send_fixture::buyer_nip},
                                            std::pair{send_fixture::buyer_nip, send_fixture::seller_nip}})
            (void)peer().seed_generated(seller, buyer, 3, peer().now() - 3h, 60s);
        auto settings = peer().settings();
        settings.export_pending_polls = 4;
        peer().set_settings(settings);
    }
    void TearDown() override {
        if (!mounted_) return;
        LoopAtPeer::TearDown();
        if (pool_) {
            pool_->close();
            pool_->wait_closed();
        }
        pool_.reset();
        ::umount2(temp_.path().c_str(), MNT_DETACH);
    }

    // Everything the disk has left goes to one file.
    void fill_disk() {
        const int fd = ::open((temp_.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    // The texts the company's runs ended with since the last look.
    std::vector<std::string> endings() {
        std::vector<std::string> texts;
        for (const auto& payload : sink_.payloads_of(CoreEvent::KsefBackgroundSyncDone))
            if (payload.at("company_id") == 1)
                texts.push_back(payload.at("aborted").is_string() ? payload.at("aborted").get<std::string>() : "");
        for (const auto& payload : sink_.payloads_of(CoreEvent::KsefBackgroundSyncError))
            if (payload.at("company_id") == 1) texts.push_back(payload.at("message").get<std::string>());
        return texts;
    }

    bool mounted_ = false;
};

} // namespace storage_test

using namespace storage_test;

TEST_F(SyncStorage, AFullDiskIsToldByItsCauseAndTheNextOrderIsServedOnceSpaceReturns) {
    peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", 1s, 1000));
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    requests_.request_company_sync(1);
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));
    ASSERT_NO_FATAL_FAILURE(fill_disk());

    ASSERT_TRUE(eventually([&] { return !endings().empty(); }, 120s));
    const auto told = endings();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("brak miejsca na dysku z danymi programu"), std::string::npos) << told[0];
    EXPECT_EQ(told[0].find("zajęta"), std::string::npos) << told[0];

    std::filesystem::remove(temp_.path() / "filler");
    peer().clear_faults();
    sink_.clear();
    const auto asked = std::chrono::steady_clock::now();
    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return !sink_.payloads_of(CoreEvent::KsefBackgroundSyncStarted).empty(); }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    ASSERT_TRUE(eventually([&] { return !endings().empty(); }, 60s));
    EXPECT_EQ(endings(), std::vector<std::string>{""});
}

// A KSeF peer that answers nothing until released, then 503 to everything:
// the work of a service that talks to it stays in the middle for as long as
// a test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <httplib.h>

#include "support/fake_http.hpp"

namespace test_support {

class HoldingKsefPeer {
  public:
    HoldingKsefPeer() {
        auto hold = [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
            response.status = 503;
        };
        peer_.server().Get(".*", hold);
        peer_.server().Post(".*", hold);
        peer_.start();
    }
    ~HoldingKsefPeer() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::string api_url() const { return peer_.base_url() + "/v2"; }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    FakeHttpPeer peer_;
};

} // namespace test_support

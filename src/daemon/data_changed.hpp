// The notice to a running background service that this process wrote to
// the database of one KSeF environment (POST "/data-changed"), so that the
// service reads its status afresh and tells its other clients.
//
// The notice is a courtesy: it never fails its caller, waits at most 500 ms
// for the service and is never retried. `WriteNotices` sends it for a
// program whose writes happen all over (the desktop program): a write is
// only noted where it happens, and one notice per burst of writes goes out
// from a thread of its own shortly after.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "db/enums.hpp"

namespace app_lib::daemon {

// A missing service sends nothing; a failed notice is a DEBUG record.
void notify_daemon_data_changed(const std::filesystem::path& data_dir, db::KsefEnvironment environment);

class WriteNotices {
  public:
    struct Target {
        std::filesystem::path data_dir;
        std::function<db::KsefEnvironment()> environment; // read when the notice goes out
    };
    using Send = std::function<void(const std::filesystem::path&, db::KsefEnvironment)>;

    explicit WriteNotices(std::chrono::milliseconds gather = std::chrono::milliseconds(200),
                          Send send = &notify_daemon_data_changed);
    ~WriteNotices();
    WriteNotices(const WriteNotices&) = delete;
    WriteNotices& operator=(const WriteNotices&) = delete;

    // Where the notices go; writes noted before are not announced.
    void aim(Target target);
    // Cheap and without locks of anybody else's: may be called from any thread.
    void note_write();

  private:
    void run(std::stop_token stop);

    const std::chrono::milliseconds gather_;
    const Send send_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Target> target_;
    bool pending_ = false;
    std::jthread thread_; // last: it stops before what it uses goes
};

} // namespace app_lib::daemon

// The core-event broadcast of the service and its "/events" streams.
//
// One fixed ring of 256 events per service: a sender never waits; every
// receiver reads each event sent after it subscribed, in order; a receiver
// that falls more than 256 events behind loses the oldest and learns how many
// on its next read, and its stream is then ended. The payload text is built
// once per event, and only while a receiver exists, and shared by all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_events/core_events.hpp"

namespace app_lib::daemon {

class StopFlag;

inline constexpr std::size_t event_broadcast_capacity = 256;
// Every second without an event a stream carries a keep-alive, so that a
// client notices within a few seconds a service that has stopped answering.
inline constexpr std::chrono::seconds event_stream_keep_alive{1};

struct BroadcastEvent {
    std::shared_ptr<const std::string> payload_json;
    core_events::CoreEvent kind{};
};

class EventBroadcast;

class EventReceiver {
  public:
    struct Missed {
        std::uint64_t count = 0;
    };
    struct Closed {};
    struct TimedOut {};
    using Next = std::variant<BroadcastEvent, Missed, Closed, TimedOut>;

    ~EventReceiver();
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // The next event, the number missed, Closed once the broadcast is closed
    // (or `stop` is set), or TimedOut after the time.
    Next next(std::chrono::nanoseconds timeout, const StopFlag* stop = nullptr);

  private:
    friend class EventBroadcast;
    EventReceiver(std::shared_ptr<EventBroadcast> broadcast, std::uint64_t cursor);
    std::shared_ptr<EventBroadcast> broadcast_;
    std::uint64_t cursor_;
};

class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
  public:
    static std::shared_ptr<EventBroadcast> create(std::size_t capacity = event_broadcast_capacity);

    std::size_t receiver_count() const;
    void send(BroadcastEvent event);
    std::unique_ptr<EventReceiver> subscribe();
    // Ends every receiver's wait (a stop flag was set, or the service ends).
    void wake_all();
    void close();

  private:
    friend class EventReceiver;
    explicit EventBroadcast(std::size_t capacity);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BroadcastEvent> ring_;
    std::uint64_t next_sequence_ = 0;
    std::size_t receivers_ = 0;
    std::uint64_t wake_generation_ = 0;
    bool closed_ = false;
};

// At most `limit` places taken at once; a place is given back when the last
// copy of its handle goes.
class StreamSlots {
  public:
    explicit StreamSlots(std::size_t limit) : limit_(limit) {}
    // None when every place is taken.
    std::shared_ptr<void> take();
    std::size_t taken() const;

  private:
    const std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> taken_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The service's EventSink: every open stream gets the event, then the log does.
class DaemonEventSink final : public core_events::EventSink {
  public:
    explicit DaemonEventSink(std::shared_ptr<EventBroadcast> broadcast) : broadcast_(std::move(broadcast)) {}
    void emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept override;

  private:
    std::shared_ptr<EventBroadcast> broadcast_;
};

void broadcast_core_event(EventBroadcast& broadcast, core_events::CoreEvent kind, nlohmann::json payload) noexcept;

// "event: {name}\ndata: {payload}\n\n"
std::string sse_event_for(const BroadcastEvent& event);
inline constexpr std::string_view sse_keep_alive = ":\n\n";

// The body of one "/events" stream: writes events (and the keep-alive after
// `keep_alive` of silence) through `write` until the stream ends: the
// receiver missed events (logged at WARN), the broadcast closed, `stop` was
// set, or a write failed (the client went away).
void stream_core_events(EventReceiver& receiver, const StopFlag& stop,
                        const std::function<bool(std::string_view)>& write,
                        std::chrono::nanoseconds keep_alive = event_stream_keep_alive);

} // namespace app_lib::daemon

/*
 * Carries core events from the code that emits them to server-sent-event streams. An emitted event
 * is serialised once, stored in a bounded ring under one mutex and then logged. Receivers keep
 * their own read position in that ring, so a slow reader does not hold up the sender; it loses the
 * oldest events instead. The stream loop pulls from its receiver, formats what it gets and hands
 * it to a write callback until that fails, events were missed or the broadcast closes.
 */
#include "daemon/sse.hpp"

#include <nlohmann/json.hpp>

#include "daemon/control.hpp"
#include "util/log.hpp"

namespace app_lib::daemon {

namespace {
constexpr std::string_view sse_log_target = "app_lib::daemon::sse";
}

std::shared_ptr<EventBroadcast> EventBroadcast::create(std::size_t capacity) {
    return std::shared_ptr<EventBroadcast>(new EventBroadcast(capacity));
}

// The capacity must be above zero, since ring positions are taken modulo its size.
EventBroadcast::EventBroadcast(std::size_t capacity) : ring_(capacity) {}

std::size_t EventBroadcast::receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
}

void EventBroadcast::send(BroadcastEvent event) {
    {
        std::lock_guard lock(mutex_);
        // Without receivers the sequence does not advance, so a later subscriber starts at the
        // next event sent and sees nothing older.
        if (closed_ || receivers_ == 0) return;
        ring_[next_sequence_ % ring_.size()] = std::move(event);
        ++next_sequence_;
    }
    changed_.notify_all();
}

std::unique_ptr<EventReceiver> EventBroadcast::subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    // `shared_from_this` needs an owning shared_ptr, which `create` provides.
    return std::unique_ptr<EventReceiver>(new EventReceiver(shared_from_this(), next_sequence_));
}

void EventBroadcast::wake_all() {
    {
        std::lock_guard lock(mutex_);
        ++wake_generation_;
    }
    changed_.notify_all();
}

void EventBroadcast::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

EventReceiver::EventReceiver(std::shared_ptr<EventBroadcast> broadcast, std::uint64_t cursor)
    : broadcast_(std::move(broadcast)), cursor_(cursor) {}

EventReceiver::~EventReceiver() {
    std::lock_guard lock(broadcast_->mutex_);
    --broadcast_->receivers_;
}

EventReceiver::Next EventReceiver::next(std::chrono::nanoseconds timeout, const StopFlag* stop) {
    auto& b = *broadcast_;
    std::unique_lock lock(b.mutex_);
    // Taken under the lock at entry, so a `wake_all` ends only waits already begun; without an
    // event, close or stop, that wait returns TimedOut.
    const std::uint64_t generation = b.wake_generation_;
    b.changed_.wait_for(lock, timeout, [&] {
        return cursor_ < b.next_sequence_ || b.closed_ || (stop && stop->is_set()) || b.wake_generation_ != generation;
    });
    const std::uint64_t capacity = b.ring_.size();
    // With capacity 4, next sequence 10 and cursor 3, the ring holds 6 to 9: the result is
    // Missed{3} and the cursor moves to 6.
    const std::uint64_t oldest = b.next_sequence_ > capacity ? b.next_sequence_ - capacity : 0;
    if (cursor_ < oldest) {
        const std::uint64_t missed = oldest - cursor_;
        cursor_ = oldest;
        return Missed{missed};
    }
    if (cursor_ < b.next_sequence_) return b.ring_[cursor_++ % capacity];
    // Checked after the ring, so events still buffered are delivered before Closed.
    if (b.closed_ || (stop && stop->is_set())) return Closed{};
    return TimedOut{};
}

std::shared_ptr<void> StreamSlots::take() {
    std::size_t now = taken_->load();
    do {
        if (now >= limit_) return nullptr;
    } while (!taken_->compare_exchange_weak(now, now + 1));
    // The pointer serves only as a token: releasing its last copy gives the slot back, and the
    // captured counter outlives this object if need be.
    return std::shared_ptr<void>(taken_.get(), [taken = taken_](void*) { --*taken; });
}

std::size_t StreamSlots::taken() const { return taken_->load(); }

void broadcast_core_event(EventBroadcast& broadcast, core_events::CoreEvent kind, nlohmann::json payload) noexcept {
    try {
        // Skips serialising when nobody listens; `send` checks again under its lock. Invalid UTF-8
        // is replaced rather than thrown on.
        if (broadcast.receiver_count() > 0) {
            auto text = std::make_shared<const std::string>(
                payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            broadcast.send(BroadcastEvent{std::move(text), kind});
        }
    } catch (...) {
        // Building the text can only fail for want of memory; the log line still goes out.
    }
    core_events::log_core_event(kind, payload);
}

void DaemonEventSink::emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept {
    broadcast_core_event(*broadcast_, kind, std::move(payload));
}

// The text "a\nb" becomes two "data:" lines, and the closing blank line ends the event.
std::string sse_event_for(const BroadcastEvent& event) {
    std::string out = "event: ";
    out += core_events::core_event_name(event.kind);
    out += '\n';
    std::string_view data = *event.payload_json;
    // Compact JSON has no line feed; any other text goes one "data:" line per line.
    while (true) {
        const auto end = data.find('\n');
        out += "data: ";
        out += data.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
    }
    out += '\n';
    return out;
}

void stream_core_events(EventReceiver& receiver, const StopFlag& stop,
                        const std::function<bool(std::string_view)>& write, std::chrono::nanoseconds keep_alive) {
    while (true) {
        auto next = receiver.next(keep_alive, &stop);
        if (auto* event = std::get_if<BroadcastEvent>(&next)) {
            if (!write(sse_event_for(*event))) return;
        } else if (auto* missed = std::get_if<EventReceiver::Missed>(&next)) {
            log::warn(sse_log_target, "SSE: klient nie nadąża, pominął {} zdarzeń; zamykam strumień", missed->count);
            return;
        } else if (std::holds_alternative<EventReceiver::Closed>(next)) {
            return;
        } else if (!write(sse_keep_alive)) {
            return;
        }
    }
}

} // namespace app_lib::daemon

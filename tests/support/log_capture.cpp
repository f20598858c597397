/*
 * Registers a callback that copies each record passing the filter into a list, which tests then
 * query. Logging may happen on other threads, so every access to the list takes the mutex.
 */
#include "support/log_capture.hpp"

namespace test_support {

LogCapture::LogCapture(std::string_view filter) {
    // handle_ is declared last, so it is destroyed before the mutex and list that the callback
    // uses.
    handle_ =
        app_lib::log::install_callback(app_lib::log::Filter::parse(filter), [this](const app_lib::log::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
}

std::vector<app_lib::log::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// All three must match exactly; use any_message_contains() for part of a message.
std::size_t LogCapture::count(app_lib::log::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_)
        if (r.level == level && r.target == target && r.message == message) ++n;
    return n;
}

bool LogCapture::any_message_contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.message.find(text) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace test_support

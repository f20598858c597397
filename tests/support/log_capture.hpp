// Captures log records while alive, whatever the console filter says.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace test_support {

class LogCapture {
  public:
    explicit LogCapture(std::string_view filter = "trace");

    std::vector<app_lib::log::Record> records() const;
    // Records of one level whose target equals `target` and message equals `message`.
    std::size_t count(app_lib::log::Level level, std::string_view target, std::string_view message) const;
    bool contains(app_lib::log::Level level, std::string_view target, std::string_view message) const {
        return count(level, target, message) > 0;
    }
    // Whether any record's message contains the text.
    bool any_message_contains(std::string_view text) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<app_lib::log::Record> records_;
    app_lib::log::SinkHandle handle_;
};

} // namespace test_support

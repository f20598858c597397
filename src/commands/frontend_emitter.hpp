// The desktop window's side of direct front-end events ("invoice:open-draft",
// "invoice:open-editor", ...): events that go to every window by name, apart
// from the core events and their sinks. The window implements it; tests use
// a recording one.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::startup {

class FrontendEmitter {
  public:
    virtual ~FrontendEmitter() = default;
    // Fails when the front-end cannot be reached; safe from any thread.
    virtual Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
};

} // namespace app_lib::startup

// A sandboxed environment database with companies 1 and 2 and the tool
// context of a call on it; the day is pinned to 2025-03-07.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "registers/register_db.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace tools_test {

// A parameter record with the fields that `fill` sets, the rest defaulted.
template <class P, class Fill> P with(Fill&& fill) {
    P p{};
    fill(p);
    return p;
}

// The registers' database fixture (companies 1 and 2, the pinned day) with
// the context of a tool call on it.
class ToolDb : public registers_test::RegisterDb {
  protected:
    explicit ToolDb(app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Test)
        : RegisterDb(environment) {}

    tolvka_cli::cli::registry::ToolContext context(std::int64_t company = 1, bool from_mcp = false) const {
        tolvka_cli::cli::registry::ToolContext c;
        c.data_dir = data_dir();
        c.company_id = company;
        c.pool = pool;
        c.environment = environment_;
        c.from_mcp = from_mcp;
        return c;
    }

    // The failure text of a call expected to fail.
    template <class R> static std::string refusal(const R& result) {
        if (result) return "succeeded: " + result->dump();
        return result.error().text();
    }
    // The failure text as the console and the MCP server answer it.
    template <class R> static std::string answered_refusal(const R& result) {
        if (result) return "succeeded: " + result->dump();
        return tolvka_cli::cli::registry::caller_error(result.error()).text();
    }
};

} // namespace tools_test

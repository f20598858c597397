// A company's lines in the tray, from the status the service would answer
// now over the state its snapshots read: what the tray shows of a database
// that tests wrote to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/status.hpp"
#include "tray/view.hpp"
#include "util/time.hpp"

namespace tray_test {

// The lines that begin with the company's name, without their direction mark.
// Every company counts as served: whether background work serves it rests on
// credentials a test need not give.
inline std::vector<std::string> company_lines(app_lib::daemon::StatusSnapshots& snapshots, std::string_view name) {
    const auto reading = snapshots.latest();
    EXPECT_TRUE(reading->snapshot) << reading->failure;
    if (!reading->snapshot) return {};
    const auto now = app_lib::util::now();
    auto status = app_lib::daemon::status_at(*reading->snapshot, now);
    for (auto& company : status.companies) company.background = true;
    const std::string mark = "\u200E";
    const std::string start = mark + std::string(name) + ": ";
    std::vector<std::string> out;
    for (const auto& line : tolvka_tray::build_tray_view(tolvka_tray::ReceivedStatus{status, now}, {}, now).lines)
        if (line.starts_with(start)) out.push_back(line.substr(mark.size()));
    return out;
}

} // namespace tray_test

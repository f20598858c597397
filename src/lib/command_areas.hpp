// The areas of the desktop window's navigation bar, in the menu's order.
// The command registry tags every command with one of these ids, and the
// area's page lists the commands so tagged.
#pragma once

#include <span>
#include <string_view>

namespace app_lib::lib {

struct Area {
    std::string_view id;    // "invoices"
    std::string_view title; // "Faktury"
};

std::span<const Area> areas();

} // namespace app_lib::lib

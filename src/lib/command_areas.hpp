// The areas of the desktop window's navigation bar and the area each
// command's form is shown in. The page's navigation follows the menu's
// areas; every command belongs to exactly one area.
#pragma once

#include <span>
#include <string_view>

namespace app_lib::lib {

struct Area {
    std::string_view id;    // "invoices"
    std::string_view title; // "Faktury"
};

std::span<const Area> areas();

// The id of the area whose page lists the command.
std::string_view command_area(std::string_view command);

} // namespace app_lib::lib

/*
 * Holds the navigation table in static storage, so the span that areas() returns stays valid for
 * the whole run and lists the entries in table order.
 */
#include "lib/command_areas.hpp"

#include <array>

namespace app_lib::lib {

namespace {

constexpr std::array<Area, 11> area_list = {{
    {"dashboard", "Pulpit"},
    {"invoices", "Faktury"},
    {"contractors", "Kontrahenci"},
    {"bank-accounts", "Konta bankowe"},
    {"products", "Produkty"},
    {"company", "Firma"},
    {"ksef", "KSeF"},
    {"background", "Praca w tle"},
    {"settings", "Ustawienia"},
    {"shell", "Program"},
    {"data", "Kopie i eksport"},
}};

} // namespace

std::span<const Area> areas() { return area_list; }

} // namespace app_lib::lib

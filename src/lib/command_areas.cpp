#include "lib/command_areas.hpp"

#include <array>

namespace app_lib::lib {

namespace {

constexpr std::array<Area, 10> area_list = {{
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
}};

// The first row whose word the name contains decides.
constexpr std::pair<std::string_view, std::string_view> rules[] = {
    {"contractor", "contractors"},
    {"bank_account", "bank-accounts"},
    {"product", "products"},
    {"dashboard", "dashboard"},
    {"monthly_amount", "dashboard"},
    {"unread", "dashboard"},
    {"ksef", "ksef"},
    {"sync", "ksef"},
    {"environment", "ksef"},
    {"auth_context", "ksef"},
    {"podmiot3", "ksef"},
    {"upo", "ksef"},
    {"background", "background"},
    {"daemon", "background"},
    {"cli_", "background"},
    {"compan", "company"},
    {"logo", "company"},
    {"search_company", "company"},
    {"dock_badge", "shell"},
    {"restart_for_update", "shell"},
    {"check_for_updates", "shell"},
    {"install_update", "shell"},
    {"usage", "shell"},
    {"corrupt_preferences", "shell"},
    {"invoice", "invoices"},
    {"proforma", "invoices"},
    {"recurring", "invoices"},
    {"payment", "invoices"},
    {"attachment", "invoices"},
    {"xml", "invoices"},
    {"pdf", "invoices"},
    {"nbp", "invoices"},
    {"exchange_rate", "invoices"},
    {"whitelist", "invoices"},
    {"zip", "invoices"},
    {"template", "invoices"},
    {"settlement", "invoices"},
    {"currencies", "invoices"},
    {"vat_", "invoices"},
};

} // namespace

std::span<const Area> areas() { return area_list; }

std::string_view command_area(std::string_view command) {
    for (auto [word, area] : rules)
        if (command.find(word) != std::string_view::npos) return area;
    return "settings";
}

} // namespace app_lib::lib

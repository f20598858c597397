/*
 * Decides from the KSeF environment whether white-list checks may run, and gives that result and
 * an account's state their written form.
 */
#include "whitelist/mod.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace app_lib::whitelist {

namespace {

// The texts follow the order of the enumerators and must change together with them.
constexpr std::array availability_texts = {std::string_view("available"), std::string_view("unavailable")};

} // namespace

const records::EnumDesc& describe_enum(const WhitelistAvailability*) {
    static const records::EnumDesc desc{"WhitelistAvailability", availability_texts};
    return desc;
}

WhitelistAvailability whitelist_availability(db::KsefEnvironment environment) {
    return environment == db::KsefEnvironment::Production ? WhitelistAvailability::Available
                                                          : WhitelistAvailability::Unavailable;
}

nlohmann::ordered_json account_whitelist_status_value(const AccountWhitelistStatus& status) {
    nlohmann::ordered_json value{{"nrb", status.nrb}};
    // Kept in a named variable because items() refers to the value for the whole loop.
    const auto check = records::to_value(status.check);
    for (const auto& [key, field] : check.items()) value[key] = field;
    return value;
}

} // namespace app_lib::whitelist

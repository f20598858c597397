// Small helpers shared by the company, register and template record tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record_test_support.hpp"

namespace company_test {

using nlohmann::json;

using record_test::outcome;
// The failure text without the position that JSON text adds.
template <class T> std::string unplaced(const app_lib::Result<T>& r) {
    std::string text = outcome(r);
    return text.substr(0, text.rfind(" at line "));
}

inline json with(json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
}
inline json without(json base, std::initializer_list<const char*> keys) {
    for (auto* k : keys) base.erase(k);
    return base;
}
// The first n elements of an array.
inline json first(const json& array, std::size_t n) {
    return json(std::vector<json>(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(n)));
}
// An argument's value as its record's reader reads it, after the wrapper of
// the record's Part: the reader's own words, which the door (the front-end
// command) tells in Polish instead, naming the field (records_test.cpp).
// Arguments that lack the key are the door's own case and keep its text.
template <class Reader, class Door>
std::string read_as_record(const json& args, const char* key, const std::string& wrap, Reader reader, Door door) {
    if (!args.is_object() || !args.contains(key)) return outcome(door(args));
    return wrap + outcome(reader(args[key]));
}

inline json args_of(json payload) {
    json args = json::object();
    args["payload"] = std::move(payload);
    return args;
}

} // namespace company_test

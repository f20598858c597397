#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "records/schema.hpp"

using namespace app_lib;

namespace {

// The row's parameters as the page's forms see them.
nlohmann::json params_of(std::string_view name) {
    const auto* row = commands::command_table().find(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return nullptr;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& param : row->params)
        out.push_back(
            {{"key", param.key}, {"optional", param.optional}, {"schema", records::value_schema(*param.type)}});
    return {{"params", out}, {"whole", row->whole_args}};
}

} // namespace

TEST(CommandParams, RowsListTheirParametersWithOptionalityAndSchema) {
    EXPECT_EQ(params_of("set_event_log_config"), nlohmann::json::parse(R"({"whole":false,"params":[
        {"key":"path","optional":true,"schema":{"type":"string"}},
        {"key":"enabled","optional":false,"schema":{"type":"boolean"}}]})"));
    EXPECT_EQ(params_of("get_event_log_config"), nlohmann::json::parse(R"({"whole":false,"params":[]})"));
    const auto copy = params_of("copy_invoice");
    EXPECT_EQ(
        copy["params"][0],
        nlohmann::json::parse(R"({"key":"invoiceId","optional":false,"schema":{"type":"integer","format":"int64"}})"));
    EXPECT_EQ(copy["params"].size(), 4u);
    // A record parameter gets the record's object schema.
    const auto create = params_of("create_invoice");
    EXPECT_EQ(create["params"][0]["schema"]["type"], "object");
    EXPECT_TRUE(create["params"][0]["schema"]["properties"].is_object());
    // A row read whole by its record's reader lists nothing.
    EXPECT_EQ(params_of("create_company"), nlohmann::json::parse(R"({"whole":true,"params":[]})"));
}

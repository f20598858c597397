#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "records/schema.hpp"
#include "support/path_names.hpp"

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

// Every parameter of the command table that names a file or a folder goes
// through the door's path check, a record's fields as its own: a path
// parameter added without it is found here.
TEST(CommandParams, EveryPathParameterIsCheckedAtTheDoor) {
    std::vector<std::string> paths, unchecked;
    const auto walk = [&](auto& self, const records::TypeOps& ops, const std::string& at, bool checked) -> void {
        switch (ops.kind) {
        case records::Kind::Optional:
        case records::Kind::List: self(self, *ops.inner, at, checked); return;
        case records::Kind::Record:
            for (const auto& field : ops.record().fields)
                self(self, *field.ops, at + "." + std::string(field.key),
                     field.is_path || !test_support::names_a_path(field.key));
            return;
        case records::Kind::Text:
            if (!checked) unchecked.push_back(at);
            return;
        default: return;
        }
    };
    for (const auto& row : commands::command_table().rows())
        for (const auto& param : row.params) {
            const std::string at = std::string(row.name) + "." + std::string(param.key);
            if (param.path) paths.push_back(at);
            walk(walk, *param.type, at, param.path || !test_support::names_a_path(param.key));
        }
    EXPECT_EQ(unchecked, std::vector<std::string>{});
    EXPECT_GE(paths.size(), 10u) << "the names of the table's paths are known to the walk";

    // And the check itself, on a row: a NUL refused before the body runs.
    commands::CommandContext context;
    commands::TaskPool tasks{1};
    const auto reply = commands::call_command(commands::command_table(), context, tasks, "open_file_in_viewer",
                                              {{"path", std::string("/tmp/a\0/etc/passwd", 18)}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Ścieżka w polu path zawiera znak sterujący U+0000 (znak 7), którego nie może mieć nazwa "
                             "pliku; nic nie zostało otwarte ani zapisane.");
}

// Writes the page's command table, generated/commands.js: the areas of the
// navigation bar and, for every command the window answers, its area and
// parameters (key, optionality and JSON Schema), from which the page builds
// one form per command.
//   command_forms OUTPUT.js
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"
#include "lib/command_areas.hpp"
#include "records/schema.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: command_forms OUTPUT.js\n");
        return 2;
    }
    nlohmann::ordered_json areas = nlohmann::ordered_json::array();
    for (const auto& area : app_lib::lib::areas())
        areas.push_back(nlohmann::ordered_json{{"id", area.id}, {"title", area.title}});
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& row : app_lib::desktop::desktop_command_table().rows()) {
        // A row read whole takes its arguments as one JSON object.
        nlohmann::ordered_json params = nlohmann::ordered_json::array();
        for (const auto& param : row.params)
            params.push_back(nlohmann::ordered_json{{"key", param.key},
                                                    {"optional", param.optional},
                                                    {"schema", app_lib::records::value_schema(*param.type)}});
        commands.push_back(nlohmann::ordered_json{
            {"name", row.name}, {"area", row.area}, {"params", std::move(params)}, {"wholeArgs", row.whole_args}});
    }
    std::string path = argv[1];
    {
        std::ofstream out(path + ".tmp", std::ios::binary);
        out << "// Generated at build time by tools/command_forms; do not edit.\n"
            << "export const areas = " << areas.dump() << ";\n"
            << "export const commands = " << commands.dump() << ";\n";
        if (!out) return 1;
    }
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}

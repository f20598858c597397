#include "program_arguments.hpp"

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "db/enums.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace app_lib::program_arguments {

Parsed parse(const Program& program, int argc, const char* const* argv) {
    CLI::App app{std::string(program.description), std::string(program.name)};
    app.set_version_flag("-V,--version", std::string(program.name) + " " + app_lib::version);
    Parsed parsed;
    std::string environment_text;
    CLI::Option* environment = nullptr;
    if (program.environment_option)
        environment = app.add_option("--env", environment_text, "Środowisko KSeF (test|demo|production)")
                          ->type_name("ENV")
                          ->check(CLI::Validator(
                              [](std::string& text) -> std::string {
                                  auto parsed = db::parse_ksef_environment(text);
                                  return parsed ? std::string() : parsed.error().text();
                              },
                              ""));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end the program here too, with their text on standard output.
        if (e.get_exit_code() == 0)
            parsed.exit_code = app.exit(e);
        else
            parsed.exit_code = refuse(std::cerr, usage_error_text(e, app, std::vector<std::string>(argv, argv + argc)));
    }
    if (environment && environment->count() > 0)
        if (auto chosen = db::parse_ksef_environment(environment_text)) parsed.environment = *chosen;
    parsed.help = app.help();
    return parsed;
}

int refuse(std::ostream& err, std::string_view message) {
    err << util::bounded_error_text(message) << "\nUruchom z --help, aby zobaczyć pomoc.\n";
    return 2;
}

std::string parse_error_text(std::string_view what, const std::vector<std::string>& args) {
    std::string text(what);
    for (const std::string& arg : args) {
        const auto equals = arg.find('=');
        for (const std::string_view value : {std::string_view(arg), arg.starts_with("--") && equals != std::string::npos
                                                                        ? std::string_view(arg).substr(equals + 1)
                                                                        : std::string_view()})
            if (util::utf8_length(value) > util::quoted_value_chars)
                util::replace_all(text, value, util::excerpt(value));
    }
    return util::bounded_error_text(text);
}

namespace {

// The value name without the closed list a check appends to it ("TARGET_TYPE:{vat,advance}").
std::string value_name_of(const CLI::Option& option) {
    std::string value = option.get_type_name();
    return value.substr(0, value.find(':'));
}

bool is_bare(const CLI::Option& option) { return option.get_lnames().empty() && option.get_snames().empty(); }

// A bare argument is named by its name in upper case, as help shows the
// field's value; an option by its long name, also one that help hides.
std::string shown_name(const CLI::Option& option) {
    if (is_bare(option)) return util::to_upper_ascii(option.get_name());
    return option.get_lnames().empty() ? option.get_name() : "--" + option.get_lnames().front();
}

} // namespace

std::string missing_option_text(const CLI::Option& option) {
    if (is_bare(option)) return fmt::format("Brak wymaganego argumentu {}.", shown_name(option));
    return fmt::format("Brak wymaganej opcji {} {}.", option.get_name(), value_name_of(option));
}

std::string excluded_options_text(const CLI::Option& option, const CLI::Option& other) {
    return fmt::format("{} {} nie można podać razem z {}.", is_bare(option) ? "Argumentu" : "Opcji", shown_name(option),
                       shown_name(other));
}

namespace {

// The command and the sub-commands the parse went down, outermost first.
std::vector<const CLI::App*> parsed_commands(const CLI::App& root) {
    std::vector<const CLI::App*> apps{&root};
    for (std::size_t i = 0; i < apps.size(); ++i)
        for (const CLI::App* sub : apps[i]->get_subcommands()) apps.push_back(sub);
    return apps;
}

// The words the parse could not place: an option no command knows, a word
// where a command has no argument left, a command that does not exist.
// A word is the innermost chosen command's, wherever the parser left it.
std::string leftover_text(const CLI::App& root) {
    const auto commands = parsed_commands(root);
    const bool has_commands = !commands.back()->get_subcommands([](const CLI::App*) { return true; }).empty();
    for (const CLI::App* app : commands) {
        const auto words = app->remaining();
        if (words.empty()) continue;
        const std::string& word = words.front();
        if (word.starts_with("-") && word.size() > 1 && !util::is_ascii_digits(std::string_view(word).substr(1)))
            return fmt::format("Nieznana opcja {}.", word.substr(0, word.find('=')));
        if (has_commands) return fmt::format("Nieznana komenda {}.", word);
        return fmt::format("Nadmiarowy argument {}.", word);
    }
    return "Nieprawidłowy wiersz polecenia.";
}

// A value missing (the option was the last word) or an option given twice.
std::string count_mismatch_text(const CLI::App& root, const std::vector<std::string>& args) {
    for (const CLI::App* app : parsed_commands(root))
        for (const CLI::Option* option : app->get_options())
            if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw &&
                option->get_items_expected_max() >= 1 &&
                option->results().size() > static_cast<std::size_t>(option->get_items_expected_max()))
                return fmt::format("Opcję {} podano więcej niż raz.", shown_name(*option));
    if (!args.empty()) {
        const std::string& last = args.back();
        const std::string name = last.substr(0, last.find('='));
        for (const CLI::App* app : parsed_commands(root))
            if (const CLI::Option* option = app->get_option_no_throw(name))
                return fmt::format("Opcja {} wymaga wartości {}.", name, value_name_of(*option));
    }
    return "Nieprawidłowy wiersz polecenia.";
}

// A required argument missing, two that exclude each other or one without another it needs.
std::string requirement_text(const CLI::App& root) {
    for (const CLI::App* app : parsed_commands(root))
        for (const CLI::Option* option : app->get_options()) {
            if (option->count() == 0) {
                if (option->get_required()) return missing_option_text(*option);
                continue;
            }
            for (const CLI::Option* other : option->get_excludes())
                if (other->count() > 0) return excluded_options_text(*option, *other);
            for (const CLI::Option* other : option->get_needs())
                if (other->count() == 0)
                    return fmt::format("Opcja {} wymaga opcji {}.", shown_name(*option), shown_name(*other));
        }
    return "Nieprawidłowy wiersz polecenia.";
}

} // namespace

std::string usage_error_text(const CLI::ParseError& error, const CLI::App& root, const std::vector<std::string>& args) {
    // A switch given a value is told as such, whatever the parser made of the value.
    if (auto switches = refuse_switch_values(root, args); !switches) return switches.error().text();
    std::string text;
    if (dynamic_cast<const CLI::ValidationError*>(&error))
        text = error.what(); // the option's name and the program's own reader's words
    else if (dynamic_cast<const CLI::ExtrasError*>(&error))
        text = leftover_text(root);
    else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error))
        text = count_mismatch_text(root, args);
    else if (dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ExcludesError*>(&error) ||
             dynamic_cast<const CLI::RequiresError*>(&error))
        text = requirement_text(root);
    else
        text = "Nieprawidłowy wiersz polecenia.";
    return parse_error_text(text, args);
}

Result<void> refuse_switch_values(const CLI::App& app, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") break;
        const auto equals = arg.find('=');
        if (!arg.starts_with("--") || equals == std::string::npos) continue;
        const std::string name = arg.substr(0, equals);
        for (const CLI::App* owner : parsed_commands(app)) {
            const CLI::Option* option = owner->get_option_no_throw(name);
            if (option && option->get_items_expected_max() == 0)
                return fail(fmt::format("Opcja {} nie przyjmuje wartości (jest {}).", name, arg));
        }
    }
    return {};
}

} // namespace app_lib::program_arguments

#include "cli/registry/command_line.hpp"

#include <charconv>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/registry/params.hpp"
#include "util/text.hpp"

namespace tolvka_cli::cli::registry {

namespace records = app_lib::records;
namespace util = app_lib::util;
using app_lib::fail;
using app_lib::Result;

std::string kebab_case(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

std::string option_name(std::string_view field) { return "--" + kebab_case(field); }

std::string value_name(std::string_view field) {
    std::string out(field);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string help_text(std::string_view description) {
    std::string out(description);
    for (char& c : out)
        if (c == '\n') c = ' ';
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

namespace {

// An optional sign and then decimal digits only: no blank, "0x", "," or ".".
bool integer_form(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && util::is_ascii_digits(text);
}

[[noreturn]] void refuse_integer(std::string_view option, const std::string& text, std::string_view min,
                                 std::string_view max) {
    if (!integer_form(text))
        throw CLI::ValidationError(std::string(option),
                                   fmt::format("wartość musi być liczbą całkowitą, np. 12 (jest {}).", text));
    throw CLI::ValidationError(std::string(option),
                               fmt::format("wartość musi być liczbą całkowitą od {} do {} (jest {}).", min, max, text));
}

// The digits of an integer form, the sign read apart ("+" only where none is signed).
template <class N> bool read_digits(std::string_view text, N& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// A number option takes a decimal number only (no "0x10", "nan" or "inf",
// no comma); the refusal names the option as typed.
void parse_number(const std::string& option, const std::string& text, double& out) {
    const auto value = app_lib::util::parse_decimal(text);
    if (!value)
        throw CLI::ValidationError(option,
                                   fmt::format("wartość musi być liczbą dziesiętną, np. 12.50 (jest {}).", text));
    out = *value;
}

// One value typed on the command line into a member of this kind.
void store(const std::string& option, const records::TypeOps& ops, void* at, const std::string& text) {
    switch (ops.kind) {
    case records::Kind::Text: *static_cast<std::string*>(at) = text; return;
    case records::Kind::F64: parse_number(option, text, *static_cast<double*>(at)); return;
    case records::Kind::I64:
        *static_cast<std::int64_t*>(at) = read_signed_value(option, text, INT64_MIN, INT64_MAX);
        return;
    case records::Kind::Int: {
        // An invoice reference takes the text as typed: an id or a number.
        if (&ops == records::OpsOf<InvoiceRef>::get()) {
            *static_cast<InvoiceRef*>(at) = InvoiceRef::from_text(text);
            return;
        }
        const auto& range = *ops.range;
        if (range.is_signed)
            ops.set_int(at, static_cast<std::uint64_t>(
                                read_signed_value(option, text, range.min, static_cast<std::int64_t>(range.max))));
        else
            ops.set_int(at, read_unsigned_value(option, text, range.max));
        return;
    }
    case records::Kind::Optional:
    case records::Kind::List: store(option, *ops.inner, ops.emplace(at), text); return;
    default: throw CLI::ValidationError(option, "tej wartości nie można podać w wierszu polecenia.");
    }
}

bool contains(std::initializer_list<std::string_view> list, std::string_view key) {
    for (auto k : list)
        if (k == key) return true;
    return false;
}

} // namespace

std::int64_t read_signed_value(std::string_view option, const std::string& text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    if (!integer_form(text) || !read_digits(text, value) || value < min || value > max)
        refuse_integer(option, text, fmt::format("{}", min), fmt::format("{}", max));
    return value;
}

std::uint64_t read_unsigned_value(std::string_view option, const std::string& text, std::uint64_t max) {
    std::uint64_t value = 0;
    if (!integer_form(text) || !read_digits(text, value) || value > max)
        refuse_integer(option, text, "0", fmt::format("{}", max));
    return value;
}

std::string one_of_refusal(const std::vector<std::string>& values, const std::string& text) {
    if (std::find(values.begin(), values.end(), text) != values.end()) return {};
    return fmt::format("wartość musi być jedną z: {} (jest {}).", fmt::join(values, ", "), text);
}

CLI::Validator one_of(std::vector<std::string> values) {
    std::string shown = "{";
    for (const auto& value : values) shown += (shown.size() > 1 ? "," : "") + value;
    shown += "}";
    return CLI::Validator([values](std::string& text) { return one_of_refusal(values, text); }, shown);
}

RecordCommand::RecordCommand(std::string tool_name)
    : owned_(std::make_unique<CLI::App>("", kebab_case(tool_name))), app_(owned_.get()) {}

RecordCommand::RecordCommand(CLI::App& parent, std::string_view tool_name)
    : app_(parent.add_subcommand(kebab_case(tool_name))) {}

RecordCommand::RecordCommand(RecordCommand&&) noexcept = default;
RecordCommand::~RecordCommand() = default;

RecordCommand& RecordCommand::leave_out(std::vector<std::string_view> fields) {
    left_out_ = std::move(fields);
    return *this;
}

RecordCommand& RecordCommand::add_fields(const records::RecordDesc& desc, void* record,
                                         std::initializer_list<std::string_view> positional) {
    for (const records::FieldDesc& f : desc.fields) {
        if (std::find(left_out_.begin(), left_out_.end(), f.key) != left_out_.end()) continue;
        const records::TypeOps& ops = *f.ops;
        void* at = f.at(record);
        const bool is_positional = contains(positional, f.key);
        const std::string name = is_positional ? std::string(f.key) : option_name(f.key);
        const std::string help = help_text(f.description);
        CLI::Option* option = nullptr;
        if (ops.kind == records::Kind::Json) continue; // a JSON value has no command-line form
        if (ops.kind == records::Kind::Bool) {
            // A switch: no value name in help, and no value (`refuse_switch_values`).
            app_->add_flag_callback(
                name, [at] { *static_cast<bool*>(at) = true; }, help);
            continue;
        } else if (ops.kind == records::Kind::Optional && ops.inner->kind == records::Kind::Bool) {
            // The flag alone means true; "true" or "false" may follow.
            option = app_->add_option(
                name,
                [at, name](const CLI::results_t& values) {
                    auto& flag = *static_cast<std::optional<bool>*>(at);
                    if (values.empty() || values[0].empty() || values[0] == "true")
                        flag = true;
                    else if (values[0] == "false")
                        flag = false;
                    else
                        throw CLI::ValidationError(
                            name, fmt::format("wartość musi być true albo false (jest {}).", values[0]));
                    return true;
                },
                help);
            option->expected(0, 1);
        } else {
            option = app_->add_option(
                name,
                [&ops, at, shown = is_positional ? value_name(f.key) : name](const CLI::results_t& values) {
                    // Given values replace a list's default ("--format xml" is ["xml"], not ["pdf", "xml"]).
                    if (ops.kind == records::Kind::List) ops.clear(at);
                    for (const auto& v : values) store(shown, ops, at, v);
                    return true;
                },
                help);
            if (ops.kind == records::Kind::List) {
                // Several values: repeated, joined by ",", or one after another
                // ("--format pdf xml", as help shows it).
                option->expected(1, CLI::detail::expected_max_vector_size)->delimiter(',');
                option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                option->allow_extra_args();
            }
        }
        option->type_name(value_name(f.key));
        if (f.is_path) option->check(path_check());
        if (f.presence != records::Presence::Required) continue;
        // A named option's absence is checked after parsing, so that its text names the value too.
        if (is_positional)
            option->required();
        else
            rules_.push_back({option, true, false});
    }
    return *this;
}

RecordCommand& RecordCommand::add_from_json(std::optional<std::string>& path) {
    from_json_ = app_->add_option(
        "--from-json",
        [&path](const CLI::results_t& values) {
            path = values.at(0);
            return true;
        },
        "JSON file with all parameters, or - for stdin (Plik JSON z parametrami albo - dla stdin)");
    from_json_->type_name("PLIK")->check(path_check());
    return *this;
}

RecordCommand& RecordCommand::tie_to_from_json(const std::vector<std::string_view>& allowed_beside) {
    for (CLI::Option* option : app_->get_options()) {
        if (option == from_json_ || option->get_lnames().empty()) continue; // positional arguments stay
        if (option->get_name() == "--help") continue;
        std::string id = option->get_lnames().front();
        for (char& c : id)
            if (c == '-') c = '_';
        if (std::find(allowed_beside.begin(), allowed_beside.end(), id) != allowed_beside.end()) continue;
        add_from_json_arg(*this, id, option->get_required());
    }
    return *this;
}

RecordCommand& RecordCommand::require(CLI::Option* option) {
    option->required(false);
    rules_.push_back({option, true, false});
    return *this;
}

RecordCommand& RecordCommand::release(CLI::Option* option) {
    option->required(false);
    for (auto& rule : rules_)
        if (rule.option == option) rule.required = false;
    return *this;
}

RecordCommand& add_from_json_arg(RecordCommand& command, std::string_view id, bool was_required) {
    CLI::Option* option = command.app_->get_option(option_name(id));
    option->required(false);
    for (auto& rule : command.rules_)
        if (rule.option == option) {
            rule.excluded_by_from_json = true;
            return command;
        }
    command.rules_.push_back({option, was_required, true});
    return command;
}

Result<void> RecordCommand::parse(std::vector<std::string> args) {
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
        app_->parse(reversed);
    } catch (const CLI::ParseError& e) {
        return fail(usage_error_text(e, *app_, args));
    }
    TRY(refuse_switch_values(*app_, args));
    return check();
}

Result<void> RecordCommand::check() const {
    const bool from_json = from_json_ && from_json_->count() > 0;
    for (const Rule& rule : rules_) {
        if (!rule.excluded_by_from_json) continue;
        if (from_json && rule.option->count() > 0) return fail(excluded_options_text(*rule.option, *from_json_));
    }
    for (const Rule& rule : rules_)
        if (rule.required && rule.option->count() == 0 && !(from_json && rule.excluded_by_from_json))
            return fail(missing_option_text(*rule.option));
    return {};
}

CLI::Validator path_check() {
    return CLI::Validator(
        [](std::string& value) {
            auto refused = records::refuse_path_text(value, {});
            return refused ? std::string() : refused.error().text();
        },
        "");
}

std::string parse_error_text(std::string_view what, const std::vector<std::string>& args) {
    std::string text(what);
    for (const std::string& arg : args) {
        const auto equals = arg.find('=');
        for (const std::string_view value : {std::string_view(arg), arg.starts_with("--") && equals != std::string::npos
                                                                        ? std::string_view(arg).substr(equals + 1)
                                                                        : std::string_view()})
            if (app_lib::util::utf8_length(value) > app_lib::util::quoted_value_chars)
                app_lib::util::replace_all(text, value, app_lib::util::excerpt(value));
    }
    return app_lib::util::bounded_error_text(text);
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
    if (is_bare(option)) return value_name(option.get_name());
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

} // namespace tolvka_cli::cli::registry

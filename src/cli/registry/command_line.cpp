/*
 * Turns a record's field table into CLI11 options that write straight into the caller's record,
 * then checks the rules that span several options. The callbacks made in add_fields hold the
 * address of each field, and store converts the typed text by the field's kind. A refused value is
 * thrown as CLI::ValidationError, which parse catches and turns into a failed Result. Rules about
 * absent options and about --from-json gather in rules_ while the command is built, and check
 * judges them once the counts are known. Building order matters: leave_out goes before add_fields,
 * and tie_to_from_json after the last option.
 */
#include "cli/registry/command_line.hpp"

#include <charconv>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/registry/params.hpp"
#include "program_arguments.hpp"
#include "util/text.hpp"

namespace tolvka_cli::cli::registry {

namespace records = app_lib::records;
namespace util = app_lib::util;
using app_lib::fail;
using app_lib::Result;
using app_lib::program_arguments::excluded_options_text;
using app_lib::program_arguments::missing_option_text;

std::string kebab_case(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

std::string option_name(std::string_view field) { return "--" + kebab_case(field); }

std::string value_name(std::string_view field) { return util::to_upper_ascii(field); }

// Only one full stop is dropped, and only as the very last character: "Opis.." becomes "Opis.",
// and "Opis.\n" becomes "Opis. " with its stop kept, since the line break has turned into a blank
// by then.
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
    // One sign at most: "+-5" leaves "-5", which is not all digits, and a lone "-" leaves nothing,
    // so both are refused.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && util::is_ascii_digits(text);
}

// Runs only after a reader has refused the text, so a text of good form can only be out of range.
// "12a" gets the message with the example, "99999999999999999999" the one with the limits.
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
    // std::from_chars takes a leading "-" for signed types but no "+", so the plus is removed
    // here. "+-5" would then read as -5; the callers run integer_form first to stop that.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be consumed; digits too large for N come back as an error code and are
    // refused as well.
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
    // The casts are unchecked: `at` must point to an object of exactly the type that `ops`
    // describes.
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
        // The upper limit is held unsigned for both sorts of integer, hence the cast back for
        // signed ones. set_int takes the bits as unsigned, so -1 travels as 18446744073709551615.
        const auto& range = *ops.range;
        if (range.is_signed)
            ops.set_int(at, static_cast<std::uint64_t>(
                                read_signed_value(option, text, range.min, static_cast<std::int64_t>(range.max))));
        else
            ops.set_int(at, read_unsigned_value(option, text, range.max));
        return;
    }
    // The recursion runs with the inner type's operations on the address emplace gives, so an
    // optional InvoiceRef still reaches its own case above.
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

// Form, conversion and range are tested in that order, and refuse_integer does not return, so the
// value handed back is within the limits. With 1 to 12, "13" converts and then fails on the range.
std::int64_t read_signed_value(std::string_view option, const std::string& text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    if (!integer_form(text) || !read_digits(text, value) || value < min || value > max)
        refuse_integer(option, text, fmt::format("{}", min), fmt::format("{}", max));
    return value;
}

// "-1" has the integer form, but std::from_chars reads no minus into an unsigned type, so it is
// refused with the text that gives the range from 0.
std::uint64_t read_unsigned_value(std::string_view option, const std::string& text, std::uint64_t max) {
    std::uint64_t value = 0;
    if (!integer_form(text) || !read_digits(text, value) || value > max)
        refuse_integer(option, text, "0", fmt::format("{}", max));
    return value;
}

// An empty string means accepted, the convention CLI11 has for validators.
std::string one_of_refusal(const std::vector<std::string>& values, const std::string& text) {
    if (std::find(values.begin(), values.end(), text) != values.end()) return {};
    return fmt::format("wartość musi być jedną z: {} (jest {}).", fmt::join(values, ", "), text);
}

// The size test leaves out the comma while only the brace stands, giving "{a,b}". The validator
// keeps its own copy of the list, so it may outlive the argument.
CLI::Validator one_of(std::vector<std::string> values) {
    std::string shown = "{";
    for (const auto& value : values) shown += (shown.size() > 1 ? "," : "") + value;
    shown += "}";
    return CLI::Validator([values](std::string& text) { return one_of_refusal(values, text); }, shown);
}

// owned_ is declared before app_ and so is initialised first; app_ depends on that order.
RecordCommand::RecordCommand(std::string tool_name)
    : owned_(std::make_unique<CLI::App>("", kebab_case(tool_name))), app_(owned_.get()) {}

// The parent owns the sub-command and owned_ stays null, so the parent must outlive this object.
RecordCommand::RecordCommand(CLI::App& parent, std::string_view tool_name)
    : app_(parent.add_subcommand(kebab_case(tool_name))) {}

// Defaulted here and not in the header, where CLI::App is incomplete and unique_ptr could not
// delete it. A move keeps the App at its address, so bound options stay valid.
RecordCommand::RecordCommand(RecordCommand&&) noexcept = default;
RecordCommand::~RecordCommand() = default;

// Replaces any earlier list and affects only later add_fields calls. The views are not copied into
// strings, so their text must still exist then.
RecordCommand& RecordCommand::leave_out(std::vector<std::string_view> fields) {
    left_out_ = std::move(fields);
    return *this;
}

RecordCommand& RecordCommand::add_fields(const records::RecordDesc& desc, void* record,
                                         std::initializer_list<std::string_view> positional) {
    for (const records::FieldDesc& f : desc.fields) {
        if (std::find(left_out_.begin(), left_out_.end(), f.key) != left_out_.end()) continue;
        const records::TypeOps& ops = *f.ops;
        // The callbacks below keep this raw address until the parse, so the record must not be
        // moved or copied elsewhere in between.
        void* at = f.at(record);
        const bool is_positional = contains(positional, f.key);
        // CLI11 takes a name without dashes as a positional argument, which is why the bare field
        // key serves there.
        const std::string name = is_positional ? std::string(f.key) : option_name(f.key);
        const std::string help = help_text(f.description);
        CLI::Option* option = nullptr;
        if (ops.kind == records::Kind::Json) continue; // a JSON value has no command-line form
        // The `continue` also passes over the presence rule: a switch that is not given leaves the
        // member at its default.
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
            // A refusal names a positional argument by its value name, such as SOURCE_PATH, and a
            // named one as typed, --source-path.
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
        // The pushed rule starts as required and not tied to --from-json; tie_to_from_json may set
        // the second flag later.
        if (f.presence != records::Presence::Required) continue;
        // A named option's absence is checked after parsing, so that its text names the value too.
        if (is_positional)
            option->required();
        else
            rules_.push_back({option, true, false});
    }
    return *this;
}

// `path` is captured by reference and must outlive the parse; it stays as it was when the option
// is not given.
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

// Works from the long names back to field names, the form allowed_beside and add_from_json_arg
// use: "unit-net-price" becomes "unit_net_price".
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

// CLI11's own requirement is switched off so that check words the refusal. A rule pushed here
// after tie_to_from_json is not tied, and so holds beside --from-json too.
RecordCommand& RecordCommand::require(CLI::Option* option) {
    option->required(false);
    rules_.push_back({option, true, false});
    return *this;
}

// Only the requirement goes; a conflict with --from-json stays in the rule and is still reported.
RecordCommand& RecordCommand::release(CLI::Option* option) {
    option->required(false);
    for (auto& rule : rules_)
        if (rule.option == option) rule.required = false;
    return *this;
}

// CLI11's requirement has to go, or parsing would refuse the command before check could see that
// --from-json was given. get_option throws when no option has this name.
RecordCommand& add_from_json_arg(RecordCommand& command, std::string_view id, bool was_required) {
    CLI::Option* option = command.app_->get_option(option_name(id));
    option->required(false);
    for (auto& rule : command.rules_)
        if (rule.option == option) {
            // The rule's own `required` is kept and was_required ignored, because add_fields and
            // require record the need in the rule and not in CLI11.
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
        return fail(app_lib::program_arguments::usage_error_text(e, *app_, args));
    }
    TRY(app_lib::program_arguments::refuse_switch_values(*app_, args));
    return check();
}

// Conflicts are looked for first: with --from-json beside a tied option and another required
// option absent, the conflict is what gets told.
Result<void> RecordCommand::check() const {
    const bool from_json = from_json_ && from_json_->count() > 0;
    for (const Rule& rule : rules_) {
        if (!rule.excluded_by_from_json) continue;
        if (from_json && rule.option->count() > 0) return fail(excluded_options_text(*rule.option, *from_json_));
    }
    // A tied option may be absent when --from-json is given; an untied one is needed either way.
    for (const Rule& rule : rules_)
        if (rule.required && rule.option->count() == 0 && !(from_json && rule.excluded_by_from_json))
            return fail(missing_option_text(*rule.option));
    return {};
}

CLI::Validator path_check() {
    return CLI::Validator(
        [](std::string& value) {
            // Despite its name, `refused` is true when the path passed; only the false case
            // carries a text.
            auto refused = records::refuse_path_text(value, {});
            return refused ? std::string() : refused.error().text();
        },
        "");
}

} // namespace tolvka_cli::cli::registry

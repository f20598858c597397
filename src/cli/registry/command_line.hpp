// The command-line form of a tool's parameter record: one CLI11 sub-command
// built from the record's field table, and the `--from-json` option of the
// tools with a JSON entry point.
//
// Naming: the sub-command is the tool's name in kebab case; every field is
// the option "--" + the field name in kebab case, value name the field name
// in upper case, help the field's description on one line without a final
// full stop; the fields named positional are bare arguments. Texts, integers
// and numbers take one value, converted or refused by the parser; a list
// takes several; booleans with a default are switches, which take no value;
// an optional boolean takes an optional "true" or "false". Fields that are
// not in the table (command-line-only fields) are added by the tool itself
// on `app()`.
//
// Conflicts with `--from-json`, required named options and the requirements
// that hold only without `--from-json` are checked after parsing, by
// `parse`, and reported like every parser error: one text.
//
// Every value is read by the program's own readers (a decimal by
// `util::parse_decimal`, an integer by `read_signed_value`, a closed list by
// `one_of`), and every refusal, the parser's own ones included, is told in
// Polish naming the option (`program_arguments::usage_error_text`).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace CLI {
class App;
class Option;
class Validator;
} // namespace CLI

namespace tolvka_cli::cli::registry {

std::string kebab_case(std::string_view name);       // monthly_summary -> monthly-summary
std::string option_name(std::string_view field);     // unit_net_price -> --unit-net-price
std::string value_name(std::string_view field);      // unit_net_price -> UNIT_NET_PRICE
std::string help_text(std::string_view description); // one line, no final full stop

class RecordCommand {
  public:
    // A command of its own (a test, or a program with one command).
    explicit RecordCommand(std::string tool_name);
    // A sub-command of `parent`.
    RecordCommand(CLI::App& parent, std::string_view tool_name);
    RecordCommand(RecordCommand&&) noexcept;
    ~RecordCommand();

    CLI::App& app() { return *app_; }
    const CLI::App& app() const { return *app_; }

    // The record's JSON fields as options; `record` must outlive the parse.
    // The fields named by `leave_out` (offered to MCP clients only) get no argument.
    template <class T> RecordCommand& add_fields(T& record, std::initializer_list<std::string_view> positional = {}) {
        add_fields(describe(static_cast<const T*>(nullptr)), &record, positional);
        return *this;
    }
    RecordCommand& add_fields(const app_lib::records::RecordDesc& desc, void* record,
                              std::initializer_list<std::string_view> positional);
    RecordCommand& leave_out(std::vector<std::string_view> fields);

    // `--from-json PLIK` (the path, or "-" for standard input) into `path`,
    // added before the record's options so that help lists it first.
    RecordCommand& add_from_json(std::optional<std::string>& path);
    // Once every option is there: each but the positional ones and
    // `allowed_beside` goes through add_from_json_arg.
    RecordCommand& tie_to_from_json(const std::vector<std::string_view>& allowed_beside);
    // The option must be given; checked with the rules, after parsing.
    RecordCommand& require(CLI::Option* option);
    // The option need not be given after all (the tool checks it its own way).
    RecordCommand& release(CLI::Option* option);

    // Parses the arguments after the command's name, then checks the rules.
    app_lib::Result<void> parse(std::vector<std::string> args);
    // The rules alone, after the caller parsed a whole command line.
    app_lib::Result<void> check() const;

  private:
    friend RecordCommand& add_from_json_arg(RecordCommand& command, std::string_view id, bool was_required);
    struct Rule {
        CLI::Option* option;
        bool required; // without `--from-json` when excluded by it
        bool excluded_by_from_json;
    };
    std::unique_ptr<CLI::App> owned_;
    CLI::App* app_;
    CLI::Option* from_json_ = nullptr;
    std::vector<Rule> rules_;
    std::vector<std::string_view> left_out_;
};

// Ties the option with this identifier (a field name) to `--from-json`: the
// two conflict, and a required option becomes required only without it.
RecordCommand& add_from_json_arg(RecordCommand& command, std::string_view id, bool was_required);

// The check of an option that names a file or folder: a value with a control
// character is refused as `records::refuse_path_text` refuses it. Every field
// marked as a path has it; an option a tool adds beside its record's fields
// takes it where it names a file.
CLI::Validator path_check();

// The value of an integer option: decimal digits after an optional sign,
// within [min, max]. Anything else is refused, thrown as the parser's
// validation error naming the option: "{option}: wartość musi być liczbą
// całkowitą, np. 12 (jest {text})." or, for digits outside the range,
// "{option}: wartość musi być liczbą całkowitą od {min} do {max} (jest {text}).".
std::int64_t read_signed_value(std::string_view option, const std::string& text, std::int64_t min, std::int64_t max);
std::uint64_t read_unsigned_value(std::string_view option, const std::string& text, std::uint64_t max);

// The check of an argument whose value is one of `values` (exact, case
// included); help shows the list. "{name}: wartość musi być jedną z: a, b
// (jest {text})."
CLI::Validator one_of(std::vector<std::string> values);
// The refusal of `one_of` without the name, empty for a value of the list
// (for an option that help hides, which the parser gives no name).
std::string one_of_refusal(const std::vector<std::string>& values, const std::string& text);

} // namespace tolvka_cli::cli::registry

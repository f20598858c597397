// The console program's command line: built-in and registry sub-commands,
// global overrides, usage errors and the legacy pro-forma form.
#include <sstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mod.hpp"
#include "cli/registry/command_line.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/products.hpp"
#include "cli/registry/proformas.hpp"
#include "cli/registry/registry.hpp"

namespace {

using namespace tolvka_cli::cli;
namespace registry = tolvka_cli::cli::registry;
using app_lib::db::KsefEnvironment;

// Feeds word lists to the command line parser inside the test process and checks the exit code,
// both output streams and the record that was read. The helper parse adds the program name and
// packs everything into an Outcome, from which built_in and tool_params take the typed record of a
// built-in or a registry command. Several tests work through tables of exact messages, while
// others walk the tool registry and its JSON schemas, so a tool added there is tested without a
// new row. The last tests cover which commands need write access and the registry's own order and
// look-up.
struct Outcome {
    // Either the parsed command, or the exit code when parsing already ended the run, as help and
    // usage errors do.
    std::variant<ParsedCommandLine, int> result;
    std::string out, err;
    // -1 stands for "parsed, nothing to exit with". It can't be confused with the codes expected
    // in these tests, which are 0 and 2.
    int code() const { return std::holds_alternative<int>(result) ? std::get<int>(result) : -1; }
    // Throws std::bad_variant_access when the run ended with an exit code, so check code() first
    // where a clear failure message matters.
    const ParsedCommandLine& parsed() const { return std::get<ParsedCommandLine>(result); }
};

Outcome parse(std::vector<std::string> words) {
    // The parser expects the program name as its first word, as in argv. Tests pass only what
    // follows it.
    words.insert(words.begin(), "tolvka-cli");
    std::ostringstream out, err;
    auto result = try_parse_from(words, out, err);
    return Outcome{std::move(result), out.str(), err.str()};
}

// The type is part of the check: std::get throws if the parsed command is another alternative than
// T. The exit code is compared first, so that the error text shows why a line was refused.
template <class T> const T& built_in(const Outcome& run) {
    EXPECT_EQ(run.code(), -1) << run.err;
    return std::get<T>(*run.parsed().built_in());
}

// Checks that the words led to the named registry tool before reading its record. The any_cast
// throws unless the stored record is exactly a P, so a call whose result is dropped is still a
// test.
template <class P> const P& tool_params(const Outcome& run, std::string_view name) {
    EXPECT_EQ(run.code(), -1) << run.err;
    const registry::ToolCall* call = run.parsed().tool();
    EXPECT_NE(call, nullptr);
    EXPECT_EQ(call->entry->name, name);
    return std::any_cast<const P&>(call->params);
}

TEST(CommandLine, HelpAndVersionEndWithZero) {
    const Outcome help = parse({"--help"});
    EXPECT_EQ(help.code(), 0);
    EXPECT_NE(help.out.find("Tolvka CLI - zarządzanie fakturami"), std::string::npos);
    EXPECT_NE(help.out.find("export-invoice"), std::string::npos);
    // The line break and two spaces match a command's own row in the list, so names such as
    // list-proformas that contain the word don't count.
    EXPECT_EQ(help.out.find("\n  proforma"), std::string::npos) << "the legacy form is hidden";
    EXPECT_EQ(help.out.find("export-invoice, export"), std::string::npos) << "aliases are hidden";
    // Compares positions in the text. A missing daemon row gives npos, the largest value, and
    // fails the comparison.
    EXPECT_LT(help.out.find("\n  daemon"), help.out.find("\n  list-contractors")) << "registry after the built-ins";
    EXPECT_LT(help.out.find("\n  list-contractors"), help.out.find("\n  status"));

    for (const char* flag : {"-V", "--version"}) {
        const Outcome version = parse({flag});
        EXPECT_EQ(version.code(), 0);
        EXPECT_EQ(version.out, version_line() + "\n");
        // rfind with position 0 tests the start of the text only. The version is written out here,
        // so this line has to follow when the program's version changes.
        EXPECT_EQ(version.out.rfind("0.19.1 (", 0), 0u);
        EXPECT_TRUE(version.out.ends_with(" UTC)\n")) << version.out;
    }

    // The bare word works like the flag. Followed by an unknown command name it is a usage error,
    // as a row of the error table shows.
    EXPECT_EQ(parse({"help"}).code(), 0);
    const Outcome daemon_help = parse({"daemon", "--help"});
    EXPECT_EQ(daemon_help.code(), 0);
    EXPECT_NE(daemon_help.out.find("login-start"), std::string::npos);
    const Outcome sub_help = parse({"create-contractor", "--help"});
    EXPECT_EQ(sub_help.code(), 0);
    EXPECT_NE(sub_help.out.find("Create a new contractor (Utworz kontrahenta)."), std::string::npos);
    // Fixes the order in the help: the JSON file option comes before the single fields it
    // replaces.
    EXPECT_LT(sub_help.out.find("--from-json PLIK"), sub_help.out.find("--name NAME")) << sub_help.out;
    // The create-invoice help tells what its JSON document holds, and shows its switches without values.
    const Outcome invoice_help = parse({"create-invoice", "--help"});
    EXPECT_NE(invoice_help.out.find("The --from-json document (Dokument JSON dla --from-json): A single JSON object"),
              std::string::npos)
        << invoice_help.out;
    EXPECT_NE(invoice_help.out.find("REQUIRED: issue_date (YYYY-MM-DD) and line_items"), std::string::npos);
    // Value names are the option's name in capitals, as LIMIT for --limit. FINALIZE in the help
    // would therefore mean that the --finalize switch is shown as taking a value. The search is
    // case-sensitive, so the option itself doesn't match.
    EXPECT_EQ(invoice_help.out.find("FINALIZE"), std::string::npos) << invoice_help.out;
}

TEST(CommandLine, NoCommandPrintsHelpAsAnError) {
    std::ostringstream out, err;
    auto alone = try_parse_from({"tolvka-cli"}, out, err);
    EXPECT_EQ(std::get<int>(alone), 2);
    // The help goes to the error stream here, so a script reading standard output gets nothing.
    // With --help the same text is ordinary output and the code is 0.
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("Tolvka CLI"), std::string::npos);

    // A command group without its sub-command behaves the same, with the group's own help.
    const Outcome daemon = parse({"daemon"});
    EXPECT_EQ(daemon.code(), 2);
    EXPECT_EQ(daemon.out, "");
    EXPECT_NE(daemon.err.find("login-start"), std::string::npos);
}

// Every usage error is one Polish line naming what is at fault, then the
// hint to help: no line of the parser's own English follows.
TEST(CommandLine, UsageErrorsEndWithTwoAndTheirMessage) {
    // Shared tail of the legacy errors. A bare `proforma` gets it alone, and an unknown action
    // gets it after the sentence naming that action.
    const std::string hint = "Uzyj: tolvka-cli list-proformas | get-proforma | create-proforma | convert-proforma | "
                             "cancel-proforma (dawne `proforma <akcja>` dziala jeszcze w tym wydaniu)";
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The range rows sit just outside the limits: 4294967296 is one above the 32-bit maximum,
    // 9223372036854775808 one above the signed 64-bit one, and -1 one below zero. Environment,
    // status and action names are case-sensitive. An option with two spellings is named as it was
    // typed, so --target and --target-type have a row each. A global option given once on either
    // side of `proforma` counts as given twice.
    const Case cases[] = {
        {{"--env", "Test", "status"},
         "--env: Nieprawidłowe środowisko KSeF: 'Test'. Dozwolone: test, demo, production"},
        {{"sync", "--env", "prod"}, "--env: Nieprawidłowe środowisko KSeF: 'prod'. Dozwolone: test, demo, production"},
        {{"serve", "--follow-parent", "-1"},
         "--follow-parent: wartość musi być liczbą całkowitą od 0 do 4294967295 (jest -1)."},
        {{"serve", "--follow-parent", "4294967296"},
         "--follow-parent: wartość musi być liczbą całkowitą od 0 do 4294967295 (jest 4294967296)."},
        {{"--company-id", "12a", "status"}, "--company-id: wartość musi być liczbą całkowitą, np. 12 (jest 12a)."},
        {{"--company-id", "9223372036854775808", "status"},
         "--company-id: wartość musi być liczbą całkowitą od -9223372036854775808 do 9223372036854775807 (jest "
         "9223372036854775808)."},
        {{"send", "--invoice-id", "0x0C"}, "--invoice-id: wartość musi być liczbą całkowitą, np. 12 (jest 0x0C)."},
        {{"list-invoices", "--limit", "-1"},
         "--limit: wartość musi być liczbą całkowitą od 0 do 18446744073709551615 (jest -1)."},
        {{"get-contractor", "7", "8"}, "Nadmiarowy argument 8."},
        {{"list-invoices", "--bogus=1"}, "Nieznana opcja --bogus."},
        {{"invoices"}, "Nieznana komenda invoices."},
        {{"daemon", "restart"}, "Nieznana komenda restart."},
        {{"list-invoices", "--limit"}, "Opcja --limit wymaga wartości LIMIT."},
        {{"list-invoices", "--direction="}, "Opcja --direction wymaga wartości DIRECTION."},
        {{"--company-id", "1", "status", "--company-id", "2"}, "Opcję --company-id podano więcej niż raz."},
        {{"proforma"}, hint},
        {{"proforma", "List"}, "nieznana akcja pro-formy 'List'. " + hint},
        {{"proforma", "show", "5"}, "nieznana akcja pro-formy 'show'. " + hint},
        {{"proforma", "--", "--env"}, "nieznana akcja pro-formy '--env'. " + hint},
        {{"--env", "demo", "proforma", "--env", "test", "list"}, "Opcję --env podano więcej niż raz."},
        {{"list-proformas", "--status", "Pending"},
         "--status: wartość musi być jedną z: pending, realized, cancelled (jest Pending)."},
        {{"convert-proforma", "12", "--target-type", "corr"},
         "--target-type: wartość musi być jedną z: vat, advance (jest corr)."},
        {{"convert-proforma", "12", "--target", "corr"},
         "--target: wartość musi być jedną z: vat, advance (jest corr)."},
        {{"convert-proforma", "12"}, "Brak wymaganej opcji --target-type TARGET_TYPE."},
        {{"create-proforma"}, "Brak wymaganej opcji --from-json PLIK."},
        {{"get-proforma"}, "Brak wymaganego argumentu ID."},
        {{"create-contractor"}, "Brak wymaganej opcji --name NAME."},
        {{"create-contractor", "--from-json", "c.json", "--name", "Alfa"},
         "Opcji --name nie można podać razem z --from-json."},
        {{"create-contractor", "--name", "Alfa", "--is-jst=tak"},
         "--is-jst: wartość musi być true albo false (jest tak)."},
        {{"update-contractor", "5"}, "Brak wymaganej opcji --name NAME."},
        {{"update-contractor", "5", "--from-json", "c.json", "--nip", "1"},
         "Opcji --nip nie można podać razem z --from-json."},
        {{"create-product", "--name", "A", "--vat-rate", "23"},
         "Brak wymaganej opcji --unit-net-price UNIT_NET_PRICE."},
        {{"update-product", "--from-json", "p.json"}, "Brak wymaganego argumentu ID."},
        {{"create-invoice", "--from-json", "a.json", "--draft", "--finalize"},
         "Opcji --draft nie można podać razem z --finalize."},
        {{"create-invoice", "--contractor-id", "3"}, "Opcja --contractor-id wymaga opcji --from-template."},
        {{"ksef-authorize", "TOKEN", "--token-file", "t.txt"}, "Argumentu TOKEN nie można podać razem z --token-file."},
        {{"daemon", "login-start"}, "Brak wymaganego argumentu ACTION (on, off albo status), chyba że podano --print."},
        {{"daemon", "login-start", "on", "--print"}, "Argumentu ACTION nie można podać razem z --print."},
        {{"daemon", "login-start", "--platform", "linux"}, "Opcja --platform wymaga opcji --print."},
        {{"daemon", "login-start", "maybe"}, "ACTION: wartość musi być jedną z: on, off, status (jest maybe)."},
        {{"daemon", "login-start", "--print", "--platform", "beos"},
         "--platform: wartość musi być jedną z: macos, linux, windows (jest beos)."},
        {{"help", "nie-ma"}, "Nieznana komenda nie-ma."},
        {{"finalize-invoice", "5", "--confirmation-token", "x"}, "Nieznana opcja --confirmation-token."},
        {{"create-invoice", "--from-json", "a.json", "--allow-duplicate=false"},
         "Opcja --allow-duplicate nie przyjmuje wartości (jest --allow-duplicate=false)."},
        {{"sync", "--wait=true"}, "Opcja --wait nie przyjmuje wartości (jest --wait=true)."},
        {{"sync", "--wait=tak"}, "Opcja --wait nie przyjmuje wartości (jest --wait=tak)."},
    };
    for (const Case& c : cases) {
        const Outcome run = parse(c.words);
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        EXPECT_EQ(run.code(), 2) << joined << run.err;
        EXPECT_EQ(run.out, "") << joined;
        // Only the end is compared, because text may come before the error, such as the warning
        // that a legacy form prints. The message must still be directly followed by the hint to
        // help.
        EXPECT_TRUE(run.err.ends_with(c.message + "\nUruchom z --help, aby zobaczyć pomoc.\n")) << joined << "\n"
                                                                                                << run.err;
    }
}

// Every integer option of every tool, and of the program's own commands,
// takes an integer written in decimal and nothing else, refused in Polish
// naming the option as help shows it; an empty value is refused as missing.
TEST(CommandLine, IntegerOptionsTakeDecimalIntegersOnly) {
    // One integer input of one command, with what is needed to build a command line for it.
    struct Option {
        std::vector<std::string> command; // the words before the option
        std::string name;                 // "--limit", or the bare argument's "ID"
        // A bare value is written as a word of its own, without an option name.
        bool bare = false;
        // A list takes several integers separated by commas, so "1,5" is valid for it.
        bool list = false;
    };
    // These belong to built-in commands or are global, so the registry walk below doesn't find
    // them.
    std::vector<Option> options{
        {{"status"}, "--company-id"},
        {{"serve"}, "--follow-parent"},
        {{"send"}, "--invoice-id"},
    };
    // A scratch parser that holds the built commands only so that they can be asked which options
    // they define.
    CLI::App tree;
    for (const registry::ToolEntry* entry : registry::all_tools()) {
        // These tools have no console command, so there is nothing to type.
        if (entry->form == registry::ToolForm::McpOnly) continue;
        const auto tool = registry::build_tool_command(tree, *entry);
        const CLI::App& sub = *tree.get_subcommand(registry::kebab_case(entry->name));
        // A tool without parameters yields an empty object, and the loop below simply does
        // nothing.
        const auto& properties = entry->input_schema().value("properties", nlohmann::json::object());
        for (const auto& [key, property] : properties.items()) {
            const auto type = property.value("type", nlohmann::json());
            // A JSON schema type is either one name or a list of names, such as ["integer",
            // "null"] for an optional value. Both forms have to match.
            const auto typed = [&](std::string_view name) {
                return type == name || (type.is_array() && std::find(type.begin(), type.end(), name) != type.end());
            };
            const auto items = property.value("items", nlohmann::json::object()).value("type", nlohmann::json());
            // Without an "items" entry the inner type is null and never equals "integer", so lists
            // of other things drop out on the next line.
            const bool list = typed("array") && items == "integer";
            if (!typed("integer") && !list) continue;
            // A property without an option of its name is a bare argument. Those are probed with
            // an invoice number: if the refusal doesn't speak of an integer, the argument accepts
            // text and is left out.
            const bool bare = sub.get_option_no_throw(registry::option_name(key)) == nullptr;
            // An invoice reference takes a number's text: an id or an invoice number.
            if (bare && parse({registry::kebab_case(entry->name), "FV/1/2026"}).err.find("liczbą całkowitą") ==
                            std::string::npos)
                continue;
            // The name is stored as error messages show it, for example "--limit" for an option
            // and "ID" for a bare argument.
            options.push_back({{registry::kebab_case(entry->name)},
                               bare ? registry::value_name(key) : registry::option_name(key),
                               bare,
                               list});
        }
    }
    // Guards against a walk that finds too little. If the schemas changed shape and nothing
    // matched, the loops below would pass without testing anything.
    for (const char* option : {"--company-id", "--follow-parent", "--limit", "--contractor-id", "--from-template"})
        EXPECT_NE(std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.name == option; }),
                  options.end())
            << option;
    ASSERT_GT(std::count_if(options.begin(), options.end(), [](const auto& o) { return o.bare; }), 10);
    const std::string footer = "\nUruchom z --help, aby zobaczyć pomoc.\n";
    // Each value would slip through some lenient reader: hexadecimal, a decimal comma, a blank, a
    // fraction, digits followed by letters, two signs, an exponent, and a digit outside ASCII.
    // None begins with "-", so a bare one can't be mistaken for an option.
    for (const auto& option : options)
        for (const std::string value : {"0x10", "1,5", " ", "1.5", "12a", "+-1", "1e3", "٣"}) {
            if (option.list && value == "1,5") continue; // two values of the list
            std::vector<std::string> words = option.command;
            if (option.bare)
                words.push_back(value);
            else
                words.push_back(option.name + "=" + value);
            // Names the command and the value in a failure, since the checks below are the same
            // for every pair.
            SCOPED_TRACE(words.front() + " " + words.back());
            const Outcome run = parse(words);
            EXPECT_EQ(run.code(), 2);
            // Compared as a whole, so an extra line in the error stream would fail as well.
            EXPECT_EQ(run.err,
                      option.name + ": wartość musi być liczbą całkowitą, np. 12 (jest " + value + ")." + footer);
        }
    for (const auto& option : options) {
        // An empty value is attached with "=", and a bare argument has no name to attach it to.
        if (option.bare) continue;
        std::vector<std::string> words = option.command;
        words.push_back(option.name + "=");
        const Outcome run = parse(words);
        EXPECT_EQ(run.code(), 2) << option.name;
        // The message ends with the option's value name, which differs between options, so only
        // its start and the footer are compared.
        EXPECT_TRUE(run.err.starts_with("Opcja " + option.name + " wymaga wartości ")) << run.err;
        EXPECT_TRUE(run.err.ends_with(footer)) << run.err;
    }

    // Plain decimals still read, a "+" included.
    using registry::invoices_read::ListInvoicesParams;
    EXPECT_EQ(tool_params<ListInvoicesParams>(parse({"list-invoices", "--limit", "+16"}), "list_invoices").limit, 16u);
    // The minus sign doesn't turn the word into an option: -3 is read as the value of
    // --company-id.
    EXPECT_EQ(parse({"list-invoices", "--company-id", "-3"}).parsed().company_id, -3);
    // Leading zeros are accepted.
    EXPECT_EQ(built_in<ServeCommand>(parse({"serve", "--follow-parent", "007"})).follow_parent, 7u);
}

// A refused value is quoted short, as the other doors quote it: every
// numeric or choice option of every tool, the built-ins' and the global
// ones, given a value of 120,000 characters.
TEST(CommandLine, ARefusedValueIsQuotedShort) {
    const std::string long_value(120'000, 'A');
    // Written by hand for what the registry walk can't produce: built-in commands, global options,
    // a surplus argument and the legacy form.
    std::vector<std::vector<std::string>> lines = {
        {"serve", "--follow-parent", long_value},
        {"--company-id", long_value, "status"},
        {"--env", long_value, "status"},
        {"send", "--invoice-id", long_value},
        {"daemon", "login-start", long_value},
        {"daemon", "login-start", "--print", "--platform", long_value},
        {"list-invoices", "--limit=" + long_value},
        {"get-proforma", "1", long_value},
        {"list-invoices", "--direction", long_value},
        {"list-invoices", "--status", long_value},
        {"list-proformas", "--status", long_value},
        {"convert-proforma", "12", "--target-type", long_value},
        {"proforma", "convert", "12", long_value},
        {"proforma", long_value},
    };
    for (const registry::ToolEntry* entry : registry::all_tools()) {
        if (entry->form == registry::ToolForm::McpOnly) continue;
        const auto& properties = entry->input_schema().value("properties", nlohmann::json::object());
        for (const auto& [key, property] : properties.items()) {
            const auto type = property.value("type", nlohmann::json());
            const auto typed = [&](std::string_view name) {
                return type == name || (type.is_array() && std::find(type.begin(), type.end(), name) != type.end());
            };
            // A property that the command takes as a bare argument is passed as an option here
            // too. That line is refused as well, though perhaps without quoting the value, which
            // is why the quoting check below is conditional.
            if (typed("integer") || typed("number") || property.contains("enum"))
                lines.push_back({registry::kebab_case(entry->name), registry::option_name(key), long_value});
        }
    }
    // Fourteen lines are written out above, so at least 17 have to come from the registry.
    ASSERT_GT(lines.size(), 30u);
    // The expected form is the first 80 characters and then an ellipsis.
    const std::string quoted = std::string(80, 'A') + "…";
    for (const auto& words : lines) {
        const Outcome run = parse(words);
        // The second word may itself be the long value, so the trace shows only its first 40
        // characters.
        SCOPED_TRACE(words.size() > 1 ? words[0] + " " + words[1].substr(0, 40) : words[0]);
        EXPECT_EQ(run.code(), 2);
        EXPECT_LT(run.err.size(), 3000u) << run.err.substr(0, 300);
        // A run of 81 would mean that the value was cut later than agreed, or not at all.
        EXPECT_EQ(run.err.find(std::string(81, 'A')), std::string::npos) << run.err.substr(0, 300);
        if (run.err.find("AAAA") != std::string::npos) {
            EXPECT_NE(run.err.find(quoted), std::string::npos) << run.err.substr(0, 300);
        }
    }
}

// Every number option of every tool takes a number written in decimal and
// nothing else, refused by the option as typed; plain decimals still read.
TEST(CommandLine, NumberOptionsTakeDecimalNumbersOnly) {
    // Pairs of a command and one of its options, as typed on the console.
    std::vector<std::pair<std::string, std::string>> options;
    for (const registry::ToolEntry* entry : registry::all_tools()) {
        if (entry->form == registry::ToolForm::McpOnly) continue;
        const auto& properties = entry->input_schema().value("properties", nlohmann::json::object());
        for (const auto& [key, property] : properties.items()) {
            const auto type = property.value("type", nlohmann::json());
            // Looks for "number" only. Integer options follow stricter rules and have their own
            // test.
            if (type == "number" || (type.is_array() && std::find(type.begin(), type.end(), "number") != type.end()))
                options.emplace_back(registry::kebab_case(entry->name), registry::option_name(key));
        }
    }
    // Known options have to turn up, or the loop below could pass on an empty list.
    for (const char* option : {"--value-from", "--value-to", "--unit-net-price"})
        EXPECT_NE(std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.second == option; }),
                  options.end())
            << option;
    // Covers what C-style number parsing would accept or cut short: hexadecimal floats, nan and
    // infinity, and a number followed by other characters. 1e400 is above the largest double,
    // about 1.8e308, and 1e-400 is below the smallest, so both are refused rather than turned into
    // infinity or zero.
    for (const auto& [tool, option] : options)
        for (const std::string value : {"0x10", "0X1p4", "nan", "NaN", "-nan", "inf", "-Infinity", "1e400", "-1e400",
                                        "1e-400", "12,50", " 12", "12 ", "1e", "+-1", ".", "12.5.0"}) {
            SCOPED_TRACE(tool + " " + option + " '" + value + "'");
            // The "=" keeps blanks and leading signs within the same word, so "-nan" can't be read
            // as an option of its own.
            const Outcome run = parse({tool, option + "=" + value});
            EXPECT_EQ(run.code(), 2);
            EXPECT_EQ(run.err, option + ": wartość musi być liczbą dziesiętną, np. 12.50 (jest " + value +
                                   ").\nUruchom z --help, aby zobaczyć pomoc.\n");
        }
    // An empty value is no value at all.
    const Outcome empty = parse({"list-invoices", "--value-from="});
    EXPECT_EQ(empty.code(), 2);
    EXPECT_EQ(empty.err, "Opcja --value-from wymaga wartości VALUE_FROM.\nUruchom z --help, aby zobaczyć pomoc.\n");

    using registry::invoices_read::ListInvoicesParams;
    // Forms that must still be read: a sign, an exponent, and a dot with digits on one side only.
    const struct {
        const char* text;
        double value;
    } read[] = {{"12.50", 12.5}, {"-3", -3}, {"+2", 2},    {"1e1", 10},
                {".5", 0.5},     {"5.", 5},  {"0.1", 0.1}, {"999999999999.99", 999999999999.99}};
    for (const auto& c : read) {
        SCOPED_TRACE(c.text);
        const auto& params =
            tool_params<ListInvoicesParams>(parse({"list-invoices", "--value-from", c.text}), "list_invoices");
        EXPECT_EQ(params.value_from, c.value);
    }
}

TEST(CommandLine, BuiltInsAndGlobalOverrides) {
    // A global option may stand before or after the command with the same result.
    for (auto words : {std::vector<std::string>{"sync", "--env", "demo"}, {"--env", "demo", "sync"}}) {
        const Outcome run = parse(words);
        EXPECT_EQ(built_in<SyncCommand>(run), (SyncCommand{false, false}));
        EXPECT_EQ(run.parsed().env, KsefEnvironment::Demo);
        // A missing --company-id stays empty at this stage. No default company is filled in by the
        // parser.
        EXPECT_EQ(run.parsed().company_id, std::nullopt);
    }
    EXPECT_EQ(built_in<SyncCommand>(parse({"sync", "--wait", "--local"})), (SyncCommand{true, true}));
    // Zero is a real value and differs from a missing option, which stays empty as the `serve`
    // line without it shows. 4294967295 is the upper limit and still accepted.
    EXPECT_EQ(built_in<ServeCommand>(parse({"serve", "--follow-parent", "0"})).follow_parent, 0u);
    EXPECT_EQ(built_in<ServeCommand>(parse({"serve", "--follow-parent", "4294967295"})).follow_parent, 4294967295u);
    EXPECT_EQ(built_in<ServeCommand>(parse({"serve"})).follow_parent, std::nullopt);
    EXPECT_EQ(built_in<SendCommand>(parse({"send"})), (SendCommand{std::nullopt, false}));
    EXPECT_EQ(built_in<SendCommand>(parse({"send", "--invoice-id", "7", "--local"})), (SendCommand{7, true}));
    EXPECT_EQ(built_in<SendCommand>(parse({"send", "--invoice-id=12"})).invoice_id, 12);
    // The result isn't needed: built_in itself fails if the words led to another command.
    built_in<McpCommand>(parse({"mcp"}));
    built_in<ProcessRecurringCommand>(parse({"process-recurring"}));

    const Outcome company = parse({"list-invoices", "--company-id", "-3"});
    EXPECT_EQ(company.parsed().company_id, -3);

    // The daemon group is one built-in command that holds its sub-command in a variant of its own,
    // so the type is tested one level further in.
    EXPECT_TRUE(
        std::holds_alternative<DaemonStatusCommand>(built_in<DaemonSubcommand>(parse({"daemon", "status"})).command));
    EXPECT_TRUE(std::holds_alternative<DaemonStart>(built_in<DaemonSubcommand>(parse({"daemon", "start"})).command));
    EXPECT_EQ(
        std::get<DaemonLoginStart>(
            built_in<DaemonSubcommand>(parse({"daemon", "login-start", "--print", "--platform", "linux"})).command),
        (DaemonLoginStart{std::nullopt, true, LoginStartPlatform::Linux}));
    // Either an action or --print is given, never both, so the two expected records fill different
    // fields.
    EXPECT_EQ(std::get<DaemonLoginStart>(built_in<DaemonSubcommand>(parse({"daemon", "login-start", "off"})).command),
              (DaemonLoginStart{LoginStartAction::Off, false, std::nullopt}));
    const Outcome status = parse({"status"});
    // `status` on its own is a registry tool, while `daemon status` above is a built-in command.
    EXPECT_EQ(status.parsed().tool()->entry->name, "status");
}

TEST(CommandLine, RegistrySubCommandsReadTheirRecords) {
    using namespace registry::proformas;
    EXPECT_EQ(tool_params<GetProformaParams>(parse({"get-proforma", "PF/1/2026"}), "get_proforma").id,
              registry::InvoiceRef::from_text("PF/1/2026"));
    // --target is another spelling of --target-type and fills the same field.
    EXPECT_EQ(
        tool_params<ConvertProformaParams>(parse({"convert-proforma", "12", "--target", "vat"}), "convert_proforma")
            .target_type,
        "vat");
    const Outcome listed = parse({"list-proformas", "--status", "pending", "--limit", "+5"});
    const auto& list = tool_params<ListProformasParams>(listed, "list_proformas");
    EXPECT_EQ(list.status, "pending");
    EXPECT_EQ(list.limit, 5u);
    // The "-" is kept as it stands. Parsing stores the file argument and doesn't open it, so these
    // tests need no such file.
    EXPECT_EQ(
        tool_params<CreateProformaParams>(parse({"create-proforma", "--from-json", "-"}), "create_proforma").from_json,
        "-");
    // `export` and `mark-paid` are aliases left out of the help. They must lead to the entry with
    // the full name, which tool_params compares.
    tool_params<registry::invoices_read::ExportInvoiceParams>(parse({"export", "5"}), "export_invoice");
    tool_params<registry::invoices_write::MarkByNumberParams>(parse({"mark-paid", "FV/1"}), "mark_invoice_paid");
    // --from-json lifts the demand for --name, and --allow-duplicate is among the options that may
    // accompany it.
    tool_params<registry::contractors::CreateContractorParams>(
        parse({"create-contractor", "--from-json", "c.json", "--allow-duplicate"}), "create_contractor");
    EXPECT_FALSE(tool_params<registry::contractors::CreateContractorParams>(
                     parse({"create-contractor", "--from-nip", "123"}), "create_contractor")
                     .name_given);
    // An empty name passed as its own word still counts as given. The flag is what tells it apart
    // from the call above, where --name is missing.
    EXPECT_TRUE(tool_params<registry::contractors::CreateContractorParams>(
                    parse({"create-contractor", "--from-nip", "123", "--name", ""}), "create_contractor")
                    .name_given);
    // `update-contractor 5` alone is refused for want of --name, but with one other field it
    // parses.
    tool_params<registry::contractors::UpdateContractorParams>(parse({"update-contractor", "5", "--nip", "1"}),
                                                               "update_contractor");
    // The file replaces the field options only. The id still has to be on the command line.
    tool_params<registry::products::UpdateProductParams>(parse({"update-product", "7", "--from-json", "p.json"}),
                                                         "update_product");
}

TEST(CommandLine, LegacyProformaFormIsRewritten) {
    const Outcome list = parse({"proforma", "list", "--status", "pending"});
    // The warning names both the old and the new form, and it is the whole error output of a line
    // that parses.
    EXPECT_EQ(list.err,
              "Uwaga: `tolvka-cli proforma list` jest przestarzale i zniknie w kolejnym wydaniu; uzyj `tolvka-cli "
              "list-proformas`.\n");
    EXPECT_EQ(tool_params<registry::proformas::ListProformasParams>(list, "list_proformas").status, "pending");

    // Global options may stand before `proforma`, between it and the action, joined with "=" or
    // after "--". The action and its argument must be found in each case, and the environment must
    // not get lost in the rewriting.
    for (auto words : {std::vector<std::string>{"proforma", "--env", "demo", "get", "12"},
                       {"--env", "demo", "proforma", "get", "12"},
                       {"proforma", "--env=demo", "get", "12"},
                       {"proforma", "--", "--env", "demo", "get", "12"}}) {
        const Outcome run = parse(words);
        EXPECT_EQ(tool_params<registry::proformas::GetProformaParams>(run, "get_proforma").id,
                  registry::InvoiceRef::from_text("12"));
        EXPECT_EQ(run.parsed().env, KsefEnvironment::Demo);
    }
    EXPECT_EQ(parse({"proforma", "--company-id=3", "cancel", "4"}).parsed().company_id, 3);

    for (const char* help : {"help", "-h", "--help"}) {
        const Outcome run = parse({"proforma", help});
        EXPECT_EQ(run.code(), 0) << help;
        // Asking for help on the old form gives the list of new commands on standard output, with
        // code 0 and no warning.
        EXPECT_NE(run.out.find("Uzyj: tolvka-cli list-proformas"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    // Without an action there is no new command to point to, so no warning is printed, only the
    // usage error.
    EXPECT_EQ(parse({"proforma"}).err.find("Uwaga"), std::string::npos);
    // The warning is printed before the new list is parsed.
    const Outcome bad = parse({"proforma", "get"});
    // The rewritten command still lacks its id, so the run fails after the warning.
    EXPECT_EQ(bad.code(), 2);
    EXPECT_NE(bad.err.find("Uwaga: `tolvka-cli proforma get`"), std::string::npos);
}

TEST(CommandLine, WritingCommandsGetTheWritablePool) {
    // The flags matter, not only the command: create-invoice needs write access unless --draft is
    // given, and sync needs it only with --local.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"list-invoices"}, false},
        {{"status"}, false},
        {{"create-invoice", "--from-json", "f.json"}, true},
        {{"create-invoice", "--from-json", "f.json", "--draft"}, false},
        {{"cancel-proforma", "3"}, true},
        {{"sync"}, false},
        {{"sync", "--local"}, true},
        {{"send", "--local"}, true},
        {{"process-recurring"}, true},
    };
    for (const auto& [words, writes] : cases) {
        const Outcome run = parse(words);
        // The parsed command is read on the next line, which would throw if parsing had ended with
        // an exit code.
        ASSERT_EQ(run.code(), -1) << run.err;
        EXPECT_EQ(command_needs_write(run.parsed()), writes) << words.front();
    }
}

TEST(ToolRegistry, EntriesInTheirOrderAndTheCommandLineLookUp) {
    const auto tools = registry::all_tools();
    // The order is fixed as well as the number. Inserting a tool shifts the positions used below,
    // so they and both counts have to be changed together.
    ASSERT_EQ(tools.size(), 49u);
    EXPECT_EQ(tools[0]->name, "attach_file");
    EXPECT_EQ(tools[11]->name, "get_daemon_status");
    EXPECT_EQ(tools[12]->form, registry::ToolForm::McpOnly);
    EXPECT_EQ(tools[13]->form, registry::ToolForm::CliOnly);
    EXPECT_EQ(tools[48]->name, "status");
    int offered = 0;
    // The comparison adds 1 or 0. With 37 of 49 offered on the console, the other 12 are McpOnly.
    for (const auto* t : tools) offered += t->form != registry::ToolForm::McpOnly;
    EXPECT_EQ(offered, 37);

    // Compares pointers: the look-up must return the registry's own entry, not an equal copy.
    // Entry 13 is the CliOnly one checked above.
    EXPECT_EQ(registry::find_cli_tool("create-invoice"), tools[13]);
    EXPECT_EQ(registry::find_cli_tool("mark-invoice-paid"), tools[21]);
    // Only the spelling with hyphens is known to the command line, although the entries store
    // their names with underscores.
    EXPECT_EQ(registry::find_cli_tool("create_invoice"), nullptr);
    // attach_file is the first entry of the registry, yet the console look-up doesn't offer it.
    EXPECT_EQ(registry::find_cli_tool("attach-file"), nullptr);

    // The error is JSON indented by two spaces. Polish letters stay as they are, while a line
    // break in the message is escaped, so the message remains one JSON string.
    EXPECT_EQ(registry::tool_error_text("DAEMON_NOT_RUNNING", "Demon nie działa\nUruchom"),
              "{\n  \"code\": \"DAEMON_NOT_RUNNING\",\n  \"message\": \"Demon nie działa\\nUruchom\"\n}");
}

} // namespace

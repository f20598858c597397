/*
 * Turns the process arguments into one command, runs it against one environment's data, and
 * converts its outcome into output and an exit code. console_main parses with try_parse_from,
 * which yields either a parsed command or an exit code when everything has been said already.
 * run_service then settles the data folder and the environment, handing mcp, serve and daemon to
 * their own runners before a database is opened. What remains goes to run with an open pool, which
 * it also closes. A command is either a registry tool or a built-in, and the two travel as
 * alternatives of the same invocation.
 */
#include "cli/mod.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <ostream>
#include <sstream>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "app_state.hpp"
#include "build_stamp.hpp"
#include "cli/daemon.hpp"
#include "cli/mcp/run.hpp"
#include "cli/registry/command_line.hpp"
#include "cli/send.hpp"
#include "commands/invoices/commands.hpp"
#include "commands/ksef.hpp"
#include "companies/companies.hpp"
#include "daemon/serve.hpp"
#include "db/wal.hpp"
#include "integrations/integrations.hpp"
#include "mail/smtp.hpp"
#include "platform/dirs.hpp"
#include "program_arguments.hpp"
#include "recurring/recurring.hpp"
#include "settings/legacy_data_dir.hpp"
#include "settings/preferences.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"
#include "version.hpp"

namespace tolvka_cli::cli {

using app_lib::fail;
namespace db = app_lib::db;

std::string version_line() { return fmt::format("{} ({})", app_lib::version, app_lib::build_stamp); }

namespace {

// Goes to the error stream when the action is missing or unknown, and to normal output when help
// was asked for.
constexpr const char* proforma_hint =
    "Uzyj: tolvka-cli list-proformas | get-proforma | create-proforma | convert-proforma "
    "| cancel-proforma (dawne `proforma <akcja>` dziala jeszcze w tym wydaniu)";

// Adds an option whose text is read by the registry's integer readers instead of CLI11's own
// conversion, with the limits of N as the accepted range. The callback keeps a reference to
// target, so target must outlive the parse and must not move. An option that was not given leaves
// target empty, which differs from a given 0.
template <class N>
CLI::Option* integer_option(CLI::App& app, const std::string& name, std::optional<N>& target, const std::string& help,
                            const std::string& value_name) {
    return app
        .add_option(
            name,
            [name, &target](const CLI::results_t& values) {
                // The branch is chosen at compile time: an int64 company id may be negative here,
                // while a uint32 process id is read as unsigned with 4294967295 as its upper
                // limit.
                if constexpr (std::is_signed_v<N>)
                    target = static_cast<N>(registry::read_signed_value(
                        name, values.at(0), std::numeric_limits<N>::min(), std::numeric_limits<N>::max()));
                else
                    target = static_cast<N>(
                        registry::read_unsigned_value(name, values.at(0), std::numeric_limits<N>::max()));
                // The callback itself accepts every value that gets this far, so a refusal has to
                // come out of the reader calls above.
                return true;
            },
            help)
        ->type_name(value_name);
}

// Help lists a sub-command by its name alone: aliases select it but stay hidden.
class HiddenAliasFormatter final : public CLI::Formatter {
  public:
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
        return out.str();
    }
};

// What the built-in sub-commands' arguments fill while parsing.
struct BuiltIns {
    std::string env_text;
    // Empty means that the option was absent; run then falls back to the stored active company.
    std::optional<std::int64_t> company_id;
    std::optional<std::uint32_t> follow_parent;
    bool sync_wait = false, sync_local = false;
    std::optional<std::int64_t> send_invoice_id;
    bool send_local = false;
    std::string login_action, login_platform;
    bool login_print = false;
    // Shared by the top-level `help` and by `daemon help`. One parse chooses only one of them, so
    // their words cannot mix.
    std::vector<std::string> help_topic;

    // These pointers do not own anything: the App tree does, and they dangle once it is destroyed.
    // try_parse_from finds the chosen command by comparing addresses with them, not by comparing
    // names.
    CLI::App* process_recurring = nullptr;
    CLI::App* mcp = nullptr;
    CLI::App* serve = nullptr;
    CLI::App* sync = nullptr;
    CLI::App* send = nullptr;
    CLI::App* daemon = nullptr;
    CLI::App* daemon_start = nullptr;
    CLI::App* daemon_stop = nullptr;
    CLI::App* daemon_status = nullptr;
    CLI::App* login_start = nullptr;
    CLI::App* daemon_help = nullptr;
    CLI::App* proforma = nullptr;
    CLI::App* help = nullptr;
    // Kept so that count() can tell an option that was given from one left at its initial text.
    CLI::Option* env = nullptr;
    CLI::Option* action = nullptr;
    CLI::Option* print = nullptr;
    CLI::Option* platform = nullptr;
};

// Builds the parser for the built-ins and the registry tools. The options write straight into b,
// so b must stay at the same address until parsing is over and its values have been read. The
// order matters: CLI11 copies settings such as fallthrough and the formatter into a sub-command
// when it is added, so the root is configured first.
std::unique_ptr<CLI::App> build_tree(BuiltIns& b, std::vector<std::unique_ptr<registry::ToolCommand>>& tools) {
    auto app = std::make_unique<CLI::App>("Tolvka CLI - zarządzanie fakturami", "tolvka");
    app->formatter(std::make_shared<HiddenAliasFormatter>());
    app->set_version_flag("-V,--version", version_line());
    app->fallthrough(); // the global options stay valid after a sub-command name
    // One sub-command per call: a later word that names another one (`daemon
    // login-start status`, `help sync`) is an argument of the one chosen.
    app->require_subcommand(-1);

    // The validator follows CLI11's convention: an empty string accepts the value and any other
    // text is the error message. try_parse_from relies on this check when it dereferences the
    // environment parsed from the same text.
    b.env = app->add_option("--env", b.env_text, "Override srodowiska (test|demo|production)")
                ->type_name("ENV")
                ->check(CLI::Validator(
                    [](std::string& text) -> std::string {
                        auto environment = db::parse_ksef_environment(text);
                        return environment ? std::string() : environment.error().text();
                    },
                    ""));
    integer_option(*app, "--company-id", b.company_id, "Override aktywnej firmy", "COMPANY_ID");

    b.process_recurring = app->add_subcommand("process-recurring", "Przetworz wszystkie zaległe faktury cykliczne");
    b.mcp = app->add_subcommand("mcp", "Uruchom serwer MCP (Model Context Protocol) na stdio");
    b.serve = app->add_subcommand(
        "serve", "Pracuj w tle bez okna (demon): sync KSeF, kolejka wysylki, faktury cykliczne, API HTTP na "
                 "127.0.0.1; zamkniecie przez Ctrl+C, SIGTERM, SIGHUP (poza uruchomieniem z nohup) lub POST "
                 "/shutdown");
    integer_option(*b.serve, "--follow-parent", b.follow_parent,
                   "PID procesu GUI, ktory uruchomil demona: demon konczy sie, gdy ten proces zniknie", "PID");
    b.sync = app->add_subcommand("sync", "Synchronizuj faktury aktywnej firmy (lub --company-id) z KSeF teraz przez "
                                         "demona; kod 4, gdy demon nie dziala");
    b.sync->add_flag("--wait", b.sync_wait,
                     "Czekaj na koniec synchronizacji (do 15 min) i wypisz wynik; bez tego komenda tylko zleca");
    b.sync->add_flag("--local", b.sync_local,
                     "Synchronizuj w tym procesie zamiast przez demona (zawsze czeka na wynik)");
    b.send = app->add_subcommand("send", "Wyslij do KSeF teraz przez demona: jeden dokument (czeka na wynik) albo "
                                         "kolejke \"do wyslania\" firmy (tylko zleca); kod 4, gdy demon nie dziala");
    integer_option(*b.send, "--invoice-id", b.send_invoice_id,
                   "ID dokumentu do wyslania (szkic albo \"do wyslania\"); bez niego przebieg kolejki \"do wyslania\"",
                   "INVOICE_ID");
    b.send->add_flag("--local", b.send_local, "Wyslij w tym procesie zamiast przez demona (zawsze czeka na wynik)");

    b.daemon = app->add_subcommand("daemon", "Steruj demonem pracy w tle: start, stop, status");
    // The negative count means at most one sub-command, not a required one. A bare `daemon`
    // therefore parses, and try_parse_from answers it with the daemon help and code 2.
    b.daemon->require_subcommand(-1);
    b.daemon_start = b.daemon->add_subcommand(
        "start", "Uruchom demona w tle (tolvka-cli serve odlaczony od terminala) dla srodowiska z --env albo "
                 "ostatnio wybranego w aplikacji");
    b.daemon_stop =
        b.daemon->add_subcommand("stop", "Zatrzymaj demona: konczy biezacy przebieg (do 30 s), potem sie zamyka");
    b.daemon_status = b.daemon->add_subcommand("status", "Stan demona jako JSON (GET /status); kod 4, gdy demon nie "
                                                         "dziala");
    b.login_start = b.daemon->add_subcommand(
        "login-start",
        "Start demona po zalogowaniu do systemu (tryb pracy w tle \"zawsze\"): on instaluje wpis startowy i ustawia "
        "tryb \"zawsze\", off usuwa wpis i przywraca tryb \"tylko gdy aplikacja jest otwarta\" tam, gdzie byl "
        "\"zawsze\", status pokazuje stan, --print wypisuje tresc wpisu");
    b.action = b.login_start->add_option("ACTION", b.login_action)->check(registry::one_of({"on", "off", "status"}));
    b.print = b.login_start->add_flag("--print", b.login_print, "Wypisz tresc wpisu startowego bez instalowania");
    b.platform = b.login_start
                     ->add_option("--platform", b.login_platform,
                                  "System, dla ktorego wypisac wpis (z --print; domyslnie biezacy)")
                     ->type_name("PLATFORM")
                     ->check(registry::one_of({"macos", "linux", "windows"}));
    // Together the three rules allow either an action or --print, and --platform only beside
    // --print. `login-start on` and `login-start --print --platform linux` pass, while
    // `login-start on --platform linux` and `login-start --platform linux` are refused by the
    // parser.
    b.print->excludes(b.action);
    b.platform->excludes(b.action);
    b.platform->needs(b.print);
    b.daemon_help = b.daemon->add_subcommand("help", "Wypisz pomoc tej komendy albo podanej podkomendy");
    b.daemon_help->add_option("COMMAND", b.help_topic);

    b.proforma = app->add_subcommand(
        "proforma",
        "Dawna zagniezdzona forma `proforma <akcja>` (list, get, create, convert, cancel); od teraz plaskie "
        "`list-proformas`, `get-proforma` itd. z rejestru. Nakladka zgodnosci na jedno wydanie: `try_parse_from` "
        "zamienia ja na wywolanie wpisu rejestru, wiec tu trafiaja tylko surowe argumenty");
    // An empty group name hides the sub-command from the help listing, though it can still be
    // selected.
    b.proforma->group("");
    // Called without arguments, this removes the help flag the sub-command took over from the
    // root.
    b.proforma->set_help_flag();
    // Undoes the inherited fallthrough, so words after `proforma` are not offered to the root's
    // options.
    b.proforma->fallthrough(false);

    b.help = app->add_subcommand("help", "Wypisz pomoc programu albo podanej komendy");
    b.help->add_option("COMMAND", b.help_topic);

    // Tools meant only for MCP get no console command. The others are kept in tools, in registry
    // order, so that the chosen one can later be asked for its call; holding them by pointer keeps
    // their addresses when the vector grows.
    for (const registry::ToolEntry* entry : registry::all_tools())
        if (entry->form != registry::ToolForm::McpOnly) tools.push_back(registry::build_tool_command(*app, *entry));
    return app;
}

using app_lib::program_arguments::refuse;

// Help of `app` or of its sub-command named by `topic`.
int print_help(const CLI::App& app, const std::vector<std::string>& topic, std::ostream& out, std::ostream& err) {
    // Each topic word descends one level, so {"daemon", "start"} from the root ends at the start
    // command. An empty topic leaves the target at app itself.
    const CLI::App* target = &app;
    for (const std::string& name : topic) {
        const CLI::App* sub = nullptr;
        try {
            sub = target->get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
        }
        // CLI11 throws for an unknown name; the empty handler leaves sub null, and the refusal
        // happens here with this program's own wording and exit code.
        if (!sub) return refuse(err, fmt::format("Nieznana komenda {}.", name));
        target = sub;
    }
    // Through the formatter: `help()` would print the help of the sub-command
    // that the parse chose, which is `help` itself.
    std::string path;
    // Climbs from the target to the root and puts each name in front: "start", then "daemon
    // start", then "tolvka daemon start". `daemon help start` shows the same full path, because
    // the climb does not stop at the command where the search began.
    for (const CLI::App* at = target; at; at = at->get_parent())
        path = path.empty() ? at->get_name() : at->get_name() + " " + path;
    out << target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
    return 0;
}

} // namespace

// Parses a whole argument vector whose first element is the program name. The int alternative
// means that nothing is left to run: help or version was printed, or a refusal was written, and
// the number is the exit code. The streams are parameters, so nothing here writes to the console
// directly.
std::variant<ParsedCommandLine, int> try_parse_from(std::vector<std::string> args, std::ostream& out,
                                                    std::ostream& err) {
    // The legacy form takes every word after `proforma` raw (`--help` and
    // `--` included), so those words never reach the parser.
    std::optional<std::vector<std::string>> proforma_raw;
    // Looks only at the words before the command name, stepping over the two global options. With
    // `tolvka --env test proforma list --help` it skips "test", finds `proforma` at index 3, keeps
    // {"list", "--help"} as raw words and cuts args to four elements. In `help proforma` the first
    // other word is `help`, so nothing is cut.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.starts_with("--env=") || word.starts_with("--company-id=")) continue;
        if (word == "--env" || word == "--company-id") {
            // The separate value is skipped too; otherwise it would be taken for the command name
            // and end the scan.
            ++i;
            continue;
        }
        if (word == "proforma") {
            // The words are copied before the resize below destroys them.
            proforma_raw.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            // Only one leading `--` is dropped; a later one stays with the action's arguments.
            if (!proforma_raw->empty() && proforma_raw->front() == "--") proforma_raw->erase(proforma_raw->begin());
            args.resize(i + 1);
        }
        // The first word that is not a global option settles the question, whether it was
        // `proforma` or not.
        break;
    }

    // Declared before app so that it is destroyed after it: the options inside app refer to these
    // members.
    BuiltIns b;
    std::vector<std::unique_ptr<registry::ToolCommand>> tools;
    auto app = build_tree(b, tools);
    // No words at all is a usage error, so the help goes to the error stream with code 2, unlike
    // an explicit --help.
    if (args.size() <= 1) {
        err << app->help();
        return 2;
    }
    try {
        // CLI11's vector overload takes the words from the back, so they are handed over reversed.
        // Stopping one short of rend leaves out the program name.
        std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The help, all-help and version exceptions all derive from ParseError, so their handlers
        // must stay ahead of the general one, or a request for help would be reported as a
        // refusal.
        out << app->help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app->help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        return refuse(err, app_lib::program_arguments::usage_error_text(e, *app, args));
    }
    // Runs after CLI11 has accepted the line and before any parsed value is used, and it looks at
    // the original words in args.
    if (auto switches = app_lib::program_arguments::refuse_switch_values(*app, args); !switches)
        return refuse(err, switches.error().text());

    ParsedCommandLine parsed;
    // The --env validator already parsed this text successfully, so the result holds a value
    // whenever the option was counted.
    if (b.env->count() > 0) parsed.env = *db::parse_ksef_environment(b.env_text);
    parsed.company_id = b.company_id;

    const auto selected = app->get_subcommands();
    // Reached with global options alone, as in `tolvka --env test`, since the parser does not
    // itself require a command.
    if (selected.empty()) return refuse(err, "Podaj komendę.");
    const CLI::App* sub = selected.front();
    const std::string name = sub->get_name();

    if (sub == b.help) return print_help(*app, b.help_topic, out, err);

    // Registry tools are tried before the built-ins. The match is by entry address, and the tool's
    // own rules must pass before its call is taken.
    if (const registry::ToolEntry* entry = registry::find_cli_tool(name)) {
        for (auto& tool : tools) {
            if (&tool->entry() != entry) continue;
            if (auto rules = tool->check(); !rules) return refuse(err, rules.error().text());
            parsed.invocation = tool->take_call();
            return parsed;
        }
    }

    if (sub == b.proforma) {
        // The old form is turned into a full new argument vector and parsed again, so it obeys the
        // same rules as the flat command. The second pass cannot come back here: its command word
        // is one of the five flat names. If no raw words were recorded, the rewrite gets an empty
        // list and refuses with the hint.
        auto rewritten = rewrite_legacy_proforma(parsed.env, parsed.company_id,
                                                 proforma_raw.value_or(std::vector<std::string>{}), out, err);
        if (auto* code = std::get_if<int>(&rewritten)) return *code;
        return try_parse_from(std::get<std::vector<std::string>>(std::move(rewritten)), out, err);
    }

    if (sub == b.process_recurring) {
        parsed.invocation = CliCommand{ProcessRecurringCommand{}};
    } else if (sub == b.mcp) {
        parsed.invocation = CliCommand{McpCommand{}};
    } else if (sub == b.serve) {
        parsed.invocation = CliCommand{ServeCommand{b.follow_parent}};
    } else if (sub == b.sync) {
        parsed.invocation = CliCommand{SyncCommand{b.sync_wait, b.sync_local}};
    } else if (sub == b.send) {
        parsed.invocation = CliCommand{SendCommand{b.send_invoice_id, b.send_local}};
    } else if (sub == b.daemon) {
        const auto daemon_selected = b.daemon->get_subcommands();
        // Unlike `daemon help`, a bare `daemon` writes its help to the error stream and ends with
        // code 2.
        if (daemon_selected.empty()) {
            err << b.daemon->help();
            return 2;
        }
        const CLI::App* d = daemon_selected.front();
        if (d == b.daemon_help) return print_help(*b.daemon, b.help_topic, out, err);
        DaemonCommand command;
        if (d == b.daemon_start) {
            command = DaemonStart{};
        } else if (d == b.daemon_stop) {
            command = DaemonStop{};
        } else if (d == b.daemon_status) {
            command = DaemonStatusCommand{};
        } else {
            // ACTION cannot simply be marked as required, because --print excludes it. Having
            // neither is therefore refused here by hand.
            if (b.action->count() == 0 && !b.login_print)
                return refuse(err, "Brak wymaganego argumentu ACTION (on, off albo status), chyba że podano "
                                   "--print.");
            DaemonLoginStart login;
            // With --print alone the action keeps its initial state. When it is given, the parser
            // has limited it to on, off or status, so the last arm can only mean status; the
            // platform choice below works the same way with windows.
            if (b.action->count() > 0)
                login.action = b.login_action == "on"    ? LoginStartAction::On
                               : b.login_action == "off" ? LoginStartAction::Off
                                                         : LoginStartAction::Status;
            login.print = b.login_print;
            if (b.platform->count() > 0)
                login.platform = b.login_platform == "macos"   ? LoginStartPlatform::Macos
                                 : b.login_platform == "linux" ? LoginStartPlatform::Linux
                                                               : LoginStartPlatform::Windows;
            command = login;
        }
        parsed.invocation = CliCommand{DaemonSubcommand{command}};
    } else {
        return refuse(err, fmt::format("Nieznana komenda {}.", name));
    }
    return parsed;
}

// Turns the words after `proforma` into a complete argument vector for try_parse_from, or returns
// an exit code. With environment test and raw words {"--company-id=7", "get", "12"} the result is
// `tolvka --env test --company-id=7 get-proforma 12`. Words after the action are passed on
// unchanged, leaving their checking to the second parse.
std::variant<std::vector<std::string>, int> rewrite_legacy_proforma(const std::optional<db::KsefEnvironment>& env,
                                                                    const std::optional<std::int64_t>& company_id,
                                                                    std::vector<std::string> raw, std::ostream& out,
                                                                    std::ostream& err) {
    // Leading overrides are taken out, in order, with their values.
    std::vector<std::string> overrides;
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::string& word = raw[at];
        if (word.starts_with("--env=") || word.starts_with("--company-id=")) {
            overrides.push_back(word);
            ++at;
        } else if ((word == "--env" || word == "--company-id") && at + 1 < raw.size()) {
            overrides.push_back(word);
            overrides.push_back(raw[at + 1]);
            // Steps over both the option and its value.
            at += 2;
        } else {
            // A trailing --env or --company-id with no value also ends here; it is then taken as
            // the action and refused as unknown.
            break;
        }
    }
    // Nothing but overrides, or nothing at all, was given.
    if (at == raw.size()) return refuse(err, proforma_hint);
    const std::string action = raw[at];
    if (action == "-h" || action == "help" || action == "--help") {
        out << proforma_hint << "\n";
        return 0;
    }
    static const std::pair<std::string_view, std::string_view> actions[] = {{"list", "list-proformas"},
                                                                            {"get", "get-proforma"},
                                                                            {"create", "create-proforma"},
                                                                            {"convert", "convert-proforma"},
                                                                            {"cancel", "cancel-proforma"}};
    // The match is exact and case-sensitive. Each old action maps to one flat command name.
    const auto* found =
        std::find_if(std::begin(actions), std::end(actions), [&](const auto& pair) { return pair.first == action; });
    if (found == std::end(actions))
        return refuse(err, fmt::format("nieznana akcja pro-formy '{}'. {}", action, proforma_hint));
    // The notice goes to the error stream, so the command's own output stays usable by a program
    // that reads it.
    err << fmt::format(
               "Uwaga: `tolvka-cli proforma {}` jest przestarzale i zniknie w kolejnym wydaniu; uzyj `tolvka-cli {}`.",
               action, found->second)
        << "\n";

    // The first element stands in for the program name, which try_parse_from skips.
    std::vector<std::string> args{"tolvka"};
    if (env) {
        args.emplace_back("--env");
        args.emplace_back(db::to_text(*env));
    }
    if (company_id) {
        args.emplace_back("--company-id");
        args.push_back(std::to_string(*company_id));
    }
    // Overrides must come before the command name, and those given before `proforma` precede those
    // given after it.
    args.insert(args.end(), overrides.begin(), overrides.end());
    args.emplace_back(found->second);
    // The extra one skips the action, which the flat name has already replaced.
    args.insert(args.end(), raw.begin() + static_cast<std::ptrdiff_t>(at) + 1, raw.end());
    return args;
}

// Decides whether the database is opened for writing, which in turn decides the checkpoint and the
// daemon notice in run. A tool carries its own answer. Sync and send write here only with --local;
// otherwise the service does the work and this process only reads. mcp, serve and daemon would get
// false, but run_service returns for them before asking.
bool command_needs_write(const ParsedCommandLine& parsed) {
    if (const registry::ToolCall* call = parsed.tool()) return call->writes;
    const CliCommand& command = *parsed.built_in();
    if (std::holds_alternative<ProcessRecurringCommand>(command)) return true;
    if (const auto* sync = std::get_if<SyncCommand>(&command)) return sync->local;
    if (const auto* send = std::get_if<SendCommand>(&command)) return send->local;
    return false;
}

// An explicit id wins and the stored one is read only without it. Both go through
// require_active_company, so --company-id does not bypass that check. Any error from the two calls
// is returned as it is.
Result<std::int64_t> resolve_company_context(const db::Pool& pool, std::optional<std::int64_t> company_id) {
    if (!company_id) company_id = TRY(app_lib::startup::read_active_company_id(pool));
    if (!company_id) return fail("Brak aktywnej firmy. Uzyj --company-id lub skonfiguruj firme w aplikacji.");
    TRY(app_lib::companies::require_active_company(pool, *company_id));
    return *company_id;
}

namespace {

// `sync --local`: the command path's synchronisation in this process, its
// events written to the log; the process's background work ends with it.
CommandOutcome run_sync_locally(const db::Pool& pool, db::KsefEnvironment environment,
                                const std::filesystem::path& data_dir, std::int64_t company_id) {
    auto state = app_lib::app_state::new_app_state(pool, environment, data_dir, company_id);
    state->process_kind = "cli";
    // While the console serves the environment, what its integrations owe goes too.
    app_lib::integrations::start_outbox_worker(*state);
    auto result = app_lib::commands::subject_sync_console(std::make_shared<app_lib::core_events::LogSink>(), state);
    // Runs before the result is examined, so background work is shut down after a failed
    // synchronisation as well.
    state->background.shutdown();
    return result ? print_sync_result(*result) : CommandOutcome::failed(result.error().text());
}

// A failure has its error reworded for the caller before it becomes an outcome; a success passes
// through as printed.
CommandOutcome run_tool(const registry::ToolCall& call, registry::ToolContext& context) {
    auto printed = registry::print_from_cli(call, context);
    if (!printed) return outcome_of(fail(registry::caller_error(std::move(printed.error()))));
    return outcome_of(std::move(printed));
}

} // namespace

// Resolves the company, runs the command, then closes the pool, so the caller must not use the
// pool afterwards. The branches store their outcome instead of returning, because the waiting,
// checkpoint and close below must happen after a failure too. writable must be the answer
// command_needs_write gave when the pool was opened.
CommandOutcome run(const ParsedCommandLine& parsed, const db::Pool& pool, const std::filesystem::path& data_dir,
                   db::KsefEnvironment environment, bool writable) {
    CommandOutcome outcome;
    bool wrote_nothing = false; // sync and send always count as writes
    if (auto company = resolve_company_context(pool, parsed.company_id); !company) {
        outcome = CommandOutcome::failed(company.error().text());
    } else if (const registry::ToolCall* call = parsed.tool()) {
        registry::ToolContext context{
            .data_dir = data_dir, .company_id = *company, .pool = pool, .environment = environment};
        outcome = run_tool(*call, context);
        // The tool reports through the context it was given by reference, so the flag is read only
        // after the call.
        wrote_nothing = context.no_changes;
    } else {
        // Without a tool call the invocation holds a built-in, so the pointer is not null. In the
        // chain below, sync stays in scope in the later branches: the first takes a sync without
        // --local, and a sync that is still non-null in the next one must be local.
        const CliCommand& command = *parsed.built_in();
        if (std::holds_alternative<ProcessRecurringCommand>(command)) {
            const auto nbp = registry::make_nbp_client();
            app_lib::invoices::NbpClientRateSource rates(*nbp);
            auto results = app_lib::recurring::due_recurring_invoices(pool, rates, *company);
            // An empty list means that no recurring invoice was due, so the daemon need not be
            // told about a change.
            wrote_nothing = !results || results->empty();
            outcome = results ? print_recurring_result(*results) : CommandOutcome::failed(results.error().text());
        } else if (const auto* sync = std::get_if<SyncCommand>(&command); sync && !sync->local)
            outcome = run_sync_through_service(data_dir, environment, *company, sync->wait);
        else if (sync)
            outcome = run_sync_locally(pool, environment, data_dir, *company);
        else if (const auto* send = std::get_if<SendCommand>(&command); send && send->local)
            outcome = run_send_locally(pool, data_dir, environment, *company, send->invoice_id);
        else // `mcp`, `serve` and `daemon` are routed before a database is opened
            outcome = run_send_through_service(pool, data_dir, environment, *company,
                                               std::get<SendCommand>(command).invoice_id);
    }

    // A send that KSeF accepted may still be e-mailing the invoice.
    app_lib::mail::wait_for_auto_invoice_emails();
    // Must precede the close, since it works through the pool. A pool opened for reading is left
    // alone.
    if (writable) db::checkpoint_wal(pool, "CLI");
    pool->close();
    pool->wait_closed();

    // AlreadyReported counts as completed, just as Success does.
    const bool completed =
        outcome.kind == CommandOutcome::Kind::Success || outcome.kind == CommandOutcome::Kind::AlreadyReported;
    // A synchronisation that failed still recorded its attempt.
    const bool recorded = completed || (parsed.built_in() && std::holds_alternative<SyncCommand>(*parsed.built_in()));
    // The notice comes after the pool has closed. It is sent for a tool that writes and succeeds,
    // and for `sync --local` even when it fails, but not for a read-only command, a tool that
    // reported no changes or a `process-recurring` that found nothing due.
    if (writable && !wrote_nothing && recorded) notify_daemon_data_changed(data_dir, environment);
    return outcome;
}

// Settles the data folder, then routes in a fixed order: mcp and serve first, with the environment
// still optional, then daemon, which needs a settled environment but no database, and last the
// commands that work on an open pool.
CommandOutcome run_service(const ParsedCommandLine& parsed) {
    const auto base = app_lib::platform::app_data_dir();
    if (!base) return CommandOutcome::failed("Nie udalo sie okreslic katalogu danych aplikacji");
    const std::filesystem::path data_dir = *base;
    // Precedes the existence check, so the check judges the folder as the migration left it.
    app_lib::startup::migrate_legacy_data_dir(data_dir);
    std::error_code ec;
    // The error_code form does not throw: a folder that cannot be examined reads as absent and
    // gives the same message.
    if (!std::filesystem::exists(data_dir, ec))
        return CommandOutcome::failed(fmt::format(
            "Katalog danych aplikacji nie istnieje: {}. Uruchom najpierw aplikacje Tolvka.", data_dir.string()));

    const CliCommand* built_in = parsed.built_in();
    if (built_in && std::holds_alternative<McpCommand>(*built_in))
        return mcp::run_mcp_mode(data_dir, parsed.env, parsed.company_id);
    if (built_in && std::holds_alternative<ServeCommand>(*built_in)) {
        // The service settles its environment after its lock and log are in place, without the console note.
        auto served =
            app_lib::daemon::run_serve({data_dir, parsed.env, std::get<ServeCommand>(*built_in).follow_parent});
        // Only two exit codes have a meaning of their own here; any other becomes a plain failure
        // with the service's message.
        if (served.exit_code == app_lib::daemon::serve_exit_success) return CommandOutcome::success();
        if (served.exit_code == app_lib::daemon::serve_exit_already_running)
            return CommandOutcome::service_already_running(std::move(served.message));
        return CommandOutcome::failed(std::move(served.message));
    }

    db::KsefEnvironment environment;
    if (parsed.env) {
        environment = *parsed.env;
    } else {
        environment = app_lib::preferences::load_environment(data_dir);
        // Printed only when the environment came from the preferences, and on the error stream, so
        // that it does not mix with results on standard output.
        std::cerr << fmt::format("Srodowisko: {} (z preferencji, uzyj --env aby zmienic)", db::to_text(environment))
                  << std::endl;
    }

    if (built_in && std::holds_alternative<DaemonSubcommand>(*built_in))
        return run_daemon_command(data_dir, environment, std::get<DaemonSubcommand>(*built_in).command);

    const std::filesystem::path file = data_dir / app_lib::startup::database_file_name(environment);
    // A missing file is reported here, so neither way of opening below is tried on it.
    if (!std::filesystem::exists(file, ec))
        return CommandOutcome::failed(
            fmt::format("Baza danych nie istnieje: {}. Uruchom najpierw aplikacje Tolvka.", file.string()));

    // The same answer picks how the database is opened and is passed to run, so the checkpoint and
    // the notice agree with the pool.
    const bool writable = command_needs_write(parsed);
    auto pool = writable ? app_lib::startup::open_database_pool(data_dir, environment)
                         : app_lib::startup::open_database_for_reading(file);
    if (!pool) return CommandOutcome::failed(pool.error().text());
    return run(parsed, *pool, data_dir, environment, writable);
}

namespace {

// The console's own log: what the libraries and peers said, for whoever
// looks into a failure later. None when the log folder cannot be made.
std::optional<app_lib::log::SinkHandle> install_console_log_file() {
    const auto directory = app_lib::platform::app_log_dir();
    // The log lives in the data folder, which only the desktop program makes.
    std::error_code ec;
    // Only the last folder level may be created, and only inside a parent that already exists. A
    // missing parent means no log file, not an error.
    if (!directory || !std::filesystem::is_directory(directory->parent_path(), ec) ||
        !app_lib::util::create_owner_only_directories(*directory))
        return std::nullopt;
    auto sink = app_lib::log::install_rotating_file({*directory, "cli"}, app_lib::log::Filter::from_env("info"));
    if (!sink) return std::nullopt;
    return std::move(*sink);
}

} // namespace

// Runs the program from raw arguments to exit code. The steps before parsing prepare the standard
// streams, and the log sinks and the mail follow-up must be in place before run_service starts the
// command.
int console_main(int argc, char** argv) {
    // Comes before anything here opens a file. POSIX gives out the lowest free descriptor, so with
    // standard output closed at start, a file opened later could become descriptor 1 and receive
    // printed text.
    hold_closed_standard_descriptors();
    // A reader that closed standard output early is not a failure.
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = try_parse_from(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    // try_parse_from has already written its text, so only the exit code is left to settle.
    if (const int* code = std::get_if<int>(&parsed)) return exit_code_after_output(*code);
    const ParsedCommandLine& command = std::get<ParsedCommandLine>(parsed);

    // Null for a registry tool, which is why both tests below check it first.
    const CliCommand* built_in = command.built_in();
    const bool serve = built_in && std::holds_alternative<ServeCommand>(*built_in);
    const bool mcp = built_in && std::holds_alternative<McpCommand>(*built_in);
    // The service writes its own log. Every other command tells a person its
    // outcome in its own words and keeps the records in the console's log
    // file: SQLite's and a peer's words never reach the terminal unless
    // TOLVKA_LOG asks for them there.
    app_lib::log::SinkHandle console;
    // Declared outside the block, like console, so that both handles live until the command has
    // run and its outcome is reported.
    std::optional<app_lib::log::SinkHandle> log_file;
    if (!serve) {
        console = app_lib::log::install_console(app_lib::log::Filter::from_env("off"));
        log_file = install_console_log_file();
    }

    // An invoice that KSeF accepts is e-mailed where its company asks for it.
    app_lib::mail::follow_accepted_invoices();
    const CommandOutcome outcome = run_service(command);
    // MCP mode reports failures through a channel of its own; every other command, serve included,
    // uses the console one.
    report_outcome(outcome, mcp ? FailureChannel::Mcp : FailureChannel::Console);
    if (serve && app_lib::daemon::service_left_work_running()) {
        // What outlasted the service's stop is not waited for: the service is gone at once.
        std::cout.flush();
        // _Exit runs no destructors or exit handlers and need not flush buffers, so the C++ stream
        // and all C output streams are flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(exit_code(outcome));
    }
    return exit_code_after_output(exit_code(outcome));
}

} // namespace tolvka_cli::cli

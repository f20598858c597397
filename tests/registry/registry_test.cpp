// The registry's two faces: reading an MCP call's arguments, the MCP tool
// definitions, the `--from-json` loader and the overlay of command-line
// values, the create-invoice option rules and the default output folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cli/mod.hpp"
#include "cli/registry/descriptions.hpp"
#include "cli/registry/registry.hpp"
#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "support/path_names.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tolvka_cli::cli;
namespace registry = tolvka_cli::cli::registry;
using nlohmann::json;

// Entries offered on the command line alone are passed over, so a test cannot take one for an MCP
// tool by mistake. The reference outlives the loop because the list holds pointers to entries, not
// copies. An unknown name throws, which the test framework reports as a failure of the test that
// asked.
const registry::ToolEntry& mcp_tool(std::string_view name) {
    for (const registry::ToolEntry* e : registry::all_tools())
        if (e->name == name && e->form != registry::ToolForm::CliOnly) return *e;
    throw std::runtime_error("no MCP tool " + std::string(name));
}

// Folds the result into one string, "ok" or the message, so a table can hold both outcomes. Every
// refusal must also carry -32602, the JSON-RPC code for invalid parameters.
std::string read_error(std::string_view tool, const char* arguments) {
    const json args = json::parse(arguments);
    auto call = registry::prepare_mcp_call(mcp_tool(tool), &args);
    if (call) return "ok";
    EXPECT_EQ(call.error().code, -32602);
    return call.error().message;
}

TEST(McpFace, ArgumentsAreReadIntoTheRecordOrRefusedNamingTheField) {
    struct Case {
        std::string_view tool;
        const char* arguments;
        std::string expected;
    };
    // The table fixes how strict the reading is: a string is not taken for a number, an unknown
    // key is ignored, and a tool may accept any object or even an array, while an explicit null is
    // refused as not being an object.
    const Case cases[] = {
        {"get_attachments", "{}", "failed to deserialize parameters: Pole invoice_id: brak wymaganej wartości."},
        {"get_attachments", R"({"invoice_id":"7"})",
         "failed to deserialize parameters: Pole invoice_id: wartość musi być liczbą całkowitą (jest \"7\")."},
        {"get_attachments", R"({"invoice_id":7,"extra":true})", "ok"},
        {"list_templates", R"({"anything":[1,2]})", "ok"},
        {"list_templates", "[]", "ok"},
        {"get_daemon_status", "null", "failed to deserialize parameters: Wartość musi być obiektem (jest null)."},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.tool, c.arguments), c.expected) << c.tool << c.arguments;

    // No arguments at all count as the empty object.
    EXPECT_FALSE(registry::prepare_mcp_call(mcp_tool("get_attachments"), nullptr));
    // This tool requires no field, so absent arguments are enough for it. A null pointer means
    // that nothing was sent, which differs from the JSON null refused above.
    auto none = registry::prepare_mcp_call(mcp_tool("list_recurring"), nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->entry->name, "list_recurring");
}

// Every tool parameter that names a file or a folder is refused at the door
// when it holds a control character, on both faces, before the tool runs:
// a path parameter added without the check is found here.
TEST(McpFace, EveryPathParameterIsCheckedAtTheDoorOfBothFaces) {
    // Collects each parameter the loop tested. Without the comparison at the end, the test would
    // also pass if the name rule matched nothing.
    std::vector<std::string> checked;
    for (const registry::ToolEntry* entry : registry::all_tools()) {
        // A schema without properties gives an empty object here, and the tool is passed over.
        const auto& properties = entry->input_schema().value("properties", json::object());
        for (const auto& [key, property] : properties.items()) {
            if (!test_support::names_a_path(key)) continue;
            const std::string at = std::string(entry->name) + "." + key;
            checked.push_back(at);
            if (entry->form != registry::ToolForm::CliOnly) {
                // The length is given because the text holds a zero character that would otherwise
                // end it: 15 characters, the zero, then 11 more make 27. The zero is therefore
                // character 16, as the message says.
                const json args = {{key, std::string("/tmp/ofiara.txt\0/etc/passwd", 27)}};
                // The arguments hold this one field, so the complaint about the path has to win
                // over any other field the tool might miss.
                auto call = registry::prepare_mcp_call(*entry, &args);
                ASSERT_FALSE(call) << at;
                EXPECT_EQ(call.error().message,
                          "failed to deserialize parameters: Ścieżka w polu " + key +
                              " zawiera znak sterujący U+0000 (znak 16), którego nie może mieć nazwa pliku; nic nie "
                              "zostało otwarte ani zapisane.")
                    << at;
            }
            if (entry->form != registry::ToolForm::McpOnly) {
                std::ostringstream out, err;
                // The line break follows the six characters of "/tmp/a", which makes it character
                // 7 in the message.
                const auto parsed = try_parse_from(
                    {"tolvka-cli", registry::kebab_case(entry->name), registry::option_name(key), "/tmp/a\nb"}, out,
                    err);
                // Parsing gives either a command line or an exit code; an int means that parsing
                // stopped before any tool ran.
                ASSERT_TRUE(std::holds_alternative<int>(parsed)) << at;
                EXPECT_EQ(std::get<int>(parsed), 2) << at;
                EXPECT_NE(err.str().find(registry::option_name(key) +
                                         ": Ścieżka zawiera znak sterujący U+000A (znak 7), którego nie może mieć "
                                         "nazwa pliku; nic nie zostało otwarte ani zapisane."),
                          std::string::npos)
                    << at << ": " << err.str();
            }
        }
    }
    // Sorted so that the order of the registry's entries does not matter to the comparison.
    std::sort(checked.begin(), checked.end());
    // A tool that gains or loses a path parameter changes this list, so it has to be updated along
    // with the tool.
    EXPECT_EQ(checked, (std::vector<std::string>{"attach_file.source_path", "export_invoice.output_dir",
                                                 "generate_payment_file.output_dir"}));
    // The files the console reads its parameters from.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"create-contractor", "--from-json", "a\x01.json"},
          {"create-proforma", "--from-json", "a\x01.json"},
          {"ksef-authorize", "--token-file", "a\x01.txt"}}) {
        std::vector<std::string> line{"tolvka-cli"};
        line.insert(line.end(), words.begin(), words.end());
        // These options are not tool parameters in a schema, so the loop above does not reach them
        // and they are tried by name.
        std::ostringstream out, err;
        const auto parsed = try_parse_from(line, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << words[0];
        EXPECT_NE(err.str().find("Ścieżka zawiera znak sterujący U+0001"), std::string::npos) << err.str();
    }
}

TEST(McpFace, ACallMarksItsContextAndAMisfitLeavesItUntouched) {
    registry::ToolContext context;
    // The tool needs at least one argument, so the empty object fails while it is being read.
    const json bad = json::object();
    auto refused = registry::call_from_mcp(mcp_tool("remove_attachment"), context, &bad);
    ASSERT_FALSE(refused);
    // The marks are set after the arguments have been read. A refused call must leave both as they
    // were, since the caller still holds this context.
    EXPECT_FALSE(context.from_mcp);
    EXPECT_FALSE(context.writes);
}

TEST(McpFace, DefinitionsCarryTheRowsDescriptionsHintsAndSchemas) {
    const json definition = registry::mcp_tool_definition(mcp_tool("list_templates"));
    // A tool without parameters still states an object schema with empty properties.
    EXPECT_EQ(definition["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(definition["annotations"],
              json::parse(R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true})"));
    for (const registry::ToolEntry* e : registry::all_tools()) {
        if (e->form == registry::ToolForm::CliOnly) continue;
        const json d = registry::mcp_tool_definition(*e);
        // These two tools ask services outside the program, so they alone may carry the hint. On
        // the others the key must be absent, not false.
        const bool open_world = e->name == "fetch_nbp_rate" || e->name == "lookup_company_by_nip";
        EXPECT_EQ(d["annotations"].contains("openWorldHint"), open_world) << e->name;
        // The two texts are joined with nothing between them, so the second has to bring its own
        // leading space or line break.
        EXPECT_EQ(d["description"], std::string(e->description) + std::string(e->mcp_description)) << e->name;
        EXPECT_EQ(d["inputSchema"]["type"], "object") << e->name;
    }
    // The title is the name of the parameter record.
    EXPECT_EQ(registry::mcp_tool_definition(mcp_tool("get_attachments"))["inputSchema"]["title"],
              "GetAttachmentsParams");
}

// A parameter one face alone offers is there on that face and absent from the other.
TEST(McpFace, OneFaceFieldsAreOnTheirFaceOnly) {
    for (const registry::ToolEntry* e : registry::all_tools()) {
        SCOPED_TRACE(std::string(e->name));
        CLI::App parent;
        // Stays null for a tool that has no command, and the option test below then answers no for
        // any field.
        const CLI::App* sub = nullptr;
        if (e->form != registry::ToolForm::McpOnly) {
            // The built command ends with this block, while the sub-command itself belongs to the
            // parent and lives on. After the block it is asked for its options and not parsed.
            auto command = registry::build_tool_command(parent, *e);
            sub = parent.get_subcommand(registry::kebab_case(e->name));
        }
        // An empty object stands for the schema of a tool that MCP does not offer, so no field is
        // found in it.
        nlohmann::ordered_json properties = nlohmann::ordered_json::object();
        if (e->form != registry::ToolForm::CliOnly)
            properties = registry::mcp_tool_definition(*e)["inputSchema"]["properties"];
        // The field is looked up under its command-line spelling; the variant that does not throw
        // returns null for an option the command lacks.
        const auto option = [&](std::string_view field) {
            return sub && sub->get_option_no_throw(registry::option_name(field)) != nullptr;
        };
        for (std::string_view field : e->cli_only_fields) {
            EXPECT_TRUE(option(field)) << field;
            EXPECT_FALSE(properties.contains(field)) << field;
        }
        for (std::string_view field : e->mcp_only_fields) {
            EXPECT_TRUE(properties.contains(field)) << field;
            EXPECT_FALSE(option(field)) << field;
        }
    }
    // The loop would pass if all the lists were empty, so one known list is fixed here.
    EXPECT_EQ(mcp_tool("finalize_invoice").mcp_only_fields,
              (std::vector<std::string_view>{"confirmation_token", "send_now"}));
}

TEST(McpFace, LongDescriptionsKeepTheirSeparatorsAndLines) {
    namespace d = registry::descriptions;
    // The leading line break keeps this text apart from the short description it is appended to;
    // other texts begin with a space for the same reason.
    EXPECT_TRUE(d::copy_invoice_long.starts_with("\nUse list_invoices to find the invoice ID first.\nFor foreign"));
    EXPECT_TRUE(d::copy_invoice_long.ends_with("(the active company can change mid-session via `switch_company`)."));
    EXPECT_TRUE(d::create_contractor_long.starts_with(" Returns the created contractor with its ID. ⚠️ When"));
    EXPECT_EQ(d::get_proforma_long, " Read-only.");
    // The line break inside the sentence must survive as well as those at the ends.
    EXPECT_NE(d::list_invoices_long.find("not available via MCP —\nuse the CLI"), std::string_view::npos);
    EXPECT_EQ(d::get_attachments_long, "\nReturns all attachments for the given invoice ID, scoped to the active "
                                       "company.\nReturns an error if the invoice does not exist for the active "
                                       "company.");
}

// ---- `--from-json`

struct JsonFiles {
    test_support::TempDir dir;
    // Binary mode keeps line ends and odd bytes as given. The stream is a temporary, closed at the
    // end of its statement, so the file is complete when its path is returned.
    std::string write(const std::string& name, std::string_view text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
};

// A loaded value and an error text come back as the same kind of string, so one comparison tells
// both what happened and why.
std::string load_outcome(const std::string& path) {
    auto value = registry::load_from_json_params(path);
    return value ? value->dump() : value.error().text();
}

TEST(JsonParams, LoadsExactlyOneValueAndRefusesEverythingElse) {
    JsonFiles files;
    // Nesting may go 128 levels deep; one level more is refused below.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    // White space before and after the value is allowed, including line ends.
    EXPECT_EQ(load_outcome(files.write("a.json", " {\"a\": 1}\r\n\t ")), R"({"a":1})");
    EXPECT_EQ(load_outcome(files.write("b.json", "[1]")), "[1]");
    EXPECT_EQ(load_outcome(files.write("x-", "3")), "3"); // a path ending in "-" is a file
    // Nested empty arrays are written out without spaces, so the 256 characters that went in must
    // come out; comparing sizes keeps a failure message short.
    EXPECT_EQ(load_outcome(files.write("deep.json", deep_ok)).size(), deep_ok.size());

    struct Refused {
        std::string name, text, prefix;
    };
    // In the first case the object fills bytes 1 to 7 and a blank is byte 8, so the second value
    // is found at byte 9. In the last case the byte is not valid UTF-8, which counts as a failure
    // to read the file, not as broken JSON.
    const Refused cases[] = {
        {"two.json", R"({"a":1} {"b":2})", "Niepoprawny JSON: błąd składni JSON w bajcie 9"},
        {"tail.json", R"({"a":1} x)", "Niepoprawny JSON: "},
        {"bom.json", "\xEF\xBB\xBF{}", "Niepoprawny JSON: "},
        {"empty.json", "", "Niepoprawny JSON: "},
        {"deep2.json", too_deep, "Niepoprawny JSON: "},
        {"latin2.json", "{\"a\":\"\xB1\"}", "Nie udało się odczytać pliku '"},
    };
    for (const Refused& c : cases) {
        const std::string outcome = load_outcome(files.write(c.name, c.text));
        EXPECT_TRUE(outcome.starts_with(c.prefix)) << c.name << ": " << outcome;
    }
    const std::string missing = (files.dir / "missing.json").string();
    // The path is repeated in the message, so the user sees which file was meant.
    EXPECT_TRUE(load_outcome(missing).starts_with("Nie udało się odczytać pliku '" + missing + "': "))
        << load_outcome(missing);
}

// A FIFO would keep the open waiting for a writer; a folder reads as nothing.
TEST(JsonParams, APathThatIsNoRegularFileIsRefusedAtOnce) {
    JsonFiles files;
    const auto fifo = files.dir / "dokument.json";
    // The access mode lets the owner read, so the refusal cannot come from missing rights.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(files.dir / "folder.json");
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {fifo, "Nie udało się odczytać pliku '" + fifo.string() +
                   "': to nie jest zwykły plik (to potok, gniazdo albo urządzenie)"},
        {files.dir / "folder.json",
         "Nie udało się odczytać pliku '" + (files.dir / "folder.json").string() + "': to jest folder, nie plik"},
    };
    for (const auto& c : cases) {
        // The load runs in a thread of its own so that an open which hangs can be noticed. The
        // captured case outlives that thread's work, because get() is called within the same turn
        // of the loop.
        auto outcome = std::async(std::launch::async, [&] { return load_outcome(c.path.string()); });
        if (outcome.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            // Recorded without leaving the test: the future's destructor would wait for the
            // hanging open, so the writer below has to release it first.
            ADD_FAILURE() << c.path << " still waits after a second";
            // A writer that comes and goes lets the waiting open end.
            ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_EQ(outcome.get(), c.error);
    }
}

TEST(JsonParams, RefusesAFileOverSixteenMebibytes) {
    JsonFiles files;
    // The limit is 16777216 bytes. Here 16777215 letters and two quotes make 16777217, one byte
    // too many, and the text is valid JSON, so its size is the sole reason to refuse it.
    std::string big = "\"" + std::string((16u << 20) - 1, 'a') + "\"";
    EXPECT_TRUE(load_outcome(files.write("big.json", big)).starts_with("Nie udało się odczytać pliku '"));
}

// Puts the program name in front, as the parser expects it, and returns either the parsed line or
// the exit code. The error text is copied out only when the caller asks for it.
std::variant<ParsedCommandLine, int> parse_words(std::vector<std::string> words, std::string* err_text = nullptr) {
    words.insert(words.begin(), "tolvka-cli");
    std::ostringstream out, err;
    auto result = try_parse_from(words, out, err);
    if (err_text) *err_text = err.str();
    return result;
}

// The value a `--from-json` run hands its JSON body: the file with the
// command-line values over it, or the failure text.
std::string handed_value(std::vector<std::string> words) {
    // The call below is a pointer into this object, which therefore has to stay alive to the end
    // of the function.
    auto parsed = parse_words(std::move(words));
    // Words that do not parse make std::get throw, so the cases below must be valid command lines.
    const registry::ToolCall* call = std::get<ParsedCommandLine>(parsed).tool();
    // The option is read without a test, so the words must contain --from-json.
    auto value = registry::load_from_json_params(*call->from_json);
    if (!value) return value.error().text();
    // The values are laid into the loaded object in place; what is written out afterwards is the
    // merged one.
    if (auto laid = registry::overlay_cli_values(*value, *call); !laid) return laid.error().text();
    return value->dump();
}

TEST(JsonParams, CommandLineValuesGoOverTheLoadedObject) {
    JsonFiles files;
    const std::string product = files.write("p.json", R"({"id":3,"name":"A"})");
    const std::string contractor = files.write("c.json", R"({"name":"B","allow_duplicate":true})");
    const std::string array = files.write("arr.json", R"([1,2])");
    struct Case {
        std::vector<std::string> words;
        std::string handed;
    };
    // The id on the command line wins: 7 replaces the file's 3, and "+8" is read as 8. The switch
    // --allow-duplicate counts even when left out, so the file's true becomes false. An array
    // passes when there is nothing to lay over it, as for create-product, and is refused as soon
    // as there is.
    const Case cases[] = {
        {{"update-product", "7", "--from-json", product}, R"({"id":7,"name":"A"})"},
        {{"update-product", "+8", "--from-json", product}, R"({"id":8,"name":"A"})"},
        {{"create-contractor", "--from-json", contractor}, R"({"allow_duplicate":false,"name":"B"})"},
        {{"create-contractor", "--from-json", contractor, "--allow-duplicate"},
         R"({"allow_duplicate":true,"name":"B"})"},
        {{"create-product", "--from-json", array}, "[1,2]"},
        {{"create-contractor", "--from-json", array}, "Niepoprawny JSON: oczekiwano obiektu"},
        {{"update-contractor", "5", "--from-json", array}, "Niepoprawny JSON: oczekiwano obiektu"},
    };
    for (const Case& c : cases) EXPECT_EQ(handed_value(c.words), c.handed) << c.words.front() << " " << c.words[1];
}

TEST(JsonParams, WithoutFromJsonTheRecordComesFromTheOptions) {
    auto parsed = parse_words({"create-contractor", "--name", "Alfa"});
    const registry::ToolCall* call = std::get<ParsedCommandLine>(parsed).tool();
    EXPECT_FALSE(call->from_json);
    // The name was given, yet nothing waits to be laid over a file: without --from-json the
    // options fill the parameter record directly.
    EXPECT_TRUE(call->overlay.empty());
}

TEST(CreateInvoiceOptions, ConflictsAndRequirementsAreUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message; // empty: accepted
    };
    // An accepted case has an empty message. "nie-data" is accepted here, so parsing checks how
    // options combine and that an id is a number, but not the form of a date.
    const Case cases[] = {
        {{"create-invoice"}, ""},
        {{"create-invoice", "--from-json", "-", "--allow-duplicate", "--finalize"}, ""},
        {{"create-invoice", "--from-template", "12", "--contractor-id", "5", "--issue-date", "nie-data"}, ""},
        {{"create-invoice", "--from-json", "a.json", "--from-template", "1"},
         "Opcji --from-json nie można podać razem z --from-template."},
        {{"create-invoice", "--draft", "--finalize"}, "Opcji --draft nie można podać razem z --finalize."},
        {{"create-invoice", "--contractor-id", "5"}, "Opcja --contractor-id wymaga opcji --from-template."},
        {{"create-invoice", "--issue-date", "2026-03-01"}, "Opcja --issue-date wymaga opcji --from-template."},
        {{"create-invoice", "--from-template", "abc"},
         "--from-template: wartość musi być liczbą całkowitą, np. 12 (jest abc)."},
    };
    for (const Case& c : cases) {
        std::string err;
        auto parsed = parse_words(c.words, &err);
        if (c.message.empty()) {
            EXPECT_TRUE(std::holds_alternative<ParsedCommandLine>(parsed)) << c.words.back() << err;
        } else {
            // An accepted line would hold no exit code, so the test stops before std::get could
            // throw.
            ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.words.back();
            // Usage errors end with code 2, apart from the 1 of a tool that ran and refused.
            EXPECT_EQ(std::get<int>(parsed), 2);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

TEST(DefaultOutputDir, CurrentFolderOnTheCommandLineTemporaryFolderForMcp) {
    test_support::TempDir dir;
    // TMPDIR points at a folder of this test, so the expected path does not depend on the machine.
    test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
    registry::ToolContext context;
    EXPECT_EQ(registry::default_output_dir(context), ".");
    // The mark for MCP calls is all that changes between the two answers.
    context.from_mcp = true;
    EXPECT_EQ(registry::default_output_dir(context), dir.path().string());
}

} // namespace

namespace {

// What the console and the MCP server say of a tool's failure is decided by
// the error's kind and fields: the operation stays as the outermost layer
// named it, whatever its own words hold, and only a kind that is a code of
// its own comes out as the coded record.
TEST(CallerError, TheWordsFollowTheKindAndTheFieldsNotTheText) {
    using app_lib::Error;
    using app_lib::ErrorKind;
    // The operations are applied in the order given, so the last one in the list is the outermost
    // layer and the one the reader should see.
    const auto with = [](Error error, std::vector<std::string> operations) {
        for (const auto& operation : operations) error = std::move(error).context(operation);
        return error;
    };
    // Records which input field an error is about, and whether its text names that field already.
    const auto field = [](Error error, std::string name, app_lib::FieldNamed named) {
        error.field = std::move(name);
        error.field_named = named;
        return error;
    };
    // Begins with a small letter because it normally follows "operation: ". The case without an
    // operation swaps the first letter for a capital.
    const std::string database_words =
        "nie udało się zapisać ani odczytać danych programu. Spróbuj ponownie; szczegóły są w logu programu.";
    struct Case {
        const char* name;
        Error error;
        std::string shown;
    };
    const Case cases[] = {
        {"a database failure keeps the outermost operation, even one whose words hold a colon",
         with(Error(ErrorKind::Database, "error returned from database: (275) CHECK constraint failed"),
              {"Zapis pozycji", "Import faktury 'FV: 1/2026'"}),
         "Import faktury 'FV: 1/2026': " + database_words},
        {"a database failure without an operation is our sentence alone",
         Error(ErrorKind::Database, "error returned from database: (5) database is locked"),
         "N" + database_words.substr(1)},
        {"what SQLite answered is told by its cause",
         with(app_lib::db::database_error(nullptr, SQLITE_FULL), {"Zapis kontrahenta"}),
         "Zapis kontrahenta: brak miejsca na dysku z danymi programu: zwolnij miejsce na tym dysku i spróbuj "
         "ponownie"},
        {"every connection of the pool busy is a held database too",
         with(
             [] {
                 // The error is built by hand as the pool would report it: no statement ran, but
                 // it carries the busy code. Together with the pool's own text this gives the
                 // sentence about all connections being in use.
                 Error busy(ErrorKind::Database, app_lib::db::pool_timed_out_text);
                 busy.sqlite_code = SQLITE_BUSY;
                 return busy;
             }(),
             {"Zapis kontrahenta"}),
         "Zapis kontrahenta: baza danych jest zajęta: wszystkie połączenia z nią służą innym operacjom programu; "
         "poczekaj, aż skończą, i spróbuj ponownie"},
        {"a network failure in our words",
         with(Error(ErrorKind::Network, "Failed to connect to 127.0.0.1 port 9"), {"Pobieranie kursu NBP"}),
         "Pobieranie kursu NBP: brak połączenia z serwerem. Sprawdź połączenie z internetem i spróbuj ponownie; "
         "szczegóły są w logu programu."},
        {"a text that looks like a record is only a text", Error(R"({"code": "DAEMON_NOT_RUNNING", "message": "x"})"),
         R"({"code": "DAEMON_NOT_RUNNING", "message": "x"})"},
        {"a coded kind is the coded record", Error(ErrorKind::DaemonNotRunning, "Demon Tolvki nie działa."),
         "{\n  \"code\": \"DAEMON_NOT_RUNNING\",\n  \"message\": \"Demon Tolvki nie działa.\"\n}"},
        {"a field within a list is named",
         field(Error(ErrorKind::Invalid, "Pozycja 2: ilość musi być dodatnia"), "lines.2.quantity",
               app_lib::FieldNamed::Apart),
         "Pozycja 2: ilość musi być dodatnia (pole lines.2.quantity)"},
        {"a field the text names is not named twice",
         field(Error(ErrorKind::Invalid, "Pole lines.2.unit: nieznana wartość „x”."), "lines.2.unit",
               app_lib::FieldNamed::InText),
         "Pole lines.2.unit: nieznana wartość „x”."},
        {"a field at the top needs no naming",
         field(Error(ErrorKind::Invalid, "Podaj numer faktury"), "invoice_number", app_lib::FieldNamed::Apart),
         "Podaj numer faktury"},
    };
    // A field is added in brackets when it lies within a list and the text does not name it, as
    // with lines.2.quantity; one named in the text or standing at the top, such as invoice_number,
    // leaves the text as it is.
    for (const Case& c : cases) {
        const Error shown = registry::caller_error(c.error);
        EXPECT_EQ(shown.text(), c.shown) << c.name;
        // Rewording must not change the kind, which callers can still decide by.
        EXPECT_EQ(shown.kind, c.error.kind) << c.name;
    }
}

} // namespace

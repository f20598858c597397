/*
 * Holds the table of tools that the command line and the MCP server share, and carries a call from
 * its arguments to its result. Each entry binds a parameter record type to type-erased functions
 * that build its sub-command, read its JSON and give its schema, while handlers take the record
 * back out of a std::any. A command-line call is built by build_tool_command, parsed, checked,
 * turned into a ToolCall by take_call and run by print_from_cli. An MCP call goes through
 * call_from_mcp, which reads the record from JSON instead. Both paths meet in ToolCall::run, and
 * the end of the file words errors and saved changes for the caller.
 */
#include "cli/registry/registry.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/attachments.hpp"
#include "cli/registry/confirm.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/descriptions.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/params.hpp"
#include "cli/registry/products.hpp"
#include "cli/registry/proformas.hpp"
#include "cli/registry/recurring.hpp"
#include "cli/registry/reports.hpp"
#include "invoices/store.hpp"
#include "nbp/client.hpp"
#include "program_arguments.hpp"
#include "records/schema.hpp"
#include "recurring/store.hpp"
#include "registers/store.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvka_cli::cli::registry {

using app_lib::fail;
using app_lib::Result;

// The base address is read from the settings when the client is made, so a client that already
// exists does not follow a later change of it.
std::shared_ptr<app_lib::nbp::NbpRateClient> make_nbp_client() {
    return std::make_shared<app_lib::nbp::NbpRateClient>(app_lib::settings::nbp_api_base_url());
}

// Picks between two bodies: the JSON body for a call that carries a `--from-json` path on an entry
// with a JSON handler, the typed handler otherwise. MCP calls prepared here never set from_json,
// so they take the typed handler.
ToolResult ToolCall::run(ToolContext& context) const {
    // Stand-in until the tool bodies are built: an entry without a body fails
    // with a plain text instead of running anything.
    const auto missing = [this] { return fail(fmt::format("Narzędzie {} nie jest jeszcze dostępne", entry->name)); };
    if (from_json && entry->json_handler) {
        // The document is loaded before the command-line values are laid over it, so a value given
        // on the command line replaces the one in the file. A failure in either step ends the call
        // before the body runs.
        nlohmann::json value = TRY(load_from_json_params(*from_json));
        TRY(overlay_cli_values(value, *this));
        if (!entry->json_body) return missing();
        return entry->json_body(context, value);
    }
    if (!entry->handler) return missing();
    return entry->handler(context, params);
}

namespace {

using namespace attachments;
using namespace contractors;
using namespace daemon_ops;
using namespace invoice_create;
using namespace invoices_read;
using namespace invoices_write;
using namespace products;
using namespace proformas;
using namespace recurring;
using namespace reports;

// One argument's value must be one of `values`; the list shows in help.
void closed_list(CLI::App& app, const std::string& option, std::vector<std::string> values) {
    // CLI11's get_option throws when the option does not exist, so the record's fields must be
    // added to the command before a list is attached to one of them.
    app.get_option(option)->check(one_of(std::move(values)));
}

// Whether any named option of the command other than `except` was given.
bool any_other_named(const CLI::App& app, std::string_view except) {
    // Positional arguments have no long name and are passed over, so the id of an update does not
    // count as a change. `except` is compared with the dashes included, as in "--name".
    for (const CLI::Option* option : app.get_options())
        if (!option->get_lnames().empty() && option->get_name() != except && option->get_name() != "--help" &&
            option->count() > 0)
            return true;
    return false;
}

// The record of the tool being parsed, with the command-line-only state that
// its arguments definition needs.
template <class P> struct Parsing {
    // All four members refer to storage held by TypedToolCommand. Parser callbacks write through
    // them after the arguments are defined, so the command object has to outlive the parse.
    RecordCommand& command;
    P& params;
    std::optional<std::string>& from_json;
    const CLI::Option*& extra; // an option the record's own rules look at
};

// ---- the arguments of each parameter record

template <class P> void add_cli_args(Parsing<P>& p) { p.command.add_fields(p.params); }
// A non-template overload wins over the template above for the same argument type. That is how the
// records below replace the default of offering the fields as they are; this one has no fields to
// add.
void add_cli_args(Parsing<NoParams>&) {}

// The listed fields become positional arguments, in the order in which a user types them, and the
// remaining fields stay named options.
void add_cli_args(Parsing<AttachFileParams>& p) { p.command.add_fields(p.params, {"invoice_id", "source_path"}); }
void add_cli_args(Parsing<GetAttachmentsParams>& p) { p.command.add_fields(p.params, {"invoice_id"}); }
void add_cli_args(Parsing<RemoveAttachmentParams>& p) { p.command.add_fields(p.params, {"attachment_id"}); }

void add_cli_args(Parsing<ListContractorsParams>& p) {
    // `--all` is added by hand after the record's fields because it belongs to the command line
    // alone. The table entry names it in its command-line-only list for the same reason.
    p.command.add_fields(p.params);
    p.command.app().add_flag("--all", p.params.all, "Pokaz takze nieaktywnych");
}
void add_cli_args(Parsing<GetContractorParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<DeleteContractorParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<CreateContractorParams>& p) {
    p.command.add_fields(p.params);
    // The option pointer is kept because check_args has to know later whether a look-up was asked
    // for, which decides if a missing name is acceptable.
    p.extra = p.command.app()
                  .add_option("--from-nip", p.params.from_nip,
                              "Pobierz dane z GUS po NIP i uzyj jako wartosci domyslne (jawne flagi nadpisuja dane z "
                              "GUS)")
                  ->type_name("FROM_NIP");
    // `--name` may come from the look-up; the rule is checked after parsing.
    p.command.release(p.command.app().get_option("--name"));
}
void add_cli_args(Parsing<UpdateContractorParams>& p) {
    p.command.add_fields(p.params, {"id"});
    // An update may change other fields and leave the name alone, so the parser must not demand
    // `--name`. The check after parsing still refuses a call that changes nothing.
    p.command.release(p.command.app().get_option("--name"));
}
void add_cli_args(Parsing<LookupNipParams>& p) { p.command.add_fields(p.params, {"nip"}); }

void add_cli_args(Parsing<CreateInvoiceParams>& p) { p.command.add_fields(p.params); }
void add_cli_args(Parsing<CreateInvoiceCliParams>& p) {
    p.command.add_fields(p.params);
    CLI::App& app = p.command.app();
    // The two sources of an invoice exclude each other, as do saving as a draft form and
    // finalizing.
    CLI::Option* from_json = app.get_option("--from-json");
    CLI::Option* from_template = app.get_option("--from-template");
    from_json->excludes(from_template);
    from_template->excludes(from_json);
    app.get_option("--draft")->excludes("--finalize");
    app.get_option("--finalize")->excludes("--draft");
    // The contractor and the issue date are accepted only together with a template. As a template
    // excludes `--from-json`, neither can be combined with a JSON document.
    app.get_option("--contractor-id")->needs(from_template);
    app.get_option("--issue-date")->needs(from_template);
    app.footer("The --from-json document (Dokument JSON dla --from-json): " +
               std::string(invoice_create::invoice_document_help));
}

void add_cli_args(Parsing<ListInvoicesParams>& p) {
    p.command.add_fields(p.params);
    CLI::App& app = p.command.app();
    // Closed lists refuse an unknown word during parsing, before a ToolCall exists, so the tool
    // body is not reached with it.
    closed_list(app, "--direction", {"issued", "received"});
    closed_list(app, "--status",
                {"draft", "local", "ready_to_send", "sending", "pending", "accepted", "rejected", "synced"});
    // The type is parsed into the record's own field by a callback. Throwing CLI::ValidationError
    // makes a bad value an ordinary parse failure with the parser's handling. The callback holds a
    // reference to the record, not a copy, so the value lands in the params that take_call later
    // moves out.
    app.add_option(
           "--invoice-type",
           [&params = p.params](const CLI::results_t& values) {
               auto type = app_lib::db::parse_invoice_type(values.at(0));
               if (!type) throw CLI::ValidationError("--invoice-type", type.error().text());
               params.invoice_type = *type;
               return true;
           },
           "")
        ->type_name("INVOICE_TYPE");
    app.add_flag("--only-outside-ksef", p.params.only_outside_ksef, "");
}
void add_cli_args(Parsing<GetInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<OpenInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<ExportInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }

void add_cli_args(Parsing<CopyInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<KsefAuthorizeParams>& p) {
    p.command.add_fields(p.params, {"token"});
    // Left out, or "-": the token is read from standard input, or from the
    // file of `--token-file`, so it never shows in the process list or the
    // shell history.
    CLI::Option* token = p.command.app().get_option("token");
    // Adding the fields comes first, since the option must exist before its requirement can be
    // lifted.
    token->required(false);
    // Set before parsing, so a token given on the command line overwrites it and an omitted one
    // reads the same as an explicit "-".
    p.params.token = "-";
    // Excludes the positional token: a call names one source or the other, and giving both is a
    // parse error.
    p.command.app()
        .add_option("--token-file", p.params.token_file,
                    "Plik z tokenem KSeF (zamiast podawania go w wierszu polecen albo na standardowym wejsciu)")
        ->type_name("PLIK")
        ->check(path_check())
        ->excludes(token);
}
void add_cli_args(Parsing<FinalizeInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<UnfinalizeInvoiceParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<MarkInvoicePaidParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<MarkByNumberParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<GeneratePaymentFileParams>& p) { p.command.add_fields(p.params, {"invoice_ids"}); }

void add_cli_args(Parsing<GetProductParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<DeleteProductParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<UpdateProductParams>& p) { p.command.add_fields(p.params, {"id"}); }

void add_cli_args(Parsing<GetProformaParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<CancelProformaParams>& p) { p.command.add_fields(p.params, {"id"}); }
void add_cli_args(Parsing<ListProformasParams>& p) {
    p.command.add_fields(p.params);
    closed_list(p.command.app(), "--status", {"pending", "realized", "cancelled"});
}
void add_cli_args(Parsing<CreateProformaParams>& p) {
    p.command.add_fields(p.params); // `proforma` is a JSON value: MCP only
    // The path is stored in the record itself, not in the command's from_json. The entry has no
    // JSON handler, so the call runs the typed handler, and the body finds the path in its params.
    p.command.app()
        .add_option(
            "--from-json",
            [&params = p.params](const CLI::results_t& values) {
                params.from_json = values.at(0);
                return true;
            },
            "Sciezka do pliku JSON z danymi pro-formy (lub \"-\" dla stdin). Ten sam format co create-invoice; pola "
            "direction/invoice_type/document_kind oraz invoice_number sa ignorowane: rdzen wymusza sentinele "
            "pro-formy i nadaje numer z serii PF/<nr>/<rok>")
        ->type_name("PLIK")
        ->check(path_check());
    // The record's field is optional because MCP clients never send it. On the command line it is
    // the only source of the document, hence the requirement is added here.
    p.command.require(p.command.app().get_option("--from-json"));
}
void add_cli_args(Parsing<ConvertProformaParams>& p) {
    // `--target-type` and its alias write the same field, target_type, so the body does not need
    // to know which spelling was used.
    p.command.add_fields(p.params, {"id"});
    CLI::App& app = p.command.app();
    CLI::Option* target_type = app.get_option("--target-type");
    closed_list(app, "--target-type", {"vat", "advance"});
    // The hidden alias `--target`: a second spelling of the same option,
    // so the requirement is checked after parsing.
    p.command.release(target_type);
    // The alias is a separate option, so it repeats the closed-list check itself. The empty group
    // is what keeps it out of the help text. The pointer is kept for check_args, which accepts
    // either spelling.
    p.extra = app.add_option(
                     "--target",
                     [&params = p.params](const CLI::results_t& values) {
                         // An empty refusal means the value is allowed: "vat" passes, while
                         // "final" gives a text that is thrown as a validation error under the
                         // name the user typed.
                         if (auto refused = one_of_refusal({"vat", "advance"}, values.at(0)); !refused.empty())
                             throw CLI::ValidationError("--target", refused);
                         params.target_type = values.at(0);
                         return true;
                     },
                     "")
                  ->group("");
}

void add_cli_args(Parsing<RecurringIdParams>& p) { p.command.add_fields(p.params, {"id"}); }
// The tool is offered to MCP clients only, but TypedToolCommand is instantiated for its record as
// well through the entry's build function.
void add_cli_args(Parsing<CreateRecurringFromInvoiceMcpParams>& p) { p.command.add_fields(p.params, {"invoice_id"}); }

// ---- the rules each record checks after parsing

template <class P> Result<void> check_args(const Parsing<P>&) { return {}; }

// The option of this name was not given: the parser's text naming it with its value.
Result<void> missing(const RecordCommand& command, const std::string& name) {
    // The option must exist on the command: get_option throws on an unknown name. Reusing the
    // parser's wording makes a rule checked after parsing read like a missing required option.
    return fail(app_lib::program_arguments::missing_option_text(*command.app().get_option(name)));
}

// A name can come from three places: the JSON document, the GUS look-up or `--name` itself. The
// call is refused only when none of them was given, so `--from-nip` alone passes.
Result<void> check_args(const Parsing<CreateContractorParams>& p) {
    if (!p.from_json && p.extra->count() == 0 && p.command.app().get_option("--name")->count() == 0)
        return missing(p.command, "--name");
    return {};
}
// Refuses an update that has neither a document nor a single named option. Giving an id and one
// other field passes without a name; giving the id alone is reported as a missing `--name`.
Result<void> check_args(const Parsing<UpdateContractorParams>& p) {
    if (!p.from_json && !any_other_named(p.command.app(), "--name") &&
        p.command.app().get_option("--name")->count() == 0)
        return missing(p.command, "--name");
    return {};
}
// This takes the place of the parser's own requirement, which was released because it would have
// refused a call that used only the alias. The message names `--target-type`, the spelling shown
// in help.
Result<void> check_args(const Parsing<ConvertProformaParams>& p) {
    if (p.extra->count() == 0 && p.command.app().get_option("--target-type")->count() == 0)
        return missing(p.command, "--target-type");
    return {};
}

// What the record learns from the parse beyond its fields.
template <class P> void finish_params(const Parsing<P>&) {}
// Records whether `--name` was typed, which the value of the field alone may not tell. The params
// can be assigned although the parsing state is const, because that state holds a reference to
// them. It must run before take_call moves the record away.
void finish_params(const Parsing<CreateContractorParams>& p) {
    p.params.name_given = p.command.app().get_option("--name")->count() > 0;
}

// The generic case takes the flag from the table. The overload below can only lower it: a draft
// call of a writing tool gives false, and print_from_cli then prints the result without a text
// about a saved change.
template <class P> bool writes_for(const ToolEntry& entry, const P&) { return entry.writes; }
// A create-invoice draft only opens the form in the desktop program.
bool writes_for(const ToolEntry& entry, const CreateInvoiceCliParams& params) { return entry.writes && !params.draft; }

// The command-line values that go over a `--from-json` value: positional
// arguments and the options of `from_json_options`, in definition order. A
// flag of `from_json_options` is always taken (false when not given); any
// other candidate only when given.
void take_overlay(const CLI::App& app, const std::vector<std::string_view>& from_json_options, ToolCall& call) {
    // Walks the options in the order they were defined and adds at most one pair for each to the
    // overlay. It runs only for a call that has a `--from-json` document.
    for (const CLI::Option* option : app.get_options()) {
        // An option with neither long nor short names is positional, and its plain name is the
        // field name. A named option goes by its first long name.
        const bool positional = option->get_lnames().empty() && option->get_snames().empty();
        std::string id = positional ? option->get_name() : option->get_lnames().front();
        // Command-line names use dashes and record fields use underscores: `allow-duplicate`
        // becomes `allow_duplicate`, the form in which the entry's list spells it.
        std::replace(id.begin(), id.end(), '-', '_');
        const bool listed =
            std::find(from_json_options.begin(), from_json_options.end(), id) != from_json_options.end();
        // The document's own path and the help flag are not data. A named option is dropped unless
        // the entry lists it, whereas positional arguments go on without being listed.
        if (id == "from_json" || id == "help" || (!positional && !listed)) continue;
        // Set as soon as a candidate exists, even if the user gave no value for it, so it can be
        // true while the overlay stays empty.
        call.overlay_candidates = true;
        // An option that takes no values is a flag. For create_contractor, leaving out
        // `--allow-duplicate` still adds the pair allow_duplicate and "false", so the command line
        // decides this field whatever the document says. An option with values that was left out
        // adds nothing, and one that was given contributes its first value as text.
        if (listed && option->get_expected_max() == 0)
            call.overlay.emplace_back(id, option->count() > 0 ? "true" : "false");
        else if (option->count() > 0 && !option->results().empty())
            call.overlay.emplace_back(id, option->results().front());
    }
}

// One sub-command with the record it fills. It binds references to its own members into the
// parser, so an object has to stay where it was built; bind therefore makes it on the heap and
// hands out a pointer.
template <class P> class TypedToolCommand final : public ToolCommand {
  public:
    TypedToolCommand(CLI::App& parent, const ToolEntry& entry)
        : entry_(entry), command_(parent, entry.name), parsing_{command_, params_, from_json_, extra_} {
        // The order matters. `--from-json` and the fields to leave out are settled before the
        // record's arguments are added, because add_cli_args looks options up by name and
        // add_fields must already know what to skip. Tying the options to `--from-json` comes
        // last, when the options exist.
        if (entry.json_handler) command_.add_from_json(from_json_);
        command_.leave_out(entry.mcp_only_fields);
        add_cli_args(parsing_);
        if (entry.json_handler) command_.tie_to_from_json(entry.from_json_options);
        CLI::App& app = command_.app();
        app.description(std::string(entry.description));
        // Aliases are registered with the parser only. The ToolCall always refers to the entry
        // itself, whichever name was typed.
        for (std::string_view alias : entry.cli_aliases) app.alias(std::string(alias));
    }

    const ToolEntry& entry() const override { return entry_; }

    Result<void> check() const override {
        // The command's general check comes first and the record's own rules second, so a call
        // that breaks both is reported with the general one.
        TRY(command_.check());
        return check_args(parsing_);
    }

    // Turns the parsed state into a call that no longer depends on the parser's objects. The
    // record is moved out, so this is meant to be called once, after check() has succeeded.
    ToolCall take_call() override {
        ToolCall call;
        call.entry = &entry_;
        // Both the finishing step and the writes decision read the record, so they have to come
        // before the move into std::any further down.
        finish_params(parsing_);
        call.writes = writes_for(entry_, params_);
        // Copies the path and gathers the overlay only for entries with a JSON handler. Without a
        // document the call carries just the typed record, and ToolCall::run takes the typed
        // handler.
        if (entry_.json_handler && from_json_) {
            call.from_json = from_json_;
            take_overlay(command_.app(), entry_.from_json_options, call);
        }
        call.params = std::any(std::move(params_));
        return call;
    }

  private:
    // A reference into the table of entries, not a copy, so the entry must outlive the command.
    // That holds for the static table below.
    const ToolEntry& entry_;
    RecordCommand command_;
    P params_{};
    std::optional<std::string> from_json_;
    const CLI::Option* extra_ = nullptr;
    // Declared last on purpose: members are initialised in declaration order, and this one is
    // built from references to the command, the record, the path and the option pointer above it.
    Parsing<P> parsing_;
};

// A plain function for each record type, so that its address can be stored in an entry and the
// table can create commands without knowing the type.
template <class P> std::unique_ptr<ToolCommand> bind(CLI::App& parent, const ToolEntry& entry) {
    return std::make_unique<TypedToolCommand<P>>(parent, entry);
}

// The std::any holds exactly a P. The handlers made by `typed` cast to the same type, so an
// entry's record type and its body must agree; a mismatch would throw std::bad_any_cast when the
// tool runs.
template <class P> Result<std::any> read_params_as(const nlohmann::json& value) {
    auto params = params_from_value<P>(value);
    if (!params) return fail(std::move(params.error()));
    return std::any(std::move(*params));
}

template <class P> const nlohmann::json& schema_of() { return records::input_schema<P>(); }
// Every tool without parameters announces the same empty object schema.
template <> const nlohmann::json& schema_of<NoParams>() {
    static const nlohmann::json schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
    return schema;
}

// The flags of an entry in table order: read-only, destructive, idempotent,
// open-world, writes.
struct Flags {
    bool read_only, destructive, idempotent, open_world, writes;
};
// The shared flags of a tool that only reads. Other entries spell theirs out by position: {false,
// true, true, false, true}, as on delete_contractor, means not read-only, destructive, idempotent,
// not open-world, and writing. Swapping two of them compiles without complaint, so the order must
// be kept.
constexpr Flags reading{true, false, true, false, false};

// Fills the part of an entry that follows from its record type and flags. The three function
// pointers are all instantiated for the same P, so the sub-command, the MCP reader and the schema
// cannot drift apart. The handler is still empty here and is added by the wrappers below.
template <class P>
ToolEntry entry(std::string_view name, ToolForm form, Flags flags, std::string_view description,
                std::vector<std::string_view> aliases = {}, bool json_handler = false,
                std::vector<std::string_view> from_json_options = {}) {
    ToolEntry e;
    e.name = name;
    e.cli_aliases = std::move(aliases);
    e.description = description;
    // Only of use together with json_handler: the names are handed to the command and to
    // take_overlay when a `--from-json` document is possible.
    e.from_json_options = std::move(from_json_options);
    e.json_handler = json_handler;
    e.form = form;
    e.read_only = flags.read_only;
    e.destructive = flags.destructive;
    e.idempotent = flags.idempotent;
    e.open_world = flags.open_world;
    e.writes = flags.writes;
    e.build = &bind<P>;
    e.read_params = &read_params_as<P>;
    e.input_schema = &schema_of<P>;
    return e;
}

// A typed tool body as the entry's handler.
template <class P> [[maybe_unused]] ToolHandler typed(ToolResult (*body)(ToolContext&, const P&)) {
    // Wraps a body that takes a concrete record into one that takes std::any. The cast is to a
    // const reference, so the record is not copied for the call.
    return
        [body](ToolContext& context, const std::any& params) { return body(context, std::any_cast<const P&>(params)); };
}

// The entry with its body (and, for MCP, its long description).
[[maybe_unused]] ToolEntry handled(ToolEntry e, ToolHandler handler, std::string_view mcp_description = {}) {
    // Takes the entry by value and returns it, which lets the wrappers nest in the table. The
    // description is kept as a view, so the text passed in must live as long as the table does.
    e.handler = std::move(handler);
    e.mcp_description = mcp_description;
    return e;
}

// A typed console body as the entry's.
template <class P> ConsoleHandler typed(Result<void> (*body)(ToolContext&, const P&, int)) {
    // Chosen over the other `typed` by the body's signature: a third parameter for the file
    // descriptor makes it a console body. It prints by itself and returns no value for
    // print_from_cli to show.
    return [body](ToolContext& context, const std::any& params, int fd) {
        return body(context, std::any_cast<const P&>(params), fd);
    };
}

// The entry with its console body.
ToolEntry printed(ToolEntry e, ConsoleHandler console) {
    // An entry can hold both bodies. The console one serves print_from_cli, while MCP calls and
    // call_from_cli keep using the handler.
    e.console = std::move(console);
    return e;
}

// The entry's parameters that only one face offers: the command line's are
// options its sub-command adds beside the record's fields, the MCP clients'
// are fields its sub-command leaves out.
ToolEntry one_face_fields(ToolEntry e, std::vector<std::string_view> cli_only,
                          std::vector<std::string_view> mcp_only = {}) {
    // The MCP-only names have a direct effect in this file: the sub-command leaves those fields
    // out. For create_proforma the pair reads `from_json` on the command line and `proforma` for
    // MCP clients, two ways to hand over the same kind of document.
    e.cli_only_fields = std::move(cli_only);
    e.mcp_only_fields = std::move(mcp_only);
    return e;
}

// The entry whose result names what it stored as `what`.
ToolEntry saving(ToolEntry e, Saves what) {
    // The value selects a row of saved_texts when the command line reports the change. A kind
    // without a row there gets the general text built from the result.
    e.saves = what;
    return e;
}

// The entry with the body behind its `--from-json`.
ToolEntry json_bodied(ToolEntry e, JsonToolHandler body) {
    // Needed by each entry whose json_handler flag is true. Without it a `--from-json` call ends
    // in the "not available" failure even when the typed handler is set.
    e.json_body = std::move(body);
    return e;
}

// The table is built on first use and never changed afterwards, so pointers and references to its
// entries stay valid. A name may occur twice when the two faces need different records:
// create_invoice, mark_invoice_paid and monthly_summary each have one MCP-only and one
// command-line-only entry. A lookup by name therefore has to consider the form too. Entries of the
// form Both share one record and one handler between the faces.
const std::vector<ToolEntry>& entries() {
    using F = ToolForm;
    static const std::vector<ToolEntry> table = {
        // attachments
        handled(entry<AttachFileParams>("attach_file", F::McpOnly, {false, false, false, false, true},
                                        "Attach a file to an invoice (Dodaj zalacznik do faktury — dodaj plik, "
                                        "zalacz PDF, dodaj umowe)."),
                typed(&attach_file), descriptions::attach_file_long),
        handled(entry<GetAttachmentsParams>("get_attachments", F::McpOnly, reading,
                                            "List attachments for an invoice (Lista zalacznikow faktury — pokaz "
                                            "zalaczniki, pliki przy fakturze)."),
                typed(&get_attachments), descriptions::get_attachments_long),
        handled(entry<RemoveAttachmentParams>("remove_attachment", F::McpOnly, {false, true, true, false, true},
                                              "Remove an attachment from an invoice (Usun zalacznik faktury — usun "
                                              "plik, skasuj zalacznik)."),
                typed(&remove_attachment), descriptions::remove_attachment_long),
        // contractors
        one_face_fields(
            handled(entry<ListContractorsParams>("list_contractors", F::Both, reading,
                                                 "List active contractors with optional search (Lista kontrahentow)"),
                    typed(&contractors::list_contractors)),
            {"all"}),
        handled(entry<GetContractorParams>("get_contractor", F::Both, reading,
                                           "Get full details of a contractor by ID (Szczegoly kontrahenta)"),
                typed(&contractors::get_contractor)),
        saving(
            one_face_fields(
                json_bodied(handled(entry<CreateContractorParams>(
                                        "create_contractor", F::Both, {false, false, false, false, true},
                                        "Create a new contractor (Utworz kontrahenta).", {}, true, {"allow_duplicate"}),
                                    typed(&contractors::create_contractor), descriptions::create_contractor_long),
                            &contractors::create_contractor_from_json),
                {"from_nip"}),
            Saves::Contractor),
        saving(json_bodied(handled(entry<UpdateContractorParams>(
                                       "update_contractor", F::Both, {false, true, true, false, true},
                                       "Update an existing contractor (Zaktualizuj kontrahenta).", {}, true),
                                   typed(&contractors::update_contractor), contractors::update_contractor_long),
                           &contractors::update_contractor_from_json),
               Saves::Contractor),
        saving(handled(entry<DeleteContractorParams>("delete_contractor", F::Both, {false, true, true, false, true},
                                                     "Delete a contractor (Usun kontrahenta)."),
                       typed(&contractors::delete_contractor), descriptions::delete_contractor_long),
               Saves::ContractorDeleted),
        handled(entry<LookupNipParams>("lookup_company_by_nip", F::McpOnly, {true, false, true, true, false},
                                       "Look up a company by NIP in the GUS BIR1 registry (Wyszukaj firme po NIP w "
                                       "GUS)."),
                typed(&contractors::lookup_company_by_nip), descriptions::lookup_company_by_nip_long),
        // daemon operations
        handled(entry<SyncNowParams>("sync_now", F::McpOnly, {false, false, true, false, false},
                                     "Synchronize invoices with KSeF now through the Tolvka background daemon "
                                     "(Synchronizuj faktury z KSeF teraz — pobierz nowe faktury, odswiez faktury z "
                                     "KSeF, sprawdz czy przyszly faktury)."),
                typed(&daemon_ops::sync_now), daemon_ops::sync_now_long),
        handled(entry<SendNowParams>("send_now", F::McpOnly, {false, true, false, false, false},
                                     "Send finalized invoices to KSeF now through the Tolvka background daemon (Wyslij "
                                     "faktury do KSeF teraz — wyslij zatwierdzona fakture, wyslij kolejke do "
                                     "wyslania)."),
                typed(&daemon_ops::send_now), daemon_ops::send_now_long),
        handled(entry<NoParams>("get_daemon_status", F::McpOnly, reading,
                                "Show the Tolvka background daemon status (Stan demona Tolvki — czy dziala praca w "
                                "tle, kiedy byla ostatnia synchronizacja, czy trwa blokada 429)."),
                typed(&daemon_ops::get_daemon_status), daemon_ops::get_daemon_status_long),
        // invoice creation
        one_face_fields(
            handled(entry<CreateInvoiceParams>("create_invoice", F::McpOnly, {false, false, false, false, true},
                                               "Create a new draft invoice (Utworz fakture-szkic)."),
                    typed(&create_invoice_mcp), descriptions::create_invoice_mcp_long),
            {}, {"invoice"}),
        handled(entry<CreateInvoiceCliParams>("create_invoice", F::CliOnly, {false, false, false, false, true},
                                              "Create an invoice from a JSON file or a template: save it to the "
                                              "database or open the draft form in the app (Utworz fakture z pliku "
                                              "JSON albo szablonu — zapis do bazy lub formularz w aplikacji z "
                                              "--draft)."),
                typed(&create_invoice_cli)),
        // invoice reading
        printed(
            one_face_fields(handled(entry<ListInvoicesParams>("list_invoices", F::Both, reading,
                                                              "List invoices with optional filtering (Lista faktur z "
                                                              "filtrowaniem)."),
                                    typed(&list_invoices), descriptions::list_invoices_long),
                            {"invoice_type", "only_outside_ksef"}),
            typed(&print_list_invoices)),
        handled(entry<GetInvoiceParams>(
                    "get_invoice", F::Both, reading,
                    "Get invoice details by ID, including line items and contractor data (Szczegoly faktury)."),
                typed(&get_invoice), descriptions::get_invoice_long),
        handled(entry<OpenInvoiceParams>("open_invoice", F::Both, {false, false, true, false, false},
                                         "Open invoice in the Tolvka desktop app editor (Otworz fakture w edytorze)"),
                typed(&invoices_read::open_invoice)),
        handled(entry<ExportInvoiceParams>("export_invoice", F::Both, {false, false, true, false, false},
                                           "Export invoice to PDF and/or XML files (Eksportuj fakture do PDF/XML).",
                                           {"export"}),
                typed(&export_invoice), descriptions::export_invoice_long),
        // invoice writing
        saving(one_face_fields(handled(entry<FinalizeInvoiceParams>(
                                           "finalize_invoice", F::Both, {false, true, false, false, true},
                                           "Finalize a draft invoice — moves it to ready_to_send for automatic KSeF "
                                           "submission (Zatwierdz fakture do wysylki)."),
                                       typed<FinalizeInvoiceParams>(&run_finalize_invoice_tool),
                                       descriptions::finalize_invoice_long),
                               {}, {"confirmation_token", "send_now"}),
               Saves::Finalized),
        saving(handled(
                   entry<UnfinalizeInvoiceParams>(
                       "unfinalize_invoice", F::Both,
                       {false, false, true, false, true},
                       "Unfinalize an invoice — moves it from ready_to_send back to draft (Cofnij fakture do szkicu)."),
                   typed(&unfinalize_invoice), descriptions::unfinalize_invoice_long),
               Saves::Unfinalized),
        handled(entry<MarkInvoicePaidParams>(
                    "mark_invoice_paid", F::McpOnly, {false, false, true, false, true},
                    "Mark an invoice as paid or unpaid (Oznacz fakture jako zaplacona/niezaplacona)."),
                typed(&mark_invoice_paid_mcp), descriptions::mark_invoice_paid_mcp_long),
        saving(handled(entry<MarkByNumberParams>("mark_invoice_paid", F::CliOnly, {false, false, true, false, true},
                                                 "Mark an invoice as paid (Oznacz fakture jako zaplacona).",
                                                 {"mark-paid"}),
                       typed(&mark_invoice_paid_cli), descriptions::mark_invoice_paid_cli_long),
               Saves::MarkedPaid),
        saving(handled(entry<MarkByNumberParams>("mark_unpaid", F::CliOnly, {false, false, true, false, true},
                                                 "Mark an invoice as unpaid (Oznacz fakture jako niezaplacona)."),
                       typed(&mark_unpaid), descriptions::mark_unpaid_long),
               Saves::MarkedUnpaid),
        handled(entry<CopyInvoiceParams>("copy_invoice", F::Both, {false, false, false, false, true},
                                         "Copy an issued invoice as a new draft with updated dates (Skopiuj fakture "
                                         "wystawiona jako nowy szkic)."),
                typed(&invoices_write::copy_invoice), descriptions::copy_invoice_long),
        one_face_fields(
            handled(
                entry<GeneratePaymentFileParams>(
                    "generate_payment_file", F::Both, {false, true, false, false, true},
                    "Generate bank payment file for received invoices (Wygeneruj plik platnosci/przelewow dla faktur "
                    "otrzymanych — przelewy do zaplaty, plik do banku, split payment / MPP, SEPA EUR).",
                    {"payment-file"}),
                typed<GeneratePaymentFileParams>(&run_generate_payment_file), descriptions::generate_payment_file_long),
            {}, {"confirmation_token"}),
        saving(one_face_fields(
                   handled(
                       entry<KsefAuthorizeParams>(
                           "ksef_authorize", F::Both,
                           {false, true, true, false, true},
                           "Save a KSeF authorization token for the active company (Zapisz token autoryzacyjny KSeF)."),
                       typed(&ksef_authorize), descriptions::ksef_authorize_long),
                   {"token_file"}),
               Saves::KsefToken),
        // products
        handled(entry<ListProductsParams>("list_products", F::Both, reading,
                                          "List products/services in the catalog with optional search (Lista "
                                          "produktow/uslug)"),
                typed(&products::list_products)),
        handled(
            entry<GetProductParams>("get_product", F::Both, reading, "Get product details by ID (Szczegoly produktu)"),
            typed(&products::get_product)),
        saving(
            json_bodied(handled(entry<CreateProductParams>(
                                    "create_product", F::Both, {false, false, false, false, true},
                                    "Create a new product/service in the catalog (Utworz produkt/usluge).", {}, true),
                                typed(&products::create_product), descriptions::create_product_long),
                        &products::create_product_from_json),
            Saves::Product),
        saving(json_bodied(
                   handled(entry<UpdateProductParams>("update_product", F::CliOnly, {false, false, true, false, true},
                                                      "Update a product/service; given fields replace the "
                                                      "current ones (Zaktualizuj produkt/usluge)",
                                                      {}, true),
                           typed(&products::update_product)),
                   &products::update_product_from_json),
               Saves::Product),
        saving(handled(entry<DeleteProductParams>("delete_product", F::CliOnly, {false, true, false, false, true},
                                                  "Delete (deactivate) a product/service (Usun produkt/usluge)"),
                       typed(&products::delete_product)),
               Saves::ProductDeleted),
        // pro-formas
        printed(handled(entry<ListProformasParams>("list_proformas", F::Both, reading,
                                                   "List pro-forma documents with an optional status filter (Lista "
                                                   "pro-form — dokumenty handlowe poza KSeF, wezwania do zaplaty, "
                                                   "oferty)."),
                        typed(&proformas::list_proformas), descriptions::list_proformas_long),
                typed(&proformas::print_list_proformas)),
        handled(entry<GetProformaParams>("get_proforma", F::Both, reading,
                                         "Get pro-forma details together with the invoice it was realized into, if "
                                         "any (Szczegoly pro-formy wraz z faktura zrealizowana)."),
                typed(&proformas::get_proforma), descriptions::get_proforma_long),
        one_face_fields(
            handled(entry<CreateProformaParams>("create_proforma", F::Both, {false, false, false, false, true},
                                                "Create a new pro-forma document outside KSeF (Utworz pro-forme — "
                                                "wezwanie do zaplaty, oferta B2B; poza KSeF)."),
                    typed(&proformas::create_proforma), descriptions::create_proforma_long),
            {"from_json"}, {"proforma"}),
        handled(entry<ConvertProformaParams>("convert_proforma", F::Both, {false, true, false, false, true},
                                             "Convert a pending pro-forma into a VAT or advance invoice (Przeksztalc "
                                             "pro-forme w fakture VAT lub zaliczkowa — po otrzymaniu wplaty)."),
                typed(&proformas::convert_proforma), descriptions::convert_proforma_long),
        saving(handled(entry<CancelProformaParams>("cancel_proforma", F::Both, {false, true, true, false, true},
                                                   "Cancel a pending pro-forma (Anuluj pro-forme — tylko w statusie "
                                                   "oczekujacym)."),
                       typed(&proformas::cancel_proforma), descriptions::cancel_proforma_long),
               Saves::ProformaCancelled),
        // recurring invoices
        handled(entry<NoParams>("list_recurring", F::Both, reading,
                                "List all recurring invoice schedules (Lista faktur cyklicznych)"),
                typed(&recurring::list_recurring), descriptions::list_recurring_long),
        handled(entry<RecurringIdParams>("get_recurring", F::Both, reading,
                                         "Get details of a recurring invoice schedule (Szczegoly faktury cyklicznej)"),
                typed(&recurring::get_recurring)),
        saving(handled(entry<RecurringIdParams>("pause_recurring", F::Both, {false, false, true, false, true},
                                                "Pause a recurring invoice schedule (Wstrzymaj fakture cykliczna)."),
                       typed(&recurring::pause_recurring), descriptions::pause_recurring_long),
               Saves::SchedulePaused),
        saving(
            handled(entry<RecurringIdParams>("resume_recurring", F::Both, {false, false, true, false, true},
                                             "Resume a paused recurring invoice schedule (Wznow fakture cykliczna)."),
                    typed(&recurring::resume_recurring), descriptions::resume_recurring_long),
            Saves::ScheduleResumed),
        saving(handled(entry<RecurringIdParams>("delete_recurring", F::Both, {false, true, true, false, true},
                                                "Delete a recurring invoice schedule (Usun fakture cykliczna)."),
                       typed(&recurring::delete_recurring), descriptions::delete_recurring_long),
               Saves::ScheduleDeleted),
        handled(entry<RecurringIdParams>(
                    "generate_recurring", F::Both, {false, true, false, false, true},
                    "Generate the next occurrence of a recurring invoice now (Wygeneruj nastepne wystapienie)."),
                typed(&recurring::generate_recurring), descriptions::generate_recurring_long),
        handled(entry<CreateRecurringFromInvoiceMcpParams>("create_recurring_from_invoice", F::McpOnly,
                                                           {false, false, false, false, true},
                                                           "Create a recurring invoice schedule from an existing "
                                                           "invoice (Utworz fakture cykliczna na podstawie "
                                                           "istniejacej faktury)."),
                typed(&recurring::create_recurring_from_invoice), descriptions::create_recurring_from_invoice_long),
        // reports
        handled(entry<NoParams>("list_templates", F::Both, reading, "List invoice templates (Lista szablonow faktur)."),
                typed(&reports::list_templates), reports::list_templates_long),
        handled(entry<MonthlySummaryParams>("monthly_summary", F::McpOnly, reading,
                                            "Monthly invoice totals: revenue, expenses, VAT (Podsumowanie miesieczne — "
                                            "ile zarobilem, ile wydalem, przychody i koszty miesiaca, suma faktur za "
                                            "miesiac, podatek VAT)"),
                typed(&reports::monthly_summary)),
        handled(entry<MonthlySummaryCliParams>("monthly_summary", F::CliOnly, reading,
                                               "Monthly invoice totals: revenue, expenses, VAT (Podsumowanie "
                                               "miesieczne — ile zarobilem, ile wydalem, przychody i koszty miesiaca, "
                                               "suma faktur za miesiac, podatek VAT)",
                                               {"summary"}),
                typed(&reports::monthly_summary_cli)),
        handled(entry<NoParams>("dashboard_stats", F::Both, reading,
                                "Dashboard statistics: invoice counts and amounts for current month (Statystyki "
                                "biezacego miesiaca — ile faktur w tym miesiacu, podsumowanie miesiaca, stan biezacego "
                                "miesiaca, ile zarobilem w tym miesiacu)",
                                {"dashboard"}),
                typed(&reports::dashboard_stats)),
        handled(entry<FetchNbpRateParams>("fetch_nbp_rate", F::McpOnly, {true, false, true, true, false},
                                          "Fetch NBP mid exchange rate for a currency on a given date (Kurs sredni "
                                          "NBP dla waluty na dany dzien — kurs dolara, kurs euro, przelicznik walut, "
                                          "kurs NBP)."),
                typed(&reports::fetch_nbp_rate), reports::fetch_nbp_rate_long),
        handled(entry<NoParams>("status", F::CliOnly, reading,
                                "Show environment, company and invoice count (Status: srodowisko, firma, liczba "
                                "faktur)"),
                typed(&reports::status)),
    };
    return table;
}

} // namespace

// Gives the tools in table order, both forms included, so a name with two entries appears twice.
// The pointers refer to the static table and must not be deleted.
std::vector<const ToolEntry*> all_tools() {
    std::vector<const ToolEntry*> out;
    for (const ToolEntry& e : entries()) out.push_back(&e);
    return out;
}

// The entry is kept by reference inside the new command, so pass one from the table and not a
// temporary copy.
std::unique_ptr<ToolCommand> build_tool_command(CLI::App& parent, const ToolEntry& entry) {
    return entry.build(parent, entry);
}

// Compares the kebab-case form of the name, so "list-invoices" finds list_invoices. Skipping
// MCP-only entries is what makes "create-invoice" find the command-line record although the MCP
// entry of that name stands earlier in the table. Aliases are not looked at: "export" gives a null
// pointer, "export-invoice" does not.
const ToolEntry* find_cli_tool(std::string_view sub_command) {
    for (const ToolEntry* e : all_tools())
        if (e->form != ToolForm::McpOnly && kebab_case(e->name) == sub_command) return e;
    return nullptr;
}

// Gives the coded record as JSON indented by two spaces, with the code before the message because
// the ordered type keeps insertion order.
std::string tool_error_text(std::string_view code, std::string_view message) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["code"] = std::string(code);
    value["message"] = std::string(message);
    try {
        // The strict handler throws when the message is not valid UTF-8. The catch then falls back
        // to plain "code: message" text, so reporting an error does not raise another one.
        return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception&) {
        return fmt::format("{}: {}", code, message);
    }
}

// Rewrites an error for the person or client that reads it, in a fixed order: replace technical
// database and network texts, add the field, bound the length, and wrap coded kinds as JSON. The
// kind itself is left as it was; the text is what changes.
app_lib::Error caller_error(app_lib::Error error) {
    // The operation that failed, as its outermost context names it, stays
    // ("Nie udało się utworzyć faktury: …"); the library's text goes to the log.
    const auto told = [&](std::string_view words) {
        // Must come before set_text, which replaces the very text that is being logged.
        app_lib::log::warn("tolvka_cli::cli::registry", "{}", error.text());
        // An owned copy, taken before the text is replaced, so that the operation can be put back
        // as context afterwards.
        const std::optional<std::string> operation(error.operation());
        std::string text(words);
        // Without an operation the words start the sentence and need a capital; after "operation:
        // " they stay in lower case. The words must not be empty and must begin with a plain ASCII
        // letter, since a single byte is changed. The cast to unsigned char keeps toupper within
        // its defined range.
        if (!operation) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        error.set_text(std::move(text));
        if (operation) error = std::move(error).context(*operation);
    };
    // What SQLite answered is told by its cause already (a full disk, a folder
    // without the right to write, a held database); a failure of the pool
    // alone has no cause to tell.
    if (error.kind == app_lib::ErrorKind::Database && !error.sqlite_code)
        told("nie udało się zapisać ani odczytać danych programu. Spróbuj ponownie; szczegóły są w logu programu.");
    else if (error.kind == app_lib::ErrorKind::Network)
        told("brak połączenia z serwerem. Sprawdź połączenie z internetem i spróbuj ponownie; szczegóły są w logu "
             "programu.");
    // A field within a list or a part of the input is named to a caller who
    // reads nothing but the text ("pozycja 2" does not say which of its fields).
    std::string text = error.text();
    // Only a dotted path is added, and only when the error marks its field as named apart from the
    // text. A field such as `items.1.name` adds " (pole items.1.name)", while a plain `name` adds
    // nothing.
    if (error.field && error.field->find('.') != std::string::npos && error.field_named == app_lib::FieldNamed::Apart)
        text += fmt::format(" (pole {})", *error.field);
    // Bounding comes after the field is added, so the field counts towards the limit, and before
    // the JSON wrapping, so a cut cannot leave a broken record.
    text = app_lib::util::bounded_error_text(text);
    // A kind that is a code of its own reaches the caller as the coded record
    // that tools answer with ({"code": "DAEMON_NOT_RUNNING", "message": …}).
    if (app_lib::is_coded(error.kind)) text = tool_error_text(app_lib::error_code_text(error.kind), text);
    error.set_text(std::move(text));
    return error;
}

// -32602 is the JSON-RPC code for invalid parameters. The description is bounded together with its
// prefix, so input echoed in it cannot make the answer arbitrarily long.
McpError parameter_misfit(std::string_view description) {
    return McpError{
        -32602, app_lib::util::bounded_error_text(fmt::format("failed to deserialize parameters: {}", description))};
}

std::string mcp_tool_description(const ToolEntry& entry) {
    // The two parts are joined without a separator, so a long description has to bring its own
    // leading space or line break.
    std::string text(entry.description);
    text += entry.mcp_description;
    return text;
}

nlohmann::ordered_json mcp_tool_definition(const ToolEntry& entry) {
    nlohmann::ordered_json annotations = {{"readOnlyHint", entry.read_only},
                                          {"destructiveHint", entry.destructive},
                                          {"idempotentHint", entry.idempotent}};
    // Left out when false instead of being sent as false; the other three hints are always
    // present.
    if (entry.open_world) annotations["openWorldHint"] = true;
    return {{"name", std::string(entry.name)},
            {"description", mcp_tool_description(entry)},
            {"inputSchema", entry.input_schema()},
            {"annotations", std::move(annotations)}};
}

// A client may send no arguments at all. A null pointer is then read as an empty object, so a tool
// without required parameters works and one with them gets the usual misfit error. The call has no
// document path and no overlay, which belong to the command line.
std::expected<ToolCall, McpError> prepare_mcp_call(const ToolEntry& entry, const nlohmann::json* arguments) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto params = entry.read_params(arguments ? *arguments : empty);
    if (!params) return std::unexpected(parameter_misfit(params.error().text()));
    ToolCall call;
    call.entry = &entry;
    call.params = std::move(*params);
    call.writes = entry.writes;
    return call;
}

// Two kinds of failure are kept apart. Parameters that do not fit give the outer McpError and the
// tool does not run. A tool that ran and failed gives a ToolResult holding the error, inside a
// successful outer value.
std::expected<ToolResult, McpError> call_from_mcp(const ToolEntry& entry, ToolContext& context,
                                                  const nlohmann::json* arguments) {
    auto call = prepare_mcp_call(entry, arguments);
    if (!call) return std::unexpected(std::move(call.error()));
    // Set before the run because bodies read it: generate_recurring prints its notices to stderr
    // only when this is false.
    context.from_mcp = true;
    context.writes = call->writes;
    return call->run(context);
}

// Sets the writes flag from the call, not from the entry, so a create-invoice draft counts as not
// writing. It leaves from_mcp as the caller set it.
ToolResult call_from_cli(const ToolCall& call, ToolContext& context) {
    context.writes = call.writes;
    return call.run(context);
}

Result<void> print_from_cli(const ToolCall& call, ToolContext& context, int fd) {
    // A console body knows only the typed record, so a call with a `--from-json` document for a
    // JSON handler must take the general path. The writes flag is set here because this branch
    // bypasses call_from_cli.
    if (call.entry->console && !(call.from_json && call.entry->json_handler)) {
        context.writes = call.writes;
        return call.entry->console(context, call.params, fd);
    }
    const nlohmann::ordered_json result = TRY(call_from_cli(call, context));
    // Read after the run, so what a body sets in no_changes is taken into account. A read, or a
    // write that changed nothing, prints its data without a sentence about saving.
    if (!call.writes || context.no_changes) return print_data(output_value(result), fd);
    // Looks up the stored name for the closing sentence. By now the change is done, so a failure
    // here must not turn into a failure of the command: no connection, a query error or a missing
    // row all give no name, and the text falls back to the id. The lookups pass the company id, so
    // another company's row is not named.
    const auto name_of = [&context](Named named, std::int64_t id) -> std::optional<std::string> {
        auto connection = context.pool->acquire();
        if (!connection) return std::nullopt;
        auto& db = connection->get();
        // Starts as a success without a value, which is what remains when the product query fails
        // or finds nothing.
        Result<std::optional<std::string>> name = std::nullopt;
        switch (named) {
        case Named::Invoice:
            name = app_lib::invoices::store::read_text_column(db, id, context.company_id,
                                                              app_lib::invoices::store::TextColumn::InvoiceNumber);
            break;
        case Named::Product: {
            auto product = app_lib::registers::select_product(db, context.company_id, id);
            if (product && *product) name = (*product)->name;
            break;
        }
        case Named::Contractor: name = app_lib::registers::select_contractor_name(db, context.company_id, id); break;
        case Named::Schedule: name = app_lib::recurring::select_schedule_name(db, id, context.company_id); break;
        }
        return name ? *name : std::nullopt;
    };
    return print_data(output_value(result), fd, saved_change_text(call.entry->saves, result, name_of));
}

// Gives a uniform way to run work on a pool. With an environment hold in the context that hold is
// used; without one the work runs at once on the context's own pool and reports success, as the
// work itself returns nothing. The lambda keeps a reference to the context, so the result must not
// outlive it.
HeldPool held_pool(const ToolContext& context) {
    if (context.environment_hold) return context.environment_hold;
    return [&context](const std::function<void(const app_lib::db::Pool&)>& work) -> Result<void> {
        work(context.pool);
        return {};
    };
}

namespace {

// How the text names what a change saved: the verb and the noun (in the
// accusative), the row and the result's key of its id, and what follows.
struct SavedText {
    // The kind of change this row is for; saved_change_text searches by it.
    Saves saves;
    std::string_view verb;
    std::string_view noun;
    // Decides two things: which store name_of asks, and how the name is shown. An invoice is shown
    // by its number alone, other rows by quoted name and id.
    Named named;
    // The key under which the tool's result carries the id. It must match what the body returns,
    // or the general sentence is printed instead.
    std::string_view id_key;
    // Follows the name directly, so a text that is not empty starts with its own space.
    std::string_view tail = {};
};

// The first row of a kind wins, so each kind should have one. The id key differs between tools:
// invoices use `invoice_id`, a cancelled pro-forma `proforma_id`, the rest `id`. Both pro-formas
// and invoices are looked up as Named::Invoice. KsefToken has no row because its sentence depends
// on the environment instead of an id.
constexpr SavedText saved_texts[] = {
    {Saves::Product, "Zapisano", "produkt", Named::Product, "id"},
    {Saves::ProductDeleted, "Usunięto", "produkt", Named::Product, "id"},
    {Saves::Contractor, "Zapisano", "kontrahenta", Named::Contractor, "id"},
    {Saves::ContractorDeleted, "Usunięto", "kontrahenta", Named::Contractor, "id"},
    {Saves::MarkedPaid, "Oznaczono", "fakturę", Named::Invoice, "invoice_id", " jako zapłaconą"},
    {Saves::MarkedUnpaid, "Oznaczono", "fakturę", Named::Invoice, "invoice_id", " jako niezapłaconą"},
    {Saves::Finalized, "Zatwierdzono", "fakturę", Named::Invoice, "invoice_id"},
    {Saves::Unfinalized, "Cofnięto", "fakturę", Named::Invoice, "invoice_id", " do szkicu"},
    {Saves::ProformaCancelled, "Anulowano", "pro-formę", Named::Invoice, "proforma_id"},
    {Saves::SchedulePaused, "Wstrzymano", "fakturę cykliczną", Named::Schedule, "id"},
    {Saves::ScheduleResumed, "Wznowiono", "fakturę cykliczną", Named::Schedule, "id"},
    {Saves::ScheduleDeleted, "Usunięto", "fakturę cykliczną", Named::Schedule, "id"},
};

} // namespace

// Words the saved change in three steps: the token sentence, then a row of saved_texts, then a
// general text from the invoice number. It never fails; a result of an unexpected shape only leads
// to a less specific sentence.
std::string saved_change_text(Saves saves, const nlohmann::ordered_json& result, const NameOf& name_of) {
    // Returns a value only for a string. Checking for an object first lets it take results of
    // other shapes, and a key holding null or a number counts as absent.
    const auto text_of = [](const nlohmann::ordered_json& object, std::string_view key) -> std::optional<std::string> {
        if (!object.is_object()) return std::nullopt;
        const auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // Accepts integers only: an id that came as the text "7" or as 7.0 is treated as absent.
    const auto id_of = [&](std::string_view key) -> std::optional<std::int64_t> {
        if (!result.is_object()) return std::nullopt;
        const auto found = result.find(key);
        if (found == result.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<std::int64_t>();
    };
    if (saves == Saves::KsefToken) {
        const auto environment = text_of(result, "environment");
        return environment ? fmt::format("Zapisano token KSeF (środowisko {})", *environment) : "Zapisano token KSeF";
    }
    // The search ends at the first matching row, either with its sentence or, when the id is
    // missing, by leaving the loop for the general text.
    for (const SavedText& row : saved_texts) {
        if (row.saves != saves) continue;
        const auto id = id_of(row.id_key);
        if (!id) break;
        // The result's own name or number, else the stored one.
        auto name = text_of(result, row.named == Named::Invoice ? "invoice_number" : "name");
        if (!name) name = name_of(row.named, *id);
        // Product 7 named Hosting gives "Zapisano produkt „Hosting” (ID 7)", and without a name
        // "Zapisano produkt o ID 7". An invoice numbered FV/3 that was marked paid gives
        // "Oznaczono fakturę FV/3 jako zapłaconą".
        const std::string what = !name                         ? fmt::format("o ID {}", *id)
                                 : row.named == Named::Invoice ? *name
                                                               : fmt::format("„{}” (ID {})", *name, *id);
        return fmt::format("{} {} {}{}", row.verb, row.noun, what, row.tail);
    }
    // Some results are the invoice itself and others hold it under `invoice`. The inner object is
    // preferred when present; otherwise the result is read directly.
    const nlohmann::ordered_json* document = &result;
    if (result.is_object())
        if (const auto inner = result.find("invoice"); inner != result.end() && inner->is_object()) document = &*inner;
    // The noun follows document_kind: "proforma" gives "pro-formę", and another kind or a missing
    // one gives "fakturę". Without a number the last line answers with a sentence that names
    // nothing.
    if (const auto number = text_of(*document, "invoice_number"))
        return fmt::format("Zapisano {} {}",
                           text_of(*document, "document_kind") == "proforma" ? "pro-formę" : "fakturę", *number);
    return "Zapisano zmiany";
}

} // namespace tolvka_cli::cli::registry

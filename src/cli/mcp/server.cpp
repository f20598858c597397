/*
 * Holds the state of one agent session, which is the current environment, the company chosen per
 * environment and the open pools, and runs tools against it. A call looks up its route and, for
 * registry tools, takes a snapshot of that state, so a switch on another thread does not change
 * the environment or company under a running call. Switches commit under an exclusive lock and
 * raise a counter; work that must not cross a switch compares the counter under the shared lock.
 * Tools come from two sources, a few session tools defined here and the registry, and both end as
 * routes in one table. Results leave as text blocks or as JSON-RPC errors.
 */
#include "cli/mcp/server.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "cli/daemon.hpp"
#include "cli/mcp/session.hpp"
#include "cli/registry/registry.hpp"
#include "commands/active_company.hpp"
#include "records/record.hpp"
#include "records/schema.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "version.hpp"

namespace tolvka_cli::cli::mcp {

using app_lib::fail;
using app_lib::Result;
using nlohmann::json;
using nlohmann::ordered_json;

// Builds the shape that tool answers share:
// {"content":[{"type":"text","text":"ok"}],"isError":false}. The list always has one block, and
// `json::array` is spelled out so that the single element stays wrapped in an array.
nlohmann::json text_tool_result(std::string text, bool is_error) {
    json content = json::object();
    content["type"] = "text";
    content["text"] = std::move(text);
    json result = json::object();
    result["content"] = json::array({std::move(content)});
    result["isError"] = is_error;
    return result;
}

nlohmann::json error_tool_result(std::string_view text) { return text_tool_result(std::string(text), true); }

// The value is sent as indented JSON inside the text block, with its keys in the order the tool
// set them. The dump is strict, unlike the one in the line writer: text that is not valid UTF-8
// turns into an error result here, where the writer would silently put replacement characters into
// the data.
nlohmann::json json_tool_result(const ordered_json& value) {
    try {
        return text_tool_result(value.dump(2, ' ', false, ordered_json::error_handler_t::strict), false);
    } catch (const ordered_json::exception& error) {
        app_lib::log::error(log_target, "MCP: result not serialisable: {}", error.what());
        return error_tool_result("Błąd serializacji: wynik zawiera tekst, który nie jest poprawnym UTF-8");
    }
}

// The first entry has a meaning: server_info offers it when the client asks for a revision not
// listed here. A new revision that should become the default must go to the front.
const std::vector<std::string_view>& supported_protocol_revisions() {
    static const std::vector<std::string_view> revisions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return revisions;
}

// The usual constructor, with the full tool table; the other one takes the routes from its caller.
McpServer::McpServer(std::filesystem::path data_dir, db::KsefEnvironment environment, std::int64_t company_id,
                     SharedPools pools)
    : McpServer(std::move(data_dir), environment, company_id, std::move(pools), session_tools()) {}

// The company map starts with one entry, for the start environment. Whoever makes another
// environment current must also store its company and its pool, or current_snapshot refuses every
// call made there.
McpServer::McpServer(std::filesystem::path data_dir, db::KsefEnvironment environment, std::int64_t company_id,
                     SharedPools pools, std::vector<ToolRoute> routes)
    : data_dir_(std::move(data_dir)), pools_(std::move(pools)),
      current_company_(std::map<db::KsefEnvironment, std::int64_t>{{environment, company_id}}), current_(environment),
      routes_(std::move(routes)) {}

// Copies out what a tool call needs, so the call can work without the locks afterwards. The shared
// lock spans all the reads: without it, a switch between two of them could pair the old
// environment with the new company. A poisoned lock or a missing entry gives an error and not a
// half-filled context.
Result<McpContext> McpServer::current_snapshot() const {
    McpContext context;
    // The count and the values of one moment: a switch commits both under the lock.
    std::shared_lock switching(switching_);
    context.switches = switches_.current();
    // The environment is read first because it is the key for both lookups below. `read` answers
    // false when the lock is poisoned, and then the callback's result must not be used.
    if (!current_.read([&](db::KsefEnvironment env) { context.env = env; })) {
        app_lib::log::error(log_target, "MCP current_snapshot: 'current' lock poisoned: {}",
                            "a writer failed while holding it");
        return fail("Błąd wewnętrzny serwera MCP: blokada 'current' zatruta. Zrestartuj serwer.");
    }
    const std::string_view env_name = db::to_text(context.env);
    bool found = false;
    if (!current_company_.read([&](const auto& companies) {
            if (auto it = companies.find(context.env); it != companies.end()) {
                context.company_id = it->second;
                found = true;
            }
        })) {
        app_lib::log::error(log_target, "MCP current_snapshot: 'current_company' lock poisoned: {}",
                            "a writer failed while holding it");
        return fail("Błąd wewnętrzny serwera MCP: blokada 'current_company' zatruta. Zrestartuj serwer.");
    }
    // An absent entry is kept apart from a poisoned lock: the read worked, but the maps and the
    // current environment do not agree.
    if (!found) {
        app_lib::log::error(log_target, "MCP current_snapshot: invariant broken — no active company for env {}",
                            env_name);
        return fail(fmt::format("Błąd wewnętrzny serwera MCP: brak aktywnej firmy dla środowiska {}", env_name));
    }
    // The context keeps its own handle to the pool, so the call still has one after the session
    // has moved to another environment.
    if (!pools_->read([&](const PoolMap& pools) {
            if (auto it = pools.find(context.env); it != pools.end()) context.pool = it->second;
        })) {
        app_lib::log::error(log_target, "MCP current_snapshot: 'pools' lock poisoned: {}",
                            "a writer failed while holding it");
        return fail("Błąd wewnętrzny serwera MCP: blokada 'pools' zatruta. Zrestartuj serwer.");
    }
    if (!context.pool) {
        app_lib::log::error(log_target, "MCP current_snapshot: invariant broken — 'current' env {} not in pools map",
                            env_name);
        return fail(
            fmt::format("Błąd wewnętrzny serwera MCP: brak puli bazodanowej dla aktywnego środowiska {}", env_name));
    }
    return context;
}

// Gives a tool a way to run a step only if no switch has happened since its snapshot. A snapshot
// taken at count 3 is refused once a switch has raised the count to 4, and the work is then not
// started. The returned function keeps `this`, so it must not outlive the server.
registry::HeldPool McpServer::held_pool(const McpContext& snapshot) const {
    return [this, switches = snapshot.switches, pool = snapshot.pool](const auto& work) -> Result<void> {
        // Held until the work is done, so a switch waits for it and cannot slip in between the
        // check and the work. The work must therefore never commit a switch itself, as it would
        // wait for its own lock.
        std::shared_lock switching(switching_);
        TRY(switches_.check(switches, app_lib::commands::environment_switched_text));
        // Whatever the work finds out it must keep itself; the result returned here only tells
        // whether it was run.
        work(pool);
        return {};
    };
}

// The exclusive lock waits for running snapshots and held work, then makes the new count and the
// new values visible together. The change must be short and must not take a snapshot, which would
// ask for the same lock again. Checks that can fail belong before this call, since nothing here
// undoes a change.
void McpServer::commit_switch(const std::function<void()>& change) {
    std::unique_lock switching(switching_);
    // Raised before the change runs: should the change throw, work that holds an older snapshot is
    // still refused.
    switches_.bump();
    change();
}

namespace {

// Sent to the client word for word during the handshake, so nothing may be written inside the
// literal that is not meant for the agent. The list of tools is kept by hand and not drawn from
// the route table: a tool that is added, renamed or given other parameters must be changed here
// too. The same goes for rules the text states as facts, such as the 300 seconds of a confirmation
// token. The blank line at the end separates it from the paragraph added below.
constexpr std::string_view instructions_head = R"(Tolvka MCP server - Polish invoicing app with KSeF integration.

ENVIRONMENT & COMPANY AWARENESS: This server is bound to one KSeF environment at a time (test / demo / production) AND one active company within that environment. Both can change during a session via `switch_environment` and `switch_company`. The active env+company pair determines which SQLite database and which company's records every mutation touches. Before calling a mutating tool, prefer to call `get_environment` at least once to know where you are. When the current environment is `production`, you MUST explicitly confirm every mutating action with the user — creating, editing, or sending invoices in production affects real business data and KSeF submissions. The active session company may have been changed by an earlier `switch_company`, so re-confirm the firma context with `get_environment` if there is any doubt.

PRODUCTION WRITE GATE: in `production`, `finalize_invoice` and `generate_payment_file` are enforced by the server in two steps, independent of these instructions (`send_now` needs the same app switch, without a token, and sends only invoices already finalized). The first call without `confirmation_token` changes nothing and returns `status: "confirmation_required"` with a preview and a single-use token valid for 300 seconds; show the preview to the user, wait for an explicit yes, then repeat the call with the same arguments plus the token. Both steps fail with code `PRODUCTION_WRITES_DISABLED` until the user enables "Pozwol asystentowi AI zatwierdzac dokumenty w produkcji" in Tolvka (Ustawienia -> CLI -> Integracja AI); you cannot enable it from here. `CONFIRMATION_INVALID` means the token expired, was used, or the document changed: call again without a token. Every tool carries MCP annotations (readOnlyHint, destructiveHint, idempotentHint) describing what it does.

Available tools:
- get_environment: Return the server's current environment and active company. No params. Read-only.
- switch_environment: Change the server's active environment (session-local). Params: env ("test"/"demo"/"production"). Resets active company to the new env's desktop default.
- list_companies: List companies available in the current environment's database, marking the active one. No params. Read-only.
- switch_company: Change the active company within the current environment (session-local). Params: company_id
- list_invoices: List invoices of the active company. Params (all optional): direction, status, month, contractor_id, contractor_search, invoice_number, value_from, value_to, limit.
- get_invoice: Full invoice details with line items and contractor data. Params: id.
- create_invoice: Save a new invoice of the active company. Params: invoice (one JSON object with all fields).
- list_proformas: List pro-forma documents. Params: status (optional).
- get_proforma: Pro-forma details with the invoice it was realized into. Params: id.
- create_proforma: Save a new pro-forma outside KSeF. Params: proforma (one JSON object).
- convert_proforma: Turn a pending pro-forma into a VAT or advance invoice. Params: id, target_type.
- cancel_proforma: Cancel a pending pro-forma. Params: id.
- fetch_nbp_rate: NBP mid exchange rate of a currency for a date. Params: currency, date.
- list_contractors: List contractors. Params: search (optional).
- get_contractor: Contractor details. Params: id.
- create_contractor: Save a new contractor. Params: name and optional address, NIP and contact fields.
- update_contractor: Change the given fields of a contractor. Params: id plus the fields to change.
- delete_contractor: Delete a contractor. Params: id.
- lookup_company_by_nip: Company data from the GUS register by NIP. Params: nip.
- monthly_summary: Revenue, expenses and VAT of one month. Params: month (YYYY-MM).
- dashboard_stats: Invoice counts and amounts of the current month. No params. Read-only.
- list_templates: List invoice templates. No params. Read-only.
- open_invoice: Open an invoice in the desktop app's editor. Params: id.
- list_products: List catalog products and services. Params: search (optional).
- get_product: Product details. Params: id.
- create_product: Save a new catalog product or service. Params: name, unit price, VAT rate and optional fields.
- finalize_invoice: Move a draft invoice to ready_to_send for KSeF. Params: id, confirmation_token (production), send_now (optional).
- unfinalize_invoice: Move a ready_to_send invoice back to draft. Params: id.
- mark_invoice_paid: Mark an invoice as paid or unpaid. Params: id, is_paid.
- copy_invoice: Copy an issued invoice as a new draft with new dates. Params: id, optional issue_date, sale_date, due_date.
- export_invoice: Write an invoice as PDF and/or XML files. Params: id, formats, output_dir (optional).
- generate_payment_file: Write a bank payment file for received invoices. Params: invoice_ids, format, output_dir (optional), confirmation_token (production).
- attach_file: Attach a file to an invoice. Params: invoice_id, source_path.
- get_attachments: List the attachments of an invoice. Params: invoice_id.
- remove_attachment: Remove an attachment. Params: attachment_id.
- ksef_authorize: Save a KSeF authorization token for the active company. Params: token.
- sync_now: Ask the background daemon to synchronize with KSeF now. Params: company_id (optional).
- send_now: Ask the background daemon to send finalized invoices to KSeF now. Params: invoice_id (optional).
- get_daemon_status: Status of the background daemon. No params. Read-only.
- list_recurring: List recurring invoice schedules. No params. Read-only.
- get_recurring: Details of a recurring invoice schedule. Params: id.
- pause_recurring: Pause a recurring invoice schedule. Params: id.
- resume_recurring: Resume a paused recurring invoice schedule. Params: id.
- delete_recurring: Delete a recurring invoice schedule. Params: id.
- generate_recurring: Generate the next occurrence of a schedule now. Params: id.
- process_recurring: Process all due recurring invoices. No params. Returns ok + generated/failed lists; report every failed schedule (recurring_name, error) to the user.
- create_recurring_from_invoice: Make a recurring schedule from an existing invoice. Params: invoice_id, frequency and optional schedule fields.

IMPORTANT: create_invoice takes a SINGLE parameter called 'invoice' which is a JSON object. All fields (direction, invoice_number, issue_date, currency_code, line_items, contractor_name, is_paid, payment_date, payment_description, etc.) go INSIDE this 'invoice' object. Do NOT pass them as top-level parameters.

OPENING IN THE APP: create_invoice, create_proforma, copy_invoice, convert_proforma and create_recurring_from_invoice only save the document and return its data; none of them launches the desktop app. Call open_invoice afterwards only when the user wants to see the invoice in Tolvka. When creating several invoices in a row, do not open each one; open at most the one the user asks for, after the batch is done. Do not call open_invoice for a pro-forma: it has no editor route, the user reviews it in the app's "Pro-formy" tab.

WORKFLOW — Creating a received foreign-currency invoice (e.g. from a PDF):
1. list_contractors — find the seller by name or NIP
2. create_invoice — invoice with direction "received", the currency_code and the line items read from the document
3. open_invoice — only when the user wants to review it in the app

WORKFLOW — Creating a correcting invoice:
1. get_invoice — read the corrected invoice and its lines
2. create_invoice — invoice_type "correction" with the corrected invoice's number and the lines before and after correction
3. open_invoice — only when the user wants to review it in the app

WORKFLOW — Creating a settlement invoice (resolving advances):
1. list_invoices — find the advance invoices of the contractor
2. create_invoice — settlement invoice that names the advance invoices
3. open_invoice — only when the user wants to review it in the app

WORKFLOW — Copying the last invoice for a contractor (re-issue same service):
1. list_invoices — contractor_id and limit 1 for the newest invoice
2. copy_invoice — the found id, with new dates when needed
3. open_invoice — only when the user wants to review it in the app

WORKFLOW — Adding a new contractor by NIP:
1. lookup_company_by_nip — the NIP
2. create_contractor — the data found

WORKFLOW — Making an invoice recurring:
1. list_invoices — find the invoice
2. create_recurring_from_invoice — its id and the frequency
3. list_recurring — check the new schedule

WORKFLOW — Managing recurring invoices:
1. list_recurring — the schedules and their next dates
2. pause_recurring / resume_recurring — the schedule id
3. generate_recurring — the schedule id, for one occurrence now
4. process_recurring — check `ok` and list `failed`

WORKFLOW — Pro-forma (dokument handlowy poza KSeF):
1. create_proforma — the pro-forma object
2. list_proformas / get_proforma — find it and check its status
3. convert_proforma — after the payment, into a VAT or advance invoice
3b. cancel_proforma — when the deal falls through

)";

// The long text goes in as an argument and not as the format string, so braces added to it later
// are not read as placeholders. The addresses come from the settings, which keeps them out of the
// literal.
std::string instructions() {
    return fmt::format(
        "{}DOCUMENTATION: When the user asks how a Tolvka feature works, do not guess: fetch the user documentation. "
        "The whole documentation is one file at {}; every page is a markdown file at {}; the list of pages is at {}.",
        instructions_head, app_lib::settings::docs_full_url(), app_lib::settings::docs_page_url(),
        app_lib::settings::docs_index_url());
}

} // namespace

// A listed revision is repeated back to the client; any other, an absent one included, is answered
// with the first of the list, and it is then for the client to accept that or leave. An unknown
// revision is therefore no error.
nlohmann::json McpServer::server_info(std::string_view requested_revision) const {
    const auto& revisions = supported_protocol_revisions();
    const bool supported = std::find(revisions.begin(), revisions.end(), requested_revision) != revisions.end();
    json info = json::object();
    info["protocolVersion"] = supported ? std::string(requested_revision) : std::string(revisions.front());
    // The empty object is the announcement itself: it says that tools are offered and claims no
    // optional tool feature.
    info["capabilities"] = json{{"tools", json::object()}};
    info["serverInfo"] = json{{"name", "tolvka"}, {"version", app_lib::version}};
    info["instructions"] = instructions();
    return info;
}

// Sorts pointers and leaves the table alone, because calls on other threads search it at the same
// time. The order by name does not depend on how the routes were registered, so the answer is the
// same each time.
nlohmann::json McpServer::list_tools() const {
    std::vector<const ToolRoute*> sorted;
    for (const ToolRoute& route : routes_) sorted.push_back(&route);
    std::sort(sorted.begin(), sorted.end(), [](const ToolRoute* a, const ToolRoute* b) { return a->name < b->name; });
    json tools = json::array();
    // The definitions keep their key order in another JSON type than the answer uses; going
    // through text converts them, and the answer's type then orders the keys by name.
    for (const ToolRoute* route : sorted) tools.push_back(json::parse(route->definition.dump()));
    return json{{"tools", std::move(tools)}};
}

// Lets the dispatcher tell a real tool from an unknown name before it builds the arguments.
bool McpServer::has_tool(std::string_view name) const {
    return std::any_of(routes_.begin(), routes_.end(), [&](const ToolRoute& r) { return r.name == name; });
}

// Runs one tool and decides how its failure is reported. `arguments` is null when the request gave
// none. The order matters: an unknown name is a protocol error even in a session without a
// database, while a known tool in such a session answers with the cause before its arguments are
// looked at.
ToolOutcome McpServer::call_tool(std::string_view name, const nlohmann::json* arguments) {
    const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const ToolRoute& r) { return r.name == name; });
    if (route == routes_.end()) return RpcError{-32602, "tool not found"};
    if (unavailable_) return error_tool_result(*unavailable_);
    // Arguments that are no object fit no tool's parameters.
    if (arguments && !arguments->is_object()) {
        // The read is made for its error text, so that arguments such as [1, 2] are refused in the
        // wording used for other misfits. The fixed text only covers the case that the read
        // succeeds after all.
        auto read = app_lib::records::from_door<std::map<std::string, app_lib::records::AnyValue>>(*arguments);
        return error_tool_result(
            registry::parameter_misfit(read ? std::string("expected a map") : read.error().text()).message);
    }
    ToolOutcome outcome = route->call(*this, arguments);
    // Parameters that do not fit are turned from a protocol error into a tool result, so the agent
    // gets the message as the tool's answer and can correct the call. Both conditions are needed:
    // an error with the same code but another kind stays a protocol error. `error` points into
    // `outcome`, so the message is used before that goes out of scope.
    if (const auto* error = std::get_if<RpcError>(&outcome);
        error && error->code == -32602 && error->kind == app_lib::ErrorKind::Invalid)
        return error_tool_result(error->message);
    return outcome;
}

// The kind must be carried over although it is never sent: call_tool decides by it whether the
// error becomes a tool result.
RpcError rpc_error(const registry::McpError& misfit) { return RpcError{misfit.code, misfit.message, misfit.kind}; }

// ---------------------------------------------------------------- tool table

namespace {

// This text and the ones after it reach the client unchanged as tool descriptions, line breaks
// included. They describe behaviour that is coded elsewhere, so a change to a session tool has to
// be repeated in its text.
constexpr std::string_view get_environment_description =
    R"(Return the MCP server's current KSeF environment and active company (Sprawdz aktywne srodowisko KSeF i aktywna firme — w jakim srodowisku jestem, jaka firma jest aktywna, gdzie pracuje sesja MCP).
Read-only. Use this when you need to confirm which environment subsequent
tool calls will affect — especially before mutating operations in `production`.)";

// The sentence on `--company-id` says what switching does: every arrival in
// an environment reads its company afresh, the start environment included.
constexpr std::string_view switch_environment_description =
    R"(Switch the MCP server's active KSeF environment for the rest of this session (Przelacz aktywne srodowisko KSeF — zmien srodowisko na test, demo lub produkcje, zmiana srodowiska sesji).
Valid values for `env`: "test", "demo", "production". The change is atomic —
validation (database exists, active company set, company record valid) happens
before the new environment is committed, so on error the server keeps running
in the previous environment.
IMPORTANT notes about semantics:
- Session-local: does NOT modify `app_preferences` used by the desktop app.
A restart of the MCP server goes back to its startup environment — the
value of `--env` if passed, otherwise the value currently in the desktop
app's `app_preferences`. Session switches are not persisted.
- `--company-id` override (set at CLI startup) applies only to the initial
environment until the first switch. After switching, the new env's active
company is read from its own database. Switching back to the initial
environment reuses the cached pool but reads the company from that env's
`app_preferences` again, so the override is NOT restored — call
`switch_company` to select that company again.
- A tool call that began before the switch finishes in the environment it
began in, but for the writes that ask NBP for a rate first (create_invoice,
copy_invoice, create_proforma, convert_proforma, generate_recurring,
process_recurring): a switch while they wait stops them with "Operacja
przerwana — zmieniono środowisko; nic nie zostało zapisane." and nothing is
stored. Old pools are kept in the cache and never closed until the server
exits.
- The active session company for the target environment is always read
fresh from `app_preferences.active_company_id` of that environment,
even if the pool was already cached. Any prior `switch_company` in the
target environment is discarded — re-entering an environment resets
the firma to its desktop default.
- ⚠️ Switching to `production` raises the stakes of every subsequent mutating
tool call. Confirm the switch with the user, and confirm individual writes
after the switch.)";

// Names the keys `background_enabled`, `credential_error`, `is_session_active` and `id` for the
// agent to read; they must match what the tool returns.
constexpr std::string_view list_companies_description =
    R"(List the companies available in the current environment's database (Lista firm w aktywnym srodowisku — pokaz firmy, wszystkie firmy, dostepne firmy, jakie mam firmy).
Read-only. Returns one entry per active company in the active KSeF
environment, with its background work state (`background_enabled`,
`credential_error`) and `is_session_active: true` set on the company that subsequent
MCP tool calls will operate on. Use the `id` of any other entry as the
argument to `switch_company` to change the active firma for the rest of
this session.
Operates only on the currently active environment. To see companies in
a different environment, call `switch_environment` first.)";

// Promises that validation comes before the commit. The tool has to keep to that order, because
// commit_switch offers no way back.
constexpr std::string_view switch_company_description =
    R"(Switch the MCP server's active company within the current environment (Przelacz aktywna firme — zmien firme, zmiana firmy w sesji, ustaw inna firme jako aktywna).
Atomic — the company is validated (record exists in the active env's
database and is readable) before the switch is committed, so on error
the server keeps running with its previous active company.
IMPORTANT notes about semantics:
- Session-local: does NOT modify `app_preferences` used by the desktop
app. A restart of the MCP server, or a `switch_environment` away and
back, will reset the active firma to the env's desktop default.
- Does NOT change the active KSeF environment. To switch both, call
`switch_environment` first, then `switch_company` if you need to
override the env's default firma.
- ⚠️ When the current environment is `production`, you MUST confirm
the company change with the user before calling this tool. Any
subsequent mutating operation in `production` will write to the
newly-selected firma's records — confirm both the switch and the
individual writes that follow.)";

// Tells the agent to look at `ok` and not just at the absence of an error: with three schedules
// due and one failing, the call is a success result with `ok: false`. The key names quoted here
// must stay in step with the result.
constexpr std::string_view process_recurring_description =
    R"(Process all due recurring invoices — generates invoices for all schedules past their next_occurrence_date (Przetworz zalegle faktury cykliczne). Returns `{ ok, generated_count, failed_count, generated: [...], failed: [...] }`: ALWAYS check `ok` and report every entry of `failed` (each has `recurring_id`, `recurring_name`, `error`) to the user — a schedule that failed got no invoice and may have been paused. A `generated` entry may carry `nbp_rate_missing` (foreign-currency invoice saved without the NBP rate for PLN totals, #994): mention it too, the invoice exists and the rate is filled at the next launch of the app. A run where some schedules succeeded and some failed is a success result with `ok: false`; the result is an error only when nothing was generated and at least one schedule failed. ⚠️ When the current environment is `production`, you MUST confirm with the user before calling this tool. Call `get_environment` first if unsure which environment is active or which company is selected (the active company can change mid-session via `switch_company`).
A `generated` entry may also carry `warnings` (#1379): the invoice exists and
`ok` stays true, but a write after creating it failed (e.g. it stayed a draft
and will not be sent to KSeF on its own). Relay every warning to the user and
do not generate that invoice again.)";

// For tools without parameters. The empty object is spelled out because bare braces would become
// null, which is no valid value for `properties`.
ordered_json empty_schema() { return ordered_json{{"type", "object"}, {"properties", ordered_json::object()}}; }

// Builds the route of a tool that works on the session itself and so is not in the registry. The
// name is copied into the route and the definition, and the order of the assignments is the order
// in which the definition keeps its keys.
ToolRoute session_route(std::string_view name, std::string_view description, ordered_json schema, bool read_only,
                        bool destructive, ToolCallFn call) {
    ordered_json definition = ordered_json::object();
    definition["name"] = name;
    definition["description"] = description;
    definition["inputSchema"] = std::move(schema);
    // The idempotent hint is derived, not passed: switch_company is not destructive and so counts
    // as repeatable, while process_recurring is destructive and does not. A tool that is neither
    // destructive nor repeatable cannot be described through this helper.
    definition["annotations"] =
        ordered_json{{"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"idempotentHint", !destructive}};
    return ToolRoute{std::string(name), std::move(definition), std::move(call)};
}

// Goes through text to bring the generated schema into the JSON type the definitions use.
template <class T> ordered_json schema_of() { return ordered_json::parse(app_lib::records::input_schema<T>().dump()); }

} // namespace

// Puts the session tools first and the registry's tools after them. Names must be unique across
// both: call_tool takes the first match, so a registry tool with the name of a session tool would
// be listed but never run.
std::vector<ToolRoute> session_tools() {
    std::vector<ToolRoute> routes;
    routes.push_back(session_route("get_environment", get_environment_description, empty_schema(), true, false,
                                   session::get_environment));
    routes.push_back(session_route("switch_environment", switch_environment_description,
                                   schema_of<session::SwitchEnvironmentParams>(), false, false,
                                   session::switch_environment));
    routes.push_back(session_route("list_companies", list_companies_description, empty_schema(), true, false,
                                   session::list_companies));
    routes.push_back(session_route("switch_company", switch_company_description,
                                   schema_of<session::SwitchCompanyParams>(), false, false, session::switch_company));
    // The one session tool marked as destructive, since it creates invoices and a second call may
    // create more.
    routes.push_back(session_route("process_recurring", process_recurring_description, empty_schema(), false, true,
                                   session::process_recurring));
    for (const registry::ToolEntry* entry : registry::all_tools()) {
        if (entry->form == registry::ToolForm::CliOnly) continue;
        // The function keeps a pointer to the entry, so the registry's entries must live as long
        // as the routes made from them.
        routes.push_back(ToolRoute{std::string(entry->name), registry::mcp_tool_definition(*entry),
                                   [entry](McpServer& server, const json* arguments) {
                                       return run_registry_tool(server, *entry, arguments);
                                   }});
    }
    return routes;
}

// Bridges a registry tool to the session. Everything the tool may touch is taken from one
// snapshot, and the outcome comes back on two levels: the outer one fails when the call did not
// fit the tool, the inner one when the tool ran and refused.
ToolOutcome run_registry_tool(McpServer& server, const registry::ToolEntry& entry, const nlohmann::json* arguments) {
    auto snapshot = server.current_snapshot();
    if (!snapshot) return error_tool_result(registry::caller_error(snapshot.error()).text());
    registry::ToolContext context;
    context.data_dir = server.data_dir();
    context.company_id = snapshot->company_id;
    context.pool = snapshot->pool;
    context.environment = snapshot->env;
    context.from_mcp = true;
    context.nbp_client = server.nbp_client();
    // Lets a tool that waits, for example for an exchange rate, make its later write depend on the
    // session not having been switched meanwhile.
    context.environment_hold = server.held_pool(*snapshot);
    auto called = registry::call_from_mcp(entry, context, arguments);
    // Passed on as a protocol error; call_tool then turns the invalid parameters among these into
    // a tool result.
    if (!called) return rpc_error(called.error());
    const registry::ToolResult& outcome = *called;
    // The daemon is told only after a successful call of a writing tool that did not report,
    // through the context, that it left the data alone. It is told about the environment of the
    // snapshot, so a switch during the call does not send the notice to the wrong one. This comes
    // before the result is serialised, because the write stands even if that fails.
    if (entry.writes && outcome && !context.no_changes)
        notify_daemon_data_changed(context.data_dir, context.environment);
    if (!outcome) return error_tool_result(registry::caller_error(outcome.error()).text());
    // Plain text is sent as it is. Through the JSON path it would arrive in quotes and with its
    // line breaks escaped.
    if (outcome->is_string()) return text_tool_result(outcome->get<std::string>(), false);
    return json_tool_result(*outcome);
}

} // namespace tolvka_cli::cli::mcp

/*
 * Turns three kinds of input, a JSON document or a template id from the command line and a
 * document argument from an MCP call, into one CreateInvoicePayload and acts on it. JSON goes
 * through read_payload, after read_mcp_document when it comes from MCP; templates go through
 * build_template_payload. On the command line a draft is only written as a pending action for the
 * desktop app; otherwise the payload goes to held::create_invoice. The caller's allow_duplicate is
 * set after the payload is built, replacing any value read from the document. A failed NBP rate
 * leaves the invoice created and is reported beside it.
 */
#include "cli/registry/invoice_create.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/json_outline.hpp"
#include "cli/line_items.hpp"
#include "cli/registry/registry.hpp"
#include "commands/held_writes.hpp"
#include "commands/invoices/commands.hpp"
#include "commands/templates.hpp"
#include "db/models/invoice_mappings.hpp"
#include "invoices/create.hpp"
#include "invoices/finalize.hpp"
#include "invoices/payload_rules.hpp"
#include "ksef/store_offline.hpp"
#include "nbp/client.hpp"
#include "records/parse.hpp"
#include "recurring/source_templates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvka_cli::cli::registry::invoice_create {

using records::defaulted;
using records::field;
using records::optional;

// Serves as the doc of the invoice field below. The view points at a literal and is
// constant-initialised, so it is ready even if describe first runs during another static's
// initialisation.
const std::string_view invoice_document_help =
    "A single JSON object containing ALL invoice data. All fields below are INSIDE this object.\n"
    "REQUIRED: issue_date (YYYY-MM-DD) and line_items, an array of manual entries (name, quantity, "
    "vat_rate and unit_net_price or unit_gross_price, never both) or product references (product_id, "
    "quantity; other fields override the product's, deposit_per_unit null removes the product's "
    "deposit).\n"
    "DIRECTION: direction \"issued\" (default) or \"received\"; invoice_number is the vendor's number of "
    "a received invoice and is generated for an issued one when omitted.\n"
    "CONTRACTOR: contractor_id, or contractor_name, contractor_nip, contractor_tax_id_type and the "
    "address fields; save_contractor stores the contractor.\n"
    "CURRENCY: currency_code (default \"PLN\"); for another currency the NBP rate is fetched when "
    "exchange_rate_info is absent.\n"
    "TYPE: invoice_type \"VAT\" (default), \"ADVANCE\", \"SETTLEMENT\" (advance_invoice_ids), "
    "\"VAT_CORRECTING\", \"ADVANCE_CORRECTING\", \"SETTLEMENT_CORRECTING\" (correction_reason, "
    "correction_type, original_invoice_ids or corrected_invoice_refs), \"MARGIN\" "
    "(margin_procedure_type) or \"RR\".\n"
    "PAYMENT: bank_accounts (at most 100), payment_method, payment_description, is_paid, payment_date, "
    "payment_adjustments (charges and deductions outside VAT).";

// The pointer is never read; its type alone selects the overload, so no record has to exist to ask
// for its description.
const records::RecordDesc& describe(const CreateInvoiceParams*) {
    using R = CreateInvoiceParams;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const records::RecordDesc desc(
        "CreateInvoiceParams",
        {
            field<&R::invoice>("invoice").doc(invoice_document_help),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Allow creating a duplicate invoice (domyslnie false).\n"
                     "Without this flag, creating an invoice with a number that already exists returns an error.\n"
                     "Set to true to bypass the duplicate check."),
        });
    return desc;
}

// Both sources are marked optional here, so the rule that exactly one must be given is enforced in
// create_invoice_cli. contractor_id and issue_date are read only when the source is a template.
const records::RecordDesc& describe(const CreateInvoiceCliParams*) {
    using R = CreateInvoiceCliParams;
    static const records::RecordDesc desc(
        "CreateInvoiceCliParams",
        {
            field<&R::from_json>("from_json", optional)
                .doc("Sciezka do pliku JSON z danymi faktury (lub \"-\" dla stdin).\n"
                     "JSON moze zawierac pola faktur korygujacych: correction_reason, correction_type\n"
                     "(1=dane, 2=kwoty, 3=dane+kwoty), correction_period, original_invoice_ids\n"
                     "(wymagane dla korekty wystawianej). Korekta otrzymana (direction \"received\")\n"
                     "zamiast tego moze podac corrected_invoice_refs: [{invoice_number, issue_date,\n"
                     "ksef_number?}] — fakture korygowana spoza aplikacji."),
            field<&R::from_template>("from_template", optional)
                .doc("ID szablonu do uzycia. Starszy szablon korekty (VAT, zaliczkowej,\n"
                     "rozliczeniowej) albo faktury rozliczeniowej dziala tylko z --draft:\n"
                     "fakture korygowana albo zaliczki wskazuje sie w aplikacji"),
            field<&R::contractor_id>("contractor_id", optional).doc("ID kontrahenta (nadpisuje wartosc z szablonu)"),
            field<&R::issue_date>("issue_date", optional).doc("Data wystawienia YYYY-MM-DD (domyslnie dzis)"),
            field<&R::draft>("draft", defaulted)
                .doc("Otworz formularz w aplikacji bez zapisu (do recznego przejrzenia)"),
            field<&R::finalize>("finalize", defaulted).doc("Zatwierdz fakture do wysylki (draft -> ready_to_send)"),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Zezwol na duplikat faktury (bez tej flagi duplikat skutkuje bledem)"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoice_create

namespace tolvka_cli::cli::registry::invoice_create {

namespace db = app_lib::db;
namespace invoices = app_lib::invoices;
namespace util = app_lib::util;
using app_lib::fail;
using db::models::CreateInvoicePayload;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view create_log_target = "tolvka_cli::cli::registry::invoice_create";

// "Niepoprawny format daty: '…'. Oczekiwany: YYYY-MM-DD (…)" unless the text is a date.
Result<util::Date> read_issue_date(const std::string& text) {
    if (auto date = util::parse_date(text)) return *date;
    // Looks at the length and the two dashes alone, and only picks the reason shown in the
    // message; parse_date has already refused the text. For instance "2024-02-31" has the shape
    // and is reported as out of range, while "31.01.2024" is reported as having invalid
    // characters.
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-';
    return fail(fmt::format("Niepoprawny format daty: '{}'. Oczekiwany: YYYY-MM-DD ({})", text,
                            shaped ? "input is out of range" : "input contains invalid characters"));
}

// Types that a template cannot complete by itself, because the invoice must point at corrected or
// advance invoices. A plain Advance is not among them.
bool needs_related_documents(db::InvoiceType type) {
    using T = db::InvoiceType;
    return type == T::VatCorrecting || type == T::AdvanceCorrecting || type == T::Settlement ||
           type == T::SettlementCorrecting;
}

} // namespace

// Accepts the document either as a JSON value or as a string holding JSON, and unwraps one level
// of string only. The tool, param and noun arguments serve the messages alone. A value that ends
// up as something other than an object is returned as it is, for read_payload to deal with.
Result<nlohmann::json> read_mcp_document(const records::AnyValue& argument, std::string_view tool,
                                         std::string_view param, std::string_view noun) {
    nlohmann::json value = argument.get();
    if (value.is_string()) {
        // Written to standard error because the stdio transport of MCP reserves standard output
        // for protocol messages.
        std::fputs(fmt::format("MCP {}: {} param received as JSON string, re-parsing\n", tool, param).c_str(), stderr);
        // This reference points into value, so it must not be used once value is overwritten with
        // the parsed document below.
        const std::string& text = value.get_ref<const std::string&>();
        // Too many lines are refused before the text is built into a value.
        TRY(invoices::validate_line_count(outline_json(text).most_line_items));
        auto parsed = records::parse_json(text);
        if (!parsed) return fail(fmt::format("Niepoprawne dane {}: {}", noun, parsed.error().text()));
        value = std::move(*parsed);
    }
    if (value.is_object()) {
        auto type = value.find("contractor_tax_id_type");
        // The string check has to come first, since get<std::string> throws on another type. Any
        // letter case of "eu_vat" is rewritten, so "EU_VAT" becomes "VAT_EU", while "VAT_EU"
        // itself does not match and stays. Only the top-level key is looked at.
        if (type != value.end() && type->is_string() && util::to_lower(type->get<std::string>()) == "eu_vat")
            *type = "VAT_EU";
    }
    return value;
}

Result<CreateInvoicePayload> read_payload(nlohmann::json value, const ToolContext& context, std::string_view noun) {
    // Works on this function's own copy of the document and must run before from_door, so that the
    // record is read from the lines as this call leaves them. The company and the pool are needed
    // because a line may refer to a stored product.
    TRY(resolve_cli_line_items(value, context.company_id, context.pool));
    // The help writes the kind of a correction bare (1, 2 or 3); the record keeps it as its text.
    if (auto kind = value.find("correction_type"); kind != value.end() && kind->is_number_integer())
        *kind = kind->dump();
    // By now an integer correction_type such as 2 has become the string "2"; a value that was
    // already a string is untouched.
    auto payload = records::from_door<CreateInvoicePayload>(value);
    if (!payload) return fail(std::move(payload.error()).context(fmt::format("Niepoprawne dane {}", noun)));
    return std::move(*payload);
}

// Adds advice to Duplicate errors and passes every other kind through unchanged. The way around
// the check differs by caller: a field of the call for MCP, a flag for the command line.
app_lib::Error with_duplicate_hint(app_lib::Error error, bool from_mcp) {
    if (error.kind != app_lib::ErrorKind::Duplicate) return error;
    error.cause += from_mcp ? " Ustaw allow_duplicate na true, żeby mimo to utworzyć."
                            : "\nUżyj --allow-duplicate żeby mimo to zapisać.";
    return error;
}

namespace {

// Every line's snap, null where the line has none; none at all when no line has one.
std::optional<ordered_json> line_snap_info(const invoices::CreatedInvoice& created) {
    // An empty list also counts as having no snaps, so the caller leaves the key out instead of
    // sending an empty array.
    if (std::none_of(created.line_snaps.begin(), created.line_snaps.end(), [](const auto& s) { return s.has_value(); }))
        return std::nullopt;
    ordered_json list = ordered_json::array();
    // The nulls keep positions aligned with the invoice lines: with three lines and a snap on the
    // second only, the result is [null, snap, null].
    for (const auto& snap : created.line_snaps) list.push_back(snap ? ordered_json(*snap) : ordered_json(nullptr));
    return list;
}

} // namespace

// The reply has two shapes. With nothing to report it is the bare invoice; with snaps or a rate
// error the invoice moves under "invoice" and the extras sit beside it. Snaps are dropped silently
// unless the caller passes LineSnaps::Reported, and alone they then do not cause the wrapping.
ordered_json tool_result_json(const ToolContext& context, const invoices::CreatedInvoice& created, LineSnaps snaps) {
    ordered_json invoice = records::to_value(created.invoice);
    auto snapped = snaps == LineSnaps::Reported ? line_snap_info(created) : std::nullopt;
    if (!created.nbp_error && !snapped) return invoice;
    ordered_json out{{"invoice", std::move(invoice)}};
    if (snapped) out["line_snap_info"] = std::move(*snapped);
    if (created.nbp_error) {
        // An MCP caller learns of the error from the reply alone; others also get the warning on
        // standard error. The key is added in both cases.
        if (!context.from_mcp) warn_nbp_rate_not_stored(created.invoice.invoice, created.nbp_error->text());
        out["nbp_rate_error"] = created.nbp_error->text();
    }
    return out;
}

// Called once the invoice is already stored, so it only warns and leaves the result of the command
// a success.
void warn_nbp_rate_not_stored(const db::models::Invoice& invoice, std::string_view error) {
    std::fputs(fmt::format("Uwaga: nie udalo sie zapisac kursu NBP dla dokumentu {} (ID {}, {} {}): {}. Dokument jest "
                           "zapisany, kurs uzupelni sie przy nastepnym uruchomieniu aplikacji Tolvka albo recznie z "
                           "poziomu faktury.\n",
                           invoice.invoice_number, invoice.id, invoice.currency_code, invoice.issue_date, error)
                   .c_str(),
               stderr);
}

// Builds a payload without storing anything. The date text is checked before a connection is taken
// from the pool, so a malformed date fails without touching the database.
Result<CreateInvoicePayload> build_template_payload(const ToolContext& context, std::int64_t template_id,
                                                    const std::optional<std::string>& issue_date,
                                                    std::optional<std::int64_t> contractor_id, bool draft,
                                                    bool allow_duplicate) {
    std::optional<util::Date> given;
    if (issue_date) given = TRY(read_issue_date(*issue_date));
    auto connection = TRY(context.pool->acquire());
    const auto stored =
        TRY(app_lib::commands::templates::load_invoice_template(*connection, template_id, context.company_id));
    // A draft is let through because the user can still pick the related invoices in the
    // application; direct creation offers no step for that.
    if (!draft && needs_related_documents(stored.invoice_type))
        return fail(fmt::format("Szablon {} ma typ {}, ktory wymaga wskazania powiazanych dokumentow (faktury "
                                "korygowanej albo faktur zaliczkowych). Uzyj --draft, zeby wskazac je w aplikacji, "
                                "albo zmien typ szablonu.",
                                template_id, records::enum_text(stored.invoice_type)));
    // The day feeds the conversion of the template as a whole, not just the issue date. Without a
    // given date it is today in local time, and p.issue_date then stays as the conversion set it.
    const util::Date day = given ? *given : util::today_local();
    CreateInvoicePayload p = app_lib::recurring::invoice_payload_from_template(stored, day);
    if (issue_date) p.issue_date = *issue_date;
    // An absent contractor keeps the one that came from the template.
    if (contractor_id) p.contractor_id = contractor_id;
    p.allow_duplicate = allow_duplicate;
    return p;
}

// Ends in one of two ways: a pending draft for the desktop app, or a stored invoice that may then
// be finalized. With draft set, finalize is not consulted and no invoice is created here.
Result<ordered_json> run_create_invoice_tool(CreateInvoicePayload payload, ToolContext& context, bool draft,
                                             bool finalize) {
    if (draft) {
        // The action is written before the application is started, so it is already there when the
        // application opens. A failed start is therefore only a warning, while a failed write ends
        // the call.
        TRY(write_pending_action(context.data_dir, DraftInvoiceAction{records::to_value(payload)}));
        ordered_json result = {{"message", "Draft zapisany"}, {"status", "draft"}};
        if (auto started = launch_desktop_app(); !started) {
            const std::string& why = started.error().text();
            std::fputs(fmt::format("Uwaga: nie udalo sie uruchomic Tolvka: {}\nDraft zapisany - zostanie otwarty przy "
                                   "nastepnym uruchomieniu aplikacji.\n",
                                   why)
                           .c_str(),
                       stderr);
            result["warning"] = fmt::format(
                "Nie udalo sie uruchomic aplikacji: {}. Draft zostanie otwarty przy nastepnym uruchomieniu.", why);
        }
        return result;
    }
    // Dereferences nbp_client, so the context must hold one from here on; the draft path above
    // does without it.
    invoices::NbpClientRateSource rates(*context.nbp_client);
    auto created =
        app_lib::commands::held::create_invoice(held_pool(context), rates, context.company_id, std::move(payload));
    // The error is taken by hand instead of through TRY so that the duplicate hint, here in its
    // command-line wording, can be added.
    if (!created) return fail(with_duplicate_hint(std::move(created.error()), false));
    auto& stored = created->invoice;
    if (created->nbp_error) warn_nbp_rate_not_stored(stored.invoice, created->nbp_error->text());
    if (finalize) {
        const std::int64_t id = stored.invoice.id;
        // Runs after the invoice has been stored, so a failure here does not undo the creation.
        // Both messages carry the id so that this same invoice can be finalized later.
        if (auto done = invoices::finalize_invoice_core(context.pool, context.company_id, id,
                                                        app_lib::ksef::count_active_offline_certificates);
            !done) {
            std::fputs(fmt::format("Utworzona faktura ID {} — status: szkic\n", id).c_str(), stderr);
            return fail(fmt::format("Faktura utworzona (ID {}), ale finalizacja nie powiodla sie: {}. Faktura "
                                    "pozostaje jako szkic — mozesz ja sfinalizowac pozniej.",
                                    id, done.error().text()));
        }
        // Finalization was given only the id, so the copy in hand still has its earlier status; it
        // is updated here for the reply to match.
        stored.invoice.ksef_status = db::KsefStatus::ReadyToSend;
    }
    // The NBP note went to standard error above; the reply carries only the snaps.
    if (auto snapped = line_snap_info(*created))
        return ordered_json{{"invoice", records::to_value(stored)}, {"line_snap_info", std::move(*snapped)}};
    return records::to_value(stored);
}

Result<ordered_json> create_invoice_cli(ToolContext& context, const CreateInvoiceCliParams& params) {
    // Equal answers mean both options or neither were given, and both cases are refused. Past this
    // check a missing from_json guarantees that from_template has a value, which the else branch
    // dereferences.
    if (params.from_json.has_value() == params.from_template.has_value())
        return fail("Podaj --from-json <sciezka|-> lub --from-template <id>. Jedna opcja jest wymagana.");
    CreateInvoicePayload payload;
    if (params.from_json) {
        payload = TRY(read_payload(TRY(load_from_json_params(*params.from_json)), context, "faktury"));
        payload.allow_duplicate = params.allow_duplicate;
    } else {
        // The draft flag is passed on because it lifts the refusal of templates that need related
        // documents.
        payload = TRY(build_template_payload(context, *params.from_template, params.issue_date, params.contractor_id,
                                             params.draft, params.allow_duplicate));
    }
    return run_create_invoice_tool(std::move(payload), context, params.draft, params.finalize);
}

// Has no draft or finalize step: the invoice is created directly. Unlike the command-line path, a
// rate error is left to tool_result_json, which places it in the reply.
Result<ordered_json> create_invoice_mcp(ToolContext& context, const CreateInvoiceParams& params) {
    CreateInvoicePayload payload = TRY(read_payload(
        TRY(read_mcp_document(params.invoice, "create_invoice", "invoice", "faktury")), context, "faktury"));
    // Set after parsing, so the argument beside the document decides, even if the document carries
    // a value of its own.
    payload.allow_duplicate = params.allow_duplicate;
    invoices::NbpClientRateSource rates(*context.nbp_client);
    auto created =
        app_lib::commands::held::create_invoice(held_pool(context), rates, context.company_id, std::move(payload));
    if (!created) return fail(with_duplicate_hint(std::move(created.error()), true));
    return tool_result_json(context, *created, LineSnaps::Reported);
}

} // namespace tolvka_cli::cli::registry::invoice_create

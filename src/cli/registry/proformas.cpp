/*
 * Implements the pro-forma tools: listing, fetching, cancelling, creating and converting to an
 * invoice. The bodies check and translate what the caller gave, then hand the work to the invoice,
 * recurring and held-write layers for the company in the context. Tools that act on an existing
 * pro-forma first resolve the reference to a numeric id. Creating and converting also need the NBP
 * client from the context as a source of exchange rates, and both shape their result through the
 * code shared with invoice creation.
 */
#include "cli/registry/proformas.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/app_command.hpp"
#include "cli/registry/invoice_create.hpp"
#include "commands/held_writes.hpp"
#include "commands/proformas.hpp"
#include "db/enums.hpp"
#include "db/models/templates.hpp"
#include "invoices/list.hpp"
#include "invoices/proformas.hpp"
#include "recurring/source_templates.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace tolvka_cli::cli::registry::proformas {

using records::defaulted;
using records::field;
using records::optional;

const records::RecordDesc& describe(const GetProformaParams*) {
    using R = GetProformaParams;
    // Built on the first call and reused afterwards, like the other tables here; the unnamed
    // pointer serves only to pick the overload by record type.
    static const records::RecordDesc desc("GetProformaParams",
                                          {
                                              field<&R::id>("id").doc("Pro-forma ID (ID pro-formy)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const CancelProformaParams*) {
    using R = CancelProformaParams;
    static const records::RecordDesc desc(
        "CancelProformaParams", {
                                    field<&R::id>("id").doc("Pro-forma ID to cancel (ID pro-formy do anulowania)"),
                                });
    return desc;
}

const records::RecordDesc& describe(const ListProformasParams*) {
    using R = ListProformasParams;
    static const records::RecordDesc desc(
        "ListProformasParams",
        {
            field<&R::status>("status", optional)
                .doc("Filter by pro-forma status: \"pending\", \"realized\", \"cancelled\" (Filtruj po statusie "
                     "pro-formy)"),
            field<&R::limit>("limit", optional).doc("Maximum number of results (Maksymalna liczba wynikow)"),
        });
    return desc;
}

const records::RecordDesc& describe(const CreateProformaParams*) {
    using R = CreateProformaParams;
    // The document is a field of this table, while the file path that create_proforma reads on the
    // command line is not listed, so JSON input cannot set it.
    static const records::RecordDesc desc(
        "CreateProformaParams",
        {
            field<&R::proforma>("proforma")
                .doc("A single JSON object with the pro-forma data. Same shape as `create_invoice`'s\n"
                     "`invoice` param (issue_date, line_items, contractor fields, currency, etc.), EXCEPT\n"
                     "that `direction`, `invoice_type` and `document_kind` are ignored — the server forces\n"
                     "the pro-forma sentinels and allocates a `PF/<seq>/<year>` number itself. A pro-forma\n"
                     "is NOT a tax document: it never reaches KSeF, JPK, or reports."),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Allow creating a duplicate pro-forma (domyslnie false)."),
        });
    return desc;
}

const records::RecordDesc& describe(const ConvertProformaParams*) {
    using R = ConvertProformaParams;
    static const records::RecordDesc desc(
        "ConvertProformaParams",
        {
            field<&R::id>("id").doc("Pro-forma ID to convert (ID pro-formy do przeksztalcenia)"),
            field<&R::target_type>("target_type")
                .doc("Target invoice type: \"vat\" (standard) or \"advance\" (zaliczkowa) (Typ docelowy)"),
            field<&R::payment_date>("payment_date", optional)
                .doc("Payment date YYYY-MM-DD; when omitted the new invoice is left unpaid (Data otrzymania "
                     "wplaty)"),
        });
    return desc;
}

namespace {

using app_lib::fail;
using app_lib::db::ProformaStatus;

// The command rows are gathered into a table once, on first use, and every later call shares that
// table.
const app_lib::commands::CommandTable& proforma_commands() {
    static const app_lib::commands::CommandTable table(app_lib::commands::proformas::proforma_command_rows());
    return table;
}

} // namespace

namespace {

// Holds the selection for both the JSON answer and the printed list, so the two show the same rows
// for the same parameters. The status is checked before the database is asked, which means a
// misspelt one gives an error and not an empty list.
Result<std::vector<app_lib::db::models::InvoiceListItem>> listed_proformas(ToolContext& context,
                                                                           const ListProformasParams& params) {
    std::optional<ProformaStatus> wanted;
    if (params.status) {
        wanted = app_lib::db::enum_from_text<ProformaStatus>(*params.status);
        if (!wanted)
            return fail(fmt::format("Nieznany status pro-formy: '{}'. Dozwolone: pending, realized, cancelled",
                                    *params.status));
    }
    app_lib::invoices::InvoiceListFilter filter;
    // The query narrows by document kind only; status and limit are applied to the returned rows
    // below.
    filter.document_kind = app_lib::db::DocumentKind::Proforma;
    auto rows = TRY(app_lib::invoices::list_invoices_core(context.pool, context.company_id, filter));
    if (wanted) {
        std::vector<std::int64_t> unreadable;
        std::vector<app_lib::db::models::InvoiceListItem> kept;
        for (auto& row : rows) {
            // A stored status that this program does not know can match no filter. Its id is
            // collected for the warning below, so that the row does not vanish from the result
            // without a trace.
            if (!row.proforma_status.is_known()) {
                unreadable.push_back(row.id);
                continue;
            }
            // Rows are moved, not copied, which is fine because the old list is replaced once the
            // loop is done.
            if (row.proforma_status.known() == wanted) kept.push_back(std::move(row));
        }
        if (!unreadable.empty())
            app_lib::log::warn("tolvka_cli::cli::line_items",
                               "Filtr statusu pominął {} pro-form(y), których statusu ta wersja nie odczytuje (id: "
                               "[{}]). Pełną listę pokaże to samo wywołanie bez filtra statusu.",
                               unreadable.size(), fmt::join(unreadable, ", "));
        rows = std::move(kept);
    }
    // The cut comes after the status filter, so the limit counts matching rows: of 5 pro-formas
    // with 3 pending, a limit of 2 gives 2 pending ones. Cutting earlier could drop matches. A
    // limit of 0 gives an empty list, and no limit keeps all rows.
    if (params.limit && rows.size() > *params.limit) rows.resize(*params.limit);
    return rows;
}

} // namespace

ToolResult list_proformas(ToolContext& context, const ListProformasParams& params) {
    return app_lib::db::models::invoice_list_value(TRY(listed_proformas(context, params)));
}

Result<void> print_list_proformas(ToolContext& context, const ListProformasParams& params, int fd) {
    return print_invoice_list(TRY(listed_proformas(context, params)), fd);
}

ToolResult get_proforma(ToolContext& context, const GetProformaParams& params) {
    // The reference may be an id or a number typed as text; the command below takes the numeric
    // id, so it is resolved first.
    const auto id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    return run_app_command(context, proforma_commands(), "get_proforma_with_realized_invoice",
                           nlohmann::json{{"id", id}});
}

ToolResult cancel_proforma(ToolContext& context, const CancelProformaParams& params) {
    const auto id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    // An error from the cancellation returns at once, so the fixed "cancelled" status below is
    // reported only after success.
    TRY(app_lib::recurring::proformas::cancel_proforma_core(context.pool, context.company_id, id));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["proforma_id"] = id;
    out["status"] = "cancelled";
    return out;
}

ToolResult create_proforma(ToolContext& context, const CreateProformaParams& params) {
    nlohmann::json value;
    // The document arrives in one of two ways: inside the parameters from MCP, or from a file or
    // standard input on the command line, where a missing path is refused. Both ways meet in
    // read_payload, so the later steps are the same for either.
    if (context.from_mcp) {
        value = TRY(invoice_create::read_mcp_document(params.proforma, "create_proforma", "proforma", "pro-formy"));
    } else {
        if (!params.from_json) return fail("Brak --from-json");
        value = TRY(load_from_json_params(*params.from_json));
    }
    auto payload = TRY(invoice_create::read_payload(std::move(value), context, "pro-formy"));
    // Set after the payload is read, so the tool's own parameter decides, whatever the document
    // may have put there.
    payload.allow_duplicate = params.allow_duplicate;
    app_lib::invoices::NbpClientRateSource rates(*context.nbp_client);
    auto created =
        app_lib::commands::held::create_proforma(held_pool(context), rates, context.company_id, std::move(payload));
    // The error is handled by hand and not with TRY because it first passes through the duplicate
    // hint, which is told whether the caller came through MCP or the command line.
    if (!created) return fail(invoice_create::with_duplicate_hint(std::move(created.error()), context.from_mcp));
    return invoice_create::tool_result_json(context, *created);
}

ToolResult convert_proforma(ToolContext& context, const ConvertProformaParams& params) {
    // The target type and the payment date are checked before the id is resolved, so a bad value
    // is refused without a lookup. A date such as 2024-02-30 has the right form but is no calendar
    // date.
    const auto target = app_lib::db::enum_from_text<app_lib::db::ProformaConvertTarget>(params.target_type);
    if (!target) return fail(fmt::format("Nieznany typ docelowy: '{}'. Dozwolone: vat, advance", params.target_type));
    // The date is stored as given and later reaches documents and reports,
    // so only a calendar date is taken.
    if (params.payment_date && !app_lib::util::parse_date(*params.payment_date))
        return fail(
            fmt::format("Niepoprawna data płatności: '{}'. Oczekiwany format: YYYY-MM-DD", *params.payment_date));
    const auto id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    app_lib::db::models::ConvertProformaRequest request;
    request.target_type = *target;
    // Without a date the field stays empty, which is how the request says that the new invoice is
    // unpaid.
    request.payment_date = params.payment_date;
    app_lib::invoices::NbpClientRateSource rates(*context.nbp_client);
    // The rate source is a local object passed to the call, and TRY returns a conversion error
    // unchanged, with no duplicate hint added as in create_proforma.
    const auto converted =
        TRY(app_lib::commands::held::convert_proforma(held_pool(context), rates, context.company_id, id, request));
    return invoice_create::tool_result_json(context, converted);
}

} // namespace tolvka_cli::cli::registry::proformas

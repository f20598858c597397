#include "cli/registry/invoices_read.hpp"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/registry.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/load.hpp"

namespace tolvka_cli::cli::registry::invoices_read {

using records::defaulted;
using records::field;
using records::optional;

const records::RecordDesc& describe(const ListInvoicesParams*) {
    using R = ListInvoicesParams;
    static const records::RecordDesc desc(
        "ListInvoicesParams",
        {
            field<&R::direction>("direction", optional)
                .doc("Direction: \"issued\" or \"received\" (Kierunek: wystawione/otrzymane)"),
            field<&R::month>("month", optional).doc("Month in YYYY-MM format, e.g. \"2026-03\" (Miesiac)"),
            field<&R::status>("status", optional)
                .doc("KSeF status: draft, sending, pending, accepted, rejected, synced"),
            field<&R::limit>("limit", optional).doc("Maximum number of results (Maksymalna liczba wynikow)"),
            field<&R::contractor_id>("contractor_id", optional).doc("Contractor ID (ID kontrahenta)"),
            field<&R::invoice_number>("invoice_number", optional)
                .doc("Filter by invoice number, partial match (Filtruj po numerze faktury)"),
            field<&R::contractor_search>("contractor_search", optional)
                .doc("Search contractor by name or NIP (Szukaj kontrahenta po nazwie lub NIP)"),
            field<&R::value_from>("value_from", optional).doc("Minimum gross amount (Kwota brutto od)"),
            field<&R::value_to>("value_to", optional).doc("Maximum gross amount (Kwota brutto do)"),
        });
    return desc;
}

const records::RecordDesc& describe(const GetInvoiceParams*) {
    using R = GetInvoiceParams;
    static const records::RecordDesc desc("GetInvoiceParams", {
                                                                  field<&R::id>("id").doc("Invoice ID (ID faktury)"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const OpenInvoiceParams*) {
    using R = OpenInvoiceParams;
    static const records::RecordDesc desc(
        "OpenInvoiceParams", {
                                 field<&R::id>("id").doc("Invoice ID to open in the editor (ID faktury do otwarcia)"),
                             });
    return desc;
}

const records::RecordDesc& describe(const ExportInvoiceParams*) {
    using R = ExportInvoiceParams;
    static const records::RecordDesc desc(
        "ExportInvoiceParams",
        {
            field<&R::id>("id").doc("Invoice ID (ID faktury)"),
            field<&R::format>("format", defaulted)
                .doc("Export formats: \"pdf\", \"xml\", or both (Formaty eksportu). Default: [\"pdf\"]"),
            field<&R::language>("language", defaulted)
                .doc("PDF language: \"pl\", \"en\", or \"de\" (Jezyk PDF). Default: \"pl\""),
            field<&R::output_dir>("output_dir", optional)
                .doc("Output directory (Katalog docelowy). Default: system temp dir"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoices_read

namespace tolvka_cli::cli::registry::invoices_read {

namespace db = app_lib::db;
namespace invoices = app_lib::commands::invoices;
using app_lib::fail;
using nlohmann::ordered_json;

namespace {

Result<db::KsefStatus> parse_listed_status(const std::string& text) {
    for (auto status : {db::KsefStatus::Draft, db::KsefStatus::Local, db::KsefStatus::ReadyToSend,
                        db::KsefStatus::Sending, db::KsefStatus::Pending, db::KsefStatus::Accepted,
                        db::KsefStatus::Rejected, db::KsefStatus::Synced})
        if (records::enum_text(status) == text) return status;
    return fail(fmt::format("Nieznany status KSeF: '{}'. Dozwolone: draft, local, ready_to_send, sending, pending, "
                            "accepted, rejected, synced",
                            text));
}

} // namespace

Result<ordered_json> list_invoices(ToolContext& context, const ListInvoicesParams& params) {
    invoices::InvoiceListFilter filter;
    if (params.direction) filter.direction = TRY(db::parse_direction(*params.direction));
    if (params.status) filter.ksef_statuses = std::vector{TRY(parse_listed_status(*params.status))};
    if (params.month) {
        auto [from, to] = TRY(month_date_range(*params.month));
        filter.date_from = std::move(from);
        filter.date_to = std::move(to);
    }
    if (params.value_from && params.value_to && *params.value_from > *params.value_to)
        return fail(fmt::format("value_from ({}) nie moze byc wieksze niz value_to ({})",
                                *params.value_from, *params.value_to));
    filter.contractor_id = params.contractor_id;
    filter.invoice_number_search = params.invoice_number;
    filter.contractor_search = params.contractor_search;
    filter.value_from = params.value_from;
    filter.value_to = params.value_to;
    filter.invoice_type = params.invoice_type;
    if (params.only_outside_ksef) filter.only_outside_ksef = true;
    auto items = TRY(invoices::list_invoices_core(context.pool, context.company_id, filter));
    if (params.limit && items.size() > static_cast<std::size_t>(*params.limit))
        items.resize(static_cast<std::size_t>(*params.limit));
    return db::models::invoice_list_value(items);
}

Result<ordered_json> get_invoice(ToolContext& context, const GetInvoiceParams& params) {
    const std::int64_t id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    return records::to_value(TRY(invoices::load_invoice_by_id(context.pool, context.company_id, id)));
}

Result<ordered_json> open_invoice(ToolContext& context, const OpenInvoiceParams& params) {
    TRY(invoices::load_invoice_by_id(context.pool, context.company_id, params.id));
    TRY(write_pending_action(context.data_dir, EditInvoiceAction{params.id}));
    // Both faces start the desktop program the same way; the invoice travels
    // in the pending action, which a running program picks up as well.
    auto started = launch_desktop_app();
    if (context.from_mcp) {
        if (!started)
            return fail(fmt::format("Nie udalo sie uruchomic Tolvka: {}. Faktura #{} otworzy sie przy nastepnym "
                                    "uruchomieniu aplikacji.",
                                    started.error().message, params.id));
        return ordered_json(fmt::format("Otwieram fakture #{} w Tolvka", params.id));
    }
    if (!started) return fail(std::move(started.error()));
    std::fprintf(stderr, "Otwieram fakture #%lld w Tolvka...\n", static_cast<long long>(params.id));
    return ordered_json{{"invoice_id", params.id}};
}

} // namespace tolvka_cli::cli::registry::invoices_read

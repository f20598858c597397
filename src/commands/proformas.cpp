/*
 * Handlers for the pro-forma commands, kept in an unnamed namespace and reachable from outside
 * through the rows that proforma_command_rows returns. Each handler first settles the active
 * company and stops there if that fails. Creating, changing and converting take the full company
 * record and pass it on through held_by_state, while numbering, cancelling and reading need just
 * the company id and a pool guard. The document work is left to the invoices, held and
 * recurring::proformas functions; what happens here is choosing the company, fixing some fields,
 * reporting missing exchange rates and shaping replies.
 */
#include "commands/proformas.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/active_company.hpp"
#include "commands/held_writes.hpp"
#include "db/models/invoice_mappings.hpp"
#include "invoices/create.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/list.hpp"
#include "invoices/load.hpp"
#include "invoices/proformas.hpp"
#include "invoices/store.hpp"
#include "invoices/update.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::commands::proformas {

namespace {

using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

// Gives a borrowed pointer that may be null, so a caller has to test it before using it;
// context.app keeps the ownership.
core_events::EventSink* sink_of(const CommandContext& context) { return context.app.events.get(); }

Result<std::string> get_next_proforma_number(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return recurring::proformas::allocate_proforma_number(*guard, company_id);
}

Result<InvoiceWithDetails> create_proforma(const CommandContext& context, CreateInvoicePayload payload) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    invoices::CreatedInvoice created = TRY(held::create_proforma(held::held_by_state(*context.state, company), nbp,
                                                                 company.company_id, std::move(payload)));
    // Only a created document gets this far, so nbp_error travels beside a finished pro-forma and
    // is reported as an event instead of failing the command. With no sink the reply is the same.
    if (auto* sink = sink_of(context))
        invoices::emit_nbp_rate_missing(*sink, created.invoice.invoice, created.nbp_error);
    // A member of a local is not moved implicitly on return; without std::move the invoice and its
    // details would be copied.
    return std::move(created.invoice);
}

// Still pending, and its stored number kept, under the hold that edits it.
Result<void> editable_proforma(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                               CreateInvoicePayload& payload) {
    // Goes first, so a pro-forma that is no longer pending is refused before the payload is
    // touched.
    TRY(recurring::proformas::require_pending(pool, company_id, id, "edytować"));
    auto connection = TRY(pool->acquire());
    // The answer has two layers: an error means the read failed, an empty optional means this
    // company has no such document. The arguments run id, then company_id, the reverse of
    // require_pending above; both are std::int64_t, so a swap would still compile.
    auto number =
        invoices::store::read_text_column(*connection, id, company_id, invoices::store::TextColumn::InvoiceNumber);
    if (!number) return fail(util::logged_error(number.error().context("Nie udało się pobrać numeru dokumentu")));
    if (!*number)
        return fail(ErrorKind::NotFound, fmt::format("Dokument o id={} nie istnieje lub nie należy do tej firmy", id));
    // Drops whatever number the caller sent: a payload numbered B for a pro-forma stored as A goes
    // on as A. The two stars unwrap the Result and then the optional.
    payload.invoice_number = std::move(**number);
    return {};
}

// Passes editable_proforma as a callback, so the pending check and the stored number use the pool
// that apply_invoice_update hands over, not one read beforehand. The lambda captures locals by
// reference and may therefore run only during this call.
Result<InvoiceWithDetails> update_proforma(const CommandContext& context, std::int64_t id,
                                           CreateInvoicePayload payload) {
    const auto company = TRY(active_company_in_environment(*context.state));
    // Both fields overwrite the payload, so an edit can't turn the pro-forma into a received
    // document or another invoice type.
    payload.direction = db::Direction::Issued;
    payload.invoice_type = db::InvoiceType::Vat;
    invoices::NbpClientRateSource rates(context.state->nbp_client);
    return invoices::apply_invoice_update(
        held::held_by_state(*context.state, company),
        [&](const db::Pool& pool, CreateInvoicePayload& edited) {
            return editable_proforma(pool, company.company_id, id, edited);
        },
        company.company_id, id, std::move(payload), sink_of(context), rates);
}

Result<void> cancel_proforma(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return recurring::proformas::cancel_proforma_core(*guard, company_id, id);
}

Result<nlohmann::ordered_json> list_proformas(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    invoices::InvoiceListFilter filter;
    filter.document_kind = db::DocumentKind::Proforma;
    filter.direction = db::Direction::Issued;
    auto items = TRY(invoices::list_invoices_core(*guard, company_id, filter));
    return db::models::invoice_list_value(items);
}

Result<InvoiceWithDetails> convert_proforma_to_invoice(const CommandContext& context,
                                                       db::models::IdAnd<db::models::ConvertProformaRequest> args) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    invoices::CreatedInvoice converted = TRY(held::convert_proforma(held::held_by_state(*context.state, company), nbp,
                                                                    company.company_id, args.id, args.record));
    if (auto* sink = sink_of(context))
        invoices::emit_nbp_rate_missing(*sink, converted.invoice.invoice, converted.nbp_error);
    return std::move(converted.invoice);
}

Result<nlohmann::ordered_json> get_proforma_with_realized_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    auto proforma = TRY(invoices::load_invoice_by_id(*guard, company_id, id));
    // The loader is not told which kind of document to expect, so the id of an ordinary invoice
    // has to be turned away here.
    if (proforma.invoice.document_kind != db::DocumentKind::Proforma)
        return fail(fmt::format("Dokument o id={} nie jest pro-formą", id));
    // Stays null in two cases: no invoice is linked, or the linked one can't be loaded. The second
    // is logged and does not fail the command. Pro-forma 7 linked to an unreadable invoice 12
    // gives a warning and a reply holding pro-forma 7 with a null realized_invoice.
    nlohmann::ordered_json realized = nullptr;
    if (const auto linked = proforma.invoice.realized_as_invoice_id) {
        if (auto invoice = invoices::load_invoice_by_id(*guard, company_id, *linked))
            realized = records::to_value(*invoice);
        else
            log::warn(recurring::proformas::proformas_log_target,
                      "Pro-forma id={} wskazuje na fakturę id={}, której nie da się wczytać dla firmy {} — link "
                      "pominięty: {}",
                      id, *linked, company_id, invoice.error().text());
    }
    nlohmann::ordered_json reply;
    reply["proforma"] = records::to_value(proforma);
    reply["realized_invoice"] = std::move(realized);
    return reply;
}

} // namespace

// Each param follows the order of the handler's arguments after the context. Command names are
// separate literals, so renaming a handler leaves the name callers use unchanged. The conversion
// uses command_with because its id and record arrive together in one IdAnd.
std::vector<CommandRow> proforma_command_rows() {
    return {
        command("get_next_proforma_number", RunMode::Task, ErrorForm::Text, &get_next_proforma_number),
        command("create_proforma", RunMode::Task, ErrorForm::AppError, &create_proforma,
                param<CreateInvoicePayload>("payload")),
        command("update_proforma", RunMode::Task, ErrorForm::AppError, &update_proforma, param<std::int64_t>("id"),
                param<CreateInvoicePayload>("payload")),
        command("cancel_proforma", RunMode::Task, ErrorForm::Text, &cancel_proforma, param<std::int64_t>("id")),
        command("list_proformas", RunMode::Task, ErrorForm::Text, &list_proformas),
        command_with("convert_proforma_to_invoice", RunMode::Task, ErrorForm::AppError, &convert_proforma_to_invoice,
                     &db::models::convert_proforma_to_invoice_args),
        command("get_proforma_with_realized_invoice", RunMode::Task, ErrorForm::Text,
                &get_proforma_with_realized_invoice, param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands::proformas

/*
 * Turns front-end requests into invoice writes and into the amounts preview of the invoice form.
 * Create, update and copy read the active company together with its environment, build a rate
 * source on the state's NBP client and leave the database work to a function that is given the
 * hold of the pool. Finalising and its reverse take the pool guard themselves, in a scope that
 * ends before their event goes out. The preview has its own argument reader, computes under the
 * guard and builds its JSON after releasing it.
 */
#include "commands/invoices/commands.hpp"

#include "app_state.hpp"
#include "commands/active_company.hpp"
#include "commands/held_writes.hpp"
#include "commands/invoices/xml_import.hpp"
#include "db/enum_columns.hpp"
#include "fa3/builder.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoices/create.hpp"
#include "invoices/draft_amounts.hpp"
#include "invoices/finalize.hpp"
#include "invoices/payload_rules.hpp"
#include "invoices/store.hpp"
#include "invoices/update.hpp"
#include "ksef/store_offline.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

core_events::EventSink* sink_of(const CommandContext& context) { return context.app.events.get(); }

// A draft opened from an FA(3) document names it (`source_xml`): its lines
// keep the document's figures while they are the document's.
Result<InvoiceWithDetails> create_invoice(const CommandContext& context, CreateInvoicePayload payload,
                                          std::optional<std::string> source_xml) {
    const auto company = TRY(active_company_in_environment(*context.state));
    std::optional<invoices::SourceFigures> source;
    // The XML is used only for a draft derived from neither another invoice nor a template;
    // otherwise `source` stays empty even if XML was sent. The test has to stand before `payload`
    // is moved away below.
    if (source_xml && !payload.derived_from_invoice_id && !payload.derived_from_template_id)
        source = TRY(editor_source_figures(*source_xml));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    invoices::CreatedInvoice created = TRY(held::create_invoice(
        held::held_by_state(*context.state, company), nbp, company.company_id, std::move(payload), std::move(source)));
    // The event has to precede the return, which moves the invoice out of `created`. The sink may
    // be null, and then the invoice is created without an event.
    if (auto* sink = sink_of(context))
        invoices::emit_nbp_rate_missing(*sink, created.invoice.invoice, created.nbp_error);
    return std::move(created.invoice);
}

// A pro-forma is edited by its own command.
Result<void> refuse_proforma_edit(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    auto kind =
        invoices::store::read_text_column(*connection, id, company_id, invoices::store::TextColumn::DocumentKind);
    // `kind` has two layers: the outer one tells whether the read worked, the inner one whether it
    // found a value. With no value nothing is refused here, and the update goes on.
    if (!kind) return fail(util::logged_error(kind.error().context("Nie udało się sprawdzić rodzaju dokumentu")));
    if (*kind && **kind == "proforma") {
        log::warn("app_lib::commands::proformas", "/update_invoice: odrzucono edycję pro-formy id={}", id);
        return fail("Pro-formę edytuje się w zakładce Pro-formy.");
    }
    return {};
}

// The pro-forma test is handed over as a callback and not run first, so it reads through the pool
// that `apply_invoice_update` supplies to it. It needs only the id and the company, and leaves the
// payload untouched.
Result<InvoiceWithDetails> update_invoice(const CommandContext& context, std::int64_t id,
                                          CreateInvoicePayload payload) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource rates(context.state->nbp_client);
    return invoices::apply_invoice_update(
        held::held_by_state(*context.state, company),
        [&](const db::Pool& pool, CreateInvoicePayload&) { return refuse_proforma_edit(pool, company.company_id, id); },
        company.company_id, id, std::move(payload), sink_of(context), rates);
}

// The rate error comes back beside the new invoice, in `created.nbp_error`, and is passed on as an
// event and not as a failure of this command.
Result<InvoiceWithDetails> copy_invoice(const CommandContext& context, std::int64_t invoice_id,
                                        std::optional<std::string> issue_date, std::optional<std::string> sale_date,
                                        std::optional<std::string> due_date) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    invoices::CreatedInvoice created =
        TRY(held::copy_invoice(held::held_by_state(*context.state, company), nbp, company.company_id, invoice_id,
                               issue_date, sale_date, due_date));
    if (auto* sink = sink_of(context))
        invoices::emit_nbp_rate_missing(*sink, created.invoice.invoice, created.nbp_error);
    return std::move(created.invoice);
}

Result<void> finalize_invoice(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // The lambda is there for its scope: `guard` is released when it returns, before the event
    // below goes out. A failure leaves through TRY, so no status change is announced for an
    // invoice that was not finalised.
    TRY([&] {
        auto guard = app_state::read_db_pool(*context.state);
        return invoices::finalize_invoice_core(*guard, company_id, invoice_id,
                                               app_lib::ksef::count_active_offline_certificates);
    }());
    invoices::emit_status_changed(sink_of(context), invoice_id, db::KsefStatus::Draft, db::KsefStatus::ReadyToSend);
    return {};
}

// The reverse of `finalize_invoice`, with the two states of the event swapped. No certificate
// count is handed over here.
Result<void> unfinalize_invoice(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    TRY([&] {
        auto guard = app_state::read_db_pool(*context.state);
        return invoices::unfinalize_invoice_core(*guard, company_id, invoice_id);
    }());
    invoices::emit_status_changed(sink_of(context), invoice_id, db::KsefStatus::ReadyToSend, db::KsefStatus::Draft);
    return {};
}

// The preview's arguments: what the invoice form has chosen that changes
// its amounts. More lines than a document may carry are counted, never read.
struct AmountsPreview {
    // Kept apart from `request.lines`, which stays empty when the count is over
    // `db::fa3_max_lines`; the count is then the only trace of what was sent.
    std::size_t line_count = 0;
    invoices::DraftAmountsRequest request;
    // The rate a foreign-currency invoice states its VAT in złoty at.
    std::optional<double> vat_exchange_rate;
};

Result<AmountsPreview> read_amounts_preview(const nlohmann::json& args) {
    constexpr std::string_view name = "compute_invoice_amounts";
    AmountsPreview preview;
    // Arguments of the wrong shape leave the count at 0, which passes the limit test below, so
    // `command_arg` is still asked for the lines and is the one to judge them.
    if (args.is_object())
        if (auto lines = args.find("lines"); lines != args.end() && lines->is_array())
            preview.line_count = lines->size();
    auto& r = preview.request;
    if (preview.line_count <= db::fa3_max_lines)
        r.lines = TRY(records::command_arg<std::vector<db::models::CreateInvoiceLinePayload>>(args, name, "lines"));
    r.invoice_type = TRY(records::optional_command_arg<db::InvoiceType>(args, name, "invoiceType"));
    r.currency_code = TRY(records::optional_command_arg<std::string>(args, name, "currencyCode"));
    r.advance_invoice_ids =
        TRY(records::optional_command_arg<std::vector<std::int64_t>>(args, name, "advanceInvoiceIds"))
            .value_or(std::vector<std::int64_t>{});
    r.payment_adjustments =
        TRY(records::optional_command_arg<std::vector<db::models::PaymentAdjustment>>(args, name, "paymentAdjustments"))
            .value_or(std::vector<db::models::PaymentAdjustment>{});
    // Goes through the function that `create_invoice` uses, so both take the figures of a document
    // by the same reading.
    if (auto xml = TRY(records::optional_command_arg<std::string>(args, name, "sourceXml")))
        r.source = TRY(editor_source_figures(*xml));
    preview.vat_exchange_rate = TRY(records::optional_command_arg<double>(args, name, "vatExchangeRate"));
    return preview;
}

// The amounts of a draft as saving it would store them, with the amount to
// pay after a settlement's advances and the settlement items; nothing is
// written. The invoice form shows its running totals from this answer.
// While a draft read from a document keeps the document's figures
// (`from_document`), a line or the totals whose figures differ from the
// program's own computation carry that computation as `computed`.
Result<nlohmann::ordered_json> compute_invoice_amounts(const CommandContext& context, AmountsPreview preview) {
    // Has to come before the computation: a draft with too many lines arrives here with an empty
    // list and would otherwise be computed as one without lines.
    TRY(invoices::validate_line_count(preview.line_count, "lines"));
    // Copied now because `preview.request` is moved into the computation further down. A draft
    // that names no currency counts as PLN and so gets no złoty section.
    const std::string currency = preview.request.currency_code.value_or("PLN");
    // Only the advances are the active company's to read.
    std::int64_t company_id = 0;
    // A draft without advances can be previewed with no active company; 0 is then passed on as the
    // id.
    if (!preview.request.advance_invoice_ids.empty())
        company_id = TRY(app_state::require_active_company_id(*context.state));
    // Only `request` is moved from here, so `vat_exchange_rate` can still be read below. The guard
    // ends with the lambda, and the reply is built without holding the pool.
    const auto draft = TRY([&] {
        auto guard = app_state::read_db_pool(*context.state);
        return invoices::compute_draft_amounts(std::move(preview.request), *guard, company_id);
    }());
    const auto& amounts = draft.amounts;
    auto three = [](const invoices::LineAmounts& a) {
        return nlohmann::ordered_json{{"net", a.net}, {"vat", a.vat}, {"gross", a.gross}};
    };
    // Null when the draft carries no separate computation, which is also what `from_document`
    // reports.
    const auto* own = draft.computed ? &*draft.computed : nullptr;
    auto out_lines = nlohmann::ordered_json::array();
    // `draft.lines`, `draft.prices`, `amounts.lines` and `own->lines` are read by one index, so
    // they must keep the same order and length. If only the second line states a VAT of 23.01
    // where the computation gives 23.00, only that line gets `computed`.
    for (std::size_t i = 0; i < draft.lines.size(); ++i) {
        auto line = three(amounts.lines[i]);
        line["unit_net_price"] = draft.prices[i].unit_net_price;
        if (own && own->lines[i] != amounts.lines[i]) line["computed"] = three(own->lines[i]);
        out_lines.push_back(std::move(line));
    }
    auto summary = nlohmann::ordered_json::array();
    for (const auto& [rate, sums] : amounts.vat_summary) {
        auto row = nlohmann::ordered_json{{"vat_rate", rate}};
        row.update(three(sums));
        summary.push_back(std::move(row));
    }
    nlohmann::ordered_json reply{{"lines", std::move(out_lines)},     {"net_total", amounts.net_total},
                                 {"vat_total", amounts.vat_total},    {"gross_total", amounts.gross_total},
                                 {"vat_summary", std::move(summary)}, {"amount_to_pay", draft.amount_to_pay},
                                 {"from_document", own != nullptr}};
    // One differing total is enough to send all three: 100.00, 23.01 and 123.01 against a computed
    // 100.00, 23.00 and 123.00 adds the whole computed set, the equal net included.
    if (own && (own->net_total != amounts.net_total || own->vat_total != amounts.vat_total ||
                own->gross_total != amounts.gross_total))
        reply["computed"] = three({own->net_total, own->vat_total, own->gross_total});
    // The VAT in złoty as the document will state it, field by field.
    if (preview.vat_exchange_rate && util::to_upper_ascii(currency) != "PLN") {
        std::vector<db::models::InvoiceVatSummary> rows;
        for (const auto& [rate, sums] : amounts.vat_summary) {
            db::models::InvoiceVatSummary row;
            row.vat_rate = rate;
            row.vat_amount = sums.vat;
            rows.push_back(std::move(row));
        }
        auto fields = nlohmann::ordered_json::array();
        double total = 0;
        for (const auto& pln : TRY(invoice_xml::vat_in_pln(rows, *preview.vat_exchange_rate, 0))) {
            fields.push_back({{"field", pln.field}, {"amount", pln.amount}});
            total += pln.amount;
        }
        reply["vat_in_pln"] = std::move(fields);
        // Rounded once after the sum, because adding doubles can leave a tail: 0.1 + 0.2 gives
        // 0.30000000000000004.
        reply["vat_total_pln"] = util::round2(total);
    }
    return reply;
}

} // namespace

// `compute_invoice_amounts` is registered with its own reader because its lines must be counted
// before they are read. In the other rows the `param` entries follow the handler's parameters in
// order, after the context.
std::vector<CommandRow> invoice_create_command_rows() {
    return {
        command("create_invoice", RunMode::Task, ErrorForm::Text, &create_invoice,
                param<CreateInvoicePayload>("payload"), param<std::optional<std::string>>("sourceXml")),
        command("update_invoice", RunMode::Task, ErrorForm::Text, &update_invoice, param<std::int64_t>("id"),
                param<CreateInvoicePayload>("payload")),
        command("copy_invoice", RunMode::Task, ErrorForm::Text, &copy_invoice, param<std::int64_t>("invoiceId"),
                param<std::optional<std::string>>("issueDate"), param<std::optional<std::string>>("saleDate"),
                param<std::optional<std::string>>("dueDate")),
        command("finalize_invoice", RunMode::Task, ErrorForm::Text, &finalize_invoice,
                param<std::int64_t>("invoiceId")),
        command("unfinalize_invoice", RunMode::Task, ErrorForm::Text, &unfinalize_invoice,
                param<std::int64_t>("invoiceId")),
        command_with("compute_invoice_amounts", RunMode::Task, ErrorForm::Text, &compute_invoice_amounts,
                     &read_amounts_preview),
    };
}

} // namespace app_lib::commands::invoice_commands

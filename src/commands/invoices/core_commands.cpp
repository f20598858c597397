/*
 * Answers the front end's requests about invoice numbers, lists and single invoices, and carries
 * out marking and deleting. A handler looks up the active company before it takes the database
 * pool, so a call without a company fails without holding the pool, and it passes the company's id
 * on to the functions that do the work. The pool is a local object that lives until the handler
 * returns. What is decided here is the defaults, the refusal of bad arguments, and whether the
 * front end is handed along with the call.
 */
#include "commands/invoices/core_commands.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/invoices/read.hpp"
#include "invoices/delete.hpp"
#include "invoices/document_parties.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/files.hpp"
#include "invoices/list.hpp"
#include "invoices/load.hpp"
#include "invoices/numbering.hpp"
#include "util/log.hpp"

namespace app_lib::commands {

namespace {

// Without a type, the number is proposed as for `InvoiceType::Vat`.
Result<std::string> get_next_invoice_number(const CommandContext& context,
                                            std::optional<db::InvoiceType> invoice_type) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::propose_invoice_number(*pool, company_id, invoice_type.value_or(db::InvoiceType::Vat));
}

// An absent `invoice_type` is passed on as absent, not replaced by `Vat` as in
// `get_next_invoice_number`. The `invoices::` in the call below is needed, since the plain name
// would find this handler.
Result<invoices::DuplicateCheckResult>
check_invoice_duplicate(const CommandContext& context, std::string invoice_number, db::Direction direction,
                        std::optional<std::string> contractor_nip, std::optional<std::string> contractor_name,
                        std::optional<std::int64_t> exclude_id, std::optional<db::InvoiceType> invoice_type) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::check_invoice_duplicate(*pool, company_id, invoice_number, direction, std::move(contractor_nip),
                                             std::move(contractor_name), exclude_id, invoice_type);
}

// Starts from the id of a stored invoice, where `check_invoice_duplicate` is given the number and
// the contractor as arguments.
Result<std::vector<invoices::DuplicateMatch>> get_invoice_number_clashes(const CommandContext& context,
                                                                         std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::get_invoice_number_clashes(*pool, company_id, invoice_id);
}

inline constexpr const char* whitelist_unavailable_text =
    "Filtr alertów białej listy VAT działa tylko w środowisku produkcyjnym KSeF";

// Refusals come first and the pool last: list window, amount bounds, company, environment, and
// only then the database. The optional arguments are gathered into one filter, where an absent one
// stays absent unless a default is given here: `offset` becomes 0, and `only_whitelist_alerts` and
// `show_all_units` count as false.
Result<nlohmann::ordered_json> list_invoices(
    const CommandContext& context, std::optional<db::Direction> direction,
    std::optional<std::vector<db::KsefStatus>> ksef_statuses, std::optional<std::string> date_from,
    std::optional<std::string> date_to, std::optional<std::int64_t> contractor_id,
    std::optional<std::string> invoice_number_search, std::optional<std::string> contractor_search,
    std::optional<double> value_from, std::optional<double> value_to, std::optional<std::string> subject_search,
    std::optional<std::string> free_text, std::optional<bool> only_unpaid, std::optional<bool> only_outside_ksef,
    std::optional<bool> show_all_units, std::optional<bool> only_whitelist_alerts, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset, std::optional<std::vector<std::int64_t>> invoice_ids) {
    // The window asks for its pages, or for the rows an event named, this way.
    TRY(invoices::check_list_window(limit, offset, invoice_ids));
    TRY(invoices::check_amount_bound("valueFrom", "Kwota brutto od", value_from));
    TRY(invoices::check_amount_bound("valueTo", "Kwota brutto do", value_to));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    invoices::InvoiceListFilter filter;
    // Goes into the filter even when no alerts were asked for, so the listing itself also knows
    // whether the checks are available in this environment.
    filter.whitelist_available = whitelist::whitelist_checks_available(app_state::read_environment(*context.state));
    filter.only_whitelist_alerts = only_whitelist_alerts.value_or(false);
    // Refused with a reason, because an empty list would read as if no invoice had an alert.
    if (!filter.whitelist_available && filter.only_whitelist_alerts) return fail(whitelist_unavailable_text);
    auto pool = app_state::read_db_pool(*context.state);
    // The restriction applies by default: with `showAllUnits` absent or false the filter is read
    // for the company, and only true leaves it unset. It is read through the same hold of the pool
    // as the list below.
    if (!show_all_units.value_or(false)) filter.podmiot3_filter = invoices::read_podmiot3_filter(*pool, company_id);
    filter.direction = direction;
    filter.ksef_statuses = std::move(ksef_statuses);
    filter.date_from = std::move(date_from);
    filter.date_to = std::move(date_to);
    filter.contractor_id = contractor_id;
    filter.invoice_number_search = std::move(invoice_number_search);
    filter.contractor_search = std::move(contractor_search);
    filter.value_from = value_from;
    filter.value_to = value_to;
    filter.subject_search = std::move(subject_search);
    filter.free_text = std::move(free_text);
    // This flag and the next stay optional, so the listing can still tell false from not given.
    filter.only_unpaid = only_unpaid;
    filter.only_outside_ksef = only_outside_ksef;
    filter.limit = limit;
    filter.offset = offset.value_or(0);
    // Can be moved only now: `check_list_window` had to see the ids together with `limit` and
    // `offset` first.
    filter.invoice_ids = std::move(invoice_ids);
    auto items = TRY(invoices::list_invoices_core(*pool, company_id, filter));
    return db::models::invoice_list_value(items);
}

// Hands the front end to `open_invoice`; `get_invoice_details` below passes none and goes straight
// to the load.
Result<db::models::InvoiceWithDetails> get_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoice_commands::open_invoice(*pool, company_id, id, context.app.frontend.get());
}

Result<db::models::InvoiceWithDetails> get_invoice_details(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::load_invoice_by_id(*pool, company_id, id);
}

// The parties as the invoice's stored document states them; none without one.
Result<std::optional<invoices::DocumentParties>> get_invoice_document_parties(const CommandContext& context,
                                                                              std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::document_parties(*pool, company_id, invoice_id);
}

// The order an advance invoice is paid on, for its editor; none without one.
Result<std::optional<db::models::InvoiceOrder>> get_invoice_order(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    // Loads the whole invoice to return one part of it. A failed load is returned as an error, so
    // an empty answer means that the invoice was loaded and has no order.
    return TRY(invoices::load_invoice_by_id(*pool, company_id, id)).order;
}

// Sets the value it is given and does not toggle, so a repeated call asks for the same state.
// Unlike `mark_invoices`, it hands no front end along.
Result<void> set_invoice_paid(const CommandContext& context, std::int64_t id, bool is_paid) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoice_commands::set_invoice_paid(*pool, company_id, id, is_paid);
}

// The common path of the two bulk commands below, which differ only in `flag`. The number returned
// is the one `invoice_commands::mark_invoices` reports.
Result<std::uint64_t> mark_invoices(const CommandContext& context, const std::vector<std::int64_t>& ids,
                                    invoice_commands::BulkFlag flag, bool value) {
    // Stands before the company lookup, so an empty selection succeeds with 0 even when no company
    // is active, and never takes the pool.
    if (ids.empty()) return 0;
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoice_commands::mark_invoices(*pool, company_id, ids, flag, value, context.app.frontend.get());
}

// The same call sets and clears: ids 3 and 5 with `is_paid` false make one request to clear `Paid`
// on both.
Result<std::uint64_t> mark_invoices_paid(const CommandContext& context, std::vector<std::int64_t> ids, bool is_paid) {
    return mark_invoices(context, ids, invoice_commands::BulkFlag::Paid, is_paid);
}

Result<std::uint64_t> mark_invoices_read(const CommandContext& context, std::vector<std::int64_t> ids, bool is_read) {
    return mark_invoices(context, ids, invoice_commands::BulkFlag::Read, is_read);
}

// Takes one id and no value, so it cannot return an invoice to unread; `mark_invoices_read` with
// false is the command for that.
Result<void> mark_invoice_read(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoice_commands::mark_invoice_read(*pool, company_id, id, context.app.frontend.get());
}

// Asked for the active company alone, so the answer can change with the active company while no
// invoice was touched.
Result<std::uint32_t> get_unread_count(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoice_commands::get_unread_count(*pool, company_id);
}

// The deletion comes first and the event second: a failed deletion leaves through TRY, and the
// front end is not told of something that did not happen.
Result<void> delete_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    const auto data_dir = context.state->data_dir;
    // The attachments folder is not worked out here: `delete_invoice_core` receives a function for
    // it and supplies the pool to read it through.
    TRY(invoices::delete_invoice_core(*pool, company_id, id, [&](const db::Pool& p) {
        return invoices::files::resolve_attachments_dir(p, data_dir);
    }));
    // The deletion has succeeded by now, so a failed event is only logged; returning it as an
    // error would report the deletion itself as failed.
    if (auto emitted = invoice_commands::emit_to_front_end(context.app.frontend.get(), "invoice:deleted", id); !emitted)
        log::error(invoices::update_log_target, "Nie udało się wyemitować zdarzenia invoice:deleted: {}",
                   emitted.error().text());
    return {};
}

} // namespace

// The `param` entries must follow the handler's parameters in order, so a new parameter has to be
// added in both places. Take care with `list_invoices`, where neighbours share a type: with
// `invoiceNumberSearch` and `contractorSearch` swapped, the types would still match, but each text
// would filter the wrong field.
std::vector<CommandRow> invoice_core_command_rows() {
    return {
        command("get_next_invoice_number", RunMode::Task, ErrorForm::Text, &get_next_invoice_number,
                param<std::optional<db::InvoiceType>>("invoiceType")),
        command("check_invoice_duplicate", RunMode::Task, ErrorForm::Text, &check_invoice_duplicate,
                param<std::string>("invoiceNumber"), param<db::Direction>("direction"),
                param<std::optional<std::string>>("contractorNip"), param<std::optional<std::string>>("contractorName"),
                param<std::optional<std::int64_t>>("excludeId"), param<std::optional<db::InvoiceType>>("invoiceType")),
        command("get_invoice_number_clashes", RunMode::Task, ErrorForm::Text, &get_invoice_number_clashes,
                param<std::int64_t>("invoiceId")),
        command("list_invoices", RunMode::Task, ErrorForm::Text, &list_invoices,
                param<std::optional<db::Direction>>("direction"),
                param<std::optional<std::vector<db::KsefStatus>>>("ksefStatuses"),
                param<std::optional<std::string>>("dateFrom"), param<std::optional<std::string>>("dateTo"),
                param<std::optional<std::int64_t>>("contractorId"),
                param<std::optional<std::string>>("invoiceNumberSearch"),
                param<std::optional<std::string>>("contractorSearch"), param<std::optional<double>>("valueFrom"),
                param<std::optional<double>>("valueTo"), param<std::optional<std::string>>("subjectSearch"),
                param<std::optional<std::string>>("freeText"), param<std::optional<bool>>("onlyUnpaid"),
                param<std::optional<bool>>("onlyOutsideKsef"), param<std::optional<bool>>("showAllUnits"),
                param<std::optional<bool>>("onlyWhitelistAlerts"), param<std::optional<std::int64_t>>("limit"),
                param<std::optional<std::int64_t>>("offset"),
                param<std::optional<std::vector<std::int64_t>>>("invoiceIds")),
        command("get_invoice", RunMode::Task, ErrorForm::Text, &get_invoice, param<std::int64_t>("id")),
        command("get_invoice_details", RunMode::Task, ErrorForm::Text, &get_invoice_details, param<std::int64_t>("id")),
        command("get_invoice_document_parties", RunMode::Task, ErrorForm::Text, &get_invoice_document_parties,
                param<std::int64_t>("invoiceId")),
        command("get_invoice_order", RunMode::Task, ErrorForm::Text, &get_invoice_order, param<std::int64_t>("id")),
        command("set_invoice_paid", RunMode::Task, ErrorForm::Text, &set_invoice_paid, param<std::int64_t>("id"),
                param<bool>("isPaid")),
        command("mark_invoices_paid", RunMode::Task, ErrorForm::Text, &mark_invoices_paid,
                param<std::vector<std::int64_t>>("ids"), param<bool>("isPaid")),
        command("mark_invoices_read", RunMode::Task, ErrorForm::Text, &mark_invoices_read,
                param<std::vector<std::int64_t>>("ids"), param<bool>("isRead")),
        command("mark_invoice_read", RunMode::Task, ErrorForm::Text, &mark_invoice_read, param<std::int64_t>("id")),
        command("get_unread_count", RunMode::Task, ErrorForm::Text, &get_unread_count),
        command("delete_invoice", RunMode::Task, ErrorForm::Text, &delete_invoice, param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands

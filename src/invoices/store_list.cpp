#include "invoices/store_list.hpp"

#include <variant>

#include "db/enum_columns.hpp"
#include "db/enum_sql.hpp"
#include "db/models/invoice.hpp"
#include "identifiers/nip.hpp"
#include "invoices/list.hpp"
#include "util/log.hpp"

namespace app_lib::invoices::store {

namespace {

using Param = std::variant<std::int64_t, double, std::string>;

constexpr const char* podmiot3_condition =
    "((i.direction = 'received' AND EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = i.id AND "
    "s.tax_id_type = 'IDWEW' AND s.tax_id_value = ? AND s.rola IN (2, 8, 10))) OR (i.direction = 'issued' AND (EXISTS "
    "(SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = i.id AND s.tax_id_type = 'IDWEW' AND "
    "s.tax_id_value = ? AND s.rola IN (5, 7, 9)) OR NOT EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE "
    "s.invoice_id = i.id AND s.tax_id_type = 'IDWEW' AND s.rola IN (5, 7, 9)))))";

struct Query {
    std::vector<std::string> conditions;
    std::vector<Param> params;
    void add(std::string condition, std::initializer_list<Param> values = {}) {
        conditions.push_back(std::move(condition));
        params.insert(params.end(), values);
    }
};

// "?, ?, ?" for `count` values.
std::string question_marks(std::size_t count) {
    std::string marks;
    for (std::size_t n = 0; n < count; ++n) marks += n ? ", ?" : "?";
    return marks;
}

template <class T>
std::optional<T> soft(const db::Row& row, std::string_view column, std::int64_t id, log::Level level) {
    auto value = row.get<std::optional<T>>(column);
    if (value) return *value;
    log::emit(level, list_log_target, "Failed to read {} from list row id={}: {}", column, id, value.error().text());
    return std::nullopt;
}

Result<db::models::InvoiceListItem> read_list_row(const db::Row& row) {
    using OptText = std::optional<std::string>;
    db::models::InvoiceListItem item;
    item.id = TRY(row.get<std::int64_t>("id"));
    item.direction = db::read_lenient_enum<db::Direction>(row, "direction", item.id);
    item.invoice_type = db::read_lenient_enum<db::InvoiceType>(row, "invoice_type", item.id);
    item.invoice_number = TRY(row.get<std::string>("invoice_number"));
    item.issue_date = TRY(row.get<std::string>("issue_date"));
    item.month_assignment_date = TRY(row.get<std::string>("month_assignment_date"));
    item.due_date = TRY(row.get<OptText>("due_date"));
    item.contractor_name = TRY(row.get<OptText>("contractor_name"));
    item.currency_code = TRY(row.get<std::string>("currency_code"));
    item.net_total = TRY(row.get<double>("net_total"));
    item.gross_total = TRY(row.get<double>("gross_total"));
    item.amount_due = TRY(row.get<std::optional<double>>("amount_due"));
    item.ksef_status = db::read_lenient_enum<db::KsefStatus>(row, "ksef_status", item.id);
    item.ksef_number = TRY(row.get<OptText>("ksef_number"));
    item.ksef_send_error = TRY(row.get<OptText>("ksef_send_error"));
    item.is_paid = TRY(row.get<bool>("is_paid"));
    item.internal_is_paid = TRY(row.get<bool>("internal_is_paid"));
    item.is_read = TRY(row.get<std::int64_t>("is_read")) != 0;
    item.nbp_rate = soft<double>(row, "nbp_rate", item.id, log::Level::Warn);
    item.nbp_rate_date = soft<std::string>(row, "nbp_rate_date", item.id, log::Level::Warn);
    item.has_attachment = TRY(row.get<bool>("has_attachment"));
    item.qr_code_url = TRY(row.get<OptText>("qr_code_url"));
    item.document_kind = db::read_lenient_enum<db::DocumentKind>(row, "document_kind", item.id);
    item.proforma_status = db::read_lenient_optional_enum<db::ProformaStatus>(row, "proforma_status", item.id);
    item.realized_as_invoice_id = soft<std::int64_t>(row, "realized_as_invoice_id", item.id, log::Level::Error);
    item.company_id = TRY(row.get<std::int64_t>("company_id"));
    return item;
}

Result<std::vector<db::models::InvoiceListItem>> run_list_query(const db::Pool& pool, const std::string& sql,
                                                                const std::vector<Param>& params) {
    auto connection = TRY(pool->acquire());
    auto statement = TRY(connection->prepare(sql));
    int index = 0;
    for (const auto& param : params) TRY(std::visit([&](const auto& v) { return statement.bind(++index, v); }, param));
    std::vector<db::models::InvoiceListItem> items;
    while (TRY(statement.step())) items.push_back(TRY(read_list_row(statement.row())));
    return items;
}

} // namespace

Result<std::vector<db::models::InvoiceListItem>> select_invoice_list(const db::Pool& pool, std::int64_t company_id,
                                                                     const InvoiceListFilter& filter,
                                                                     std::string_view month_date_expression) {
    const std::string d(month_date_expression);
    const bool proformas = filter.document_kind == db::DocumentKind::Proforma;
    Query q;
    q.add("i.company_id = ?", {company_id});
    q.add("i.document_kind = ?", {std::string(proformas ? "proforma" : "invoice")});
    if (filter.only_whitelist_alerts) q.add("i.direction = 'received'");
    if (filter.direction) q.add("i.direction = ?", {std::string(db::to_text(*filter.direction))});
    if (filter.ksef_statuses && filter.ksef_statuses->size() == 1) {
        q.add("i.ksef_status = ?", {std::string(db::to_text(filter.ksef_statuses->front()))});
    } else if (filter.ksef_statuses && filter.ksef_statuses->size() > 1) {
        q.add("i.ksef_status IN (" + question_marks(filter.ksef_statuses->size()) + ")");
        for (auto status : *filter.ksef_statuses) q.params.emplace_back(std::string(db::to_text(status)));
    }
    if (filter.date_from) q.add(d + " >= ?", {*filter.date_from});
    if (filter.date_to) q.add(d + " <= ?", {*filter.date_to});
    if (filter.contractor_id) q.add("i.contractor_id = ?", {*filter.contractor_id});
    // Searches compare with contains_folded, which ignores the case of every letter (LIKE: of ASCII alone).
    if (filter.invoice_number_search) q.add("contains_folded(i.invoice_number, ?)", {*filter.invoice_number_search});
    if (filter.contractor_search) {
        const auto& text = *filter.contractor_search;
        q.add("(contains_folded(i.contractor_name, ?) OR contains_folded(i.contractor_nip, ?))",
              {text, identifiers::nip_search_text(text)});
    }
    if (filter.value_from) q.add("i.gross_total >= ?", {*filter.value_from});
    if (filter.value_to) q.add("i.gross_total <= ?", {*filter.value_to});
    if (filter.subject_search) {
        const auto& text = *filter.subject_search;
        q.add("EXISTS (SELECT 1 FROM invoice_line_items ili WHERE ili.invoice_id = i.id AND "
              "(contains_folded(ili.name, ?) OR contains_folded(ili.description, ?)))",
              {text, text});
    }
    if (filter.free_text) {
        const auto& text = *filter.free_text;
        q.add("(contains_folded(i.invoice_number, ?) OR contains_folded(i.contractor_name, ?) OR "
              "contains_folded(i.contractor_nip, ?) OR EXISTS (SELECT 1 FROM invoice_line_items ili WHERE "
              "ili.invoice_id = i.id AND (contains_folded(ili.name, ?) OR contains_folded(ili.description, ?))))",
              {text, text, identifiers::nip_search_text(text), text, text});
    }
    if (filter.invoice_type) {
        log::debug(list_log_target, "list_invoices_core: filtering by invoice_type = {}",
                   db::to_text(*filter.invoice_type));
        q.add("i.invoice_type = ?", {std::string(db::to_text(*filter.invoice_type))});
    }
    // Unpaid is what the buyer still owes, by the amount due (else the gross)
    // as the list's badges read it: a refund, nothing to pay or an overpayment is not.
    if (filter.only_unpaid.value_or(false))
        q.add("NOT " + db::models::paid_by_document_or_user_sql("i") +
              " AND ROUND(COALESCE(i.amount_due, i.gross_total), 2) > 0");
    if (filter.only_outside_ksef.value_or(false))
        q.add("i.ksef_status IN " + db::sql_list({db::KsefStatus::Draft, db::KsefStatus::Local}));
    if (filter.podmiot3_filter && !filter.podmiot3_filter->empty())
        q.add(podmiot3_condition, {*filter.podmiot3_filter, *filter.podmiot3_filter});
    if (filter.invoice_ids && filter.invoice_ids->empty()) {
        q.add("0");
    } else if (filter.invoice_ids) {
        q.add("i.id IN (" + question_marks(filter.invoice_ids->size()) + ")");
        for (auto id : *filter.invoice_ids) q.params.emplace_back(id);
    }

    std::string where;
    for (const auto& condition : q.conditions) where += (where.empty() ? "WHERE " : " AND ") + condition;
    std::string sql =
        "SELECT i.id, i.direction, i.invoice_type, i.invoice_number, i.issue_date, " + d +
        " AS month_assignment_date, i.due_date, i.contractor_name, i.currency_code, i.net_total, "
        "i.gross_total, i.amount_due, i.ksef_status, i.ksef_number, i.ksef_send_error, i.is_paid, i.internal_is_paid, "
        "i.is_read, i.nbp_rate, i.nbp_rate_date, EXISTS (SELECT 1 FROM invoice_attachments WHERE "
        "invoice_id = i.id) AS has_attachment, i.qr_code_url, i.document_kind, i.proforma_status, "
        "i.realized_as_invoice_id, i.company_id FROM invoices i " +
        where + " ORDER BY " + d + " DESC, i.id DESC";
    if (filter.limit) {
        // The page is chosen on the sort keys alone; only its rows are read in full.
        sql =
            "SELECT i.id, i.direction, i.invoice_type, i.invoice_number, i.issue_date, " + d +
            " AS month_assignment_date, i.due_date, i.contractor_name, i.currency_code, i.net_total, i.gross_total, "
            "i.amount_due, i.ksef_status, i.ksef_number, i.ksef_send_error, i.is_paid, i.internal_is_paid, i.is_read, "
            "i.nbp_rate, i.nbp_rate_date, EXISTS (SELECT 1 FROM invoice_attachments WHERE invoice_id = i.id) AS "
            "has_attachment, i.qr_code_url, i.document_kind, i.proforma_status, i.realized_as_invoice_id, "
            "i.company_id FROM invoices i WHERE i.id IN (SELECT i.id FROM invoices i " +
            where + " ORDER BY " + d + " DESC, i.id DESC LIMIT ? OFFSET ?) ORDER BY " + d + " DESC, i.id DESC";
        q.params.emplace_back(*filter.limit);
        q.params.emplace_back(filter.offset);
    }

    return run_list_query(pool, sql, q.params);
}

} // namespace app_lib::invoices::store

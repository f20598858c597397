#include "backup/restore.hpp"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "companies/companies.hpp"
#include "core_events/payloads.hpp"
#include "db/enums.hpp"
#include "db/models/party_address.hpp"
#include "db/models/templates.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/orders.hpp"
#include "invoices/store_adjustments.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::backup {

namespace {

namespace bw = commands::backup_warnings;
using bw::BackupEntity;
using bw::BackupReport;
using bw::SilentWhenAbsent;
using core_events::CoreEvent;
using db::Statement;
using OptText = std::optional<std::string>;

constexpr std::int64_t i64_min = INT64_MIN;
constexpr std::int64_t i64_max = INT64_MAX;
constexpr std::int64_t i32_min = INT32_MIN;
constexpr std::int64_t i32_max = INT32_MAX;

void progress(core_events::EventSink& sink, std::string_view step, std::int64_t current, std::int64_t total) {
    sink.emit(CoreEvent::BackupImportProgress,
              core_events::event_value(core_events::ProgressPayload{std::string(step), current, total}));
}

// Runs a prepared statement to its end; the connection keeps it for the next row.
template <class... Args> Result<std::int64_t> run(db::Connection& c, std::string_view sql, const Args&... args) {
    return c.execute(sql, args...);
}

template <class... Args>
Result<std::int64_t> run_as(db::Connection& c, std::string_view context, std::string_view sql, const Args&... args) {
    auto done = c.execute(sql, args...);
    if (!done) return fail(done.error().context(context));
    return done;
}

// The identifiers the restore gave the archive's rows. A row keeps its
// archived id while no row in the database holds it, so a restore over the
// company it came from, or into an empty database, changes no id. When a row
// of another company holds it (a backup restored into a second company of the
// same database), the database gives the row a new id, and every link inside
// the archive follows. A link to a row the archive does not carry stays as
// archived. A register row that the register's checks refuse is left out
// (reported, never stored broken), and links to it are left empty: the
// documents keep their own copy of the party's data.
using IdMap = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;
struct Identifiers {
    IdMap contractors;
    IdMap bank_accounts;
    IdMap invoices;
    std::vector<RenamedFile> renamed_files;
};

std::optional<std::int64_t> follow(const IdMap& map, std::optional<std::int64_t> archived) {
    if (!archived) return archived;
    const auto found = map.find(*archived);
    return found == map.end() ? archived : found->second;
}
// Invoices are never left out.
std::int64_t follow(const IdMap& map, std::int64_t archived) {
    return follow(map, std::optional(archived)).value_or(archived);
}

// ---- the register's checks: an archived row is held to what its door refuses

// The report line of a row that the register's check refuses.
std::string left_out_text(std::string_view subject, std::string_view refusal) {
    const std::string_view cause = util::trim_end(refusal);
    return fmt::format("{}: {}{} Aplikacja pominęła ten wpis kopii.", subject, cause, cause.ends_with('.') ? "" : ".");
}

std::string name_label(std::string_view name, std::int64_t id) {
    const auto trimmed = util::trim(name);
    if (trimmed.empty()) return fmt::format("bez nazwy (id {})", id);
    return fmt::format("\"{}\"", trimmed);
}

std::optional<std::string> contractor_refusal(const db::models::Contractor& k) {
    auto checked = registers::contractors::checked_contractor(registers::contractors::contractor_payload(k));
    if (checked) return std::nullopt;
    return left_out_text(fmt::format("Kontrahent {}", name_label(k.name, k.id)), checked.error().message);
}

std::optional<std::string> bank_account_refusal(const db::models::BankAccount& a) {
    const db::models::CreateBankAccountPayload p{
        .kind = a.kind,
        .account_name = a.account_name,
        .account_number = a.account_number,
        .iban = a.iban,
        .swift = a.swift,
        .bank_name = a.bank_name,
        .identifier = a.identifier,
        .description = a.description,
        .currency_code = a.currency_code,
        .is_default = a.is_default,
        .send_opis_rachunku = a.send_opis_rachunku,
    };
    const auto checked = registers::bank_accounts::check_bank_account_fields(p);
    if (checked) return std::nullopt;
    return left_out_text(fmt::format("Rachunek {}", name_label(a.account_name, a.id)), checked.error().message);
}

std::optional<std::string> company_refusal(const db::models::CompanyConfig& a) {
    db::models::UpdateCompanyConfigPayload p;
    p.company_name = a.company_name;
    p.nip = a.nip;
    p.regon = a.regon;
    p.krs = a.krs;
    p.street = a.street;
    p.building_number = a.building_number;
    p.apartment_number = a.apartment_number;
    p.postal_code = a.postal_code;
    p.city = a.city;
    p.country_code = a.country_code;
    p.address_line1 = a.address_line1;
    p.address_line2 = a.address_line2;
    p.email = a.email;
    p.phone = a.phone;
    p.invoice_number_pattern = a.invoice_number_pattern;
    p.download_filename_pattern = a.download_filename_pattern;
    p.correction_number_pattern = a.correction_number_pattern;
    auto checked = companies::check_company_fields(p);
    if (checked) return std::nullopt;
    const std::string_view cause = util::trim_end(checked.error().message);
    return fmt::format("Dane firmy z kopii: {}{} Aplikacja zostawiła dotychczasowe dane firmy; popraw je w "
                       "ustawieniach.",
                       cause, cause.ends_with('.') ? "" : ".");
}

// The archived id while no row of `table` holds it, else none: the insert
// then takes a new id from the database. The table is one of ours, never
// the archive's text.
Result<std::optional<std::int64_t>> free_id(db::Connection& c, std::string_view table, std::optional<std::int64_t> id) {
    if (!id) return id;
    const auto taken = TRY(c.query_optional(
        fmt::format("SELECT 1 FROM {} WHERE id = ?", table),
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, *id));
    if (taken) return std::optional<std::int64_t>{};
    return id;
}

// One row whose first column is `id`, under its archived id where that is
// free; the id the row got.
template <class... Args>
Result<std::int64_t> insert_row(db::Connection& c, std::string_view context, std::string_view table,
                                std::optional<std::int64_t> archived_id, std::string_view sql, const Args&... args) {
    auto id = free_id(c, table, archived_id);
    if (!id) return fail(id.error().context(context));
    TRY(run_as(c, context, sql, *id, args...));
    return c.last_insert_rowid();
}

// The product's deposit rule: finite, above zero, at most two decimals.
bool deposit_is_valid(double value) {
    return std::isfinite(value) && value > 0 && std::fabs(value * 100 - std::round(value * 100)) <= 0.000001;
}

// ---- step 1: deletions

Result<void> delete_company_rows(db::Connection& c, std::int64_t company) {
    struct Delete {
        std::string_view table;
        std::string_view sql;
    };
    // Rows that point at the company's invoices or templates without a
    // cascading delete rule come first: the stored UPO documents and the
    // schedules, whose last generated invoice would refuse the invoice's
    // deletion.
    const Delete first[] = {
        {"invoice_additional_subjects",
         "DELETE FROM invoice_additional_subjects WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)"},
        {"template_additional_subjects",
         "DELETE FROM template_additional_subjects WHERE template_id IN (SELECT id FROM "
         "invoice_templates WHERE company_id = ?)"},
        {"invoice_advance_links", "DELETE FROM invoice_advance_links WHERE settlement_invoice_id IN (SELECT id FROM "
                                  "invoices WHERE company_id = ?)"},
        {"invoice_correction_links", "DELETE FROM invoice_correction_links WHERE correction_invoice_id IN (SELECT id "
                                     "FROM invoices WHERE company_id = ?)"},
        {"invoice_upo", "DELETE FROM invoice_upo WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)"},
        {"invoice_upo_data", "DELETE FROM invoice_upo_data WHERE company_id = ?"},
        {"recurring_invoices", "DELETE FROM recurring_invoices WHERE company_id = ?"},
        {"invoices", "DELETE FROM invoices WHERE company_id = ?"},
        {"invoice_templates", "DELETE FROM invoice_templates WHERE company_id = ?"},
        {"products", "DELETE FROM products WHERE company_id = ?"},
        {"contractors", "DELETE FROM contractors WHERE company_id = ?"},
        {"bank_accounts", "DELETE FROM bank_accounts WHERE company_id = ?"},
        {"ksef_synced_numbers", "DELETE FROM ksef_synced_numbers WHERE company_id = ?"},
        {"ksef_sync_state", "DELETE FROM ksef_sync_state WHERE company_id = ?"},
        {"ksef_last_sync_failures", "DELETE FROM ksef_last_sync_failures WHERE company_id = ?"},
        {"ksef_send_queue_blockers", "DELETE FROM ksef_send_queue_blockers WHERE company_id = ?"},
    };
    for (const auto& d : first) TRY(run_as(c, fmt::format("Błąd usuwania {}", d.table), d.sql, company));
    // Shared contractors go only where no other company's row uses them: the
    // archive restores the set this company sees, not the other companies' data.
    TRY(run_as(
        c, "Błąd usuwania kontrahentów globalnych",
        "DELETE FROM contractors WHERE company_id IS NULL"
        " AND id NOT IN (SELECT contractor_id FROM invoices WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM invoice_templates WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM recurring_invoices WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM invoice_additional_subjects WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM template_additional_subjects WHERE contractor_id IS NOT NULL)"));
    return {};
}

// ---- steps 3 and 4: authentication context and company row

std::string context_text(const OptText& value) { return value ? fmt::format("IDWew {}", *value) : "NIP"; }

Result<void> restore_company(db::Connection& c, BackupReport& report, std::int64_t company,
                             const db::models::CompanyConfig& archived) {
    if (auto refused = company_refusal(archived)) {
        bw::push_backup_note(report, std::move(*refused));
        return {};
    }
    const auto check = bw::validate_backup_idwew(archived.auth_context_idwew, archived.nip);
    if (check.warning) bw::push_backup_note(report, *check.warning);
    auto stored = c.query_optional(
        "SELECT auth_context_idwew FROM company_config WHERE id = ?",
        [](const db::Row& row) { return row.get_first<OptText>(); }, company);
    if (!stored) return fail(stored.error().context("Błąd odczytu kontekstu uwierzytelniania"));
    OptText current = stored->value_or(std::nullopt);
    if (current && util::is_blank(*current)) current.reset();
    if (current != check.value)
        bw::push_backup_note(report, fmt::format("Przywrócona kopia zmienia kontekst uwierzytelniania KSeF z {} na {}.",
                                                 context_text(current), context_text(check.value)));
    const auto& a = archived;
    TRY(run_as(c, "Błąd aktualizacji firmy",
               "UPDATE company_config SET company_name=?, nip=?, regon=?, krs=?, street=?, building_number=?, "
               "apartment_number=?, postal_code=?, city=?, country_code=?, address_line1=?, address_line2=?, email=?, "
               "phone=?, invoice_number_pattern=?, download_filename_pattern=?, correction_number_pattern=?, "
               "next_correction_sequence=?, last_correction_period=?, auth_context_idwew=?, "
               "updated_at=datetime('now') WHERE id=? AND is_active = 1",
               a.company_name, a.nip, a.regon, a.krs, a.street, a.building_number, a.apartment_number, a.postal_code,
               a.city, a.country_code, a.address_line1, a.address_line2, a.email, a.phone, a.invoice_number_pattern,
               a.download_filename_pattern, a.correction_number_pattern, a.next_correction_sequence,
               a.last_correction_period, check.value, company));
    return {};
}

// ---- step 5: contractors

Result<void> restore_contractor(db::Connection& c, BackupReport& report, std::int64_t company,
                                const db::models::Contractor& k, Identifiers& ids) {
    const bool refused = [&] {
        auto text = contractor_refusal(k);
        if (text) bw::push_backup_note(report, std::move(*text));
        return text.has_value();
    }();
    const std::optional<std::int64_t> owner = k.company_id ? std::optional(company) : std::nullopt;
    const auto failed = [&](const Error& e) { return e.context(fmt::format("Błąd importu kontrahenta '{}'", k.name)); };
    if (!owner) {
        // A shared row that another company still uses was kept: the archive updates it.
        auto kept = c.query_optional(
            "SELECT 1 FROM contractors WHERE id = ? AND company_id IS NULL",
            [](const db::Row& row) { return row.get_first<std::int64_t>(); }, k.id);
        if (!kept) return fail(failed(kept.error()));
        if (*kept) {
            // A refused row that another company still uses stays as stored.
            ids.contractors[k.id] = k.id;
            if (refused) return {};
            auto updated = run(c,
                               "UPDATE contractors SET name=?, short_name=?, nip=?, tax_id_type=?, tax_id_value=?, "
                               "regon=?, street=?, building_number=?, apartment_number=?, postal_code=?, city=?, "
                               "country_code=?, address_line1=?, address_line2=?, email=?, phone=?, notes=?, "
                               "is_active=?, is_jst=?, is_gv=?, email_language=?, created_at=?, updated_at=? "
                               "WHERE id = ?",
                               k.name, k.short_name, k.nip, k.tax_id_type, k.tax_id_value, k.regon, k.street,
                               k.building_number, k.apartment_number, k.postal_code, k.city, k.country_code,
                               k.address_line1, k.address_line2, k.email, k.phone, k.notes, k.is_active, k.is_jst,
                               k.is_gv, db::to_text(k.email_language), k.created_at, k.updated_at, k.id);
            if (!updated) return fail(failed(updated.error()));
            return {};
        }
    }
    if (refused) {
        ids.contractors[k.id] = std::nullopt;
        return {};
    }
    auto id = free_id(c, "contractors", k.id);
    if (!id) return fail(failed(id.error()));
    auto inserted = run(c,
                        "INSERT INTO contractors (id, name, short_name, nip, tax_id_type, tax_id_value, regon, street, "
                        "building_number, apartment_number, postal_code, city, country_code, address_line1, "
                        "address_line2, email, phone, notes, is_active, is_jst, is_gv, email_language, company_id, "
                        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, ?)",
                        *id, k.name, k.short_name, k.nip, k.tax_id_type, k.tax_id_value, k.regon, k.street,
                        k.building_number, k.apartment_number, k.postal_code, k.city, k.country_code, k.address_line1,
                        k.address_line2, k.email, k.phone, k.notes, k.is_active, k.is_jst, k.is_gv,
                        db::to_text(k.email_language), owner, k.created_at, k.updated_at);
    if (!inserted) return fail(failed(inserted.error()));
    ids.contractors[k.id] = c.last_insert_rowid();
    return {};
}

// ---- step 7: invoices

constexpr const char* invoice_insert =
    "INSERT INTO invoices (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, "
    "issue_date, sale_date, period_start, period_end, due_date, contractor_id, currency_code, exchange_rate, "
    "exchange_rate_date, exchange_rate_table_no, vat_exchange_rate, net_total, vat_total, gross_total, amount_due, "
    "payment_method, is_paid, internal_is_paid, payment_date, payment_description, system_info, client_number, "
    "additional_descriptions, order_number, order_date, is_split_payment, is_cash_accounting, is_self_billing, "
    "is_reverse_charge, margin_procedure_type, is_read, issue_place, xml_creation_timestamp, ksef_status, "
    "ksef_send_error, xml_content, qr_code_url, verification_code, upo_timestamp, use_iban, nbp_rate, nbp_rate_date, "
    "nbp_rate_table_no, notes, correction_reason, correction_type, correction_period, company_id, contractor_name, "
    "contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, "
    "contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, "
    "contractor_country_code, contractor_is_jst, contractor_is_gv, contractor_address_line1, "
    "contractor_address_line2, document_kind, proforma_status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Result<std::int64_t> insert_invoice_row(db::Connection& c, std::int64_t company,
                                        const db::models::InvoiceExport& record, const Identifiers& ids) {
    const auto& v = record.invoice;
    const auto id = TRY(free_id(c, "invoices", v.id));
    auto st = TRY(c.prepare(invoice_insert));
    const auto& rate = v.exchange_rate_info;
    std::optional<double> rate_value;
    OptText rate_date;
    OptText rate_table;
    if (rate) rate_value = rate->rate, rate_date = rate->date, rate_table = rate->table_no;
    OptText proforma_status;
    if (v.proforma_status) proforma_status = std::string(db::to_text(*v.proforma_status));
    TRY(st.bind_all(id, v.ksef_number, v.ksef_reference_number, db::to_text(v.direction), db::to_text(v.invoice_type),
                    v.invoice_number, v.issue_date, v.sale_date, v.period_start, v.period_end, v.due_date,
                    follow(ids.contractors, v.contractor_id), v.currency_code, rate_value, rate_date, rate_table,
                    v.vat_exchange_rate, v.net_total, v.vat_total, v.gross_total, v.amount_due, v.payment_method,
                    v.is_paid, v.internal_is_paid, v.payment_date, v.payment_description, v.system_info,
                    v.client_number, v.additional_descriptions, v.order_number, v.order_date, v.is_split_payment,
                    v.is_cash_accounting, v.is_self_billing, v.is_reverse_charge, v.margin_procedure_type, v.is_read,
                    v.issue_place, v.xml_creation_timestamp, db::to_text(v.ksef_status), v.ksef_send_error, db::null,
                    v.qr_code_url, v.verification_code, v.upo_timestamp, v.use_iban, v.nbp_rate, v.nbp_rate_date,
                    v.nbp_rate_table_no, v.notes, v.correction_reason, v.correction_type, v.correction_period,
                    company));
    TRY(db::models::bind_contractor_snapshot(st, 55, record.contractor_snapshot));
    TRY(st.bind(70, db::to_text(v.document_kind)));
    TRY(st.bind(71, proforma_status));
    TRY(st.bind(72, v.created_at));
    TRY(st.bind(73, v.updated_at));
    while (TRY(st.step())) {
    }
    return c.last_insert_rowid();
}

// A file name that another row already uses gets a name of its own: two rows
// must never share one file, or deleting one row's document would take the
// other's. The new name keeps the archived name's folder and ends with it.
Result<std::string> attachment_file_name(db::Connection& c, const std::string& archived, std::int64_t invoice_id) {
    const auto used = [&](const std::string& name) -> Result<bool> {
        const auto found = TRY(c.query_optional(
            "SELECT 1 FROM invoice_attachments WHERE filename = ?",
            [](const db::Row& row) { return row.get_first<std::int64_t>(); }, name));
        return found.has_value();
    };
    if (!TRY(used(archived))) return archived;
    const auto slash = archived.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : archived.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? archived : archived.substr(slash + 1);
    for (int n = 1;; ++n) {
        auto candidate = fmt::format("{}{}_{}_{}", folder, invoice_id, n, base);
        if (!TRY(used(candidate))) return candidate;
    }
}

// The archived order of an advance invoice, or none. An order that does not
// read costs a report line, not the restore: the invoice keeps everything else.
std::optional<db::models::InvoiceOrder> read_backup_order(BackupReport& report,
                                                          const db::models::InvoiceExport& record) {
    if (record.order.is_null()) return std::nullopt;
    auto order = records::from_value<db::models::InvoiceOrder>(record.order.get());
    if (order) return std::move(*order);
    log::warn("app_lib::commands::backup", "Import kopii: zamówienie faktury '{}' nie daje się odczytać: {}",
              record.invoice.invoice_number, order.error().message);
    bw::push_backup_note(report, fmt::format("Faktura \"{}\": zamówienie zapisane w kopii jest nieczytelne, więc "
                                             "aplikacja przywróciła fakturę bez niego. Wpisz zamówienie ponownie w "
                                             "fakturze.",
                                             record.invoice.invoice_number));
    return std::nullopt;
}

Result<void> restore_invoice(db::Connection& c, BackupReport& report, std::int64_t company,
                             const db::models::InvoiceExport& record, Identifiers& ids) {
    const auto& number = record.invoice.invoice_number;
    auto inserted = insert_invoice_row(c, company, record, ids);
    if (!inserted) return fail(inserted.error().context(fmt::format("Błąd importu faktury '{}'", number)));
    const std::int64_t id = *inserted;
    ids.invoices[record.invoice.id] = id;

    std::vector<db::models::BankAccountSnapshot> accounts = record.bank_accounts;
    if (accounts.empty() && record.bank_account_snapshot) accounts.push_back(*record.bank_account_snapshot);
    for (std::size_t order = 0; order < accounts.size(); ++order) {
        const auto& a = accounts[order];
        TRY(run_as(c, fmt::format("Błąd importu rachunku bankowego (faktura '{}', display_order={})", number, order),
                   "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, account_name, "
                   "account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier) VALUES (?, ?, "
                   "NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   id, static_cast<std::int64_t>(order), a.kind, a.account_name, a.account_number, a.iban, a.swift,
                   a.bank_name, a.opis_rachunku, a.currency_code, a.identifier));
    }
    if (auto replaced = invoices::store::replace_payment_adjustments(c, id, record.payment_adjustments); !replaced)
        return fail(replaced.error().context(fmt::format("Błąd importu rozliczenia faktury '{}'", number)));
    for (const auto& l : record.line_items)
        TRY(insert_row(
            c, "Błąd importu pozycji faktury", "invoice_line_items", l.id,
            "INSERT INTO invoice_line_items (id, invoice_id, line_number, is_before_correction, name, pkwiu, "
            "gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, "
            "discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason, "
            "calc_mode, deposit_per_unit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            follow(ids.invoices, l.invoice_id), l.line_number, l.is_before_correction, l.name, l.pkwiu, l.gtu_code,
            l.unit, l.quantity, l.unit_net_price, l.net_amount, l.vat_rate, l.vat_amount, l.gross_amount,
            l.discount_percent, l.cn_code, l.description, l.vat_exemption_reason_type, l.vat_exemption_reason,
            l.calc_mode, l.deposit_per_unit));
    for (const auto& s : record.vat_summary)
        TRY(insert_row(c, "Błąd importu podsumowania VAT", "invoice_vat_summary", s.id,
                       "INSERT INTO invoice_vat_summary (id, invoice_id, vat_rate, net_amount, vat_amount, "
                       "gross_amount) VALUES (?, ?, ?, ?, ?, ?)",
                       follow(ids.invoices, s.invoice_id), s.vat_rate, s.net_amount, s.vat_amount, s.gross_amount));
    for (const auto& a : record.attachments) {
        constexpr std::string_view context = "Błąd importu metadanych załącznika";
        const auto owner = follow(ids.invoices, a.invoice_id);
        auto file = attachment_file_name(c, a.filename, owner);
        if (!file) return fail(file.error().context(context));
        TRY(insert_row(c, context, "invoice_attachments", a.id,
                       "INSERT INTO invoice_attachments (id, invoice_id, company_id, attachment_type, filename, "
                       "original_name, mime_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       owner, company, a.attachment_type, *file, a.original_name, a.mime_type, a.created_at));
        if (*file != a.filename) ids.renamed_files.push_back({a.filename, std::move(*file)});
    }
    for (const auto& p : record.additional_subjects)
        TRY(insert_row(c, "Błąd importu podmiotu dodatkowego", "invoice_additional_subjects", p.id,
                       "INSERT INTO invoice_additional_subjects (id, invoice_id, contractor_id, name, short_name, nip, "
                       "tax_id_type, tax_id_value, country_code, street, building_number, apartment_number, "
                       "postal_code, city, address_line1, address_line2, rola, rola_inna, opis_roli, udzial, "
                       "nr_klienta, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?)",
                       follow(ids.invoices, p.invoice_id), follow(ids.contractors, p.contractor_id), p.name,
                       p.short_name, p.nip, p.tax_id_type, p.tax_id_value, p.country_code, p.street, p.building_number,
                       p.apartment_number, p.postal_code, p.city, p.address_line1, p.address_line2, p.rola, p.rola_inna,
                       p.opis_roli, p.udzial, p.nr_klienta, p.sort_order));
    if (auto saved = invoices::save_invoice_order(c, id, read_backup_order(report, record)); !saved)
        return fail(saved.error().context(fmt::format("Błąd importu zamówienia faktury '{}'", number)));
    return {};
}

// ---- Part of products, templates and schedules

struct ProductVat {
    std::string vat_rate;
    OptText basis;
    OptText reason;
    std::vector<std::string> notes;
};

ProductVat read_backup_product_vat(const nlohmann::json& product) {
    ProductVat out;
    const std::string subject = fmt::format("Produkt {}", bw::backup_record_label(product));
    const auto shown = [](const nlohmann::json& value) { return bw::truncate_text(value.dump(), 40); };
    const std::string rate_field = bw::backup_field_name("vat_rate");
    const auto rate = product.find("vat_rate");
    if (rate != product.end() && rate->is_string()) {
        out.vat_rate = rate->get<std::string>();
    } else {
        out.vat_rate = "23";
        if (rate == product.end())
            out.notes.push_back(fmt::format("{}: w kopii brakuje pola {}, aplikacja przyjęła 23%. Sprawdź stawkę w "
                                            "katalogu produktów.",
                                            subject, rate_field));
        else if (rate->is_null())
            out.notes.push_back(fmt::format("{}: pole {} w kopii jest puste, aplikacja przyjęła 23%. Sprawdź stawkę w "
                                            "katalogu produktów.",
                                            subject, rate_field));
        else
            out.notes.push_back(fmt::format("{}: pole {} w kopii ma nieprawidłową wartość (w kopii: {}), aplikacja "
                                            "przyjęła 23%. Sprawdź stawkę w katalogu produktów.",
                                            subject, rate_field, shown(*rate)));
    }
    OptText basis;
    if (const auto b = product.find("vat_exemption_reason_type"); b != product.end() && !b->is_null()) {
        if (!b->is_string())
            basis = b->dump();
        else if (!util::is_blank(b->get_ref<const std::string&>()))
            basis = b->get<std::string>();
    }
    const auto reason = product.find("vat_exemption_reason");
    if (reason == product.end() || reason->is_null()) return out; // both NULL
    if (!reason->is_string()) {
        out.notes.push_back(fmt::format("{}: pole {} w kopii ma nieprawidłową wartość (w kopii: {}), aplikacja "
                                        "przywróciła produkt bez podstawy.",
                                        subject, bw::backup_field_name("vat_exemption_reason"), shown(*reason)));
        return out;
    }
    const std::string trimmed(util::trim(reason->get_ref<const std::string&>()));
    const bool known = basis && (*basis == "statute" || *basis == "directive" || *basis == "other");
    if (!trimmed.empty()) {
        if (out.vat_rate == "zw" && !basis) {
            out.notes.push_back(
                fmt::format("{}: podstawa zwolnienia \"{}\" nie miała typu, aplikacja przyjęła \"Ustawa "
                            "o VAT\". Sprawdź typ w katalogu produktów.",
                            subject, trimmed));
        } else if (out.vat_rate == "zw" && !known) {
            out.notes.push_back(
                fmt::format("{}: pole {} w kopii ma nieznaną wartość \"{}\", więc aplikacja przywróciła "
                            "produkt bez podstawy. Wpisz ją ponownie w katalogu produktów: \"{}\".",
                            subject, bw::backup_field_name("vat_exemption_reason_type"), *basis, trimmed));
            return out;
        } else if (out.vat_rate != "zw") {
            out.notes.push_back(fmt::format("{}: aplikacja pominęła podstawę zwolnienia \"{}\", bo dotyczy ona tylko "
                                            "stawki zw, a produkt ma stawkę {}.",
                                            subject, trimmed, out.vat_rate));
        }
    }
    // The exemption normalisation shared with the product register.
    if (out.vat_rate == "zw" && !trimmed.empty()) {
        out.reason = trimmed;
        out.basis = known ? *basis : std::string("statute");
    }
    return out;
}

Result<void> restore_product(db::Connection& c, BackupReport& report, std::int64_t company,
                             const nlohmann::json& product) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& object = product.is_object() ? product : not_object;
    auto vat = read_backup_product_vat(object);
    for (auto& note : vat.notes) bw::push_backup_note(report, std::move(note));
    const auto r = bw::backup_record_reader(object, report, BackupEntity::Product);
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto name = bw::backup_read_str(r, "name");
    const auto unit = bw::backup_read_str(r, "unit");
    double price = 0;
    {
        const auto found = object.find("unit_net_price");
        const nlohmann::json zero = 0;
        const auto fallback = bw::describe_backup_fallback(BackupEntity::Product, object, "unit_net_price", zero);
        if (found == object.end())
            bw::push_backup_value_warning(r, "unit_net_price", bw::BackupWarningReason::Missing, fallback, nullptr);
        else if (found->is_null())
            bw::push_backup_value_warning(r, "unit_net_price", bw::BackupWarningReason::Empty, fallback, nullptr);
        else if (!found->is_number())
            bw::push_backup_value_warning(r, "unit_net_price", bw::BackupWarningReason::Invalid, fallback, &*found);
        else
            price = found->get<double>();
    }
    const auto quantity = bw::backup_read_optional_number(r, "quantity");
    const auto pkwiu = bw::backup_read_str(r, "pkwiu");
    const auto gtu = bw::backup_read_str(r, "gtu_code");
    const auto cn = bw::backup_read_str(r, "cn_code");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto discount = bw::backup_read_optional_number(r, "discount_percent");
    const auto description = bw::backup_read_str(r, "description");
    auto deposit = bw::backup_read_optional_number(r, "deposit_per_unit");
    if (deposit && !deposit_is_valid(*deposit)) {
        bw::push_backup_value_warning(r, "deposit_per_unit", bw::BackupWarningReason::Invalid,
                                      "aplikacja pominęła kaucję, produkt zostaje bez niej",
                                      &object["deposit_per_unit"]);
        deposit.reset();
    }
    const auto notes = bw::backup_read_str(r, "notes");
    const bool active = bw::backup_read_bool(r, "is_active", SilentWhenAbsent::No, true);
    const auto created = bw::backup_read_str(r, "created_at");
    const auto updated = bw::backup_read_str(r, "updated_at");
    TRY(insert_row(
        c, "Błąd importu produktu", "products", id,
        "INSERT INTO products (id, company_id, name, unit, unit_net_price, quantity, vat_rate, pkwiu, gtu_code, "
        "cn_code, currency_code, discount_percent, description, vat_exemption_reason_type, "
        "vat_exemption_reason, deposit_per_unit, notes, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        company, name, unit, price, quantity, vat.vat_rate, pkwiu, gtu, cn, currency, discount, description, vat.basis,
        vat.reason, deposit, notes, active, created, updated));
    return {};
}

struct PreparedLines {
    std::string json;
    bool changed = false;
};

PreparedLines prepare_backup_line_items(const bw::BackupRecordReader& r) {
    PreparedLines out;
    const auto found = r.record.find("line_items");
    const nlohmann::json& list = bw::backup_read_array(r, "line_items", SilentWhenAbsent::No);
    if (found == r.record.end() || !found->is_array()) out.changed = true;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& element : list) {
        const bool ok = db::models::read_template_line_item_lenient(
            element, [&](std::string_view field, std::string_view message, std::string_view action) {
                bw::push_backup_warning(r, field, message, action);
            });
        if (!ok) {
            out.changed = true;
            continue;
        }
        nlohmann::json line = element;
        if (const auto d = line.find("deposit_per_unit");
            d != line.end() && d->is_number() && !deposit_is_valid(d->get<double>())) {
            const auto name_it = line.find("name");
            const std::string name =
                name_it != line.end() && name_it->is_string() ? name_it->get<std::string>() : "bez nazwy";
            bw::push_backup_warning(r, "line_items",
                                    fmt::format("pozycja \"{}\": kaucja za sztukę {}", name, d->dump()),
                                    "aplikacja pominęła kaucję tej pozycji");
            *d = nullptr;
            out.changed = true;
        }
        kept.push_back(std::move(line));
    }
    out.json = kept.dump();
    return out;
}

Result<void> restore_template_subject(db::Connection& c, BackupReport& report, std::int64_t template_id,
                                      const nlohmann::json& party, const std::string& template_label,
                                      const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& object = party.is_object() ? party : not_object;
    bw::BackupRecordReader r{fmt::format("{} (szablon {})", bw::backup_record_label(object), template_label), object,
                             report, BackupEntity::TemplateSubject};
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto contractor = bw::backup_read_int_in_range(r, "contractor_id", i64_min, i64_max);
    const auto name = s("name");
    const auto short_name = s("short_name");
    const auto nip = s("nip");
    const auto tax_type = bw::backup_read_text_or_default(r, "tax_id_type", "NIP");
    const auto tax_value = s("tax_id_value");
    const auto country = bw::backup_read_text_or_default(r, "country_code", "PL");
    const auto street = s("street");
    const auto building = s("building_number");
    const auto apartment = s("apartment_number");
    const auto postal = s("postal_code");
    const auto city = s("city");
    const auto line1 = s("address_line1");
    const auto line2 = s("address_line2");
    const auto rola = bw::backup_read_int_or_default(r, "rola", 1, i64_min, i64_max);
    const auto rola_inna = s("rola_inna");
    const auto opis_roli = s("opis_roli");
    const auto udzial = s("udzial");
    const auto nr_klienta = s("nr_klienta");
    const auto sort_order = bw::backup_read_int_or_default(r, "sort_order", 0, i64_min, i64_max);
    TRY(insert_row(
        c, "Błąd importu podmiotu szablonu", "template_additional_subjects", id,
        "INSERT INTO template_additional_subjects (id, template_id, contractor_id, name, short_name, nip, "
        "tax_id_type, tax_id_value, country_code, street, building_number, apartment_number, postal_code, city, "
        "address_line1, address_line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        template_id, follow(ids.contractors, contractor), name, short_name, nip, tax_type, tax_value, country, street,
        building, apartment, postal, city, line1, line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order));
    return {};
}

Result<void> restore_template(db::Connection& c, BackupReport& report, std::int64_t company,
                              const nlohmann::json& record, const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& t = record.is_object() ? record : not_object;
    const auto r = bw::backup_record_reader(t, report, BackupEntity::Template);
    const auto lines = prepare_backup_line_items(r);
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto flag = [&](std::string_view key, bool fallback) {
        return bw::backup_read_bool(r, key, SilentWhenAbsent::No, fallback);
    };
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto name = s("name");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto contractor = bw::backup_read_int_in_range(r, "contractor_id", i64_min, i64_max);
    const auto method = s("payment_method");
    const auto description = s("payment_description");
    const auto days = bw::backup_read_int_in_range(r, "payment_days", 0, i32_max);
    const bool split = flag("is_split_payment", false);
    const bool paid = bw::backup_read_bool(r, "is_paid", SilentWhenAbsent::Yes, false);
    const auto iban = bw::backup_read_use_iban(r);
    const bool cash = flag("is_cash_accounting", false);
    const bool self_billing = flag("is_self_billing", false);
    const bool reverse = flag("is_reverse_charge", false);
    const auto type = bw::backup_read_text_or_default(r, "invoice_type", "VAT");
    const auto margin = s("margin_procedure_type");
    const auto place = s("issue_place");
    const auto notes = s("notes");
    const bool active = flag("is_active", true);
    const auto created = s("created_at");
    const auto updated = s("updated_at");
    const std::int64_t template_id = TRY(insert_row(
        c, "Błąd importu szablonu", "invoice_templates", id,
        "INSERT INTO invoice_templates (id, company_id, name, currency_code, contractor_id, payment_method, "
        "payment_description, payment_days, is_split_payment, is_paid, use_iban, is_cash_accounting, "
        "is_self_billing, is_reverse_charge, invoice_type, margin_procedure_type, issue_place, notes, "
        "line_items_json, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?)",
        company, name, currency, follow(ids.contractors, contractor), method, description, days, split, paid, iban,
        cash, self_billing, reverse, type, margin, place, notes, lines.json, active, created, updated));

    const auto accounts = t.find("bank_accounts");
    constexpr const char* account_insert = "INSERT INTO template_bank_accounts (template_id, display_order, "
                                           "bank_account_id, opis_rachunku) VALUES (?, ?, ?, ?)";
    if (accounts != t.end() && accounts->is_array()) {
        std::int64_t order = 0;
        for (const auto& element : *accounts) {
            if (!element.is_object()) {
                bw::push_backup_warning(r, "bank_accounts",
                                        fmt::format("w kopii: {}", bw::truncate_text(element.dump(), 40)),
                                        "aplikacja pominęła tę pozycję");
                continue;
            }
            bw::BackupRecordReader er{r.label, element, report, BackupEntity::Template};
            const auto account = bw::backup_read_int_in_range(er, "bank_account_id", i64_min, i64_max);
            const auto opis = bw::backup_read_str(er, "opis_rachunku");
            TRY(run_as(c, "Błąd importu rachunku szablonu", account_insert, template_id, order++,
                       follow(ids.bank_accounts, account), opis));
        }
    } else if (accounts != t.end() && !accounts->is_null()) {
        bw::push_backup_value_warning(r, "bank_accounts", bw::BackupWarningReason::Invalid,
                                      "aplikacja pominęła wszystkie rachunki szablonu", &*accounts);
    } else if (const auto single = bw::backup_read_int_in_range(r, "bank_account_id", i64_min, i64_max)) {
        TRY(run_as(c, "Błąd importu rachunku szablonu",
                   "INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku) "
                   "VALUES (?, 0, ?, NULL)",
                   template_id, follow(ids.bank_accounts, *single)));
    }
    for (const auto& party : bw::backup_read_array(r, "additional_subjects", SilentWhenAbsent::No))
        TRY(restore_template_subject(c, report, template_id, party, r.label, ids));
    return {};
}

Result<void> restore_recurring(db::Connection& c, BackupReport& report, std::int64_t company,
                               const nlohmann::json& record, const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& o = record.is_object() ? record : not_object;
    const auto r = bw::backup_record_reader(o, report, BackupEntity::RecurringInvoice);
    const auto lines = prepare_backup_line_items(r);
    std::string mode = bw::backup_read_text_or_default(r, "mode", "draft");
    if (lines.changed) {
        if (mode != "draft")
            bw::push_backup_note(report, fmt::format("Faktura cykliczna {}: nie wszystkie pozycje (albo ich kaucje) z "
                                                     "kopii dało się przywrócić, więc aplikacja przełączyła ją w tryb "
                                                     "szkicu. Sprawdź pozycje przed kolejną fakturą.",
                                                     r.label));
        mode = "draft";
    }
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto flag = [&](std::string_view key, bool fallback) {
        return bw::backup_read_bool(r, key, SilentWhenAbsent::No, fallback);
    };
    const auto full = [&](std::string_view key) { return bw::backup_read_int_in_range(r, key, i64_min, i64_max); };
    const auto id = full("id");
    const auto name = s("name");
    const auto interval_type = bw::backup_read_text_or_default(r, "interval_type", "monthly");
    const auto interval_value = bw::backup_read_int_or_default(r, "interval_value", 1, 1, i32_max);
    const auto day_of_month = bw::backup_read_int_or_default(r, "day_of_month", 1, 1, 31);
    const auto day_of_week = bw::backup_read_int_in_range(r, "day_of_week", i32_min, i32_max);
    const bool business_day = flag("prefer_business_day", true);
    const auto end_date = s("end_date");
    const auto max_occurrences = full("max_occurrences");
    const auto generated = bw::backup_read_int_or_default(r, "occurrences_generated", 0, i64_min, i64_max);
    const auto next_date = s("next_occurrence_date");
    const auto last_at = s("last_generated_at");
    const auto last_invoice = full("last_generated_invoice_id");
    const auto status = bw::backup_read_text_or_default(r, "status", "active");
    const auto contractor = full("contractor_id");
    const auto account = full("bank_account_id");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto method = s("payment_method");
    const auto description = s("payment_description");
    const auto days = bw::backup_read_int_in_range(r, "payment_days", i32_min, i32_max);
    const bool split = flag("is_split_payment", false);
    const auto iban = bw::backup_read_use_iban(r);
    const bool cash = flag("is_cash_accounting", false);
    const bool self_billing = flag("is_self_billing", false);
    const bool reverse = flag("is_reverse_charge", false);
    const auto type = bw::backup_read_text_or_default(r, "invoice_type", "VAT");
    const auto margin = s("margin_procedure_type");
    const auto place = s("issue_place");
    const auto notes = s("notes");
    const bool active = flag("is_active", true);
    const auto created = s("created_at");
    const auto updated = s("updated_at");
    TRY(insert_row(
        c, "Błąd importu faktury cyklicznej", "recurring_invoices", id,
        "INSERT INTO recurring_invoices (id, company_id, name, interval_type, interval_value, day_of_month, "
        "day_of_week, prefer_business_day, end_date, max_occurrences, occurrences_generated, "
        "next_occurrence_date, last_generated_at, last_generated_invoice_id, status, mode, contractor_id, "
        "bank_account_id, currency_code, payment_method, payment_description, payment_days, is_split_payment, "
        "use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, invoice_type, margin_procedure_type, "
        "issue_place, notes, line_items_json, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        company, name, interval_type, interval_value, day_of_month, day_of_week, business_day, end_date,
        max_occurrences, generated, next_date, last_at, follow(ids.invoices, last_invoice), status, mode,
        follow(ids.contractors, contractor), follow(ids.bank_accounts, account), currency, method, description, days,
        split, iban, cash, self_billing, reverse, type, margin, place, notes, lines.json, active, created, updated));
    return {};
}

} // namespace

Result<RestoreOutcome> restore_backup_rows(db::Connection& c, core_events::EventSink& sink, const RestoreInput& in) {
    const std::int64_t company = in.company_id;
    BackupReport report;
    Identifiers ids;
    TRY(delete_company_rows(c, company));
    progress(sink, "company", 0, 1);
    TRY(restore_company(c, report, company, *in.company));

    progress(sink, "contractors", 0, static_cast<std::int64_t>(in.contractors->size()));
    for (const auto& k : *in.contractors) TRY(restore_contractor(c, report, company, k, ids));

    progress(sink, "bank_accounts", 0, static_cast<std::int64_t>(in.bank_accounts->size()));
    for (const auto& a : *in.bank_accounts) {
        if (auto refused = bank_account_refusal(a)) {
            bw::push_backup_note(report, std::move(*refused));
            ids.bank_accounts[a.id] = std::nullopt;
            continue;
        }
        ids.bank_accounts[a.id] = TRY(insert_row(
            c, fmt::format("Błąd importu konta '{}'", a.account_name), "bank_accounts", a.id,
            "INSERT INTO bank_accounts (id, kind, account_name, account_number, iban, swift, bank_name, "
            "identifier, description, currency_code, is_default, is_active, send_opis_rachunku, company_id, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            a.kind, a.account_name, a.account_number, a.iban, a.swift, a.bank_name, a.identifier, a.description,
            a.currency_code, a.is_default, a.is_active, a.send_opis_rachunku, company, a.created_at, a.updated_at));
    }

    const auto& invoices = *in.invoices;
    const auto n = static_cast<std::int64_t>(invoices.size());
    progress(sink, "invoices", 0, n);
    for (std::int64_t i = 0; i < n; ++i) {
        if (i % 100 == 0) progress(sink, "invoices", i, n);
        TRY(restore_invoice(c, report, company, invoices[static_cast<std::size_t>(i)], ids));
    }
    for (const auto& record : invoices) {
        const auto& v = record.invoice;
        if (!v.parent_proforma_id && !v.realized_as_invoice_id) continue;
        const auto changed =
            TRY(run_as(c, fmt::format("Błąd odtwarzania powiązań pro-formy dla faktury '{}'", v.invoice_number),
                       "UPDATE invoices SET parent_proforma_id = ?, realized_as_invoice_id = ? WHERE id = ?",
                       follow(ids.invoices, v.parent_proforma_id), follow(ids.invoices, v.realized_as_invoice_id),
                       follow(ids.invoices, v.id)));
        if (changed != 1)
            bw::push_backup_note(report, fmt::format("Aplikacja nie odtworzyła powiązania pro-formy z fakturą \"{}\" "
                                                     "(id {}).",
                                                     v.invoice_number, v.id));
    }
    for (const auto& l : in.links->advance_links)
        TRY(insert_row(c, "Błąd importu powiązania zaliczkowego", "invoice_advance_links", l.id,
                       "INSERT INTO invoice_advance_links (id, settlement_invoice_id, advance_invoice_id, "
                       "advance_vat_summary, advance_invoice_number, advance_ksef_number, advance_net_total, "
                       "advance_vat_total, advance_gross_total, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       follow(ids.invoices, l.settlement_invoice_id), follow(ids.invoices, l.advance_invoice_id),
                       l.advance_vat_summary, l.advance_invoice_number, l.advance_ksef_number, l.advance_net_total,
                       l.advance_vat_total, l.advance_gross_total, l.created_at));
    for (const auto& l : in.links->correction_links)
        TRY(insert_row(c, "Błąd importu powiązania korygującego", "invoice_correction_links", l.id,
                       "INSERT INTO invoice_correction_links (id, correction_invoice_id, original_invoice_id, "
                       "original_invoice_number, original_issue_date, original_ksef_number, created_at) VALUES (?, ?, "
                       "?, ?, ?, ?, ?)",
                       follow(ids.invoices, l.correction_invoice_id), follow(ids.invoices, l.original_invoice_id),
                       l.original_invoice_number, l.original_issue_date, l.original_ksef_number, l.created_at));

    progress(sink, "products", 0, static_cast<std::int64_t>(in.products->size()));
    for (const auto& p : *in.products) TRY(restore_product(c, report, company, p));
    progress(sink, "templates", 0, static_cast<std::int64_t>(in.templates->size()));
    for (const auto& t : *in.templates) TRY(restore_template(c, report, company, t, ids));
    progress(sink, "recurring", 0, static_cast<std::int64_t>(in.recurring->size()));
    for (const auto& r : *in.recurring) TRY(restore_recurring(c, report, company, r, ids));

    progress(sink, "upo_data", 0, static_cast<std::int64_t>(in.upo_data->size()));
    for (const auto& u : *in.upo_data)
        TRY(run_as(c, "Błąd importu UPO",
                   "INSERT OR IGNORE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
                   "verification_code, upo_timestamp, qr_code_url) VALUES (?, ?, ?, ?, ?, ?)",
                   u.ksef_number, company, u.ksef_reference_number, u.verification_code, u.upo_timestamp,
                   u.qr_code_url));
    // Without a free id an ignoring insert would drop the document silently.
    for (const auto& u : *in.upo)
        TRY(insert_row(c, "Błąd importu UPO (legacy)", "invoice_upo", u.id,
                       "INSERT OR IGNORE INTO invoice_upo (id, invoice_id, ksef_reference_number, upo_xml, "
                       "downloaded_at) VALUES (?, ?, ?, ?, ?)",
                       follow(ids.invoices, u.invoice_id), u.ksef_reference_number, u.upo_xml, u.downloaded_at));

    progress(sink, "sync_state", 0, 1);
    for (const auto& s : in.sync_state->sync_state)
        TRY(insert_row(c, "Błąd importu stanu synchronizacji", "ksef_sync_state", s.id,
                       "INSERT INTO ksef_sync_state (id, company_id, subject_type, permanent_storage_hwm_date, "
                       "last_permanent_storage_date, last_sync_at, last_export_reference, is_truncated, "
                       "total_synced_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       company, s.subject_type, s.permanent_storage_hwm_date, s.last_permanent_storage_date,
                       s.last_sync_at, s.last_export_reference, s.is_truncated, s.total_synced_count, s.created_at,
                       s.updated_at));
    for (const auto& s : in.sync_state->synced_numbers)
        TRY(run_as(c, "Błąd importu zsynchronizowanych numerów",
                   "INSERT OR IGNORE INTO ksef_synced_numbers (company_id, ksef_number, synced_at) VALUES (?, ?, ?)",
                   company, s.ksef_number, s.synced_at));
    return RestoreOutcome{bw::backup_report_lines(report), std::move(ids.renamed_files)};
}

} // namespace app_lib::backup

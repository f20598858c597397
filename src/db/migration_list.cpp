// The ordered list of schema migrations of an environment database.
//
// Every entry is frozen once released: existing databases record the names
// they have applied, so a name, its place in the list and its effect on
// existing rows never change. A new schema change is a new entry at the end.
// Rebuilds (create "<table>_new", copy, drop, rename) rely on the runner's
// connection having foreign keys off.
#include "db/migration_list.hpp"

#include "db/schema_edit.hpp"
#include "db/sqlite.hpp"
#include "util/log.hpp"

namespace app_lib::db {

namespace {

// clang-format off
// The rebuild that migration 088 falls back to where the definitions cannot
// be edited in place (SQLite built to refuse it, or a definition of another
// shape than every earlier version left): the same tables, copied.
constexpr std::string_view rebuild_with_check_comparisons = R"sql(
-- Every row written to these two tables (each synchronised document, each
-- of its lines) ran their CHECK lists of three or more values through a
-- temporary lookup tree built anew per row; the same tests as chains of
-- comparisons cost a fraction. The tables are rebuilt with nothing else changed.
DROP TABLE IF EXISTS invoices_new;
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK ((invoice_type = 'VAT' OR invoice_type = 'VAT_CORRECTING' OR invoice_type = 'ADVANCE' OR invoice_type = 'ADVANCE_CORRECTING' OR invoice_type = 'SETTLEMENT' OR invoice_type = 'SETTLEMENT_CORRECTING' OR invoice_type = 'MARGIN' OR invoice_type = 'RR' OR invoice_type = 'SIMPLIFIED')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK ((payment_method = 'transfer' OR payment_method = 'cash' OR payment_method = 'card' OR payment_method = 'voucher' OR payment_method = 'cheque' OR payment_method = 'credit' OR payment_method = 'mobile' OR payment_method = 'compensation' OR payment_method = 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK ((ksef_status = 'draft' OR ksef_status = 'local' OR ksef_status = 'ready_to_send' OR ksef_status = 'sending' OR ksef_status = 'pending' OR ksef_status = 'accepted' OR ksef_status = 'rejected' OR ksef_status = 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK ((correction_type = '1' OR correction_type = '2' OR correction_type = '3')),
    correction_period TEXT DEFAULT NULL,
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    internal_is_paid INTEGER NOT NULL DEFAULT 0,
    own_party_name TEXT DEFAULT NULL,
    period_start TEXT DEFAULT NULL,
    period_end TEXT DEFAULT NULL,
    document_kind TEXT NOT NULL DEFAULT 'invoice' CHECK (document_kind IN ('invoice', 'proforma')),
    parent_proforma_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    proforma_status TEXT CHECK ((proforma_status = 'pending' OR proforma_status = 'realized' OR proforma_status = 'cancelled') OR proforma_status IS NULL),
    realized_as_invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL
, contractor_address_line1 TEXT DEFAULT NULL, contractor_address_line2 TEXT DEFAULT NULL, amount_due REAL DEFAULT NULL);
-- Ids once given stay given: the new table starts from the old one's sequence.
INSERT INTO sqlite_sequence (name, seq) SELECT 'invoices_new', seq FROM sqlite_sequence WHERE name = 'invoices';
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id, contractor_address_line1, contractor_address_line2, amount_due)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id, contractor_address_line1, contractor_address_line2, amount_due
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
CREATE UNIQUE INDEX idx_invoices_company_ksef ON invoices (company_id, ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_document_kind ON invoices (document_kind);
CREATE INDEX idx_invoices_parent_proforma ON invoices (parent_proforma_id);

DROP TABLE IF EXISTS invoice_line_items_new;
CREATE TABLE invoice_line_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    is_before_correction BOOLEAN NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK ((vat_rate = '23' OR vat_rate = '22' OR vat_rate = '8' OR vat_rate = '7' OR vat_rate = '5' OR vat_rate = '4' OR vat_rate = '3' OR vat_rate = '0' OR vat_rate = '0 KR' OR vat_rate = '0 WDT' OR vat_rate = '0 EX' OR vat_rate = 'zw' OR vat_rate = 'np' OR vat_rate = 'np I' OR vat_rate = 'np II' OR vat_rate = 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT NULL CHECK ((vat_exemption_reason_type = 'statute' OR vat_exemption_reason_type = 'directive' OR vat_exemption_reason_type = 'other')),
    vat_exemption_reason TEXT DEFAULT NULL,
    calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu')), deposit_per_unit REAL DEFAULT NULL,
    UNIQUE (invoice_id, line_number, is_before_correction)
);
INSERT INTO sqlite_sequence (name, seq) SELECT 'invoice_line_items_new', seq FROM sqlite_sequence WHERE name = 'invoice_line_items';
INSERT INTO invoice_line_items_new (id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason, calc_mode, deposit_per_unit)
SELECT id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason, calc_mode, deposit_per_unit
FROM invoice_line_items;
DROP TABLE invoice_line_items;
ALTER TABLE invoice_line_items_new RENAME TO invoice_line_items;
CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
)sql";
// clang-format on

constexpr std::string_view comparison_target = "app_lib::db::migrations";

// The invoices' and lines' fixed lists written as chains of comparisons: a
// `CHECK (x IN (a, b, c, ...))` made SQLite build a small lookup tree for
// every list of three or more values on every row written (five per
// invoice, two per line); the same tests as comparisons cost a fraction.
// Only the definitions change, every row stays where it is.
Result<void> write_check_lists_as_comparisons(Connection& connection) {
    // The lambda is called at once, so that a failing TRY inside it returns from the lambda and
    // not from the whole step. The error lands in in_place, where it can be logged and answered
    // with the rebuild. Written directly in the function body, the same TRY would end the
    // migration at the first refusal and the fallback would never be reached.
    auto in_place = [&]() -> Result<void> {
        // One savepoint spans both tables, so the two edits are treated as a unit and not as two
        // separate successes. It nests inside a transaction that may already be open on the
        // connection, which a plain BEGIN could not do in SQLite.
        auto part = TRY(Savepoint::begin(connection));
        // These are the same two tables that the fallback script rebuilds. A table added to one of
        // the two routes must be added to the other, or the resulting schema would depend on which
        // route a database took.
        for (std::string_view table : {"invoices", "invoice_line_items"}) {
            // SQLite keeps the text of each CREATE TABLE in sqlite_master and extends it when a
            // column is added. Reading it from the database means the edit starts from the
            // definition that is really there, including columns appended by ALTER TABLE such as
            // amount_due from migration 082, instead of from a copy in the code. The table name is
            // bound as a parameter, and a failed read takes the fallback like any other error in
            // this block.
            const auto sql = TRY(connection.query_scalar<std::string>(
                "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(table)));
            // Only lists of three or more values are meant to change. As the fallback script
            // shows, correction_type IN ('1', '2', '3') becomes (correction_type = '1' OR
            // correction_type = '2' OR correction_type = '3'), while direction IN ('issued',
            // 'received') stays as it is. Both forms give NULL for a NULL value, and a CHECK
            // passes on NULL, so nullable columns such as correction_type still accept it. Rows
            // that satisfied the old definition therefore satisfy the new one, which is what
            // allows the definition to change without touching or testing the rows.
            TRY(redefine_table_in_place(connection, table, check_lists_as_comparisons(sql)));
        }
        // Reached only when both tables were redefined. The outcome of the release is the outcome
        // of the whole block, so a release that fails also leads to the rebuild and is not taken
        // for success.
        return part.release();
    }();
    // The in-place edit is complete and there is nothing to copy. The rebuild must not run after
    // it, as it would copy both tables in full for no change in the result.
    if (in_place) return {};
    // A refusal here is expected on some SQLite builds and does not fail the migration, so it is
    // logged as a warning with its reason. The message is written before the rebuild starts, so
    // the reason for the fallback is on record even if the rebuild then fails and returns an error
    // of its own.
    log::warn(comparison_target,
              "Migracja 088: nie udało się zmienić definicji tabel w miejscu ({}); tabele zostaną przebudowane",
              in_place.error().text());
    // The script's column lists are fixed to the schema as it stands after migration 087, which is
    // why a later column must not be added to them. Foreign keys have to be off: with them on,
    // DROP TABLE invoices would first delete its rows and cascade into the lines, links and bank
    // accounts. The id sequence is copied before the rows: with a sequence of 120 and a highest
    // remaining id of 100, the next invoice gets 121 and not 101. Indexes vanish with the old
    // table, so the script creates each again. Its result is the migration's result; there is no
    // further fallback.
    return connection.execute_batch(rebuild_with_check_comparisons);
}

// clang-format off
constexpr Migration migrations[] = {
{"001_initial", R"sql(
-- A single-row company table; later migrations turn it into one row per company.
CREATE TABLE company_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    company_name TEXT NOT NULL DEFAULT '',
    nip TEXT NOT NULL DEFAULT '',
    regon TEXT DEFAULT '',
    krs TEXT DEFAULT '',
    street TEXT NOT NULL DEFAULT '',
    building_number TEXT NOT NULL DEFAULT '',
    apartment_number TEXT DEFAULT '',
    postal_code TEXT NOT NULL DEFAULT '',
    city TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT 'PL',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    ksef_token_encrypted TEXT DEFAULT '',
    ksef_environment TEXT NOT NULL DEFAULT 'production' CHECK (ksef_environment IN ('test', 'demo', 'production')),
    invoice_number_pattern TEXT NOT NULL DEFAULT 'FV/{YYYY}/{MM}/{NNN}',
    next_invoice_sequence INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO company_config (id) VALUES (1);
CREATE TABLE contractors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    short_name TEXT DEFAULT '',
    nip TEXT DEFAULT '',
    tax_id_type TEXT DEFAULT 'NIP' CHECK (tax_id_type IN ('NIP', 'PESEL', 'VAT_EU', 'OTHER', 'NONE')),
    tax_id_value TEXT DEFAULT '',
    regon TEXT DEFAULT '',
    street TEXT DEFAULT '',
    building_number TEXT DEFAULT '',
    apartment_number TEXT DEFAULT '',
    postal_code TEXT DEFAULT '',
    city TEXT DEFAULT '',
    country_code TEXT NOT NULL DEFAULT 'PL',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_name TEXT NOT NULL,
    iban TEXT NOT NULL,
    swift TEXT DEFAULT '',
    bank_name TEXT DEFAULT '',
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    is_default INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL UNIQUE,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE invoice_line_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK (vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', 'zw', 'np', 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    UNIQUE (invoice_id, line_number)
);
CREATE TABLE invoice_vat_summary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    vat_rate TEXT NOT NULL,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    UNIQUE (invoice_id, vat_rate)
);
CREATE TABLE ksef_sync_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subject_type TEXT NOT NULL UNIQUE CHECK (subject_type IN ('Subject1', 'Subject2', 'Subject3', 'AuthorizedSubject')),
    permanent_storage_hwm_date TEXT DEFAULT NULL,
    last_permanent_storage_date TEXT DEFAULT NULL,
    last_sync_at TEXT DEFAULT NULL,
    last_export_reference TEXT DEFAULT NULL,
    is_truncated INTEGER NOT NULL DEFAULT 0,
    total_synced_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE ksef_synced_numbers (
    ksef_number TEXT PRIMARY KEY,
    synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE invoice_upo (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id),
    ksef_reference_number TEXT NOT NULL,
    upo_xml TEXT DEFAULT NULL,
    downloaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_contractors_nip ON contractors (nip) WHERE nip != '';
CREATE INDEX idx_contractors_name ON contractors (name);
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
)sql"},
{"002_multi_company", R"sql(
-- One row per company; existing data belongs to company 1, existing contractors are shared.
CREATE TABLE company_config_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_name TEXT NOT NULL DEFAULT '',
    nip TEXT NOT NULL DEFAULT '',
    regon TEXT DEFAULT '',
    krs TEXT DEFAULT '',
    street TEXT NOT NULL DEFAULT '',
    building_number TEXT NOT NULL DEFAULT '',
    apartment_number TEXT DEFAULT '',
    postal_code TEXT NOT NULL DEFAULT '',
    city TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT 'PL',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    ksef_token_encrypted TEXT DEFAULT '',
    ksef_environment TEXT NOT NULL DEFAULT 'production' CHECK (ksef_environment IN ('test', 'demo', 'production')),
    invoice_number_pattern TEXT NOT NULL DEFAULT 'FV/{YYYY}/{MM}/{NNN}',
    next_invoice_sequence INTEGER NOT NULL DEFAULT 1,
    accent_color TEXT NOT NULL DEFAULT 'blue' CHECK (accent_color IN ('blue', 'green', 'amber', 'red', 'purple', 'pink', 'teal', 'indigo', 'orange', 'cyan')),
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO company_config_new (id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city, country_code, email, phone, ksef_token_encrypted, ksef_environment, invoice_number_pattern, next_invoice_sequence, created_at, updated_at)
SELECT id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city, country_code, email, phone, ksef_token_encrypted, ksef_environment, invoice_number_pattern, next_invoice_sequence, created_at, updated_at
FROM company_config;
DROP TABLE company_config;
ALTER TABLE company_config_new RENAME TO company_config;
ALTER TABLE invoices ADD COLUMN company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id);
ALTER TABLE bank_accounts ADD COLUMN company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id);
ALTER TABLE contractors ADD COLUMN company_id INTEGER DEFAULT NULL REFERENCES company_config(id);
CREATE TABLE ksef_sync_state_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    subject_type TEXT NOT NULL CHECK (subject_type IN ('Subject1', 'Subject2', 'Subject3', 'AuthorizedSubject')),
    permanent_storage_hwm_date TEXT DEFAULT NULL,
    last_permanent_storage_date TEXT DEFAULT NULL,
    last_sync_at TEXT DEFAULT NULL,
    last_export_reference TEXT DEFAULT NULL,
    is_truncated INTEGER NOT NULL DEFAULT 0,
    total_synced_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (company_id, subject_type)
);
INSERT INTO ksef_sync_state_new (id, company_id, subject_type, permanent_storage_hwm_date, last_permanent_storage_date, last_sync_at, last_export_reference, is_truncated, total_synced_count, created_at, updated_at)
SELECT id, 1, subject_type, permanent_storage_hwm_date, last_permanent_storage_date, last_sync_at, last_export_reference, is_truncated, total_synced_count, created_at, updated_at
FROM ksef_sync_state;
DROP TABLE ksef_sync_state;
ALTER TABLE ksef_sync_state_new RENAME TO ksef_sync_state;
CREATE TABLE IF NOT EXISTS app_preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO app_preferences (key, value) VALUES ('active_company_id', '1');
CREATE INDEX IF NOT EXISTS idx_invoices_company ON invoices (company_id);
CREATE INDEX IF NOT EXISTS idx_bank_accounts_company ON bank_accounts (company_id);
CREATE INDEX IF NOT EXISTS idx_contractors_company ON contractors (company_id);
)sql"},
{"003_exchange_rate_table_no", R"sql(
ALTER TABLE invoices ADD COLUMN exchange_rate_table_no TEXT DEFAULT NULL;
)sql"},
{"004_contractor_snapshot", R"sql(
ALTER TABLE invoices ADD COLUMN contractor_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_short_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_nip TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_tax_id_type TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_tax_id_value TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_street TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_building_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_apartment_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_postal_code TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_city TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_country_code TEXT DEFAULT NULL;
UPDATE invoices SET
    contractor_name = (SELECT c.name FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_short_name = (SELECT c.short_name FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_nip = (SELECT c.nip FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_tax_id_type = (SELECT c.tax_id_type FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_tax_id_value = (SELECT c.tax_id_value FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_street = (SELECT c.street FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_building_number = (SELECT c.building_number FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_apartment_number = (SELECT c.apartment_number FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_postal_code = (SELECT c.postal_code FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_city = (SELECT c.city FROM contractors c WHERE c.id = invoices.contractor_id),
    contractor_country_code = (SELECT c.country_code FROM contractors c WHERE c.id = invoices.contractor_id)
WHERE contractor_id IN (SELECT id FROM contractors);
)sql"},
{"005_bank_account_number", R"sql(
ALTER TABLE bank_accounts ADD COLUMN account_number TEXT NOT NULL DEFAULT '';
-- A 26-digit domestic number stored as IBAN moves to its own column.
UPDATE bank_accounts SET account_number = iban, iban = ''
WHERE length(iban) = 26 AND iban NOT GLOB '*[^0-9]*';
)sql"},
{"006_bank_account_snapshot", R"sql(
ALTER TABLE invoices ADD COLUMN bank_account_name TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_account_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_iban TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_swift TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN bank_name TEXT DEFAULT NULL;
UPDATE invoices SET
    bank_account_name = (SELECT b.account_name FROM bank_accounts b WHERE b.id = invoices.bank_account_id),
    bank_account_number = (SELECT b.account_number FROM bank_accounts b WHERE b.id = invoices.bank_account_id),
    bank_iban = (SELECT b.iban FROM bank_accounts b WHERE b.id = invoices.bank_account_id),
    bank_swift = (SELECT b.swift FROM bank_accounts b WHERE b.id = invoices.bank_account_id),
    bank_name = (SELECT b.bank_name FROM bank_accounts b WHERE b.id = invoices.bank_account_id)
WHERE bank_account_id IN (SELECT id FROM bank_accounts);
)sql"},
{"007_upo_fields", R"sql(
ALTER TABLE invoices ADD COLUMN qr_code_url TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN verification_code TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN upo_timestamp TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN upo_xml TEXT DEFAULT NULL;
CREATE INDEX IF NOT EXISTS idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
)sql"},
{"008_ksef_synced_numbers_company_id", R"sql(
-- Each number goes to the company of the invoice that carries it, else to company 1.
CREATE TABLE ksef_synced_numbers_new (
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    ksef_number TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);
INSERT OR IGNORE INTO ksef_synced_numbers_new (company_id, ksef_number, synced_at)
SELECT coalesce(i.company_id, 1), s.ksef_number, s.synced_at
FROM ksef_synced_numbers s LEFT JOIN invoices i ON i.ksef_number = s.ksef_number;
DROP TABLE ksef_synced_numbers;
ALTER TABLE ksef_synced_numbers_new RENAME TO ksef_synced_numbers;
)sql"},
{"009_oldest_synced_date", R"sql(
ALTER TABLE ksef_sync_state ADD COLUMN oldest_synced_date TEXT DEFAULT NULL;
UPDATE ksef_sync_state SET oldest_synced_date = '2026-01-01T00:00:00Z' WHERE permanent_storage_hwm_date IS NOT NULL;
)sql"},
{"010_use_iban", R"sql(
ALTER TABLE invoices ADD COLUMN use_iban INTEGER DEFAULT 0;
)sql"},
{"011_opis_rachunku", R"sql(
ALTER TABLE bank_accounts ADD COLUMN send_opis_rachunku INTEGER NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN bank_opis_rachunku TEXT;
)sql"},
{"012_ksef_additional_fields", R"sql(
ALTER TABLE invoices ADD COLUMN is_cash_accounting INTEGER DEFAULT 0;
ALTER TABLE invoices ADD COLUMN is_self_billing INTEGER DEFAULT 0;
ALTER TABLE invoices ADD COLUMN is_reverse_charge INTEGER DEFAULT 0;
ALTER TABLE invoices ADD COLUMN issue_place TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN xml_creation_timestamp TEXT DEFAULT NULL;
)sql"},
{"013_vat_exchange_rate", R"sql(
ALTER TABLE invoices ADD COLUMN vat_exchange_rate REAL DEFAULT NULL;
)sql"},
{"014_is_read", R"sql(
-- Existing invoices count as read.
ALTER TABLE invoices ADD COLUMN is_read INTEGER DEFAULT 1;
)sql"},
{"015_vat_exemption_reason", R"sql(
ALTER TABLE invoice_line_items ADD COLUMN vat_exemption_reason_type TEXT DEFAULT NULL CHECK (vat_exemption_reason_type IN ('statute', 'directive', 'other'));
ALTER TABLE invoice_line_items ADD COLUMN vat_exemption_reason TEXT DEFAULT NULL;
)sql"},
{"016_margin_procedure", R"sql(
ALTER TABLE invoices ADD COLUMN margin_procedure_type TEXT DEFAULT NULL;
)sql"},
{"017_nbp_rate", R"sql(
ALTER TABLE invoices ADD COLUMN nbp_rate REAL DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN nbp_rate_date TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN nbp_rate_table_no TEXT DEFAULT NULL;
)sql"},
{"018_invoice_templates", R"sql(
CREATE TABLE IF NOT EXISTS invoice_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    name TEXT NOT NULL,
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    payment_method TEXT,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    use_iban INTEGER,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    invoice_type TEXT NOT NULL DEFAULT 'VAT',
    margin_procedure_type TEXT,
    issue_place TEXT,
    notes TEXT,
    line_items_json TEXT NOT NULL DEFAULT '[]',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (company_id, name)
);
)sql"},
{"019_cleanup_empty_company", R"sql(
-- A company without a name and NIP is a leftover of the single-company schema.
-- Foreign keys are off here: invoices of a removed company are repaired by 023.
UPDATE contractors SET company_id = NULL
WHERE company_id IN (SELECT id FROM company_config WHERE trim(coalesce(company_name, ''), ' ' || char(9, 10, 13)) = '' AND trim(coalesce(nip, ''), ' ' || char(9, 10, 13)) = '');
DELETE FROM bank_accounts
WHERE company_id IN (SELECT id FROM company_config WHERE trim(coalesce(company_name, ''), ' ' || char(9, 10, 13)) = '' AND trim(coalesce(nip, ''), ' ' || char(9, 10, 13)) = '');
DELETE FROM company_config WHERE trim(coalesce(company_name, ''), ' ' || char(9, 10, 13)) = '' AND trim(coalesce(nip, ''), ' ' || char(9, 10, 13)) = '';
DELETE FROM app_preferences
WHERE key = 'active_company_id'
  AND CAST(value AS INTEGER) NOT IN (SELECT id FROM company_config WHERE is_active = 1);
)sql"},
{"020_invoice_upo_data", R"sql(
CREATE TABLE IF NOT EXISTS invoice_upo_data (
    ksef_number TEXT NOT NULL,
    company_id INTEGER NOT NULL,
    ksef_reference_number TEXT,
    verification_code TEXT NOT NULL,
    upo_timestamp TEXT NOT NULL,
    qr_code_url TEXT,
    upo_xml TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (ksef_number, company_id)
);
)sql"},
{"021_invoice_attachments", R"sql(
CREATE TABLE IF NOT EXISTS invoice_attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL,
    company_id INTEGER NOT NULL,
    attachment_type TEXT NOT NULL DEFAULT 'invoice',
    filename TEXT NOT NULL,
    original_name TEXT NOT NULL,
    mime_type TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (invoice_id) REFERENCES invoices(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_invoice_attachments_invoice_id ON invoice_attachments (invoice_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_invoice_attachments_unique_type ON invoice_attachments (invoice_id, attachment_type);
)sql"},
{"022_add_local_ksef_status", R"sql(
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL UNIQUE,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER,
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    bank_account_name TEXT DEFAULT NULL,
    bank_account_number TEXT DEFAULT NULL,
    bank_iban TEXT DEFAULT NULL,
    bank_swift TEXT DEFAULT NULL,
    bank_name TEXT DEFAULT NULL,
    bank_opis_rachunku TEXT,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, coalesce(use_iban, 0), coalesce(is_cash_accounting, 0), coalesce(is_self_billing, 0), coalesce(is_reverse_charge, 0), issue_place, xml_creation_timestamp, vat_exchange_rate, coalesce(is_read, 0), margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
-- Received drafts were never meant to be sent.
UPDATE invoices SET ksef_status = 'local' WHERE direction = 'received' AND ksef_status = 'draft';
)sql"},
{"023_restore_invoice_company_fk", R"sql(
UPDATE invoices SET company_id = 1 WHERE company_id IS NULL;
UPDATE invoices SET company_id = (SELECT min(id) FROM company_config)
WHERE company_id NOT IN (SELECT id FROM company_config)
  AND EXISTS (SELECT 1 FROM company_config);
UPDATE invoices SET contractor_id = NULL
WHERE contractor_id IS NOT NULL AND contractor_id NOT IN (SELECT id FROM contractors);
UPDATE invoices SET bank_account_id = NULL
WHERE bank_account_id IS NOT NULL AND bank_account_id NOT IN (SELECT id FROM bank_accounts);
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL UNIQUE,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    bank_account_name TEXT DEFAULT NULL,
    bank_account_number TEXT DEFAULT NULL,
    bank_iban TEXT DEFAULT NULL,
    bank_swift TEXT DEFAULT NULL,
    bank_name TEXT DEFAULT NULL,
    bank_opis_rachunku TEXT,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
)sql"},
{"024_fix_contractor_nip_consistency", R"sql(
-- For tax-id type NIP the NIP snapshot and the tax identifier must agree.
UPDATE invoices SET contractor_nip = contractor_tax_id_value
WHERE contractor_tax_id_type = 'NIP' AND trim(coalesce(contractor_nip, ''), ' ' || char(9, 10, 13)) = '' AND trim(coalesce(contractor_tax_id_value, ''), ' ' || char(9, 10, 13)) != '';
UPDATE invoices SET contractor_tax_id_value = contractor_nip
WHERE contractor_tax_id_type = 'NIP' AND trim(coalesce(contractor_tax_id_value, ''), ' ' || char(9, 10, 13)) = '' AND trim(coalesce(contractor_nip, ''), ' ' || char(9, 10, 13)) != '';
UPDATE invoices SET contractor_nip = contractor_tax_id_value
WHERE contractor_tax_id_type = 'NIP'
  AND trim(coalesce(contractor_nip, ''), ' ' || char(9, 10, 13)) != ''
  AND trim(coalesce(contractor_tax_id_value, ''), ' ' || char(9, 10, 13)) != ''
  AND contractor_nip != contractor_tax_id_value;
UPDATE invoices SET contractor_nip = NULL
WHERE contractor_tax_id_type IS NOT NULL AND contractor_tax_id_type != 'NIP';
)sql"},
{"025_add_payment_date", R"sql(
ALTER TABLE invoices ADD COLUMN payment_date TEXT DEFAULT NULL;
)sql"},
{"026_add_invoice_metadata_fields", R"sql(
ALTER TABLE invoices ADD COLUMN payment_description TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN system_info TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN client_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN additional_descriptions TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN order_number TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN order_date TEXT DEFAULT NULL;
)sql"},
{"027_add_ready_to_send_status", R"sql(
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL UNIQUE,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    bank_account_name TEXT DEFAULT NULL,
    bank_account_number TEXT DEFAULT NULL,
    bank_iban TEXT DEFAULT NULL,
    bank_swift TEXT DEFAULT NULL,
    bank_name TEXT DEFAULT NULL,
    bank_opis_rachunku TEXT,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
)sql"},
{"028_ksef_certificates", R"sql(
CREATE TABLE IF NOT EXISTS ksef_certificates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    certificate_der_encrypted TEXT DEFAULT NULL,
    private_key_encrypted TEXT DEFAULT NULL,
    serial_number TEXT DEFAULT NULL,
    subject TEXT DEFAULT NULL,
    issuer TEXT DEFAULT NULL,
    valid_from TEXT DEFAULT NULL,
    valid_to TEXT DEFAULT NULL,
    enrollment_reference TEXT DEFAULT NULL,
    enrollment_status TEXT NOT NULL DEFAULT 'pending' CHECK (enrollment_status IN ('pending', 'generating', 'submitted', 'ready', 'active', 'revoked', 'expired', 'failed')),
    enrollment_error TEXT DEFAULT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (company_id, serial_number)
);
)sql"},
{"029_recurring_invoices", R"sql(
CREATE TABLE IF NOT EXISTS recurring_invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    name TEXT NOT NULL,
    interval_type TEXT NOT NULL DEFAULT 'monthly',
    interval_value INTEGER NOT NULL DEFAULT 1,
    day_of_month INTEGER NOT NULL DEFAULT 1,
    prefer_business_day INTEGER NOT NULL DEFAULT 1,
    end_date TEXT,
    max_occurrences INTEGER,
    occurrences_generated INTEGER NOT NULL DEFAULT 0,
    next_occurrence_date TEXT,
    last_generated_at TEXT,
    last_generated_invoice_id INTEGER REFERENCES invoices(id),
    status TEXT NOT NULL DEFAULT 'active',
    mode TEXT NOT NULL DEFAULT 'draft',
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    payment_method TEXT,
    payment_days INTEGER,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    use_iban INTEGER,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    invoice_type TEXT NOT NULL DEFAULT 'VAT',
    margin_procedure_type TEXT,
    issue_place TEXT,
    notes TEXT,
    line_items_json TEXT NOT NULL DEFAULT '[]',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"},
{"030_recurring_day_of_week", R"sql(
ALTER TABLE recurring_invoices ADD COLUMN day_of_week INTEGER;
)sql"},
{"031_products", R"sql(
CREATE TABLE IF NOT EXISTS products (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER,
    name TEXT NOT NULL,
    unit TEXT DEFAULT 'szt.',
    unit_net_price REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23',
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    cn_code TEXT DEFAULT '',
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    discount_percent REAL,
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT '',
    vat_exemption_reason TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (company_id) REFERENCES company_config(id)
);
CREATE INDEX IF NOT EXISTS idx_products_company ON products (company_id);
CREATE INDEX IF NOT EXISTS idx_products_name ON products (name);
)sql"},
{"032_product_quantity", R"sql(
ALTER TABLE products ADD COLUMN quantity REAL DEFAULT NULL;
)sql"},
{"033_invoice_advance_links", R"sql(
CREATE TABLE IF NOT EXISTS invoice_advance_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    settlement_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    advance_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE RESTRICT,
    advance_vat_summary TEXT NOT NULL,
    advance_invoice_number TEXT NOT NULL,
    advance_net_total REAL NOT NULL,
    advance_vat_total REAL NOT NULL,
    advance_gross_total REAL NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (settlement_invoice_id, advance_invoice_id)
);
)sql"},
{"034_advance_link_ksef_number", R"sql(
ALTER TABLE invoice_advance_links ADD COLUMN advance_ksef_number TEXT DEFAULT NULL;
)sql"},
{"035_invoice_corrections", R"sql(
CREATE TABLE IF NOT EXISTS invoice_correction_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    correction_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    original_invoice_id INTEGER REFERENCES invoices(id) ON DELETE RESTRICT,
    original_invoice_number TEXT NOT NULL,
    original_issue_date TEXT NOT NULL,
    original_ksef_number TEXT DEFAULT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (correction_invoice_id, original_invoice_number, original_issue_date)
);
CREATE INDEX IF NOT EXISTS idx_correction_links_correction ON invoice_correction_links (correction_invoice_id);
CREATE INDEX IF NOT EXISTS idx_correction_links_original ON invoice_correction_links (original_invoice_id);
ALTER TABLE invoices ADD COLUMN correction_reason TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3'));
ALTER TABLE invoices ADD COLUMN correction_period TEXT DEFAULT NULL;
)sql"},
{"036_settlement_correcting_type", R"sql(
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL UNIQUE,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'SETTLEMENT_CORRECTING', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    bank_account_name TEXT DEFAULT NULL,
    bank_account_number TEXT DEFAULT NULL,
    bank_iban TEXT DEFAULT NULL,
    bank_swift TEXT DEFAULT NULL,
    bank_name TEXT DEFAULT NULL,
    bank_opis_rachunku TEXT,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3')),
    correction_period TEXT DEFAULT NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, bank_account_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, bank_opis_rachunku, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
)sql"},
{"037_additional_subjects", R"sql(
CREATE TABLE IF NOT EXISTS invoice_additional_subjects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    contractor_id INTEGER REFERENCES contractors(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    short_name TEXT,
    nip TEXT,
    tax_id_type TEXT NOT NULL DEFAULT 'NIP',
    tax_id_value TEXT,
    country_code TEXT NOT NULL DEFAULT 'PL',
    street TEXT,
    building_number TEXT,
    apartment_number TEXT,
    postal_code TEXT,
    city TEXT,
    rola INTEGER NOT NULL,
    rola_inna TEXT,
    opis_roli TEXT,
    udzial TEXT,
    nr_klienta TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS template_additional_subjects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_id INTEGER NOT NULL REFERENCES invoice_templates(id) ON DELETE CASCADE,
    contractor_id INTEGER REFERENCES contractors(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    short_name TEXT,
    nip TEXT,
    tax_id_type TEXT NOT NULL DEFAULT 'NIP',
    tax_id_value TEXT,
    country_code TEXT NOT NULL DEFAULT 'PL',
    street TEXT,
    building_number TEXT,
    apartment_number TEXT,
    postal_code TEXT,
    city TEXT,
    rola INTEGER NOT NULL,
    rola_inna TEXT,
    opis_roli TEXT,
    udzial TEXT,
    nr_klienta TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_invoice_additional_subjects_invoice_id ON invoice_additional_subjects (invoice_id);
CREATE INDEX IF NOT EXISTS idx_template_additional_subjects_template_id ON template_additional_subjects (template_id);
ALTER TABLE contractors ADD COLUMN is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE contractors ADD COLUMN is_gv BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN contractor_is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoices ADD COLUMN contractor_is_gv BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoice_templates ADD COLUMN contractor_is_jst BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE invoice_templates ADD COLUMN contractor_is_gv BOOLEAN NOT NULL DEFAULT 0;
)sql"},
{"038_certificate_type", R"sql(
-- Certificates stored so far are authentication certificates.
ALTER TABLE ksef_certificates ADD COLUMN certificate_type TEXT NOT NULL DEFAULT 'authentication' CHECK (certificate_type IN ('authentication', 'offline'));
CREATE UNIQUE INDEX IF NOT EXISTS idx_ksef_certificates_company_type ON ksef_certificates (company_id, certificate_type) WHERE enrollment_status IN ('active', 'ready');
)sql"},
{"039_internal_is_paid", R"sql(
ALTER TABLE invoices ADD COLUMN internal_is_paid INTEGER NOT NULL DEFAULT 0;
UPDATE invoices SET internal_is_paid = is_paid;
)sql"},
{"040_is_before_correction", R"sql(
CREATE TABLE invoice_line_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    is_before_correction BOOLEAN NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK (vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', 'zw', 'np', 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT NULL CHECK (vat_exemption_reason_type IN ('statute', 'directive', 'other')),
    vat_exemption_reason TEXT DEFAULT NULL,
    UNIQUE (invoice_id, line_number, is_before_correction)
);
INSERT INTO invoice_line_items_new (id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason)
SELECT id, invoice_id, line_number, 0, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason
FROM invoice_line_items;
DROP TABLE invoice_line_items;
ALTER TABLE invoice_line_items_new RENAME TO invoice_line_items;
CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
)sql"},
{"041_download_filename_pattern", R"sql(
ALTER TABLE company_config ADD COLUMN download_filename_pattern TEXT NOT NULL DEFAULT '{KIERUNEK}-{NUMER}';
)sql"},
{"042_smtp_config", R"sql(
CREATE TABLE IF NOT EXISTS smtp_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL UNIQUE,
    host TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 587,
    encryption TEXT NOT NULL DEFAULT 'starttls',
    username TEXT NOT NULL DEFAULT '',
    password_encrypted TEXT NOT NULL DEFAULT '',
    sender_email TEXT NOT NULL DEFAULT '',
    sender_name TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_send_after_ksef INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"},
{"043_contractor_email_language", R"sql(
ALTER TABLE contractors ADD COLUMN email_language TEXT NOT NULL DEFAULT 'pl';
)sql"},
{"044_fix_smtp_config_fk", R"sql(
CREATE TABLE smtp_config_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL UNIQUE,
    host TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 587,
    encryption TEXT NOT NULL DEFAULT 'starttls',
    username TEXT NOT NULL DEFAULT '',
    password_encrypted TEXT NOT NULL DEFAULT '',
    sender_email TEXT NOT NULL DEFAULT '',
    sender_name TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_send_after_ksef INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (company_id) REFERENCES company_config(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO smtp_config_new (id, company_id, host, port, encryption, username, password_encrypted, sender_email, sender_name, enabled, auto_send_after_ksef, created_at, updated_at)
SELECT id, company_id, host, port, encryption, username, password_encrypted, sender_email, sender_name, enabled, auto_send_after_ksef, created_at, updated_at
FROM smtp_config;
DROP TABLE smtp_config;
ALTER TABLE smtp_config_new RENAME TO smtp_config;
)sql"},
{"045_smtp_email_templates", R"sql(
ALTER TABLE smtp_config ADD COLUMN template_subject_pl TEXT NOT NULL DEFAULT 'Faktura {NUMER} od {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_pl TEXT NOT NULL DEFAULT 'Dzien dobry,

w zalaczeniu przesylamy fakture nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z powazaniem,
{FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_subject_en TEXT NOT NULL DEFAULT 'Invoice {NUMER} from {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_en TEXT NOT NULL DEFAULT 'Dear Sir/Madam,

Please find attached invoice no. {NUMER} dated {DATA}.
Total amount: {KWOTA}.

Best regards,
{FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_subject_de TEXT NOT NULL DEFAULT 'Rechnung {NUMER} von {FIRMA}';
ALTER TABLE smtp_config ADD COLUMN template_body_de TEXT NOT NULL DEFAULT 'Sehr geehrte Damen und Herren,

anbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.
Bruttobetrag: {KWOTA}.

Mit freundlichen Grüßen,
{FIRMA}';
)sql"},
{"046_last_sequence_period", R"sql(
ALTER TABLE company_config ADD COLUMN last_sequence_period TEXT NOT NULL DEFAULT '';
)sql"},
{"047_per_company_last_sync", R"sql(
ALTER TABLE company_config ADD COLUMN last_background_sync_at TEXT;
)sql"},
{"048_white_label", R"sql(
ALTER TABLE company_config ADD COLUMN logo_filename TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN invoice_extra_text TEXT DEFAULT NULL;
)sql"},
{"049_sidebar_logo", R"sql(
ALTER TABLE company_config ADD COLUMN sidebar_logo_filename TEXT DEFAULT NULL;
)sql"},
{"050_vat_exemption_defaults", R"sql(
ALTER TABLE company_config ADD COLUMN last_vat_exemption_reason_type TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN last_vat_exemption_reason TEXT DEFAULT NULL;
)sql"},
{"051_line_calc_mode", R"sql(
ALTER TABLE invoice_line_items ADD COLUMN calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu'));
)sql"},
{"052_correction_numbering", R"sql(
ALTER TABLE company_config ADD COLUMN correction_number_pattern TEXT NULL;
ALTER TABLE company_config ADD COLUMN next_correction_sequence INTEGER NULL;
ALTER TABLE company_config ADD COLUMN last_correction_period TEXT NULL;
)sql"},
{"053_invoice_bank_accounts", R"sql(
CREATE TABLE IF NOT EXISTS invoice_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL,
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    account_name TEXT,
    account_number TEXT,
    iban TEXT,
    swift TEXT,
    bank_name TEXT,
    opis_rachunku TEXT,
    currency_code TEXT,
    UNIQUE (invoice_id, display_order)
);
CREATE INDEX IF NOT EXISTS idx_invoice_bank_accounts_invoice ON invoice_bank_accounts (invoice_id);
-- Invoices with a stored bank snapshot keep it as their first account.
INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code)
SELECT i.id, 0, i.bank_account_id, i.bank_account_name, i.bank_account_number, i.bank_iban, i.bank_swift, i.bank_name,
       i.bank_opis_rachunku, (SELECT b.currency_code FROM bank_accounts b WHERE b.id = i.bank_account_id)
FROM invoices i
WHERE (i.bank_account_name IS NOT NULL OR i.bank_account_number IS NOT NULL OR i.bank_iban IS NOT NULL OR i.bank_swift IS NOT NULL OR i.bank_name IS NOT NULL OR i.bank_opis_rachunku IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM invoice_bank_accounts x WHERE x.invoice_id = i.id AND x.display_order = 0);
-- Invoices that only name an account get a snapshot of it as it is now.
INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code)
SELECT i.id, 0, b.id, nullif(b.account_name, ''), nullif(b.account_number, ''), nullif(b.iban, ''), b.swift, b.bank_name,
       CASE WHEN b.send_opis_rachunku = 1 AND b.account_name != '' THEN b.account_name END, b.currency_code
FROM invoices i JOIN bank_accounts b ON b.id = i.bank_account_id
WHERE i.bank_account_name IS NULL AND i.bank_account_number IS NULL AND i.bank_iban IS NULL AND i.bank_swift IS NULL AND i.bank_name IS NULL AND i.bank_opis_rachunku IS NULL
  AND NOT EXISTS (SELECT 1 FROM invoice_bank_accounts x WHERE x.invoice_id = i.id AND x.display_order = 0);
)sql"},
{"054_template_bank_accounts", R"sql(
CREATE TABLE IF NOT EXISTS template_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_id INTEGER NOT NULL REFERENCES invoice_templates(id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL,
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    opis_rachunku TEXT,
    UNIQUE (template_id, display_order)
);
CREATE INDEX IF NOT EXISTS idx_template_bank_accounts_template ON template_bank_accounts (template_id);
INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku)
SELECT t.id, 0, t.bank_account_id, NULL
FROM invoice_templates t
WHERE t.bank_account_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM template_bank_accounts x WHERE x.template_id = t.id AND x.display_order = 0);
)sql"},
{"055_drop_legacy_bank_columns", R"sql(
-- The accounts live in invoice_bank_accounts and template_bank_accounts now.
ALTER TABLE invoices DROP COLUMN bank_account_id;
ALTER TABLE invoices DROP COLUMN bank_account_name;
ALTER TABLE invoices DROP COLUMN bank_account_number;
ALTER TABLE invoices DROP COLUMN bank_iban;
ALTER TABLE invoices DROP COLUMN bank_swift;
ALTER TABLE invoices DROP COLUMN bank_name;
ALTER TABLE invoices DROP COLUMN bank_opis_rachunku;
ALTER TABLE invoice_templates DROP COLUMN bank_account_id;
)sql"},
{"056_company_scoped_ksef_number", R"sql(
-- The same KSeF document may be stored once per company.
DROP TABLE IF EXISTS invoices_new;
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'SETTLEMENT_CORRECTING', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3')),
    correction_period TEXT DEFAULT NULL,
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    internal_is_paid INTEGER NOT NULL DEFAULT 0
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
CREATE UNIQUE INDEX idx_invoices_company_ksef ON invoices (company_id, ksef_number) WHERE ksef_number IS NOT NULL;
)sql"},
{"057_same_nip_profile_routing", R"sql(
CREATE TABLE IF NOT EXISTS profile_name_routes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    company_id INTEGER NOT NULL REFERENCES company_config(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, party_name)
);
CREATE TABLE IF NOT EXISTS pending_invoice_assignments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    ksef_ref TEXT NOT NULL,
    raw_xml TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, ksef_ref)
);
CREATE INDEX IF NOT EXISTS idx_profile_name_routes_nip ON profile_name_routes (nip);
CREATE INDEX IF NOT EXISTS idx_pending_assignments_nip ON pending_invoice_assignments (nip);
ALTER TABLE invoices ADD COLUMN own_party_name TEXT DEFAULT NULL;
)sql"},
{"058_invoice_delivery_period", R"sql(
ALTER TABLE invoices ADD COLUMN period_start TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN period_end TEXT DEFAULT NULL;
)sql"},
{"059_company_podmiot3_filter", R"sql(
ALTER TABLE company_config ADD COLUMN podmiot3_filter TEXT DEFAULT NULL;
)sql"},
{"060_company_auth_context_idwew", R"sql(
ALTER TABLE company_config ADD COLUMN auth_context_idwew TEXT DEFAULT NULL;
)sql"},
{"061_proforma_invoices", R"sql(
ALTER TABLE invoices ADD COLUMN document_kind TEXT NOT NULL DEFAULT 'invoice' CHECK (document_kind IN ('invoice', 'proforma'));
ALTER TABLE invoices ADD COLUMN parent_proforma_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL;
ALTER TABLE invoices ADD COLUMN proforma_status TEXT CHECK (proforma_status IN ('pending', 'realized', 'cancelled') OR proforma_status IS NULL);
ALTER TABLE invoices ADD COLUMN realized_as_invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_invoices_document_kind ON invoices (document_kind);
CREATE INDEX IF NOT EXISTS idx_invoices_parent_proforma ON invoices (parent_proforma_id);
)sql"},
{"062_payment_qr_on_pdf", R"sql(
ALTER TABLE company_config ADD COLUMN payment_qr_on_pdf INTEGER NOT NULL DEFAULT 0;
)sql"},
{"063_foreign_vat_rates", R"sql(
CREATE TABLE invoice_line_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    line_number INTEGER NOT NULL,
    is_before_correction BOOLEAN NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    pkwiu TEXT DEFAULT '',
    gtu_code TEXT DEFAULT '',
    unit TEXT DEFAULT 'szt.',
    quantity REAL NOT NULL DEFAULT 1,
    unit_net_price REAL NOT NULL DEFAULT 0,
    net_amount REAL NOT NULL DEFAULT 0,
    vat_rate TEXT NOT NULL DEFAULT '23' CHECK (vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', '0 KR', '0 WDT', '0 EX', 'zw', 'np', 'np I', 'np II', 'oo')),
    vat_amount REAL NOT NULL DEFAULT 0,
    gross_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL DEFAULT NULL,
    cn_code TEXT DEFAULT '',
    description TEXT DEFAULT '',
    vat_exemption_reason_type TEXT DEFAULT NULL CHECK (vat_exemption_reason_type IN ('statute', 'directive', 'other')),
    vat_exemption_reason TEXT DEFAULT NULL,
    calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu')),
    UNIQUE (invoice_id, line_number, is_before_correction)
);
INSERT INTO invoice_line_items_new (id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason, calc_mode)
SELECT id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason, calc_mode
FROM invoice_line_items;
DROP TABLE invoice_line_items;
ALTER TABLE invoice_line_items_new RENAME TO invoice_line_items;
CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
)sql"},
{"064_payment_method_full_dictionary", R"sql(
DROP TABLE IF EXISTS invoices_new;
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'SETTLEMENT_CORRECTING', 'MARGIN', 'RR')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'voucher', 'cheque', 'credit', 'mobile', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3')),
    correction_period TEXT DEFAULT NULL,
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    internal_is_paid INTEGER NOT NULL DEFAULT 0,
    own_party_name TEXT DEFAULT NULL,
    period_start TEXT DEFAULT NULL,
    period_end TEXT DEFAULT NULL,
    document_kind TEXT NOT NULL DEFAULT 'invoice' CHECK (document_kind IN ('invoice', 'proforma')),
    parent_proforma_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    proforma_status TEXT CHECK (proforma_status IN ('pending', 'realized', 'cancelled') OR proforma_status IS NULL),
    realized_as_invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
CREATE UNIQUE INDEX idx_invoices_company_ksef ON invoices (company_id, ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_document_kind ON invoices (document_kind);
CREATE INDEX idx_invoices_parent_proforma ON invoices (parent_proforma_id);
)sql"},
{"065_other_payment_methods", R"sql(
ALTER TABLE bank_accounts ADD COLUMN kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other'));
ALTER TABLE bank_accounts ADD COLUMN identifier TEXT DEFAULT NULL;
ALTER TABLE bank_accounts ADD COLUMN description TEXT DEFAULT NULL;
ALTER TABLE invoice_bank_accounts ADD COLUMN kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other'));
ALTER TABLE invoice_bank_accounts ADD COLUMN identifier TEXT DEFAULT NULL;
)sql"},
{"066_simplified_invoice_type", R"sql(
DROP TABLE IF EXISTS invoices_new;
CREATE TABLE invoices_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ksef_number TEXT DEFAULT NULL,
    ksef_reference_number TEXT DEFAULT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    invoice_type TEXT NOT NULL DEFAULT 'VAT' CHECK (invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', 'SETTLEMENT_CORRECTING', 'MARGIN', 'RR', 'SIMPLIFIED')),
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    sale_date TEXT DEFAULT NULL,
    due_date TEXT DEFAULT NULL,
    contractor_id INTEGER REFERENCES contractors(id),
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    exchange_rate REAL DEFAULT NULL,
    exchange_rate_date TEXT DEFAULT NULL,
    net_total REAL NOT NULL DEFAULT 0,
    vat_total REAL NOT NULL DEFAULT 0,
    gross_total REAL NOT NULL DEFAULT 0,
    payment_method TEXT DEFAULT 'transfer' CHECK (payment_method IN ('transfer', 'cash', 'card', 'voucher', 'cheque', 'credit', 'mobile', 'compensation', 'other')),
    is_paid INTEGER NOT NULL DEFAULT 0,
    is_split_payment INTEGER NOT NULL DEFAULT 0,
    ksef_status TEXT NOT NULL DEFAULT 'draft' CHECK (ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', 'rejected', 'synced')),
    ksef_send_error TEXT DEFAULT NULL,
    xml_content TEXT DEFAULT NULL,
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    exchange_rate_table_no TEXT DEFAULT NULL,
    contractor_name TEXT DEFAULT NULL,
    contractor_short_name TEXT DEFAULT NULL,
    contractor_nip TEXT DEFAULT NULL,
    contractor_tax_id_type TEXT DEFAULT NULL,
    contractor_tax_id_value TEXT DEFAULT NULL,
    contractor_street TEXT DEFAULT NULL,
    contractor_building_number TEXT DEFAULT NULL,
    contractor_apartment_number TEXT DEFAULT NULL,
    contractor_postal_code TEXT DEFAULT NULL,
    contractor_city TEXT DEFAULT NULL,
    contractor_country_code TEXT DEFAULT NULL,
    qr_code_url TEXT DEFAULT NULL,
    verification_code TEXT DEFAULT NULL,
    upo_timestamp TEXT DEFAULT NULL,
    upo_xml TEXT DEFAULT NULL,
    use_iban INTEGER NOT NULL DEFAULT 0,
    is_cash_accounting INTEGER NOT NULL DEFAULT 0,
    is_self_billing INTEGER NOT NULL DEFAULT 0,
    is_reverse_charge INTEGER NOT NULL DEFAULT 0,
    issue_place TEXT DEFAULT NULL,
    xml_creation_timestamp TEXT DEFAULT NULL,
    vat_exchange_rate REAL DEFAULT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    margin_procedure_type TEXT DEFAULT NULL,
    nbp_rate REAL DEFAULT NULL,
    nbp_rate_date TEXT DEFAULT NULL,
    nbp_rate_table_no TEXT DEFAULT NULL,
    payment_date TEXT DEFAULT NULL,
    payment_description TEXT DEFAULT NULL,
    system_info TEXT DEFAULT NULL,
    client_number TEXT DEFAULT NULL,
    additional_descriptions TEXT DEFAULT NULL,
    order_number TEXT DEFAULT NULL,
    order_date TEXT DEFAULT NULL,
    correction_reason TEXT DEFAULT NULL,
    correction_type TEXT DEFAULT NULL CHECK (correction_type IN ('1', '2', '3')),
    correction_period TEXT DEFAULT NULL,
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    internal_is_paid INTEGER NOT NULL DEFAULT 0,
    own_party_name TEXT DEFAULT NULL,
    period_start TEXT DEFAULT NULL,
    period_end TEXT DEFAULT NULL,
    document_kind TEXT NOT NULL DEFAULT 'invoice' CHECK (document_kind IN ('invoice', 'proforma')),
    parent_proforma_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    proforma_status TEXT CHECK (proforma_status IN ('pending', 'realized', 'cancelled') OR proforma_status IS NULL),
    realized_as_invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL
);
INSERT INTO invoices_new (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id)
SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, payment_date, payment_description, system_info, client_number, additional_descriptions, order_number, order_date, correction_reason, correction_type, correction_period, contractor_is_jst, contractor_is_gv, internal_is_paid, own_party_name, period_start, period_end, document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id
FROM invoices;
DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;
CREATE INDEX idx_invoices_ksef_number ON invoices (ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_direction ON invoices (direction);
CREATE INDEX idx_invoices_issue_date ON invoices (issue_date);
CREATE INDEX idx_invoices_contractor ON invoices (contractor_id);
CREATE INDEX idx_invoices_ksef_status ON invoices (ksef_status);
CREATE INDEX idx_invoices_company ON invoices (company_id);
CREATE INDEX idx_invoices_verification_code ON invoices (verification_code) WHERE verification_code IS NOT NULL;
CREATE UNIQUE INDEX idx_invoices_company_ksef ON invoices (company_id, ksef_number) WHERE ksef_number IS NOT NULL;
CREATE INDEX idx_invoices_document_kind ON invoices (document_kind);
CREATE INDEX idx_invoices_parent_proforma ON invoices (parent_proforma_id);
)sql"},
{"067_template_is_paid", R"sql(
ALTER TABLE invoice_templates ADD COLUMN is_paid INTEGER NOT NULL DEFAULT 0;
)sql"},
{"068_template_payment_description", R"sql(
ALTER TABLE invoice_templates ADD COLUMN payment_description TEXT DEFAULT NULL;
ALTER TABLE recurring_invoices ADD COLUMN payment_description TEXT DEFAULT NULL;
)sql"},
{"069_template_payment_days", R"sql(
ALTER TABLE invoice_templates ADD COLUMN payment_days INTEGER DEFAULT NULL;
)sql"},
{"070_ksef_last_sync_failures", R"sql(
CREATE TABLE IF NOT EXISTS ksef_last_sync_failures (
    company_id INTEGER PRIMARY KEY REFERENCES company_config(id),
    synced_at TEXT NOT NULL,
    failures_json TEXT NOT NULL DEFAULT '[]'
);
)sql"},
{"071_xml_backfill_parse_failures", R"sql(
CREATE TABLE IF NOT EXISTS xml_backfill_parse_failures (
    backfill TEXT NOT NULL,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    app_version INTEGER NOT NULL,
    PRIMARY KEY (backfill, invoice_id)
);
-- These two back-fills run once more in full, now recording what they fail to parse.
DELETE FROM _migrations WHERE name IN ('026_backfill_xml_fields', '064_backfill_payment_method');
)sql"},
{"072_ksef_send_queue_blockers", R"sql(
CREATE TABLE IF NOT EXISTS ksef_send_queue_blockers (
    company_id INTEGER PRIMARY KEY,
    recorded_at TEXT NOT NULL,
    reason TEXT NOT NULL
);
)sql"},
{"073_ksef_session_lookup", R"sql(
CREATE TABLE IF NOT EXISTS ksef_session_invoices (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);
CREATE TABLE IF NOT EXISTS ksef_scanned_sessions (
    company_id INTEGER NOT NULL,
    session_reference_number TEXT NOT NULL,
    scanned_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, session_reference_number)
);
CREATE TABLE IF NOT EXISTS ksef_upo_probe_misses (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    checked_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number, session_reference_number)
);
)sql"},
{"074_free_address_lines", R"sql(
ALTER TABLE contractors ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE contractors ADD COLUMN address_line2 TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_address_line1 TEXT DEFAULT NULL;
ALTER TABLE invoices ADD COLUMN contractor_address_line2 TEXT DEFAULT NULL;
)sql"},
{"075_additional_subject_free_address_lines", R"sql(
ALTER TABLE invoice_additional_subjects ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE invoice_additional_subjects ADD COLUMN address_line2 TEXT DEFAULT NULL;
ALTER TABLE template_additional_subjects ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE template_additional_subjects ADD COLUMN address_line2 TEXT DEFAULT NULL;
)sql"},
{"076_company_free_address_lines", R"sql(
ALTER TABLE company_config ADD COLUMN address_line1 TEXT DEFAULT NULL;
ALTER TABLE company_config ADD COLUMN address_line2 TEXT DEFAULT NULL;
)sql"},
{"077_vat_whitelist_checks", R"sql(
CREATE TABLE IF NOT EXISTS whitelist_subject_checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id) ON DELETE CASCADE,
    nip TEXT NOT NULL,
    check_date TEXT NOT NULL,
    checked_at TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('auto', 'manual')),
    found INTEGER NOT NULL DEFAULT 0,
    status_vat TEXT,
    removal_date TEXT,
    restoration_date TEXT,
    has_virtual_accounts INTEGER NOT NULL DEFAULT 0,
    account_numbers TEXT NOT NULL DEFAULT '[]',
    request_id TEXT,
    request_date_time TEXT,
    error_kind TEXT,
    error TEXT
);
CREATE TABLE IF NOT EXISTS whitelist_account_checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id) ON DELETE CASCADE,
    nip TEXT NOT NULL,
    nrb TEXT NOT NULL,
    check_date TEXT NOT NULL,
    checked_at TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('auto', 'manual')),
    account_assigned TEXT CHECK (account_assigned IN ('TAK', 'NIE')),
    request_id TEXT,
    request_date_time TEXT,
    error_kind TEXT,
    error TEXT
);
CREATE INDEX IF NOT EXISTS idx_whitelist_subject_checks_nip ON whitelist_subject_checks (company_id, nip, check_date);
CREATE INDEX IF NOT EXISTS idx_whitelist_account_checks_nrb ON whitelist_account_checks (company_id, nip, nrb);
)sql"},
{"078_agent_confirmations", R"sql(
CREATE TABLE IF NOT EXISTS agent_confirmations (
    token TEXT PRIMARY KEY,
    invoice_id INTEGER,
    kind TEXT NOT NULL CHECK (kind IN ('finalize_invoice', 'payment_file')),
    content_hash TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT
);
)sql"},
{"079_sync_lease", R"sql(
CREATE TABLE IF NOT EXISTS sync_lease (
    company_id INTEGER PRIMARY KEY,
    owner TEXT NOT NULL,
    pid INTEGER NOT NULL,
    token TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
)sql"},
{"080_background_companies", R"sql(
CREATE TABLE IF NOT EXISTS ksef_credential_errors (
    company_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('token_rejected', 'certificate_rejected', 'no_permission', 'blocked')),
    message TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    credential_fingerprint TEXT NOT NULL
);
ALTER TABLE company_config ADD COLUMN background_enabled INTEGER NOT NULL DEFAULT 1;
)sql"},
{"081_ksef_rate_limits", R"sql(
CREATE TABLE IF NOT EXISTS ksef_rate_limits (
    company_id INTEGER PRIMARY KEY,
    blocked_until TEXT NOT NULL
);
)sql"},
{"082_invoice_payment_adjustments", R"sql(
CREATE TABLE IF NOT EXISTS invoice_payment_adjustments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('charge', 'deduction')),
    amount REAL NOT NULL CHECK (amount > 0),
    reason TEXT NOT NULL,
    origin TEXT NOT NULL DEFAULT 'manual' CHECK (origin IN ('manual', 'line_deposits')),
    display_order INTEGER NOT NULL,
    UNIQUE (invoice_id, kind, display_order)
);
CREATE INDEX IF NOT EXISTS idx_invoice_payment_adjustments_invoice ON invoice_payment_adjustments (invoice_id);
ALTER TABLE invoices ADD COLUMN amount_due REAL DEFAULT NULL;
)sql"},
{"083_line_deposits", R"sql(
ALTER TABLE invoice_line_items ADD COLUMN deposit_per_unit REAL DEFAULT NULL;
ALTER TABLE products ADD COLUMN deposit_per_unit REAL DEFAULT NULL;
)sql"},
{"085_interrupted_send_records", R"sql(
ALTER TABLE sync_lease ADD COLUMN host TEXT DEFAULT NULL;
ALTER TABLE sync_lease ADD COLUMN process_start TEXT DEFAULT NULL;
CREATE TABLE IF NOT EXISTS ksef_pending_sends (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    company_id INTEGER NOT NULL,
    session_reference_number TEXT NOT NULL,
    invoice_reference_number TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"},
{"086_invoice_orders", R"sql(
CREATE TABLE IF NOT EXISTS invoice_orders (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    order_data TEXT NOT NULL
);
)sql"},
{"087_ksef_cancelled_sends", R"sql(
CREATE TABLE IF NOT EXISTS ksef_cancelled_sends (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    cancellations INTEGER NOT NULL
);
)sql"},
{"088_check_lists_as_comparisons", "", &write_check_lists_as_comparisons},
{"089_dispatch_outbox_and_sync_attempts", R"sql(
-- What the integrations still owe: one row per received invoice and
-- integration, written with the invoice and removed once dispatched or
-- given up. A row claimed by a process stays its own until claimed_until.
CREATE TABLE IF NOT EXISTS integration_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    target TEXT NOT NULL CHECK (target = 'webhook' OR target = 'event_log'),
    announced_at TEXT NOT NULL,
    due_at TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    claimed_until TEXT DEFAULT NULL,
    last_error TEXT DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_integration_outbox_due ON integration_outbox (due_at);
-- The last synchronisation of each company that succeeded, and the last
-- one that failed with its reason, whichever program ran them.
CREATE TABLE IF NOT EXISTS ksef_sync_attempts (
    company_id INTEGER PRIMARY KEY REFERENCES company_config(id) ON DELETE CASCADE,
    succeeded_at TEXT DEFAULT NULL,
    failed_at TEXT DEFAULT NULL,
    failure TEXT DEFAULT NULL
);
-- A run that stored its result counts as the last that succeeded.
INSERT OR IGNORE INTO ksef_sync_attempts (company_id, succeeded_at)
SELECT company_id, replace(synced_at, ' ', 'T') || 'Z' FROM ksef_last_sync_failures
WHERE synced_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
  AND company_id IN (SELECT id FROM company_config);
)sql"},
{"090_ksef_login_and_send_successes", R"sql(
-- The moments KSeF last took a login of the company and last accepted one
-- of its invoices, whichever program did them: a failure before either is
-- no longer the company's latest outcome.
ALTER TABLE ksef_sync_attempts ADD COLUMN login_succeeded_at TEXT DEFAULT NULL;
ALTER TABLE ksef_sync_attempts ADD COLUMN send_succeeded_at TEXT DEFAULT NULL;
)sql"},
{"091_ksef_sync_failure_codes", R"sql(
-- The SQLite code of the storage failure that a failed synchronisation's
-- reason tells (a folder that takes no writes, a disk without room, a held
-- or damaged database), so that a line too short for the reason tells its
-- cause without the folder's path.
ALTER TABLE ksef_sync_attempts ADD COLUMN failure_sqlite_code INTEGER DEFAULT NULL;
)sql"},
};
// clang-format on

} // namespace

// Hands out a view of the constant array without copying; the array has static storage, so the
// span stays valid for the whole run. The order of the span is the order in which the changes
// build on each other: 055 drops the bank columns that 053 and 054 have copied from. An entry is
// identified by its full name and not by its position or number: 083 is followed by 085, so 085
// stands at index 83.
std::span<const Migration> migration_list() { return migrations; }

// Tells from the entry alone, without running it, whether a table may be replaced by a copy. 002
// renames company_config_new and gives true; 003 only adds a column and gives false. 088 has an
// empty SQL text, so the search alone would miss it, and its step pointer decides. The search is
// case-sensitive and expects a single space, so a new rebuild has to spell "RENAME TO" exactly
// like that. The words in an SQL comment would count too, which errs towards true. RENAME COLUMN a
// TO b does not match.
bool rebuilds_tables(const Migration& migration) {
    // Every rebuild in SQL ends by giving the copy the table's name. A step
    // is code the runner cannot read, and one may fall back to a rebuild
    // where SQLite refuses to edit a definition in place (088 does): it
    // counts as one.
    return migration.step != nullptr || migration.sql.find("RENAME TO") != std::string_view::npos;
}

} // namespace app_lib::db

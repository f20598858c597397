// The migration runner and the schema it produces.
//
// The expected schema below is written table by table from the design of the
// final schema; a database built by the migrations, new or upgraded from any
// earlier state, must describe itself exactly like a database created from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/user_data.hpp"

using namespace app_lib::db;
using app_lib::log::Level;

namespace {

// The text is run as SQL by expect_final_schema and then read back through describe, so its
// spacing and the order of CHECK, UNIQUE, foreign key and index declarations do not matter. The
// order of the columns does matter, because describe lists them as stored: a column that a
// migration appends must stand at the end of its table here too. The _migrations table is left
// out, since expect_final_schema creates it itself. A new migration that changes a table needs the
// same change in this text.
constexpr std::string_view expected_schema = R"sql(
CREATE TABLE company_config (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    download_filename_pattern TEXT NOT NULL DEFAULT '{KIERUNEK}-{NUMER}',
    last_sequence_period TEXT NOT NULL DEFAULT '',
    last_background_sync_at TEXT,
    logo_filename TEXT DEFAULT NULL,
    invoice_extra_text TEXT DEFAULT NULL,
    sidebar_logo_filename TEXT DEFAULT NULL,
    last_vat_exemption_reason_type TEXT DEFAULT NULL,
    last_vat_exemption_reason TEXT DEFAULT NULL,
    correction_number_pattern TEXT NULL,
    next_correction_sequence INTEGER NULL,
    last_correction_period TEXT NULL,
    podmiot3_filter TEXT DEFAULT NULL,
    auth_context_idwew TEXT DEFAULT NULL,
    payment_qr_on_pdf INTEGER NOT NULL DEFAULT 0,
    address_line1 TEXT DEFAULT NULL,
    address_line2 TEXT DEFAULT NULL,
    background_enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE smtp_config (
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
    template_subject_pl TEXT NOT NULL DEFAULT 'Faktura {NUMER} od {FIRMA}',
    template_body_pl TEXT NOT NULL DEFAULT 'Dzien dobry,

w zalaczeniu przesylamy fakture nr {NUMER} z dnia {DATA}.
Kwota brutto: {KWOTA}.

Z powazaniem,
{FIRMA}',
    template_subject_en TEXT NOT NULL DEFAULT 'Invoice {NUMER} from {FIRMA}',
    template_body_en TEXT NOT NULL DEFAULT 'Dear Sir/Madam,

Please find attached invoice no. {NUMER} dated {DATA}.
Total amount: {KWOTA}.

Best regards,
{FIRMA}',
    template_subject_de TEXT NOT NULL DEFAULT 'Rechnung {NUMER} von {FIRMA}',
    template_body_de TEXT NOT NULL DEFAULT 'Sehr geehrte Damen und Herren,

anbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.
Bruttobetrag: {KWOTA}.

Mit freundlichen Grüßen,
{FIRMA}',
    FOREIGN KEY (company_id) REFERENCES company_config(id) ON DELETE CASCADE
);
CREATE TABLE ksef_certificates (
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
    certificate_type TEXT NOT NULL DEFAULT 'authentication' CHECK (certificate_type IN ('authentication', 'offline')),
    UNIQUE (company_id, serial_number)
);
CREATE TABLE app_preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE invoices (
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
    realized_as_invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    contractor_address_line1 TEXT DEFAULT NULL,
    contractor_address_line2 TEXT DEFAULT NULL,
    amount_due REAL DEFAULT NULL
);
CREATE TABLE invoice_line_items (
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
    calc_mode TEXT NOT NULL DEFAULT 'od_stu' CHECK (calc_mode IN ('od_stu', 'w_stu')),
    deposit_per_unit REAL DEFAULT NULL,
    UNIQUE (invoice_id, line_number, is_before_correction)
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
CREATE TABLE invoice_bank_accounts (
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
    kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other')),
    identifier TEXT DEFAULT NULL,
    UNIQUE (invoice_id, display_order)
);
CREATE TABLE invoice_additional_subjects (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    address_line1 TEXT DEFAULT NULL,
    address_line2 TEXT DEFAULT NULL
);
CREATE TABLE invoice_advance_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    settlement_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    advance_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE RESTRICT,
    advance_vat_summary TEXT NOT NULL,
    advance_invoice_number TEXT NOT NULL,
    advance_net_total REAL NOT NULL,
    advance_vat_total REAL NOT NULL,
    advance_gross_total REAL NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    advance_ksef_number TEXT DEFAULT NULL,
    UNIQUE (settlement_invoice_id, advance_invoice_id)
);
CREATE TABLE invoice_correction_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    correction_invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    original_invoice_id INTEGER REFERENCES invoices(id) ON DELETE RESTRICT,
    original_invoice_number TEXT NOT NULL,
    original_issue_date TEXT NOT NULL,
    original_ksef_number TEXT DEFAULT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (correction_invoice_id, original_invoice_number, original_issue_date)
);
CREATE TABLE invoice_payment_adjustments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('charge', 'deduction')),
    amount REAL NOT NULL CHECK (amount > 0),
    reason TEXT NOT NULL,
    origin TEXT NOT NULL DEFAULT 'manual' CHECK (origin IN ('manual', 'line_deposits')),
    display_order INTEGER NOT NULL,
    UNIQUE (invoice_id, kind, display_order)
);
CREATE TABLE invoice_orders (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    order_data TEXT NOT NULL
);
CREATE TABLE invoice_attachments (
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
CREATE TABLE invoice_upo (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id),
    ksef_reference_number TEXT NOT NULL,
    upo_xml TEXT DEFAULT NULL,
    downloaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE invoice_upo_data (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER DEFAULT NULL REFERENCES company_config(id),
    is_jst BOOLEAN NOT NULL DEFAULT 0,
    is_gv BOOLEAN NOT NULL DEFAULT 0,
    email_language TEXT NOT NULL DEFAULT 'pl',
    address_line1 TEXT DEFAULT NULL,
    address_line2 TEXT DEFAULT NULL
);
CREATE TABLE products (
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
    quantity REAL DEFAULT NULL,
    deposit_per_unit REAL DEFAULT NULL,
    FOREIGN KEY (company_id) REFERENCES company_config(id)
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    company_id INTEGER NOT NULL DEFAULT 1 REFERENCES company_config(id),
    account_number TEXT NOT NULL DEFAULT '',
    send_opis_rachunku INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'bank' CHECK (kind IN ('bank', 'other')),
    identifier TEXT DEFAULT NULL,
    description TEXT DEFAULT NULL
);
CREATE TABLE invoice_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    name TEXT NOT NULL,
    currency_code TEXT NOT NULL DEFAULT 'PLN',
    contractor_id INTEGER REFERENCES contractors(id),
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
    contractor_is_jst BOOLEAN NOT NULL DEFAULT 0,
    contractor_is_gv BOOLEAN NOT NULL DEFAULT 0,
    is_paid INTEGER NOT NULL DEFAULT 0,
    payment_description TEXT DEFAULT NULL,
    payment_days INTEGER DEFAULT NULL,
    UNIQUE (company_id, name)
);
CREATE TABLE template_additional_subjects (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    address_line1 TEXT DEFAULT NULL,
    address_line2 TEXT DEFAULT NULL
);
CREATE TABLE template_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_id INTEGER NOT NULL REFERENCES invoice_templates(id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL,
    bank_account_id INTEGER REFERENCES bank_accounts(id),
    opis_rachunku TEXT,
    UNIQUE (template_id, display_order)
);
CREATE TABLE recurring_invoices (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    day_of_week INTEGER,
    payment_description TEXT DEFAULT NULL
);
CREATE TABLE ksef_sync_state (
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
    oldest_synced_date TEXT DEFAULT NULL,
    UNIQUE (company_id, subject_type)
);
CREATE TABLE ksef_synced_numbers (
    company_id INTEGER NOT NULL REFERENCES company_config(id),
    ksef_number TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);
CREATE TABLE ksef_last_sync_failures (
    company_id INTEGER PRIMARY KEY REFERENCES company_config(id),
    synced_at TEXT NOT NULL,
    failures_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE ksef_send_queue_blockers (
    company_id INTEGER PRIMARY KEY,
    recorded_at TEXT NOT NULL,
    reason TEXT NOT NULL
);
CREATE TABLE ksef_session_invoices (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number)
);
CREATE TABLE ksef_scanned_sessions (
    company_id INTEGER NOT NULL,
    session_reference_number TEXT NOT NULL,
    scanned_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, session_reference_number)
);
CREATE TABLE ksef_upo_probe_misses (
    company_id INTEGER NOT NULL,
    ksef_number TEXT NOT NULL,
    session_reference_number TEXT NOT NULL,
    checked_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, ksef_number, session_reference_number)
);
CREATE TABLE ksef_credential_errors (
    company_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('token_rejected', 'certificate_rejected', 'no_permission', 'blocked')),
    message TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    credential_fingerprint TEXT NOT NULL
);
CREATE TABLE ksef_rate_limits (
    company_id INTEGER PRIMARY KEY,
    blocked_until TEXT NOT NULL
);
CREATE TABLE profile_name_routes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    company_id INTEGER NOT NULL REFERENCES company_config(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, party_name)
);
CREATE TABLE pending_invoice_assignments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nip TEXT NOT NULL,
    party_name TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('issued', 'received')),
    ksef_ref TEXT NOT NULL,
    raw_xml TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (nip, ksef_ref)
);
CREATE TABLE sync_lease (
    company_id INTEGER PRIMARY KEY,
    owner TEXT NOT NULL,
    pid INTEGER NOT NULL,
    token TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    host TEXT DEFAULT NULL,
    process_start TEXT DEFAULT NULL
);
CREATE TABLE ksef_pending_sends (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    company_id INTEGER NOT NULL,
    session_reference_number TEXT NOT NULL,
    invoice_reference_number TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE ksef_cancelled_sends (
    invoice_id INTEGER PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    cancellations INTEGER NOT NULL
);
CREATE TABLE agent_confirmations (
    token TEXT PRIMARY KEY,
    invoice_id INTEGER,
    kind TEXT NOT NULL CHECK (kind IN ('finalize_invoice', 'payment_file')),
    content_hash TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT
);
CREATE TABLE xml_backfill_parse_failures (
    backfill TEXT NOT NULL,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    app_version INTEGER NOT NULL,
    PRIMARY KEY (backfill, invoice_id)
);
CREATE TABLE whitelist_subject_checks (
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
CREATE TABLE whitelist_account_checks (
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
CREATE TABLE integration_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    target TEXT NOT NULL CHECK (target = 'webhook' OR target = 'event_log'),
    announced_at TEXT NOT NULL,
    due_at TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    claimed_until TEXT DEFAULT NULL,
    last_error TEXT DEFAULT NULL
);
CREATE TABLE ksef_sync_attempts (
    company_id INTEGER PRIMARY KEY REFERENCES company_config(id) ON DELETE CASCADE,
    succeeded_at TEXT DEFAULT NULL,
    failed_at TEXT DEFAULT NULL,
    failure TEXT DEFAULT NULL,
    login_succeeded_at TEXT DEFAULT NULL,
    send_succeeded_at TEXT DEFAULT NULL,
    failure_sqlite_code INTEGER DEFAULT NULL
);
CREATE UNIQUE INDEX idx_ksef_certificates_company_type ON ksef_certificates (company_id, certificate_type) WHERE enrollment_status IN ('active', 'ready');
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
CREATE INDEX idx_line_items_invoice ON invoice_line_items (invoice_id);
CREATE INDEX idx_invoice_bank_accounts_invoice ON invoice_bank_accounts (invoice_id);
CREATE INDEX idx_invoice_additional_subjects_invoice_id ON invoice_additional_subjects (invoice_id);
CREATE INDEX idx_correction_links_correction ON invoice_correction_links (correction_invoice_id);
CREATE INDEX idx_correction_links_original ON invoice_correction_links (original_invoice_id);
CREATE INDEX idx_invoice_payment_adjustments_invoice ON invoice_payment_adjustments (invoice_id);
CREATE INDEX idx_invoice_attachments_invoice_id ON invoice_attachments (invoice_id);
CREATE UNIQUE INDEX idx_invoice_attachments_unique_type ON invoice_attachments (invoice_id, attachment_type);
CREATE INDEX idx_contractors_nip ON contractors (nip) WHERE nip != '';
CREATE INDEX idx_contractors_name ON contractors (name);
CREATE INDEX idx_contractors_company ON contractors (company_id);
CREATE INDEX idx_products_company ON products (company_id);
CREATE INDEX idx_products_name ON products (name);
CREATE INDEX idx_bank_accounts_company ON bank_accounts (company_id);
CREATE INDEX idx_template_additional_subjects_template_id ON template_additional_subjects (template_id);
CREATE INDEX idx_template_bank_accounts_template ON template_bank_accounts (template_id);
CREATE INDEX idx_profile_name_routes_nip ON profile_name_routes (nip);
CREATE INDEX idx_pending_assignments_nip ON pending_invoice_assignments (nip);
CREATE INDEX idx_whitelist_subject_checks_nip ON whitelist_subject_checks (company_id, nip, check_date);
CREATE INDEX idx_whitelist_account_checks_nrb ON whitelist_account_checks (company_id, nip, nrb);
CREATE INDEX idx_integration_outbox_due ON integration_outbox (due_at);)sql";

// Brings SQL text to one spelling so that clauses typed with different line breaks compare equal.
// A run of white space becomes one space, and spaces at the start, after "(", before ")" and at
// the end vanish. For example "CHECK ( a  IN\n ('x') )" becomes "CHECK (a IN ('x'))".
std::string collapse_spaces(std::string_view text) {
    // The result doubles as the state of the scan: its last character tells whether a space is
    // already pending or an opening parenthesis has just been written.
    std::string out;
    for (char ch : text) {
        // The cast is needed because std::isspace is undefined for negative values, which a plain
        // char may hold for the bytes of a non-ASCII letter.
        if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
            // Nothing is added when the text is still empty, already ends in a space or has just
            // opened a parenthesis. This keeps two spaces from ever standing side by side in the
            // result.
            if (!out.empty() && out.back() != ' ' && out.back() != '(') out += ' ';
        } else {
            // Removing one character is enough here, since the branch above never lets two spaces
            // stand in a row.
            if (ch == ')' && !out.empty() && out.back() == ' ') out.pop_back();
            out += ch;
        }
    }
    // White space at the end of the input has left at most one space behind.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The CHECK clauses of a CREATE TABLE text, their spaces collapsed, sorted.
std::vector<std::string> check_clauses(std::string_view sql) {
    std::vector<std::string> checks;
    // The qualified name reaches the helper of the test support. Without the qualifier the call
    // would find this very function and recurse without end.
    for (const std::string& clause : test_support::check_clauses(sql)) checks.push_back(collapse_spaces(clause));
    // Two tables that declare the same checks in a different order must give the same list.
    std::sort(checks.begin(), checks.end());
    return checks;
}

// Runs a query and returns its rows with each value as text. The argument columns says how many
// leading columns are read, so it may be smaller than what the statement yields: describe takes
// seven of the eight columns of foreign_key_list. T has to be a container of strings with
// push_back.
template <class T> std::vector<T> rows_of(Connection& c, const std::string& sql, int columns) {
    return MUST(c.query_all(sql, [columns](const Row& r) -> app_lib::Result<T> {
        T row;
        // A NULL is turned into the word NULL so that it differs from an empty text in the
        // expectations. A stored text 'NULL' would look the same.
        for (int i = 0; i < columns; ++i) row.push_back(r.is_null(i) ? "NULL" : r.text(i));
        return row;
    }));
}
using Texts = std::vector<std::string>;

// Every table as one text: columns with type, NOT NULL, default and key
// position, AUTOINCREMENT, references with their actions, CHECK clauses and
// indexes (automatic ones by their columns, partial ones with their WHERE).
std::map<std::string, std::string> describe(Connection& c) {
    // The map is keyed by table name, so the order in which the tables were created has no
    // influence on a comparison of two databases.
    std::map<std::string, std::string> tables;
    // sqlite_master also lists _migrations and, once a table uses AUTOINCREMENT, SQLite's own
    // sqlite_sequence. Both therefore appear in the description and must exist on the two sides
    // that are compared.
    for (const Texts& t : rows_of<Texts>(c, "SELECT name, sql FROM sqlite_master WHERE type = 'table'", 2)) {
        const std::string& name = t[0];
        std::string out;
        if (t[1].find("AUTOINCREMENT") != std::string::npos) out += "autoincrement\n";
        // Columns go straight into the result in their stored order, so a column in the wrong
        // place counts as a difference. The fields of table_info are position, name, type,
        // not-null flag, default and key position. The country_code of company_config gives
        // "column country_code TEXT notnull=1 default='PL' pk=0"; the default keeps its quotes
        // because SQLite returns it as an SQL expression.
        for (const Texts& col : rows_of<Texts>(c, "PRAGMA table_info(" + name + ")", 6))
            out += "column " + col[1] + " " + col[2] + " notnull=" + col[3] + " default=" + col[4] + " pk=" + col[5] +
                   "\n";
        // References, checks and indexes are gathered apart from the columns because they are
        // sorted before they are added: their order says nothing about the schema.
        Texts lines;
        // The fields used are the referenced table (2), the own column (3), the referenced column
        // (4) and the two actions (5 and 6). The first two, a running id and a sequence number,
        // are left out because they follow the order of declaration. A line reads, for example,
        // "references company_id -> company_config(id) on update NO ACTION on delete CASCADE".
        for (const Texts& fk : rows_of<Texts>(c, "PRAGMA foreign_key_list(" + name + ")", 7))
            lines.push_back("references " + fk[3] + " -> " + fk[2] + "(" + fk[4] + ") on update " + fk[5] +
                            " on delete " + fk[6]);
        for (const std::string& check : check_clauses(t[1])) lines.push_back("check " + check);
        // The fields of index_list are sequence, name, unique flag, origin and partial flag. The
        // origin is "c" for an index made by CREATE INDEX, "u" for a UNIQUE constraint and "pk"
        // for a primary key.
        for (const Texts& index : rows_of<Texts>(c, "PRAGMA index_list(" + name + ")", 5)) {
            std::string columns;
            // index_info returns the columns in the order of the index, and that order is kept,
            // since an index on (company_id, nip) differs from one on (nip, company_id).
            for (const Texts& col : rows_of<Texts>(c, "PRAGMA index_info(" + index[1] + ")", 3))
                columns += " " + col[2];
            std::string where;
            // Just an index made by CREATE INDEX can be partial, so the query below finds a stored
            // SQL text; automatic indexes have none.
            if (index[4] == "1") {
                // The condition is cut out after " WHERE ", which is seven characters long, and
                // spelled uniformly. For idx_contractors_nip the suffix becomes " where nip !=
                // ''". The search expects the keyword in capitals with a space on both sides.
                auto sql = MUST(c.query_scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", index[1]));
                where = " where " + collapse_spaces(sql.substr(sql.find(" WHERE ") + 7));
            }
            // Automatic indexes carry generated names with a running number, so they are labelled
            // by their origin instead. The UNIQUE (company_id, name) of invoice_templates becomes
            // "index (u) unique=1 company_id name", whatever number SQLite gave it.
            const std::string label = index[3] == "c" ? index[1] : "(" + index[3] + ")";
            lines.push_back("index " + label + " unique=" + index[2] + columns + where);
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines) out += line + "\n";
        tables[name] = out;
    }
    return tables;
}

// Gives a test its own folder with one database file under test. The usual course is to build an
// older state with stop_at, add rows, close that connection, call run_migrations on the same path
// and read the outcome through a new connection.
class MigrationsTest : public ::testing::Test {
  protected:
    // The file does not exist until a test opens or migrates it, so a test that starts with
    // run_migrations covers the creation of a new database.
    std::filesystem::path db_path() const { return dir_ / "tolvka-test.db"; }
    // Opens the database under test with foreign keys enforced unless told otherwise. Enforcement
    // is a setting of the connection in SQLite, not of the file, so rows a test inserts here are
    // checked even where a migration could insert them unchecked.
    Connection open(bool foreign_keys = true) const {
        return MUST(Connection::open({.path = db_path(), .foreign_keys = foreign_keys}));
    }
    // A database as an older program left it: the first `count` migrations,
    // written before the JST/GV repair existed.
    Connection stop_at(std::size_t count) {
        // The argument counts entries of the list and is not the number in a migration's name. Up
        // to 83 both agree; there is no 084, so first(86) ends with 087 and first(87) with 088.
        EXPECT_TRUE(run_migrations(db_path(), migration_list().first(count)));
        Connection c = open();
        // run_migrations records the repair even when it gets a shortened list. Were the row left
        // in place, the next run would take the repair for done and the upgrade tests would never
        // exercise it.
        MUST(c.execute("DELETE FROM _migrations WHERE name = '039_repair_jst_gv_columns'"));
        return c;
    }
    // Reads the first column of a query as a list of texts, with "NULL" for a null, so that a
    // whole result can be compared in a single expectation. Numbers have to be written as texts
    // there, as in Texts{"2", "3"}.
    Texts column(Connection& c, const std::string& sql) {
        Texts out;
        for (const Texts& row : rows_of<Texts>(c, sql, 1)) out.push_back(row[0]);
        return out;
    }
    // Builds a second database from expected_schema and compares the descriptions of both. It
    // creates its tables in expected.db in the test's folder, so a test that calls it more than
    // once must remove that file first, or CREATE TABLE fails.
    void expect_final_schema() {
        Connection expected = MUST(Connection::open({.path = dir_ / "expected.db"}));
        // describe also sees the table in which the runner keeps its records. It is created here,
        // with the same columns and default, so that it takes part in the comparison like any
        // other table.
        MUST(expected.execute_batch("CREATE TABLE _migrations (\n"
                                    "    name TEXT PRIMARY KEY,\n"
                                    "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
                                    ");\n"));
        MUST(expected.execute_batch(expected_schema));
        Connection actual = open();
        auto want = describe(expected);
        auto got = describe(actual);
        // The names are compared before the contents so that a missing or extra table is reported
        // by its name.
        Texts want_names, got_names;
        for (const auto& [name, text] : want) want_names.push_back(name);
        for (const auto& [name, text] : got) got_names.push_back(name);
        // A difference in the names ends this function, since comparing contents would then
        // mislead. It does not end the test that called it, because ASSERT returns from the
        // current function alone.
        ASSERT_EQ(got_names, want_names);
        // One expectation per table keeps the output of a failure down to the tables that differ.
        for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << "table " << name;
    }

    // Holds the database under test, expected.db and the side files SQLite puts next to them. A
    // test gets a new fixture object and with it a new folder, so no state passes from one test to
    // another.
    test_support::TempDir dir_;
};

// Copies the names in list order, which is also the order in which a new database records them.
Texts names_of(std::span<const Migration> list) {
    Texts names;
    for (const Migration& m : list) names.push_back(std::string(m.name));
    return names;
}

// Covers a file that does not exist yet: the records, the journal mode, the rows left over and the
// schema are all checked after a single run.
TEST_F(MigrationsTest, NewDatabaseGetsAllMigrationsInOrderAndTheFinalSchema) {
    ASSERT_TRUE(run_migrations(db_path()));

    Connection c = open();
    // The repair stands first because run_migrations records it before it applies the first
    // migration of the list.
    Texts expected_names = {"039_repair_jst_gv_columns"};
    for (const std::string& name : names_of(migration_list())) expected_names.push_back(name);
    // The 90 migrations of the list and the repair make 91. A new migration changes this number,
    // the count at the end of this test and those in the other tests.
    ASSERT_EQ(expected_names.size(), 91u);
    // Index 0 holds the repair, so an index equals the migration number up to 083. From there it
    // lags by one, as no migration is numbered 084: index 84 is 085 and index 90 is 091.
    EXPECT_EQ(expected_names[1], "001_initial");
    EXPECT_EQ(expected_names[83], "083_line_deposits");
    EXPECT_EQ(expected_names[84], "085_interrupted_send_records");
    EXPECT_EQ(expected_names[85], "086_invoice_orders");
    EXPECT_EQ(expected_names[86], "087_ksef_cancelled_sends");
    EXPECT_EQ(expected_names[87], "088_check_lists_as_comparisons");
    EXPECT_EQ(expected_names[88], "089_dispatch_outbox_and_sync_attempts");
    EXPECT_EQ(expected_names[89], "090_ksef_login_and_send_successes");
    EXPECT_EQ(expected_names[90], "091_ksef_sync_failure_codes");
    // The rowid grows with each insert, so this order is the order in which the migrations were
    // applied, not that of their names.
    EXPECT_EQ(column(c, "SELECT name FROM _migrations ORDER BY rowid"), expected_names);
    // Write-ahead logging is stored in the file, so a connection opened after the run shows what
    // the run has set.
    EXPECT_EQ(MUST(c.query_scalar<std::string>("PRAGMA journal_mode")), "wal");
    // The company row of 001 and the preference of 002 are removed again by 019.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM company_config")), 0);
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences")), 0);
    EXPECT_TRUE(column(c, "PRAGMA foreign_key_check").empty());
    expect_final_schema();

    // A second run has nothing to do.
    ASSERT_TRUE(run_migrations(db_path()));
    // The connection opened before the second run is used again, and the count shows that no
    // record was added.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations")), 91);
}

// The default file system of SQLite with every sync of a file counted.
class CountingSyncs {
  public:
    // Puts a thin layer over SQLite's default file system. The copied table keeps the real
    // functions for deleting, finding and locating files; just the name, the size of a file
    // object, the private pointer and xOpen are replaced. From registration on, connections that
    // name no file system of their own go through it, so the object must exist before the first
    // one is opened and outlive the last one to be closed.
    CountingSyncs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "counting-syncs";
        // SQLite allocates this many bytes for a file object. The space is split in two: first the
        // File header of this class, then the handle of the real file system, whose size real_
        // states.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        // The C interface takes plain function pointers, so the lambda may capture nothing and
        // gets back to this object through pAppData.
        vfs_.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
            auto* self = static_cast<CountingSyncs*>(vfs->pAppData);
            auto* counted = reinterpret_cast<File*>(file);
            // The real handle starts right behind the header in the same allocation. With three
            // pointers of eight bytes in File, that is 24 bytes after the start.
            counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
            counted->owner = self;
            // The real function receives its own table, not the copy: it may use its own pAppData,
            // and in the copy that pointer leads to this object.
            const int rc = self->real_->xOpen(self->real_, name, counted->real, flags, out);
            // SQLite closes a file through pMethods and does not call xClose when that is null.
            // The table is set after a successful open, when there is a real handle to forward to.
            counted->base.pMethods = rc == SQLITE_OK && counted->real->pMethods ? &methods() : nullptr;
            return rc;
        };
        // The 1 makes it the default file system, which is how it reaches the connections that
        // run_migrations opens without any change to the runner.
        sqlite3_vfs_register(&vfs_, 1);
    }
    // SQLite keeps the address of vfs_, so it must be taken off the list before the memory goes.
    // Another registered file system then becomes the default.
    ~CountingSyncs() { sqlite3_vfs_unregister(&vfs_); }
    // Adds up the syncs of all files opened through the layer, so those of a log or journal count
    // like those of the database.
    int syncs() const { return syncs_; }

  private:
    // The object SQLite sees as its file. The member base has to come first, because SQLite hands
    // back a pointer to it and the methods cast that to File.
    struct File {
        sqlite3_file base;
        // Points into the same allocation, right behind this struct. SQLite owns that memory, so
        // it is never freed here.
        sqlite3_file* real;
        // Leads from a file back to the counter, since xSync receives nothing but the file.
        CountingSyncs* owner;
    };
    // Turns the file SQLite passes in into the real one behind it; each forwarded method goes
    // through here.
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    // One table serves all files, as whatever differs between them sits in File. It is built once,
    // on first use, and must stay valid while a file is open, which the static storage ensures.
    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods table = [] {
            sqlite3_io_methods m{};
            // Version 2 adds the shared-memory methods that write-ahead logging needs. The
            // memory-mapping methods of version 3 are not offered, so SQLite reads through xRead.
            m.iVersion = 2;
            // Closes the real file and frees nothing, since the memory of both handles belongs to
            // SQLite.
            m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
            m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
                return real(f)->pMethods->xRead(real(f), b, n, at);
            };
            m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
                return real(f)->pMethods->xWrite(real(f), b, n, at);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
            m.xSync = [](sqlite3_file* f, int flags) {
                // Counted before the call is passed on, so a sync that fails counts as well.
                ++reinterpret_cast<File*>(f)->owner->syncs_;
                return real(f)->pMethods->xSync(real(f), flags);
            };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
            m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
            m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real(f)->pMethods->xCheckReservedLock(real(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real(f)->pMethods->xFileControl(real(f), op, arg);
            };
            // This method and the next report the true properties of the disk. SQLite bases its
            // choice of writes and syncs on them, so made-up values would change the very number
            // being measured.
            m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            // The four shared-memory methods carry the index of the write-ahead log. They are
            // passed on unchanged so that journal_mode=WAL works as it does without this layer.
            m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), at, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int drop) { return real(f)->pMethods->xShmUnmap(real(f), drop); };
            return m;
        }();
        return table;
    }

    // Belongs to SQLite; it is borrowed for forwarding and never changed.
    sqlite3_vfs* real_ = nullptr;
    // SQLite holds the address of this member while it is registered, and its pAppData points to
    // the enclosing object, so a CountingSyncs must not be copied or moved.
    sqlite3_vfs vfs_{};
    // A plain int without a lock, so the files of the layer must be synced from one thread at a
    // time.
    int syncs_ = 0;
};

// A new database gets its schema without waiting on the disk for each of
// its many migrations: on a disk that takes a quarter of a second per
// sync, a hundred of them made the first start half a minute long.
TEST_F(MigrationsTest, ANewDatabaseIsMigratedWithFewSyncs) {
    // Comes first so that the run below opens its files through it. The connection c is declared
    // later and therefore closed earlier, before the layer is taken away.
    CountingSyncs counting;
    ASSERT_TRUE(run_migrations(db_path()));
    // The limit covers the whole run. One sync per migration would already make 90, so the check
    // fails as soon as the migrations of a new database wait for the disk one by one.
    EXPECT_LE(counting.syncs(), 8);
    // Later writers keep the durable default.
    Connection c = open();
    // The value 2 is FULL. The setting belongs to a connection and is not stored in the file, so
    // this reads what a normal open gives later writers, independent of what the migration run
    // used for itself.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("PRAGMA synchronous")), 2);
}

// Compares a database that was just migrated with one opened the way the program does at its
// start. Two extra indexes on invoices are the whole permitted difference.
TEST_F(MigrationsTest, OpeningAddsOnlyTheInvoiceListIndexes) {
    // Here expected.db is filled by the migrations and not by expected_schema, so the test
    // isolates what opening adds to them.
    ASSERT_TRUE(run_migrations(dir_ / "expected.db"));
    Connection expected = MUST(Connection::open({.path = dir_ / "expected.db"}));
    auto want = describe(expected);
    // The pool picks the file name inside the folder itself, so the test reads the schema through
    // a connection of the pool and not through a path of its own.
    auto pool = MUST(app_lib::startup::open_database_pool(dir_.path(), app_lib::db::KsefEnvironment::Test));
    auto connection = MUST(pool->acquire());
    auto got = describe(*connection);
    // The lines are written as describe spells a non-unique index made by CREATE INDEX. They are
    // put at the end of the text, while describe would have sorted them in among the others.
    want["invoices"] += "index open_idx_invoices_company_kind_date unique=0 company_id document_kind issue_date\n"
                        "index open_idx_invoices_company_number unique=0 company_id invoice_number\n";
    // Lines of a table's text are sorted: compare them as sets.
    auto lines = [](const std::string& text) {
        // A multiset and not a set: a line that occurs twice on one side and once on the other
        // still counts as a difference. The order of the columns is not compared here.
        std::multiset<std::string> out;
        std::size_t start = 0;
        // Takes the text up to each line break and goes on behind it: "a\nb\n" gives "a" and "b".
        // Text after the last break would be dropped, but describe ends its lines with one.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.insert(text.substr(start, end - start));
        return out;
    };
    // With equal sizes, checking the tables of want is enough. A table missing from got would be
    // looked up as an empty text and differ from its expected lines.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, text] : want) EXPECT_EQ(lines(got[name]), lines(text)) << "table " << name;
}

// Numbers may be left free for migrations written beside this one; they
// never go back.
TEST_F(MigrationsTest, MigrationNamesAreUniqueAndNumberedInOrder) {
    Texts names = names_of(migration_list());
    // 83 numbers without a gap and seven later ones, 085 to 091. Adding a migration means raising
    // this number.
    ASSERT_EQ(names.size(), 90u);
    // 001 to 083 without a gap; later numbers rise.
    for (std::size_t i = 0; i < 83; ++i) EXPECT_EQ(names[i].substr(0, 4), fmt::format("{:03}_", i + 1)) << names[i];
    // Starts at index 83, the first entry after 083, and compares it with the entry before it:
    // "085" against "083".
    for (std::size_t i = 83; i < names.size(); ++i) {
        EXPECT_EQ(names[i][3], '_') << names[i];
        // The comparison is one of texts, and it agrees with the numbers because all prefixes have
        // three digits.
        EXPECT_GT(names[i].substr(0, 3), names[i - 1].substr(0, 3)) << names[i];
    }
    // Pins the end of the gapless part, so the 83 in the loops above stays tied to a named
    // migration.
    EXPECT_EQ(names[82], "083_line_deposits");
}

// An older database, with an invoice and its line, reaches the same schema
// from every stopping point; the rebuilds keep rows and their ids.
TEST_F(MigrationsTest, UpgradesFromEarlierMigrationsReachTheFinalSchema) {
    // The numbers are lengths of the applied list, from a database that knows just 001 up to one
    // that ends with 087. They include stops on both sides of 019 and of 037, where the set-up and
    // the work of the repair change.
    for (std::size_t count : {1u, 18u, 21u, 30u, 36u, 52u, 55u, 65u, 82u, 86u}) {
        SCOPED_TRACE(count);
        // Each round needs a new file, or stop_at would meet a database that is fully migrated.
        // Removing a file that does not exist is no error, so the first round passes too.
        std::filesystem::remove(db_path());
        // expect_final_schema creates its tables in this file and would fail on those of the round
        // before.
        std::filesystem::remove(dir_ / "expected.db");
        {
            // The inner block closes the connection before the upgrade starts, as an older program
            // would have ended before the newer one runs.
            Connection c = stop_at(count);
            // Migration 001 inserts an empty company row and 019 deletes companies without name
            // and NIP. Up to 18 the row is there and must be filled in to survive; after that
            // there is none and one has to be inserted.
            if (count < 19)
                MUST(c.execute("UPDATE company_config SET company_name = 'Firma', nip = '5260250274'"));
            else
                MUST(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
            // The id 7 is given explicitly: a rebuild that numbered the rows anew would make it 1,
            // and the queries below would find nothing.
            MUST(c.execute("INSERT INTO invoices (id, direction, invoice_number, issue_date) "
                           "VALUES (7, 'issued', 'FV/1/2026', '2026-01-05')"));
            MUST(c.execute("INSERT INTO invoice_line_items (invoice_id, line_number, name) VALUES (7, 1, 'Usługa')"));
        }
        auto result = run_migrations(db_path());
        // On failure this prints the error of the run and ends the test, since the checks after it
        // would tell nothing new.
        ASSERT_TRUE(result) << result.error().text();
        Connection c = open();
        EXPECT_EQ(column(c, "SELECT invoice_number FROM invoices WHERE id = 7"), Texts{"FV/1/2026"});
        // Found through invoice_id 7, so the line must have kept its link while the invoices table
        // was rebuilt.
        EXPECT_EQ(column(c, "SELECT name FROM invoice_line_items WHERE invoice_id = 7"), Texts{"Usługa"});
        // The same 91 from every starting point: the repair, whose record stop_at deletes, is
        // recorded again by the upgrade.
        EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations")), 91);
        expect_final_schema();
    }
}

// The fixed lists of the invoices and their lines, rewritten as comparisons,
// still refuse what is not on them; the rebuild keeps an invoice number used
// once out of reach of new invoices.
TEST_F(MigrationsTest, TheInvoiceChecksStillRefuseAndIdsAreNotReused) {
    {
        // 86 entries end with 087, so 088, which rewrites the lists as comparisons, is the next to
        // run.
        Connection c = stop_at(86);
        MUST(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
        for (int id : {1, 2, 3})
            MUST(c.execute("INSERT INTO invoices (id, direction, invoice_number, issue_date) VALUES (?, 'issued', ?, "
                           "'2026-01-05')",
                           id, fmt::format("FV/{}/2026", id)));
        // With the highest id deleted, MAX(id) is 2 while SQLite's AUTOINCREMENT sequence still
        // stands at 3. This makes a lost sequence visible: the next invoice would get 3 again.
        MUST(c.execute("DELETE FROM invoices WHERE id = 3"));
    }
    ASSERT_TRUE(run_migrations(db_path()));
    Connection c = open();
    EXPECT_EQ(MUST(c.execute("INSERT INTO invoices (direction, invoice_number, issue_date) "
                             "VALUES ('issued', 'FV/4/2026', '2026-01-06')")),
              1);
    // 4 follows the kept sequence of 3.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT MAX(id) FROM invoices")), 4);

    // One statement and whether the database must accept it.
    struct Case {
        const char* sql;
        bool stored;
    };
    // They run in order on one database, and accepted changes stay. NULL passes a check such as
    // that of payment_method, because a comparison with NULL is not false. The numbers 3 and 23
    // are accepted because a TEXT column turns them into '3' and '23'. 'vat' is refused, as the
    // comparison heeds case. The new lines use the numbers 1 to 5, so no refusal can come from the
    // UNIQUE constraint.
    const Case cases[] = {
        {"UPDATE invoices SET invoice_type = 'SETTLEMENT_CORRECTING' WHERE id = 1", true},
        {"UPDATE invoices SET invoice_type = 'vat' WHERE id = 1", false},
        {"UPDATE invoices SET payment_method = 'compensation' WHERE id = 1", true},
        {"UPDATE invoices SET payment_method = 'barter' WHERE id = 1", false},
        {"UPDATE invoices SET payment_method = NULL WHERE id = 1", true},
        {"UPDATE invoices SET ksef_status = 'rejected' WHERE id = 1", true},
        {"UPDATE invoices SET ksef_status = 'lost' WHERE id = 1", false},
        {"UPDATE invoices SET correction_type = 3 WHERE id = 1", true},
        {"UPDATE invoices SET correction_type = '4' WHERE id = 1", false},
        {"UPDATE invoices SET proforma_status = NULL WHERE id = 1", true},
        {"UPDATE invoices SET proforma_status = 'realized' WHERE id = 1", true},
        {"UPDATE invoices SET proforma_status = 'done' WHERE id = 1", false},
        {"INSERT INTO invoice_line_items (invoice_id, line_number, name, vat_rate) VALUES (1, 1, 'a', 'np II')", true},
        {"INSERT INTO invoice_line_items (invoice_id, line_number, name, vat_rate) VALUES (1, 2, 'a', '9')", false},
        {"INSERT INTO invoice_line_items (invoice_id, line_number, name, vat_rate) VALUES (1, 3, 'a', 23)", true},
        {"INSERT INTO invoice_line_items (invoice_id, line_number, name, vat_exemption_reason_type) "
         "VALUES (1, 4, 'a', 'other')",
         true},
        {"INSERT INTO invoice_line_items (invoice_id, line_number, name, vat_exemption_reason_type) "
         "VALUES (1, 5, 'a', 'law')",
         false},
    };
    // Looks at success or failure alone and not at the kind of error, so a case that is to be
    // refused must be valid in all but the value under test.
    for (const Case& k : cases) EXPECT_EQ(c.execute_batch(k.sql).has_value(), k.stored) << k.sql;
}

// 089 on a database of the schema before it with thousands of rows: every
// table keeps its rows, ids and sequences; the companies whose last run
// stored its result get that moment as their last successful
// synchronisation (a malformed moment, or a row of no company, gets none);
// the file passes the integrity and foreign-key checks and grows by far less
// than a quarter.
TEST_F(MigrationsTest, TheOutboxAndSyncAttemptsComeToAPopulatedDatabaseAndChangeNothingElse) {
    {
        // 87 entries end with 088, because the list has no 084. The expectation that follows pins
        // this down, so a change to the list cannot quietly move the starting point.
        Connection c = stop_at(87);
        ASSERT_EQ(MUST(c.query_scalar<std::string>("SELECT name FROM _migrations ORDER BY rowid DESC LIMIT 1")),
                  "088_check_lists_as_comparisons");
        MUST(c.execute_batch(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO company_config (id, company_name, nip) SELECT i, 'Firma ' || i, printf('52602%05d', i) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO contractors (name, nip, company_id) SELECT 'Kontrahent ' || i, printf('11100%05d', i), 1 + i % 40 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO products (company_id, name, unit_net_price) SELECT 1 + i % 40, 'Towar ' || i, i * 1.5 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO invoices (direction, invoice_number, issue_date, company_id, ksef_number, ksef_status, xml_content,
                      gross_total, net_total, contractor_id)
SELECT CASE WHEN i % 3 = 0 THEN 'issued' ELSE 'received' END, 'FV/' || i || '/2026',
       date('2026-01-01', '+' || (i % 300) || ' days'), 1 + i % 40, printf('5260250274-20260101-%06d-AB', i),
       'synced', '<Faktura><P_2>FV/' || i || '/2026</P_2></Faktura>', i * 1.23, i, 1 + i % 1000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount)
SELECT 1 + (i - 1) / 2, 1 + (i - 1) % 2, 'Pozycja ' || i, 1, i, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount)
SELECT i, '23', i, i * 0.23, i * 1.23 FROM n;
INSERT INTO ksef_synced_numbers (company_id, ksef_number) SELECT company_id, ksef_number FROM invoices;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) SELECT i, 'Subject2', '2026-05-01T10:00:00Z'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
INSERT INTO ksef_last_sync_failures (company_id, synced_at) SELECT i, printf('2026-05-%02d 10:%02d:00', 1 + i % 28, i)
FROM n;
UPDATE ksef_last_sync_failures SET synced_at = 'wczoraj' WHERE company_id = 30;
INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', 'https://hooks.example.com/x');
DELETE FROM invoices WHERE id = 5000;
)sql"));
    }
    // Every row of every table, with the sequences, as one text per table.
    auto snapshot = [&](Connection& c) {
        std::map<std::string, std::string> tables;
        // sqlite_sequence is among these tables, and that is how the AUTOINCREMENT counters are
        // compared. _migrations is left out because the upgrade must add records to it.
        for (const std::string& table :
             column(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != '_migrations' ORDER BY name")) {
            // The rowid comes first, so a row that was copied under another rowid is noticed even
            // in a table whose key is not an integer.
            std::string values = "quote(rowid)";
            // Joins the columns into one SQL expression, so a row arrives as one text. quote()
            // keeps the types apart: the number 1 gives 1, the text gives '1' and a null gives
            // NULL. The column names stand in double quotes so that a name like "key" is not read
            // as a keyword.
            for (const Texts& col : rows_of<Texts>(c, "PRAGMA table_info(" + table + ")", 2))
                values += " || '|' || quote(\"" + col[1] + "\")";
            std::string text;
            // The fixed order makes the two snapshots comparable as plain text.
            for (const Texts& row : rows_of<Texts>(c, "SELECT " + values + " FROM " + table + " ORDER BY rowid", 1))
                text += row[0] + "\n";
            tables[table] = std::move(text);
        }
        return tables;
    };
    std::map<std::string, std::string> before;
    {
        // A connection of its own that is closed again before the file is measured and migrated.
        Connection c = open();
        before = snapshot(c);
    }
    // 5000 invoices less the deleted one, counted as line breaks. This guards the set-up: if the
    // inserts had stored nothing, the comparison of before and after would hold trivially.
    ASSERT_EQ(std::count(before["invoices"].begin(), before["invoices"].end(), '\n'), 4999);
    // Measured while no connection of the test is open, because closing the last one brings the
    // write-ahead log into the main file.
    const auto size_before = std::filesystem::file_size(db_path());
    auto result = run_migrations(db_path());
    ASSERT_TRUE(result) << result.error().text();

    Connection c = open();
    auto after = snapshot(c);
    // The new table starts empty: invoices that were there before the upgrade are not queued for
    // announcement. That the table exists is checked by expect_final_schema at the end.
    EXPECT_EQ(after["integration_outbox"], "");
    // 30 companies had a stored last run, and the one with the unreadable moment is left out.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ksef_sync_attempts WHERE failed_at IS NULL "
                                                "AND failure IS NULL")),
              29);
    // The date is rewritten from "2026-05-08 10:07:00" to the form with T and Z. Company 7 has day
    // 1 + 7 % 28 = 8 and minute 7; company 29 has day 1 + 29 % 28 = 2 and minute 29.
    EXPECT_EQ(column(c, "SELECT succeeded_at FROM ksef_sync_attempts WHERE company_id IN (7, 29) ORDER BY company_id"),
              (Texts{"2026-05-08T10:07:00Z", "2026-05-02T10:29:00Z"}));
    // The two tables that 089 adds are taken out, so that what is left must equal the first
    // snapshot.
    after.erase("integration_outbox");
    after.erase("ksef_sync_attempts");
    // Covers the columns as well as the rows, since the second snapshot reads the columns the
    // tables have now. sqlite_sequence also stays equal: a new AUTOINCREMENT table gets its entry
    // there with its first insert.
    EXPECT_EQ(after, before);
    EXPECT_EQ(column(c, "PRAGMA integrity_check"), Texts{"ok"});
    EXPECT_TRUE(column(c, "PRAGMA foreign_key_check").empty());
    // The connection is still open, so part of the data may sit in the write-ahead log. The
    // checkpoint moves it into the main file, whose size is read next.
    MUST(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_LE(std::filesystem::file_size(db_path()), size_before + size_before / 4);
    expect_final_schema();
}

// 019 removes a company without name and NIP even though invoices name it;
// 023 hands those invoices to the lowest remaining company.
TEST_F(MigrationsTest, EmptyCompanyIsRemovedAndItsInvoicesMoveToTheLowestCompany) {
    {
        // 18 entries put 019 next in line, with the company row of 001 still present as id 1.
        Connection c = stop_at(18);
        // Company 3 is inserted before company 2, so that the lowest id and the first inserted row
        // differ. Company 2 has a name but no NIP, which is enough for it to stay. The contractor,
        // the bank account and both invoices all belong to company 1, which is about to go.
        MUST(c.execute_batch(
            "INSERT INTO company_config (id, company_name, nip) VALUES (3, 'Druga', '5260250274'), (2, 'Pierwsza', '');"
            "INSERT INTO contractors (id, name, company_id) VALUES (4, 'Kontrahent', 1);"
            "INSERT INTO bank_accounts (id, account_name, iban, company_id) VALUES (5, 'Konto', "
            "'PL61109010140000071219812874', 1);"
            "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id, contractor_id, "
            "bank_account_id) VALUES"
            "  (10, 'issued', 'FV/1', '2026-01-02', 1, 4, 5), (11, 'received', 'X/1', '2026-01-03', 1, NULL, NULL);"));
        // A space and a tab are used instead of empty texts: white space alone must count as no
        // name and no NIP.
        MUST(c.execute("UPDATE company_config SET company_name = ' ', nip = '\t' WHERE id = 1"));
    }
    ASSERT_TRUE(run_migrations(db_path()));

    Connection c = open();
    // The company with a name but without a NIP is kept; both fields have to be blank for a
    // removal.
    EXPECT_EQ(column(c, "SELECT id FROM company_config ORDER BY id"), (Texts{"2", "3"}));
    // Both invoices went from company 1 to company 2, the lowest id left.
    EXPECT_EQ(column(c, "SELECT company_id FROM invoices ORDER BY id"), (Texts{"2", "2"}));
    // The contractor outlives its company and belongs to none afterwards, unlike the invoices,
    // which are handed on.
    EXPECT_EQ(column(c, "SELECT company_id FROM contractors"), Texts{"NULL"});
    // The bank account of the removed company is deleted along with it.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts")), 0);
    // The preference named company 1, which is gone.
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences")), 0);
}

// The invoices keep the company that is gone: the start reports them and
// goes on, and the next start has nothing more to say.
TEST_F(MigrationsTest, InvoicesOfARemovedLastCompanyAreReportedAndTheStartGoesOn) {
    {
        // The database holds just the unnamed company of 001. Once 019 has removed it there is no
        // company left that 023 could give the invoices to.
        Connection c = stop_at(18);
        // The rows name no company and so take the column's default, company 1.
        MUST(c.execute_batch("INSERT INTO invoices (id, direction, invoice_number, issue_date) VALUES"
                             "  (4, 'issued', 'FV/1', '2026-01-02'), (5, 'issued', 'FV/2', '2026-01-03');"));
    }
    // Created after the set-up, so that messages of the run inside stop_at are not among those
    // examined.
    test_support::LogCapture log;
    ASSERT_TRUE(run_migrations(db_path()));
    // One warning per dangling row, with the rowid, which for invoices equals the id.
    for (int rowid : {4, 5})
        EXPECT_TRUE(log.contains(Level::Warn, "app_lib::db::maintenance",
                                 fmt::format("Migracje: wiersz tabeli invoices (rowid {}) odwołuje się do "
                                             "nieistniejącego wiersza tabeli company_config; zostawiono go bez zmian",
                                             rowid)));
    EXPECT_TRUE(
        log.contains(Level::Warn, "app_lib::db::maintenance",
                     "Migracje: foreign_key_check wykrył 2 osieroconych wierszy po migracjach (tabele: invoices)"));
    Connection c = open();
    // The reference to the missing company 1 is left as it was and not set to null or deleted.
    EXPECT_EQ(column(c, "SELECT company_id FROM invoices"), (Texts{"1", "1"}));
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations")), 91);

    // Without this the messages of the first run would still be there and the expectation below
    // would fail.
    log.clear();
    ASSERT_TRUE(run_migrations(db_path()));
    // The rows still dangle, but a run that applies no migration does not report them again.
    EXPECT_FALSE(log.any_message_contains("foreign_key_check"));
}

// Migrations that rewrite existing rows, each from the database state just
// before it; the outcome is read after all migrations.
TEST_F(MigrationsTest, DataStepsRewriteExistingRows) {
    // One data migration: the number of migrations applied first, the rows of that older state,
    // and a query on the final schema with its expected rows. The migration under test is the one
    // after stop_at, so 3 stands for 004.
    struct Case {
        std::size_t stop_at;
        const char* rows;
        const char* query;
        std::vector<Texts> expected;
    };
    // Up to 18 the cases rename the company of 001, or else 019 would remove it; later ones insert
    // a company. At 4, an account number of exactly 26 digits moves out of iban, while one with a
    // PL prefix or with 25 digits stays. At 7, K1 takes company 2 from its invoice and K2, without
    // an invoice, gets 1. At 23, the tax id value wins over a differing NIP, a blank one is filled
    // in, and a PESEL leaves contractor_nip null.
    const Case cases[] = {
        {3,
         "UPDATE company_config SET company_name = 'Firma';"
         "INSERT INTO contractors (id, name, nip, country_code, is_active) VALUES (1, 'ACME', '5260250274', 'DE', 0);"
         "INSERT INTO invoices (id, direction, invoice_number, issue_date, contractor_id) VALUES"
         "  (1, 'issued', 'A', '2026-01-02', 1), (2, 'issued', 'B', '2026-01-02', NULL);",
         "SELECT contractor_name, contractor_nip, contractor_country_code FROM invoices ORDER BY id",
         {{"ACME", "5260250274", "DE"}, {"NULL", "NULL", "NULL"}}},
        {4,
         "UPDATE company_config SET company_name = 'Firma';"
         "INSERT INTO bank_accounts (id, account_name, iban) VALUES"
         "  (1, 'Krajowe', '61109010140000071219812874'), (2, 'Z prefiksem', 'PL61109010140000071219812874'),"
         "  (3, 'Krótkie', '6110901014000007121981287');",
         "SELECT account_number, iban FROM bank_accounts ORDER BY id",
         {{"61109010140000071219812874", ""}, {"", "PL61109010140000071219812874"}, {"", "6110901014000007121981287"}}},
        {7,
         "UPDATE company_config SET company_name = 'Firma';"
         "INSERT INTO company_config (id, company_name) VALUES (2, 'Druga');"
         "INSERT INTO invoices (direction, invoice_number, issue_date, ksef_number, company_id) VALUES"
         "  ('received', 'A', '2026-01-02', 'K1', 2);"
         "INSERT INTO ksef_synced_numbers (ksef_number) VALUES ('K1'), ('K2');",
         "SELECT company_id, ksef_number FROM ksef_synced_numbers ORDER BY ksef_number",
         {{"2", "K1"}, {"1", "K2"}}},
        {8,
         "UPDATE company_config SET company_name = 'Firma';"
         "INSERT INTO ksef_sync_state (subject_type, permanent_storage_hwm_date) VALUES"
         "  ('Subject1', '2026-02-01T00:00:00Z'), ('Subject2', NULL);",
         "SELECT subject_type, oldest_synced_date FROM ksef_sync_state ORDER BY subject_type",
         {{"Subject1", "2026-01-01T00:00:00Z"}, {"Subject2", "NULL"}}},
        {21,
         "INSERT INTO company_config (id, company_name) VALUES (1, 'Firma');"
         "INSERT INTO invoices (id, direction, invoice_number, issue_date, ksef_status) VALUES"
         "  (1, 'received', 'A', '2026-01-02', 'draft'), (2, 'issued', 'B', '2026-01-02', 'draft'),"
         "  (3, 'received', 'C', '2026-01-02', 'synced');",
         "SELECT ksef_status FROM invoices ORDER BY id",
         {{"local"}, {"draft"}, {"synced"}}},
        {23,
         "INSERT INTO company_config (id, company_name) VALUES (1, 'Firma');"
         "INSERT INTO invoices (id, direction, invoice_number, issue_date, contractor_tax_id_type, contractor_nip,"
         "                      contractor_tax_id_value) VALUES"
         "  (1, 'issued', 'A', '2026-01-02', 'NIP', ' \t', '5260250274'),"
         "  (2, 'issued', 'B', '2026-01-02', 'NIP', '5260250274', NULL),"
         "  (3, 'issued', 'C', '2026-01-02', 'NIP', '1111111111', '5260250274'),"
         "  (4, 'issued', 'D', '2026-01-02', 'PESEL', '5260250274', '44051401359');",
         "SELECT contractor_nip, contractor_tax_id_value FROM invoices ORDER BY id",
         {{"5260250274", "5260250274"},
          {"5260250274", "5260250274"},
          {"5260250274", "5260250274"},
          {"NULL", "44051401359"}}},
        {38,
         "INSERT INTO company_config (id, company_name) VALUES (1, 'Firma');"
         "INSERT INTO invoices (id, direction, invoice_number, issue_date, is_paid) VALUES"
         "  (1, 'issued', 'A', '2026-01-02', 1), (2, 'issued', 'B', '2026-01-02', 0);",
         "SELECT internal_is_paid FROM invoices ORDER BY id",
         {{"1"}, {"0"}}},
        {53,
         "INSERT INTO company_config (id, company_name) VALUES (1, 'Firma');"
         "INSERT INTO bank_accounts (id, account_name, iban) VALUES (1, 'Konto', 'PL61109010140000071219812874');"
         "INSERT INTO invoice_templates (id, company_id, name, bank_account_id) VALUES (1, 1, 'A', 1), (2, 1, 'B', "
         "NULL);",
         "SELECT template_id, display_order, bank_account_id, opis_rachunku FROM template_bank_accounts",
         {{"1", "0", "1", "NULL"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.stop_at);
        // The cases start from different states, so the database of the case before has to go.
        std::filesystem::remove(db_path());
        {
            // Filled and closed before the upgrade, which then meets the rows as an older program
            // left them.
            Connection c = stop_at(test.stop_at);
            MUST(c.execute_batch(test.rows));
        }
        auto result = run_migrations(db_path());
        ASSERT_TRUE(result) << result.error().text();
        Connection c = open();
        // The number of columns to read comes from the first expected row, so a case needs at
        // least one. The query runs on the final schema and must name columns that still exist
        // there.
        EXPECT_EQ(rows_of<Texts>(c, test.query, static_cast<int>(test.expected.front().size())), test.expected);
    }
}

// 053 turns the invoice's own bank columns, or else the account it names,
// into its first row of invoice_bank_accounts.
TEST_F(MigrationsTest, InvoiceBankSnapshotsBecomeTheFirstInvoiceAccount) {
    {
        // 52 entries leave 053 as the next one, while the invoices still have the bank columns
        // that the rows below fill.
        Connection c = stop_at(52);
        MUST(c.execute_batch(
            "INSERT INTO company_config (id, company_name) VALUES (1, 'Firma');"
            "INSERT INTO bank_accounts (id, account_name, iban, account_number, swift, bank_name, currency_code,"
            "                           send_opis_rachunku) VALUES"
            "  (1, 'Konto EUR', 'PL61109010140000071219812874', '', 'WBKPPLPP', 'Bank', 'EUR', 0),"
            "  (2, 'Konto główne', '', '61109010140000071219812874', '', 'Bank', 'PLN', 1);"
            "INSERT INTO invoices (id, direction, invoice_number, issue_date, bank_account_id, bank_account_name,"
            "                      bank_iban, bank_opis_rachunku) VALUES"
            "  (1, 'issued', 'A', '2026-01-02', 1, 'Stara nazwa', 'PL00', 'Opis'),"
            "  (2, 'issued', 'B', '2026-01-02', 2, NULL, NULL, NULL),"
            "  (3, 'issued', 'C', '2026-01-02', NULL, NULL, NULL, NULL);"));
    }
    // Stops right after 053, so that its own result is read before later migrations touch the
    // table.
    ASSERT_TRUE(run_migrations(db_path(), migration_list().first(53)));
    Connection c = open();
    const std::string query = "SELECT invoice_id, display_order, bank_account_id, account_name, account_number, iban,"
                              " swift, bank_name, opis_rachunku, currency_code FROM invoice_bank_accounts ORDER BY id";
    // Invoice 1 has bank columns of its own, and they win: the old name and PL00 stay, and missing
    // fields remain NULL although account 1 has a swift code and a bank name; just the currency
    // EUR comes from the account. Invoice 2 has none and takes everything from account 2, with the
    // empty IBAN turned into NULL and the account name as opis_rachunku. Invoice 3 names no
    // account and gets no row.
    const std::vector<Texts> expected = {
        {"1", "0", "1", "Stara nazwa", "NULL", "PL00", "NULL", "NULL", "Opis", "EUR"},
        {"2", "0", "2", "Konto główne", "61109010140000071219812874", "NULL", "", "Bank", "Konto główne", "PLN"},
    };
    EXPECT_EQ(rows_of<Texts>(c, query, 10), expected);

    // Running the migration's statements once more adds nothing.
    MUST(c.execute_batch(migration_list()[52].sql));
    // The list counts from 0, so index 52 is 053. Its statements must pass over invoices that
    // already have a row, or there would be four rows here or an error from the UNIQUE constraint.
    EXPECT_EQ(rows_of<Texts>(c, query, 10), expected);

    ASSERT_TRUE(run_migrations(db_path()));
    // The migrations after 053 keep both rows, and the columns of the query still exist in the
    // final schema.
    EXPECT_EQ(rows_of<Texts>(c, query, 10).size(), 2u);
}

// A database from before 037 that never saw the JST/GV repair: the repair
// must leave the columns to 037 instead of adding them first.
TEST_F(MigrationsTest, DatabaseOlderThanTheJstGvColumnsUpgrades) {
    {
        // 30 entries end before 037, and stop_at has deleted the record of the repair, so the next
        // run meets the repair with the columns still absent.
        Connection c = stop_at(30);
        MUST(c.execute("UPDATE company_config SET company_name = 'Firma'"));
    }
    test_support::LogCapture log;
    auto result = run_migrations(db_path());
    ASSERT_TRUE(result) << result.error().text();
    // This text would be logged if the repair had added a column itself; 037 would then meet
    // columns that are already there.
    EXPECT_FALSE(log.any_message_contains("dodano brakującą kolumnę"));
    // The six are two columns each in contractors, invoices and invoice_templates. The repair sees
    // that 037 is still pending and leaves them to it.
    EXPECT_TRUE(log.contains(Level::Debug, "app_lib::db::maintenance",
                             "Repair 039: 6 kolumn JST/GV doda oczekująca migracja 037_additional_subjects"));
    expect_final_schema();
    // The repair is recorded and not tried again.
    ASSERT_TRUE(run_migrations(db_path()));
    Connection c = open();
    // Leaving the work to 037 still counts as done, and the second run adds no further record.
    EXPECT_EQ(
        MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = '039_repair_jst_gv_columns'")),
        1);
}

TEST_F(MigrationsTest, RepairAddsAJstGvColumnThatAMigratedDatabaseLacks) {
    {
        // 55 entries include 037, so no pending migration would bring the column back, and 056 is
        // the next to run.
        Connection c = stop_at(55);
        MUST(c.execute("INSERT INTO company_config (id, company_name) VALUES (1, 'Firma')"));
        // Reproduces a database whose records say that 037 was applied while one of its columns is
        // absent.
        MUST(c.execute("ALTER TABLE invoices DROP COLUMN contractor_is_gv"));
    }
    test_support::LogCapture log;
    // The repair runs before the pending migrations, so 056 finds the column when it copies the
    // invoices.
    auto result = run_migrations(db_path());
    ASSERT_TRUE(result) << result.error().text();
    // Exactly one message with the name of the column, so the repair touched it once; the summary
    // with the number of columns follows as a separate message.
    EXPECT_EQ(log.count(Level::Warn, "app_lib::db::maintenance",
                        "Repair 039: dodano brakującą kolumnę invoices.contractor_is_gv z migracji 037"),
              1u);
    EXPECT_TRUE(log.contains(Level::Warn, "app_lib::db::maintenance",
                             "Repair 039: naprawiono 1 brakujących kolumn z migracji 037"));
    // 056 copies the column by name and puts it back in its place.
    expect_final_schema();
}

TEST_F(MigrationsTest, FailedMigrationLeavesNothingBehindAndIsTriedAgain) {
    // The real migrations are applied beforehand, so the runs below have nothing to do but the two
    // added entries.
    ASSERT_TRUE(run_migrations(db_path()));
    // migration_list() gives a read-only view, so a test that adds entries works on a copy.
    std::vector<Migration> list(migration_list().begin(), migration_list().end());
    // Two statements that work come before the one that fails. The tables they create show whether
    // the whole migration is undone or just its last statement.
    list.push_back({"990_broken", "CREATE TABLE first_step (x);\n"
                                  "CREATE TABLE second_step (y);\n"
                                  "INSERT INTO no_such_table VALUES (1);"});
    // Valid in itself; its table must not appear, because the run ends at the first failure.
    list.push_back({"991_later", "CREATE TABLE later (z);"});
    // The text for the user names the migration and points to the log, but does not show the SQL
    // error.
    const std::string text = "Nie udało się uruchomić migracji 990_broken: wewnętrzny błąd bazy danych programu; "
                             "szczegóły są w logu programu";

    // The second attempt must fail the same way: had the first recorded the migration, the next
    // run would skip it and go on.
    for (int attempt = 0; attempt < 2; ++attempt) {
        test_support::LogCapture log;
        auto result = run_migrations(db_path(), list);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), text);
        EXPECT_TRUE(log.contains(Level::Error, "app_lib::db::migrations", text));
    }
    Connection c = open();
    // Neither the tables of the failed migration nor the one of the entry after it exist.
    EXPECT_TRUE(
        column(c, "SELECT name FROM sqlite_master WHERE name IN ('first_step', 'second_step', 'later')").empty());
    // The comparison is one of texts. "990_broken" sorts after "990" because it is longer, and the
    // names of the real migrations start with 0, so the query would find both added entries and
    // nothing else.
    EXPECT_TRUE(column(c, "SELECT name FROM _migrations WHERE name > '990'").empty());
}

TEST_F(MigrationsTest, DanglingReferencesAreCountedPerRowAndNamedPerTable) {
    ASSERT_TRUE(run_migrations(db_path()));
    std::vector<Migration> list(migration_list().begin(), migration_list().end());
    // Applied migrations are recognised by the whole name, so sharing the number 090 with a real
    // one does no harm. The invoice names company 7, which does not exist, and the two lines name
    // invoice 99: three dangling rows in two tables. The inserts succeed because migrations run
    // without foreign key enforcement.
    list.push_back(
        {"090_dangling",
         "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id)"
         "  VALUES (1, 'issued', 'FV/1', '2026-01-02', 7);\n"
         "INSERT INTO invoice_line_items (invoice_id, line_number, name) VALUES (99, 1, 'a'), (99, 2, 'b');"});
    test_support::LogCapture log;
    // Dangling references give a warning but no error, so the run succeeds.
    ASSERT_TRUE(run_migrations(db_path(), list));
    EXPECT_TRUE(log.contains(Level::Warn, "app_lib::db::maintenance",
                             "Migracje: foreign_key_check wykrył 3 osieroconych wierszy po migracjach "
                             "(tabele: invoice_line_items, invoices)"));
}

TEST_F(MigrationsTest, FileThatCannotBeOpenedFailsBeforeAnything) {
    // SQLite creates a missing file but not a missing folder, so opening this path has to fail.
    auto result = run_migrations(dir_ / "missing-folder" / "tolvka-test.db");
    ASSERT_FALSE(result);
    // The first step of a run is to open a connection without foreign key enforcement. Its failure
    // is returned as a text that holds the path and a hint for the user.
    EXPECT_EQ(result.error().text(), "Migracje: nie udało się otworzyć połączenia FK-off: nie można otworzyć pliku "
                                     "bazy danych " +
                                         (dir_ / "missing-folder" / "tolvka-test.db").string() +
                                         ": sprawdź, czy folder danych istnieje i jest dostępny");
    // The failed run must not have created the folder on its own.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-folder"));
}

// A file kept out of the write-ahead log only warns; the run goes on.
TEST_F(MigrationsTest, JournalModeOtherThanWalOnlyWarns) {
    test_support::LogCapture log;
    ASSERT_TRUE(run_migrations(":memory:"));
    EXPECT_TRUE(log.contains(Level::Warn, "app_lib::db::wal",
                             "Baza pozostaje w trybie journal_mode=memory: SQLite nie włączył WAL (system plików bez "
                             "pamięci współdzielonej?). Zapis będzie blokować odczyt z innych procesów."));
    // SQLite answers the request for WAL with the mode it kept and no error, so the message about
    // a failed switch must be absent.
    EXPECT_FALSE(log.any_message_contains("Nie udało się włączyć trybu WAL"));
}

// Another process applies a pending migration while this run waits for the
// write lock: the run finds it recorded and goes on instead of failing.
TEST_F(MigrationsTest, MigrationAppliedByAnotherProcessMeanwhileIsSkipped) {
    // Fully migrated first, so that the added entry is the only one pending when both sides
    // compete for it.
    ASSERT_TRUE(run_migrations(db_path()));
    std::vector<Migration> list(migration_list().begin(), migration_list().end());
    list.push_back({"090_concurrent", "CREATE TABLE concurrent_step (x);"});

    // Plays the other process: it applies the migration and records it in one open transaction,
    // which holds the write lock until the commit.
    Connection other = open();
    auto transaction = MUST(Transaction::begin(other));
    MUST(other.execute_batch(list.back().sql));
    MUST(other.execute("INSERT INTO _migrations (name) VALUES ('090_concurrent')"));
    // The list is captured by reference and must outlive the thread; it is declared earlier, and
    // the join below comes before either goes away. A failure inside the lambda is recorded with
    // EXPECT, since ASSERT would leave nothing but the lambda.
    std::jthread runner([&] {
        auto result = run_migrations(db_path(), list);
        EXPECT_TRUE(result) << result.error().text();
    });
    // Gives the other thread time to see the migration as pending and to wait for the lock. Should
    // it start later than this, it finds the record at once and the test still passes, without
    // covering the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Frees the lock and makes the table and its record visible together. The waiting run must
    // look at the records again under its own lock: running the migration a second time would
    // fail, as concurrent_step already exists.
    MUST(transaction.commit());
    // The run has to be over before its result is counted.
    runner.join();
    EXPECT_EQ(MUST(other.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = '090_concurrent'")),
              1);
}

} // namespace

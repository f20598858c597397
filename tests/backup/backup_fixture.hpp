// A database with two companies for the backup tests: company 1 holds one of
// every kind of row a backup carries (its invoices in KSeF with their stored
// FA(3) documents and UPO), company 2 a document that uses the shared
// contractor.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_events/core_events.hpp"
#include "startup/database.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace backup_test {

using std::string;

// Runs the command through the shell and gathers its standard output until end of file. The
// deleter closes the pipe but the exit status is not handed back, so a command that fails shows up
// to the caller only as empty or short text.
inline string run_text(const string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    string out;
    // Each chunk is appended by its count, not as a C string, so NUL bytes in the output survive.
    // That matters to callers that read compressed data or archive members through this function.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

// Splits text at newlines and keeps only what a newline ends: "a\nb\n" gives {a, b}, while in
// "a\nb" the search from index 2 finds nothing and b is dropped. Empty text gives an empty list.
// The listings passed in end every name with a newline, so no name is lost.
inline std::vector<string> lines(const string& text) {
    std::vector<string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string instead of an
// exception, so a test that compares with known content fails on the comparison.
inline string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Company 1 with a row of every kind; the attachment files are written by the fixture.
inline constexpr const char* seed_sql = R"SQL(
INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, auth_context_idwew,
  correction_number_pattern, next_correction_sequence, last_correction_period, ksef_environment)
VALUES (1, 'Firma Łódź', '5260000005', 'Prosta', '1', '00-001', 'Łódź', NULL, 'KOR/{NNN}', 4, '2025-01', 'test'),
       (2, 'Inna', '1130000002', 'Krzywa', '2', '00-002', 'Kraków', NULL, NULL, NULL, NULL, 'test');
INSERT INTO contractors (id, name, nip, company_id, is_jst, email_language, created_at, updated_at)
VALUES (10, 'Wspólny', '1111111111', NULL, 0, 'pl', '2025-01-01 10:00:00', '2025-01-01 10:00:00'),
       (11, 'Własny', '2222222222', 1, 1, 'en', '2025-01-01 10:00:00', '2025-01-02 10:00:00'),
       (12, 'Obcy', '3333333333', 2, 0, 'de', '2025-01-01 10:00:00', '2025-01-01 10:00:00'),
       (13, 'Wspólny nieużywany', NULL, NULL, 0, 'pl', '2025-01-01 10:00:00', '2025-01-01 10:00:00');
INSERT INTO bank_accounts (id, account_name, iban, account_number, company_id, is_default, created_at, updated_at)
VALUES (20, 'Główne', 'PL61109010140000071219812874', '61109010140000071219812874', 1, 1,
        '2025-01-01 10:00:00', '2025-01-01 10:00:00');
INSERT INTO invoices (id, invoice_number, issue_date, sale_date, period_start, period_end, direction, ksef_status,
  document_kind, invoice_type, company_id, currency_code, net_total, vat_total, gross_total, amount_due, ksef_number,
  contractor_id, contractor_name, contractor_nip, contractor_country_code, contractor_tax_id_type, xml_content,
  exchange_rate, exchange_rate_date, exchange_rate_table_no, is_paid, created_at, updated_at, upo_xml)
VALUES
 (100, 'FV/1/2025', '2025-01-15', '2025-01-14', '2025-01-01', '2025-01-31', 'issued', 'accepted', 'invoice', 'VAT', 1,
  'EUR', 100.0, 23.0, 123.0, 113.0, 'KSEF-100', 11, 'Własny', '2222222222', 'PL', 'NIP', '<Faktura/>', 4.3, '2025-01-13',
  '008/A/NBP/2025', 1, '2025-01-15 10:00:00', '2025-01-15 11:00:00', NULL),
 (101, 'KOR/1/2025', '2025-01-20', NULL, NULL, NULL, 'issued', 'draft', 'invoice', 'VAT_CORRECTING', 1, 'PLN', -10.0,
  -2.3, -12.3, NULL, NULL, 11, 'Własny', NULL, 'PL', 'NIP', NULL, NULL, NULL, NULL, 0, '2025-01-20 10:00:00',
  '2025-01-20 10:00:00', NULL),
 (102, 'ZAL/1/2025', '2025-01-05', NULL, NULL, NULL, 'issued', 'draft', 'invoice', 'ADVANCE', 1, 'PLN', 50.0, 11.5,
  61.5, NULL, NULL, 10, 'Wspólny', NULL, 'PL', 'NIP', NULL, NULL, NULL, NULL, 0, '2025-01-05 10:00:00',
  '2025-01-05 10:00:00', NULL),
 (103, 'ROZ/1/2025', '2025-02-05', NULL, NULL, NULL, 'issued', 'draft', 'invoice', 'SETTLEMENT', 1, 'PLN', 50.0, 11.5,
  61.5, NULL, NULL, 10, 'Wspólny', NULL, 'PL', 'NIP', NULL, NULL, NULL, NULL, 0, '2025-02-05 10:00:00',
  '2025-02-05 10:00:00', NULL),
 (104, 'PF/1/2025', '2025-02-01', NULL, NULL, NULL, 'issued', 'local', 'proforma', 'VAT', 1, 'PLN', 10.0, 2.3, 12.3,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, '2025-02-01 10:00:00', '2025-02-01 10:00:00',
  NULL),
 (105, 'FV/2/2025', '2025-02-02', NULL, NULL, NULL, 'received', 'synced', 'invoice', 'VAT', 1, 'PLN', 10.0, 2.3, 12.3,
  NULL, 'KSEF-105', NULL, 'Dostawca', NULL, 'PL', 'NIP', NULL, NULL, NULL, NULL, 0, '2025-02-02 10:00:00',
  '2025-02-02 10:00:00', NULL),
 (200, 'OBCA/1/2025', '2025-01-10', NULL, NULL, NULL, 'issued', 'draft', 'invoice', 'VAT', 2, 'PLN', 1.0, 0.23, 1.23,
  NULL, NULL, 10, 'Wspólny', NULL, 'PL', 'NIP', NULL, NULL, NULL, NULL, 0, '2025-01-10 10:00:00',
  '2025-01-10 10:00:00', NULL);
UPDATE invoices SET proforma_status = 'realized', realized_as_invoice_id = 105 WHERE id = 104;
UPDATE invoices SET xml_content = '<?xml version="1.0" encoding="UTF-8"?>' || char(10) ||
  '<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">' || char(13) || char(10) || char(9) ||
  '<P_2>FV/2/2025 „zażółć gęślą” \ &amp;</P_2>' || char(10) || '</Faktura>' || char(10) WHERE id = 105;
UPDATE invoices SET upo_xml = '<Potwierdzenie><NumerKSeFDokumentu>KSEF-100</NumerKSeFDokumentu></Potwierdzenie>'
  WHERE id = 100;
UPDATE invoices SET parent_proforma_id = 104 WHERE id = 105;
INSERT INTO invoice_line_items (id, invoice_id, line_number, is_before_correction, name, unit, quantity,
  unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, calc_mode, deposit_per_unit)
VALUES (300, 100, 1, 0, 'Usługa', 'szt.', 2.0, 50.0, 100.0, '23', 23.0, 123.0, NULL, 'od_stu', 0.5),
       (301, 101, 1, 1, 'Usługa', 'szt.', 2.0, 50.0, 100.0, '23', 23.0, 123.0, NULL, 'od_stu', NULL),
       (302, 101, 1, 0, 'Usługa', 'szt.', 2.0, 45.0, 90.0, '23', 20.7, 110.7, 10.0, 'od_stu', NULL);
INSERT INTO invoice_vat_summary (id, invoice_id, vat_rate, net_amount, vat_amount, gross_amount)
VALUES (400, 100, '23', 100.0, 23.0, 123.0);
INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, account_name, account_number, iban)
VALUES (100, 0, 20, 'bank', 'Główne', '61109010140000071219812874', 'PL61109010140000071219812874');
INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order)
VALUES (100, 'deduction', 10.0, 'Zwrot', 'manual', 0);
INSERT INTO invoice_attachments (id, invoice_id, company_id, attachment_type, filename, original_name, mime_type,
  created_at)
VALUES (500, 100, 1, 'invoice', '2025/01/umowa.pdf', 'umowa.pdf', 'application/pdf', '2025-01-15 10:00:00'),
       (501, 100, 1, 'supporting', 'zaginiony.pdf', 'zaginiony.pdf', NULL, '2025-01-15 10:00:00');
INSERT INTO invoice_additional_subjects (id, invoice_id, contractor_id, name, rola, sort_order)
VALUES (600, 100, 10, 'Odbiorca', 2, 0);
INSERT INTO invoice_orders (invoice_id, order_data)
VALUES (102, '{"value":123.0,"lines":[{"line_number":1,"name":"Usługa","quantity":1.0,"unit_net_price":100.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"}]}');
INSERT INTO invoice_advance_links (id, settlement_invoice_id, advance_invoice_id, advance_vat_summary,
  advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total, created_at)
VALUES (700, 103, 102, '[]', 'ZAL/1/2025', 50.0, 11.5, 61.5, '2025-02-05 10:00:00');
INSERT INTO invoice_correction_links (id, correction_invoice_id, original_invoice_id, original_invoice_number,
  original_issue_date, original_ksef_number, created_at)
VALUES (710, 101, 100, 'FV/1/2025', '2025-01-15', 'KSEF-100', '2025-01-20 10:00:00');
INSERT INTO products (id, company_id, name, unit, unit_net_price, vat_rate, currency_code, deposit_per_unit,
  vat_exemption_reason_type, vat_exemption_reason, created_at, updated_at)
VALUES (800, 1, 'Butelka', 'szt.', 2.5, 'zw', 'PLN', 0.5, 'statute', 'art. 43', '2025-01-01 10:00:00',
        '2025-01-01 10:00:00'),
       (801, NULL, 'Wspólny produkt', 'szt.', 1.0, '23', 'PLN', NULL, NULL, NULL, '2025-01-01 10:00:00',
        '2025-01-01 10:00:00');
INSERT INTO invoice_templates (id, company_id, name, contractor_id, line_items_json, created_at, updated_at)
VALUES (900, 1, 'Abonament', 11,
  '[{"name":"Abonament","quantity":1.0,"unit_net_price":100.0,"vat_rate":"23","calc_mode":"od_stu","extra":1}]',
  '2025-01-01 10:00:00', '2025-01-01 10:00:00');
INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku)
VALUES (900, 0, 20, 'Opis');
INSERT INTO template_additional_subjects (id, template_id, contractor_id, name, rola, sort_order)
VALUES (910, 900, 11, 'Płatnik', 3, 0);
INSERT INTO recurring_invoices (id, company_id, name, interval_type, mode, contractor_id, bank_account_id,
  last_generated_invoice_id, occurrences_generated, line_items_json, created_at, updated_at)
VALUES (950, 1, 'Co miesiąc', 'monthly', 'ready_to_send', 11, 20, 100, 3,
  '[{"name":"Abonament","quantity":1.0,"unit_net_price":100.0,"vat_rate":"23","calc_mode":"od_stu"}]',
  '2025-01-01 10:00:00', '2025-01-01 10:00:00');
INSERT INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, verification_code, upo_timestamp,
  upo_xml)
VALUES ('KSEF-100', 1, 'REF-100', 'VC', '2025-01-15T12:00:00Z', '<Potwierdzenie kod="VC"/>');
INSERT INTO invoice_upo (id, invoice_id, ksef_reference_number, upo_xml, downloaded_at)
VALUES (960, 100, 'REF-100', '<UPO/>', '2025-01-15 12:00:00');
INSERT INTO ksef_sync_state (id, company_id, subject_type, last_sync_at, total_synced_count, created_at, updated_at)
VALUES (970, 1, 'Subject2', '2025-02-01T00:00:00Z', 5, '2025-01-01 10:00:00', '2025-02-01 10:00:00');
INSERT INTO ksef_synced_numbers (company_id, ksef_number, synced_at) VALUES (1, 'KSEF-105', '2025-02-02 10:00:00');
INSERT INTO ksef_last_sync_failures (company_id, synced_at) VALUES (1, '2025-02-02 10:00:00');
INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, has_virtual_accounts,
  account_numbers, request_id)
VALUES (1, '2222222222', '2025-01-15', '2025-01-15T10:00:00.000Z', 'manual', 1, 0, '["61109010140000071219812874"]',
        'REQ-1');
INSERT INTO whitelist_account_checks (company_id, nip, nrb, check_date, checked_at, source, account_assigned,
  request_id)
VALUES (1, '2222222222', '61109010140000071219812874', '2025-01-15', '2025-01-15T10:00:00.000Z', 'auto', 'TAK',
        'REQ-2');
)SQL";

// Gives each test a migrated database, a data folder and an archive path under one temporary
// folder, with the clock pinned. The constructor leaves the database unseeded: a test calls seed()
// itself, then exports to archive(), and looks at the result through sql(), scalar(), members()
// and member().
class BackupTest : public test_support::SandboxTest {
  protected:
    // The clock is set to 2025-03-07 12:00 UTC and pinned before the database is opened, so the
    // opening already runs under the pinned time. The parent folder of the archive is created
    // here, the archive itself is not.
    BackupTest() {
        using namespace std::chrono;
        clock_.set(sys_days{year{2025} / March / day{7}} + hours{12});
        pinned_.emplace(clock_);
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(archive().parent_path());
        // The environment is the same one that the seed rows hold as 'test' and that the exports
        // are called with, so a restored company can be compared with the seeded one.
        pool = MUST(test_support::open_migrated_pool(data(), app_lib::db::KsefEnvironment::Test));
    }

    // The data folder and the "out" folder are siblings, so the archive being written never lies
    // inside the folder whose attachments it collects.
    std::filesystem::path data() const { return temp_.path() / "data"; }
    std::filesystem::path attachments() const { return data() / "attachments"; }
    std::filesystem::path archive() const { return temp_.path() / "out" / "kopia.tgz"; }

    // Runs one or more statements separated by semicolons on a connection borrowed for this call
    // only. A test that needs several statements on the same connection must pass them together.
    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    // Returns the single value of the query as T. With the default T the callers build text inside
    // SQL, with || or quote(), so that several columns, or a NULL, can be checked in one
    // comparison.
    template <class T = string> T scalar(const string& query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
    // Fills the database and then writes the one attachment file that exists on disk. Attachment
    // row 501 names zaginiony.pdf, which is deliberately absent here, so the tests also cover a
    // row whose file is gone.
    void seed() {
        // Statement order matters inside the batch: companies and contractors come before the
        // invoices that name them. Invoices 104 and 105 point at each other, so the two ends of
        // that link are set by updates once both rows are there.
        sql(seed_sql);
        std::filesystem::create_directories(attachments() / "2025" / "01");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when seed() returns. The two control bytes at the end show whether content
        // travels as bytes; the tests compare with the same literal.
        std::ofstream(attachments() / "2025" / "01" / "umowa.pdf", std::ios::binary) << "%PDF umowa \x01\x02";
    }
    // Lists the archive with the system's tar instead of the program's own reader, so an archive
    // only that reader accepts would not pass. The path goes to the shell in single quotes and
    // must contain none.
    std::vector<string> members() const { return lines(run_text("tar -tzf '" + archive().string() + "'")); }
    // Prints one member to standard output without unpacking anything to disk. A name the archive
    // does not hold gives empty text, which a JSON parse in the caller then rejects.
    string member(const string& name) const {
        return run_text("tar -xzOf '" + archive().string() + "' '" + name + "'");
    }

    // The seeded database. Tests that restore into a fresh installation open a second pool of
    // their own and use this one as the source.
    app_lib::db::Pool pool;
    // Collects the progress events of exports and imports alike, so it has to be cleared between
    // the two when only one run's steps are to be checked.
    app_lib::core_events::RecordingSink sink;
    app_lib::util::FixedClock clock_{app_lib::util::SysTime{}};
    // Declared after clock_, so it is destroyed first and the pinning ends while the clock it was
    // built from still exists. It is optional because it can only be built once the constructor
    // has set the time.
    std::optional<app_lib::util::ScopedClock> pinned_;
};

} // namespace backup_test

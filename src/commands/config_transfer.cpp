// The export and import of the active company's configuration document.
#include <fmt/format.h>

#include "app_state.hpp"
#include "backup/backup_warnings.hpp"
#include "backup/records.hpp"
#include "commands/config.hpp"
#include "companies/companies.hpp"
#include "companies/config.hpp"
#include "db/models/party_address.hpp"
#include "db/value_checks.hpp"
#include "invoices/store.hpp"
#include "records/parse.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::commands::config {

namespace {

// Written into each export and compared for equality on import, so "1.1" or "1" would be refused.
// Changing it makes documents exported earlier unreadable to the import.
constexpr const char* config_export_version = "1.0";

using db::models::BankAccount;
using db::models::Contractor;
using db::models::InvoiceUpoExport;

// The values fill the record by position, so their order must follow its members. The verification
// code and the timestamp are both plain strings, and swapping them would still compile. The first
// column that does not read ends the function with its error.
Result<InvoiceUpoExport> read_upo_export_row(const db::Row& row) {
    return InvoiceUpoExport{TRY(row.get<std::string>("ksef_number")),
                            TRY(row.get<std::optional<std::string>>("ksef_reference_number")),
                            TRY(row.get<std::string>("verification_code")), TRY(row.get<std::string>("upo_timestamp")),
                            TRY(row.get<std::optional<std::string>>("qr_code_url"))};
}

// The imported company's data as a new company's payload, for the company checks.
db::models::CreateCompanyPayload company_payload(const db::models::CompanyConfig& c) {
    // Only what is copied here reaches the company checks; a field left out would be imported
    // unchecked. The numbering counters are not part of this payload, which is why the import
    // tests them separately.
    db::models::CreateCompanyPayload p;
    p.company_name = c.company_name;
    p.nip = c.nip;
    p.street = c.street;
    p.building_number = c.building_number;
    p.postal_code = c.postal_code;
    p.city = c.city;
    p.regon = c.regon;
    p.krs = c.krs;
    p.apartment_number = c.apartment_number;
    p.country_code = c.country_code;
    p.address_line1 = c.address_line1;
    p.address_line2 = c.address_line2;
    p.email = c.email;
    p.phone = c.phone;
    p.invoice_number_pattern = c.invoice_number_pattern;
    return p;
}

// A refused row of the document is left out and told, named by its place in its list.
void told_left_out(backup_warnings::BackupReport& report, std::string_view row, std::string_view refusal) {
    // The note reads like "Rachunek 2 pominięty: " followed by the reason. These notes return to
    // the user as the warnings of the import result.
    backup_warnings::push_backup_note(report, fmt::format("{}: {}", row, refusal));
}

// Updates the account already in the register when one matches, otherwise inserts a new one. An
// account the checks refuse is noted and counts as success, so the others still go in. A database
// failure is returned as an error, which makes the caller abandon the whole import.
Result<void> import_bank_account(db::Connection& c, backup_warnings::BackupReport& report, std::size_t index,
                                 const BankAccount& a, std::int64_t company_id) {
    if (auto refused = registers::bank_accounts::check_bank_account_texts(a); !refused) {
        log::warn(companies::config::config_target, "Skipping imported bank account: {}", refused.error().text());
        // The index counts from zero, while the user is told the place counted from one.
        told_left_out(report, fmt::format("Rachunek {} pominięty", index + 1), refused.error().text());
        return {};
    }
    // An imported account comes from another installation's register: its checksums are not tested again.
    if (auto entry = registers::bank_accounts::validate_payment_entry(a.kind, a.account_name, a.account_number, a.iban,
                                                                      a.swift.value_or(""), a.identifier.value_or(""),
                                                                      registers::bank_accounts::Checksums::Skipped);
        !entry) {
        log::warn(companies::config::config_target, "Skipping imported bank account '{}': {}", a.account_name,
                  entry.error().text());
        told_left_out(report, fmt::format("Rachunek {} pominięty", index + 1), entry.error().text());
        return {};
    }
    const auto match = TRY(registers::find_imported_bank_account(c, a, company_id));
    if (match) {
        const auto changed = TRY(registers::update_imported_bank_account(c, a, *match, company_id));
        // No insert follows an update that changed nothing; the case is only logged and the import
        // goes on.
        if (changed == 0)
            log::warn(companies::config::config_target,
                      "Import: bank account id={} update matched 0 rows (company_id={})", *match, company_id);
        return {};
    }
    return registers::insert_imported_bank_account(c, a, company_id);
}

// Returns nothing because UPO data cannot fail the import. Data the check refuses is reported to
// the user; a database error on a single row is only written to the log.
void import_upo_row(db::Connection& c, backup_warnings::BackupReport& report, std::size_t index,
                    const InvoiceUpoExport& u, std::int64_t company_id) {
    if (auto refused = db::check_upo_data(u); !refused) {
        log::warn(companies::config::config_target, "Skipping imported UPO data (ksef_number={}): {}", u.ksef_number,
                  refused.error().text());
        told_left_out(report, fmt::format("Dane UPO {} pominięte", index + 1), refused.error().text());
        return;
    }
    if (auto cached = invoices::store::insert_upo_data_if_new(c, company_id, u, std::nullopt); !cached) {
        log::error(companies::config::config_target, "Non-fatal: failed to import UPO for {}: {}", u.ksef_number,
                   cached.error().text());
        // The invoice is left alone when the UPO row itself could not be written, so its columns
        // do not refer to data that was not stored.
        return;
    }
    if (auto applied = invoices::store::fill_missing_upo_columns(c, company_id, u); !applied)
        log::error(companies::config::config_target, "Non-fatal: failed to apply UPO to invoice {}: {}", u.ksef_number,
                   applied.error().text());
}

} // namespace

Result<std::string> export_config_document(const app_state::KsefSession& session,
                                           const std::shared_ptr<db::GuardedPool>& pool) {
    backup::ConfigExport document;
    document.version = config_export_version;
    // The id is taken once and used for all the reads below, so a switch of company during the
    // export cannot mix two companies in one document.
    const std::int64_t company_id = TRY(app_state::require_active_company_id(session));
    document.company = TRY(companies::config::load_company_config(*app_state::PoolReadGuard(pool), company_id));
    {
        // The guard and the connection end with this block. Each list is read the same way, so
        // neither is held from one list to the next.
        const app_state::PoolReadGuard guard(pool);
        auto connection = TRY(guard->acquire());
        document.bank_accounts = TRY(registers::select_exported_bank_accounts(
            *connection, company_id, registers::bank_accounts::read_bank_account_row));
    }
    {
        const app_state::PoolReadGuard guard(pool);
        auto connection = TRY(guard->acquire());
        document.contractors = TRY(registers::select_exported_contractors(*connection, company_id,
                                                                          registers::contractors::read_contractor_row));
    }
    {
        const app_state::PoolReadGuard guard(pool);
        auto connection = TRY(guard->acquire());
        std::vector<InvoiceUpoExport> upo;
        TRY(invoices::store::visit_upo_data_for_export(*connection, company_id,
                                                       invoices::store::collect_into(upo, read_upo_export_row)));
        // Without any rows the member stays unset instead of holding an empty list; the import
        // tests for that before it loops.
        if (!upo.empty()) document.invoice_upo_data = std::move(upo);
    }
    document.exported_at = backup::export_timestamp(util::now());
    return records::to_pretty(document);
}

Result<ConfigImportResult> import_config_export(const app_state::KsefSession& session,
                                                const std::shared_ptr<db::GuardedPool>& pool, std::string_view text) {
    // Works in two phases. First the document is parsed and its company, contractors and addresses
    // are checked without writing anything; then the rows are written in one transaction. The
    // target is the company active now, whatever company the document came from. The guard taken
    // next is held to the end, so both phases use the same pool.
    const std::int64_t company_id = TRY(app_state::require_active_company_id(session));
    const app_state::PoolReadGuard guard(pool);
    auto read_text = records::parse_json(text);
    if (!read_text) return fail(fmt::format("Nieprawidłowy format: {}", read_text.error().text()));
    nlohmann::json parsed = std::move(*read_text);
    backup_warnings::BackupReport report;
    std::vector<backup_warnings::ContractorReading> readings;
    // This pass works on the raw JSON, before the typed reading. If the list is missing or is no
    // array, readings stays empty and the typed reading decides what that means.
    if (parsed.is_object())
        if (auto contractors = parsed.find("contractors"); contractors != parsed.end() && contractors->is_array())
            readings = TRY(backup_warnings::import_backup_contractors(*contractors));
    auto read = records::from_door<backup::ConfigExport>(parsed);
    if (!read) return fail(std::move(read.error()).context("Nieprawidłowy format"));
    const backup::ConfigExport& doc = *read;
    if (doc.version != config_export_version)
        return fail(fmt::format("Nieobsługiwana wersja formatu: {}. Wymagana: {}", doc.version, config_export_version));

    // The company is the import's target: a value its checks refuse fails the whole import.
    auto company_checked = company_payload(doc.company);
    if (auto checked = companies::check_company_fields(company_checked); !checked)
        return fail(std::move(checked.error()).context("Firma"));
    if (auto counted = companies::check_numbering_counters(doc.company.next_invoice_sequence,
                                                           doc.company.next_correction_sequence);
        !counted)
        return fail(std::move(counted.error()).context("Firma"));
    // A contractor the contractor pass or the register refuses is left out and
    // named in the report; the lines of the fields of one that is written go
    // with it.
    std::vector<db::models::CreateContractorPayload> contractors;
    // Readings and document rows are paired by position. With three contractors and the second
    // refused, the report names "Kontrahent 2" and the kept list holds the first and third at
    // indexes 0 and 1. From here on, indexes refer to the kept list.
    for (std::size_t i = 0; i < doc.contractors.size(); ++i) {
        const std::string row = fmt::format("Kontrahent {} pominięty", i + 1);
        // The bounds test matters because readings may be empty. In that case the register's own
        // check is the only one applied.
        if (i < readings.size() && readings[i].refusal) {
            told_left_out(report, row, *readings[i].refusal + ".");
            continue;
        }
        auto checked =
            registers::contractors::checked_contractor(registers::contractors::contractor_payload(doc.contractors[i]));
        if (!checked) {
            told_left_out(report, row, checked.error().text());
            continue;
        }
        contractors.push_back(std::move(*checked));
        if (i < readings.size()) backup_warnings::append_backup_report(report, readings[i].lines);
    }

    // One address for each kept contractor, in the same order, because the checked lines are
    // picked up by index when the contractors are inserted. A contractor without a country is
    // checked as a Polish one.
    std::vector<db::models::ImportedContractorAddress> addresses;
    for (const auto& contractor : contractors)
        addresses.push_back({contractor.name, contractor.country_code.value_or("PL"), contractor.address_line1,
                             contractor.address_line2});
    // Unlike the refusals above, an error here fails the whole import and not just one contractor.
    const auto contractor_lines = TRY(db::models::validate_imported_contractor_addresses(addresses));
    const auto& company = doc.company;
    auto company_lines =
        db::models::validate_address_lines(company.country_code, company.address_line1, company.address_line2);
    if (!company_lines) return fail(company_lines.error().context("Firma"));

    // One transaction: a failure part-way leaves the company as it was.
    auto connection = TRY(guard->acquire());
    // An immediate transaction asks for the write lock at once, so a busy database is noticed
    // before any row is written and not halfway through.
    auto transaction = TRY(db::Transaction::begin(*connection, db::Begin::Immediate));
    auto& c = transaction.connection();
    const auto changed =
        TRY(companies::update_imported_company(c, company_id, {company, company_checked.nip, *company_lines}));
    // The company is updated first, so a target that no longer exists stops the import before any
    // account, UPO row or contractor is written for it.
    if (changed == 0)
        return fail(ErrorKind::NotFound, "Import nieudany: firma docelowa nie istnieje lub została usunięta");
    for (std::size_t i = 0; i < doc.bank_accounts.size(); ++i)
        TRY(import_bank_account(c, report, i, doc.bank_accounts[i], company_id));
    // The results of these calls need no test, since import_upo_row deals with its own failures.
    if (doc.invoice_upo_data)
        for (std::size_t i = 0; i < doc.invoice_upo_data->size(); ++i)
            import_upo_row(c, report, i, (*doc.invoice_upo_data)[i], company_id);
    for (std::size_t i = 0; i < contractors.size(); ++i) {
        const auto& k = contractors[i];
        // The index fits both lists because refused contractors were dropped before the addresses
        // were collected.
        TRY(registers::insert_imported_contractor(c, k, contractor_lines[i], company_id));
    }
    TRY(transaction.commit());
    // The configuration is read back from the database after the commit, so the window gets what
    // was stored and not a copy of the document. The warnings are the notes gathered along the
    // way.
    return ConfigImportResult{TRY(companies::load_active_company_by_id(*guard, company_id)),
                              backup_warnings::backup_report_lines(report)};
}

} // namespace app_lib::commands::config

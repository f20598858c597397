// The restore of a backup into the database: deletes the target company's
// rows, rewrites its configuration and inserts every archived row, all on the
// caller's connection inside the caller's exclusive transaction (it neither
// begins nor ends it).
//
// A row keeps the archive's identifier while no other row holds it; a row
// whose identifier another company's row holds (a backup restored into a
// second company of the same database) gets a new one, and every link inside
// the archive follows it. An attachment whose file name another row uses
// gets a name of its own, so two rows never share one file.
//
// Every company column takes the target company, except a contractor shared
// by all companies. Rows that point at the company's invoices without a
// delete rule go before the invoices; a shared contractor that another
// company's row uses is kept (and updated from the archive when the archive
// holds it). The first failing statement ends the restore with its text; the
// caller rolls back. Products, templates and schedules are read field by
// field: a bad field costs a report line, never the restore.
//
// Every row is held to the checks its own door runs (the registers, the
// invoice's save, the settlement's links, the UPO store): a row they refuse
// is left out with a report line naming it and the cause, and so is what
// hangs on it. An invoice goes with all its rows (its files are not
// placed, its KSeF number is not recorded as synchronised); a link to it
// from a kept invoice is left out and told, but for a correction's link to
// its corrected invoice, which keeps that invoice's number and date.
//
// Each invoice gets back the FA(3) document and the UPO the archive carries
// for it, byte for byte. An invoice in KSeF that comes without its FA(3)
// document (an archive of an older program carries none), or without the
// UPO it had, is named in a report line: it is restored all the same.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/backup_warnings.hpp"
#include "backup/records.hpp"
#include "core_events/core_events.hpp"
#include "db/models/company_config.hpp"
#include "db/models/export.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/registers.hpp"
#include "db/models/upo.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::backup {

// The stored documents of an archive: by the archived invoice id, and the
// UPO documents of `invoice_upo_data` by KSeF number. Empty for an archive
// that carries none.
struct ArchivedDocuments {
    std::unordered_map<std::int64_t, InvoiceDocuments> invoices;
    std::unordered_map<std::string, std::string> upo_data;
};

struct RestoreInput {
    std::int64_t company_id = 0;
    const db::models::CompanyConfig* company = nullptr;
    const std::vector<db::models::Contractor>* contractors = nullptr;
    // One per contractor, in order: `backup_warnings::import_backup_contractors` of the archived list.
    const std::vector<commands::backup_warnings::ContractorReading>* contractor_readings = nullptr;
    const std::vector<db::models::BankAccount>* bank_accounts = nullptr;
    const std::vector<db::models::InvoiceExport>* invoices = nullptr;
    const db::models::InvoiceLinkExport* links = nullptr;
    const nlohmann::json* products = nullptr;  // array
    const nlohmann::json* templates = nullptr; // array
    const nlohmann::json* recurring = nullptr; // array
    const std::vector<db::models::InvoiceUpoExport>* upo_data = nullptr;
    const std::vector<db::models::UpoRow>* upo = nullptr;
    const SyncStateExport* sync_state = nullptr;
    const ArchivedDocuments* documents = nullptr;
};

// An attachment file the restore stores under another name than the archive's.
struct RenamedFile {
    std::string archived;
    std::string restored;
};

struct RestoreOutcome {
    std::vector<std::string> report;
    std::vector<RenamedFile> renamed_files;
    // The archive's names of the attachment files whose invoices were left
    // out and that no restored row names: they are not to be placed.
    std::vector<std::string> left_out_files;
    RestoredCounts counts;
};

// A statement of a restore that the database refused: the step, then what
// was wrong in our words (a reference to a row that is nowhere, a value the
// program does not take, a key another row holds, a database busy with
// another program); the database's own text goes to the log. Any other
// failure keeps its text under the step.
Error restore_failure(Error cause, std::string_view step);

// The report lines of the restore and the renamed files, or the text of the
// failing step.
Result<RestoreOutcome> restore_backup_rows(db::Connection& connection, core_events::EventSink& sink,
                                           const RestoreInput& input);

} // namespace app_lib::backup

// Backup of one company: the export of its whole data (configuration,
// registers, invoices with their child rows, templates, schedules, UPO,
// synchronisation markers, white-list journal and attachment files) into one
// gzip-compressed tar archive, with each invoice's stored FA(3) document and
// UPO, and the import that restores such an archive over the active company
// or into a new one and tells what came back.
//
// The export only reads the database; the archive is renamed over the
// destination once complete, so a failed export leaves an earlier file as it
// was. The import reads the archive through within fixed limits and checks
// it whole (its gzip stream to the end, every member) before it writes; the
// attachment files that the archive's invoices name are streamed into a
// staging folder on the way, the others are only named in the report. It
// then restores all rows, and the company it creates when none is active,
// in one exclusive transaction (a failure leaves the database as it was and
// the staged files go), and moves the files into place after the commit.
// Progress goes out as "backup:export-progress" and "backup:import-progress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.hpp"
#include "backup/records.hpp"
#include "commands/dispatcher.hpp"
#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands::company_backup {

inline constexpr std::string_view log_target = "app_lib::commands::backup";
inline constexpr const char* backup_format_version = "1.0";

// Writes the archive of the company; returns the destination path as given.
// An archive the import could not read back within `limits` is refused
// before the file is created.
Result<std::string> export_backup_package(const db::Pool& pool, core_events::EventSink& sink, std::int64_t company_id,
                                          std::string_view environment_name, const std::filesystem::path& data_dir,
                                          const std::filesystem::path& destination,
                                          const app_lib::backup::ArchiveLimits& limits = {});

// What the restored company has to sign in to KSeF and to sign offline
// invoices. A backup never carries the KSeF token or the certificates, so
// these are what the company kept from before the restore; the note says so
// and where to add what is missing.
struct KsefAccessAfterRestore {
    bool token = false;
    bool authentication_certificate = false;
    bool offline_certificate = false;
    std::string note;
    friend bool operator==(const KsefAccessAfterRestore&, const KsefAccessAfterRestore&) = default;
};
const records::RecordDesc& describe(const KsefAccessAfterRestore*);
// The note for what the company has.
std::string ksef_access_note(bool token, bool authentication_certificate, bool offline_certificate);

// The answer of a restore: what came back, the report lines, and the KSeF
// access the copy did not carry.
struct ImportReport {
    app_lib::backup::RestoredCounts restored;
    std::vector<std::string> notes;
    KsefAccessAfterRestore ksef_access;
    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};
const records::RecordDesc& describe(const ImportReport*);

// A restore stages its attachment files in a folder of its own inside the
// attachments folder, named after its process; a restore killed on its way
// leaves it there. These remove such folders of processes that no longer run
// (a running process's, this one's included, stays), logging each, and
// return how many went: in `attachments`, or in the folder the settings name.
// They never fail towards the caller.
std::size_t remove_abandoned_staging(const std::filesystem::path& attachments);
std::size_t remove_abandoned_restores(const db::Pool& pool, const std::filesystem::path& data_dir);

struct ImportOutcome {
    // What came back with the report lines, or the text that ended the import.
    Result<ImportReport> report = ImportReport{};
    // The company the import created because none was active; only a
    // restore that succeeded leaves one.
    std::optional<std::int64_t> created_company_id;
};

// Restores the archive over `active_company_id`, or into a new company when
// none is given.
ImportOutcome import_backup(core_events::EventSink& sink, const std::filesystem::path& data_dir,
                            const std::filesystem::path& archive_path, const db::Pool& pool,
                            std::optional<std::int64_t> active_company_id,
                            const app_lib::backup::ArchiveLimits& limits = {});

// What a restore would bring in, for the question asked before it: the
// archive's manifest and its company. The archive is read through and
// checked as the import checks it; nothing is written.
struct BackupSummary {
    app_lib::backup::BackupManifest manifest;
    db::models::CompanyConfig company;
    friend bool operator==(const BackupSummary&, const BackupSummary&) = default;
};
const records::RecordDesc& describe(const BackupSummary*);
Result<BackupSummary> read_backup_summary(const std::filesystem::path& archive_path,
                                          const app_lib::backup::ArchiveLimits& limits = {});

// `export_data`, `read_backup_summary`, `import_data`.
std::vector<CommandRow> backup_command_rows();

} // namespace app_lib::commands::company_backup

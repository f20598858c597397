// The records of a company backup archive that this module owns (the
// manifest, the synchronisation state and the stored documents; the invoice
// list is the invoice records' `InvoiceExport`), and the configuration export
// file.
//
// The stored documents (each invoice's FA(3) XML and UPO, and the UPO kept by
// KSeF number) travel in members of their own beside the thirteen that older
// programs write and read: an older program skips them, and an older archive
// simply has none. They are split over as many members as it takes to keep
// each one within the import's limit for a member; the members' order and
// numbering carry no meaning.
//
// The archive members are pretty JSON written in declaration order; readers
// take JSON text (an object or the array form) with nothing but white space
// after the value. Texts are carried exactly as stored: the records neither
// check nor change dates, NIPs or versions; the import checks what it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/registers.hpp"
#include "db/models/upo.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::backup {

inline constexpr const char* manifest_member = "manifest.json";
inline constexpr const char* sync_state_member = "sync_state.json";
// "invoice_documents/0001.json", …: arrays of `InvoiceDocuments`.
inline constexpr std::string_view invoice_documents_prefix = "invoice_documents/";
// "upo_data_documents/0001.json", …: arrays of `UpoDataDocument`.
inline constexpr std::string_view upo_data_documents_prefix = "upo_data_documents/";

// "manifest.json"; the counts are non-negative.
struct BackupManifest {
    std::string format_version;
    std::string app_version;
    std::string exported_at; // UTC, "+00:00"
    std::string company_name;
    std::string company_nip;
    std::string environment;
    std::uint64_t invoice_count = 0;
    std::uint64_t attachment_count = 0; // counted before the files are archived
    friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// One row of `ksef_sync_state` (without `oldest_synced_date`).
struct SyncStateRow {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string subject_type;
    std::optional<std::string> permanent_storage_hwm_date;
    std::optional<std::string> last_permanent_storage_date;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_export_reference;
    bool is_truncated = false;
    std::int64_t total_synced_count = 0;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const SyncStateRow&, const SyncStateRow&) = default;
};

// One row of `ksef_synced_numbers`.
struct SyncedNumberRow {
    std::int64_t company_id = 0;
    std::string ksef_number;
    std::string synced_at;
    friend bool operator==(const SyncedNumberRow&, const SyncedNumberRow&) = default;
};

// "sync_state.json"
struct SyncStateExport {
    std::vector<SyncStateRow> sync_state;
    std::vector<SyncedNumberRow> synced_numbers;
    friend bool operator==(const SyncStateExport&, const SyncStateExport&) = default;
};

// The stored documents of one invoice, by its id in the archive; an invoice
// without either is not listed. The texts are carried byte for byte.
struct InvoiceDocuments {
    std::int64_t invoice_id = 0;
    std::optional<std::string> xml_content; // the FA(3) document
    std::optional<std::string> upo_xml;
    friend bool operator==(const InvoiceDocuments&, const InvoiceDocuments&) = default;
};

// The UPO document of one row of `invoice_upo_data`.
struct UpoDataDocument {
    std::string ksef_number;
    std::string upo_xml;
    friend bool operator==(const UpoDataDocument&, const UpoDataDocument&) = default;
};

// What a restore brought back: the company as it is named after the restore,
// and the rows restored (pro-formas count among the invoices; a contractor
// the register refused does not count).
struct RestoredCounts {
    std::string company_name;
    std::int64_t invoices = 0;
    std::int64_t contractors = 0;
    std::int64_t products = 0;
    friend bool operator==(const RestoredCounts&, const RestoredCounts&) = default;
};

// The configuration export of the active company (`export_config`,
// `import_config`): pretty JSON, read from a parsed value.
struct ConfigExport {
    std::string version;
    std::string exported_at; // UTC, "+00:00"
    db::models::CompanyConfig company;
    std::vector<db::models::BankAccount> bank_accounts;
    std::vector<db::models::Contractor> contractors;
    // Null, not an empty list, when the company has no stored receipt data.
    std::optional<std::vector<db::models::InvoiceUpoExport>> invoice_upo_data;
    friend bool operator==(const ConfigExport&, const ConfigExport&) = default;
};

const records::RecordDesc& describe(const BackupManifest*);
const records::RecordDesc& describe(const ConfigExport*);
const records::RecordDesc& describe(const SyncStateRow*);
const records::RecordDesc& describe(const SyncedNumberRow*);
const records::RecordDesc& describe(const SyncStateExport*);
const records::RecordDesc& describe(const InvoiceDocuments*);
const records::RecordDesc& describe(const UpoDataDocument*);
const records::RecordDesc& describe(const RestoredCounts*);

Result<BackupManifest> read_backup_manifest(std::string_view text);

// The exports' time stamps: UTC with "+00:00", a fraction only when not zero.
std::string export_timestamp(util::SysTime instant);

} // namespace app_lib::backup

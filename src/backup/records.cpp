/*
 * Ties each record struct of the archive and of the configuration export to its JSON keys, one
 * description per type. `describe` is overloaded on a pointer that carries nothing but the type;
 * `read_backup_manifest` goes from text to struct through `records::from_text`, and
 * `export_timestamp` formats the exports' time stamps. The fields are written in the order they
 * are listed, so moving a line changes the exported text.
 */
#include "backup/records.hpp"

#include "core_events/payloads.hpp"

namespace app_lib::backup {

using records::field;
using records::optional;

// The pointer is unnamed and never read, so a null pointer of the right type is enough to pick the
// overload. Each key is a literal of its own: renaming a struct member leaves old archives
// readable, while changing the literal changes the format.
const records::RecordDesc& describe(const BackupManifest*) {
    using R = BackupManifest;
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so the returned reference stays valid for callers that keep it.
    static const records::RecordDesc desc("BackupManifest", {
                                                                field<&R::format_version>("format_version"),
                                                                field<&R::app_version>("app_version"),
                                                                field<&R::exported_at>("exported_at"),
                                                                field<&R::company_name>("company_name"),
                                                                field<&R::company_nip>("company_nip"),
                                                                field<&R::environment>("environment"),
                                                                field<&R::invoice_count>("invoice_count"),
                                                                field<&R::attachment_count>("attachment_count"),
                                                            });
    return desc;
}

const records::RecordDesc& describe(const ConfigExport*) {
    using R = ConfigExport;
    // `invoice_upo_data` is the one field marked `optional`, matching its `std::optional` member;
    // the two lists before it are plain vectors and stay required.
    static const records::RecordDesc desc("ConfigExport", {
                                                              field<&R::version>("version"),
                                                              field<&R::exported_at>("exported_at"),
                                                              field<&R::company>("company"),
                                                              field<&R::bank_accounts>("bank_accounts"),
                                                              field<&R::contractors>("contractors"),
                                                              field<&R::invoice_upo_data>("invoice_upo_data", optional),
                                                          });
    return desc;
}

const records::RecordDesc& describe(const SyncStateRow*) {
    using R = SyncStateRow;
    // The four fields marked `optional` are the struct's `std::optional` members. Keep the mark
    // and the member type in step when a column becomes nullable or stops being so.
    static const records::RecordDesc desc(
        "SyncStateRow", {
                            field<&R::id>("id"),
                            field<&R::company_id>("company_id"),
                            field<&R::subject_type>("subject_type"),
                            field<&R::permanent_storage_hwm_date>("permanent_storage_hwm_date", optional),
                            field<&R::last_permanent_storage_date>("last_permanent_storage_date", optional),
                            field<&R::last_sync_at>("last_sync_at", optional),
                            field<&R::last_export_reference>("last_export_reference", optional),
                            field<&R::is_truncated>("is_truncated"),
                            field<&R::total_synced_count>("total_synced_count"),
                            field<&R::created_at>("created_at"),
                            field<&R::updated_at>("updated_at"),
                        });
    return desc;
}

const records::RecordDesc& describe(const SyncedNumberRow*) {
    using R = SyncedNumberRow;
    // The restore writes the number and its time under the company it restores into, so the
    // archived `company_id` plays no part there.
    static const records::RecordDesc desc("SyncedNumberRow", {
                                                                 field<&R::company_id>("company_id"),
                                                                 field<&R::ksef_number>("ksef_number"),
                                                                 field<&R::synced_at>("synced_at"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const SyncStateExport*) {
    using R = SyncStateExport;
    static const records::RecordDesc desc("SyncStateExport", {
                                                                 field<&R::sync_state>("sync_state"),
                                                                 field<&R::synced_numbers>("synced_numbers"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const InvoiceDocuments*) {
    using R = InvoiceDocuments;
    // Either text may be missing by itself. `invoice_id` is the id from the archive, which the
    // restore looks up before it translates ids.
    static const records::RecordDesc desc("InvoiceDocuments", {
                                                                  field<&R::invoice_id>("invoice_id"),
                                                                  field<&R::xml_content>("xml_content", optional),
                                                                  field<&R::upo_xml>("upo_xml", optional),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const UpoDataDocument*) {
    using R = UpoDataDocument;
    // Both fields are required, unlike the texts of `InvoiceDocuments`: an entry without its UPO
    // text would carry nothing.
    static const records::RecordDesc desc("UpoDataDocument", {
                                                                 field<&R::ksef_number>("ksef_number"),
                                                                 field<&R::upo_xml>("upo_xml"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const RestoredCounts*) {
    using R = RestoredCounts;
    static const records::RecordDesc desc("RestoredCounts", {
                                                                field<&R::company_name>("company_name"),
                                                                field<&R::invoices>("invoices"),
                                                                field<&R::contractors>("contractors"),
                                                                field<&R::products>("products"),
                                                            });
    return desc;
}

// Text that does not read comes back as the error of the `Result`; the manifest's versions and NIP
// are returned without being judged.
Result<BackupManifest> read_backup_manifest(std::string_view text) { return records::from_text<BackupManifest>(text); }

std::string export_timestamp(util::SysTime instant) {
    // `PlusZero` writes "+00:00" where "Z" would also be legal, so half past twelve exactly ends
    // in "12:30:00+00:00".
    return util::rfc3339(instant, util::SecondsFormat::AutoSi, util::UtcSuffix::PlusZero);
}

} // namespace app_lib::backup

// Warnings of an import that reads some record fields leniently: a field
// that is absent, null or unusable takes a fallback value and adds a warning
// to the import's report instead of failing it. Warnings that differ only in
// the record concerned merge into one report line naming every record.
//
// Here: the contractor pass (`is_jst`, `is_gv`, `email_language`) that runs
// before a contractors list is read as strict records, the report and its
// conversion to the lines the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::commands::backup_warnings {

enum class BackupEntity { Product, Template, TemplateSubject, RecurringInvoice, Contractor };
enum class BackupWarningReason { Missing, Empty, Invalid };

struct BackupWarning {
    // A field warning, or a finished note when `note` is set.
    std::string fallback;
    std::vector<std::string> labels;
    std::string key;
    BackupWarningReason reason = BackupWarningReason::Invalid;
    BackupEntity entity = BackupEntity::Contractor;
    std::optional<std::string> note;
};
using BackupReport = std::vector<BackupWarning>;

// The quoted trimmed name, or "bez nazwy (id {})".
std::string backup_record_label(const nlohmann::json& record);
// Logs the warning and merges it into an equal one of the report, or appends it.
void record_backup_field_warning(BackupReport& report, BackupEntity entity, std::string_view key,
                                 BackupWarningReason reason, std::string_view fallback, std::string label);
std::string format_backup_warning(const BackupWarning& warning);
std::vector<std::string> backup_report_lines(const BackupReport& report);

// Appends `lines` (kept apart while their record was read) to `report`,
// merging field warnings as `record_backup_field_warning` does; they were
// logged when they arose.
void append_backup_report(BackupReport& report, BackupReport lines);

// ---- lenient readers of one archived record (products, templates, their
// parties, recurring invoices): none fails; each bad field costs a warning
// and the fallback, or, where the record's door refuses the value and no
// fallback would be true, refuses the record.
//
// A record is read into a report of its own, appended to the import's
// report once the record is written: a record left out is told by one line,
// never by the fields it would have had.

struct BackupRecordReader {
    std::string label; // `backup_record_label` of the record
    const nlohmann::json& record;
    BackupReport& report;
    BackupEntity entity;
    // The first field of another type than the record's door reads, where
    // the door needs a value: "pole "nazwa" (name) w kopii ma nieprawidłową
    // wartość (w kopii: 5)". A record with one is left out.
    mutable std::optional<std::string> refusal{};
};
BackupRecordReader backup_record_reader(const nlohmann::json& record, BackupReport& report, BackupEntity entity);
// Refuses the record for the value of `key` (the first refusal stays).
void refuse_backup_value(const BackupRecordReader& reader, std::string_view key, const nlohmann::json& found);

std::optional<double> backup_read_optional_number(const BackupRecordReader& reader, std::string_view key);
std::optional<std::int64_t> backup_read_int_in_range(const BackupRecordReader& reader, std::string_view key,
                                                     std::int64_t min, std::int64_t max);
std::optional<std::string> backup_read_str(const BackupRecordReader& reader, std::string_view key);
// A text the door needs (a name): none when absent or null, for the door's
// own rule to refuse; a value of another type refuses the record.
std::optional<std::string> backup_read_needed_str(const BackupRecordReader& reader, std::string_view key);
std::optional<bool> backup_read_use_iban(const BackupRecordReader& reader);
// The readers with a default refuse the record for a value of another type
// (a flag that is no boolean, a text that is no text, an integer that is no
// number): the door refuses it, and the default would say what the archive
// did not. A number outside the range takes the default with a warning.
std::int64_t backup_read_int_or_default(const BackupRecordReader& reader, std::string_view key,
                                        std::int64_t default_value, std::int64_t min, std::int64_t max);
enum class SilentWhenAbsent { No, Yes };
bool backup_read_bool(const BackupRecordReader& reader, std::string_view key, SilentWhenAbsent silent,
                      bool default_value);
// The list itself (borrowed from the record) or an empty one.
const nlohmann::json& backup_read_array(const BackupRecordReader& reader, std::string_view key,
                                        SilentWhenAbsent silent);
std::string backup_read_text_or_default(const BackupRecordReader& reader, std::string_view key,
                                        std::string_view default_value);

// A field warning labelled "{label} (w kopii: {value})", or the plain label without a value.
void push_backup_value_warning(const BackupRecordReader& reader, std::string_view key, BackupWarningReason reason,
                               std::string_view fallback, const nlohmann::json* found);
// An `Invalid` field warning labelled "{label} ({detail})".
void push_backup_warning(const BackupRecordReader& reader, std::string_view key, std::string_view detail,
                         std::string_view fallback);
// Logs the note and appends it.
void push_backup_note(BackupReport& report, std::string text);
std::string describe_backup_fallback(BackupEntity entity, const nlohmann::json& record, std::string_view key,
                                     const nlohmann::json& default_value);

// The first five names joined by ", ", and " i jeszcze {}" with the number of
// the rest when there are more.
std::string first_five_names(const std::vector<std::string>& names);
// At most `n` characters; a longer text is cut to `n` characters and "…".
std::string truncate_text(std::string_view text, std::size_t n);
// 5, 5 (for 5.0), 12,50.
std::string format_backup_number(const nlohmann::json& number);
// The field as report lines name it: "\"stawka VAT\" (vat_rate)", or "\"key\"".
std::string backup_field_name(std::string_view key);

// The archived IDWew to store (none when absent, blank or refused) and the
// warning for a refused one.
struct IdwewCheck {
    std::optional<std::string> value;
    std::optional<std::string> warning;
};
IdwewCheck validate_backup_idwew(const std::optional<std::string>& idwew, std::string_view nip);

// One archived contractor as the contractor pass read it. A yes or no of
// `is_jst` or `is_gv`, or an `email_language`, of another type refuses the
// row (`refusal`, the field and its value): its door leaves the row out with
// one line naming it. Otherwise `lines` tell the fields that took their
// door's default (empty, or a text that is no language), for the report once
// the row is written.
struct ContractorReading {
    std::string label; // `backup_record_label` of the row
    std::optional<std::string> refusal;
    BackupReport lines;
};
// Gives every element usable `is_jst`, `is_gv` and `email_language` values in
// place, so that the list reads as strict records (a refused row's values
// are placeholders, never to be written); answers one reading per element,
// in order. An element that is no object fails the pass.
Result<std::vector<ContractorReading>> import_backup_contractors(nlohmann::json& values);

} // namespace app_lib::commands::backup_warnings

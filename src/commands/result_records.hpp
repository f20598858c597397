// The small records that some commands answer with, in the form the
// front-end reads: every key always written, in declaration order, absent
// values as null. The owning areas compute the values; this fixes the form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "whitelist/account_status.hpp"

namespace app_lib::commands {

struct KsefSyncStateSummary {
    std::optional<std::string> issued_oldest_date;
    std::optional<std::string> issued_hwm_date;
    std::optional<std::string> received_oldest_date;
    std::optional<std::string> received_hwm_date;
};
const records::RecordDesc& describe(const KsefSyncStateSummary*);

struct ZipExportReport {
    std::int64_t pdfs_written = 0;
    std::int64_t xmls_written = 0;
    std::int64_t attachments_written = 0;
    std::int64_t invoices_processed = 0;
    std::vector<std::int64_t> skipped_invoice_ids;
    std::vector<std::int64_t> missing_xml_invoice_ids;
};
const records::RecordDesc& describe(const ZipExportReport*);

struct UnmappedNameCount {
    std::string nip;
    std::string party_name;
    std::int64_t count = 0;
};
const records::RecordDesc& describe(const UnmappedNameCount*);

struct DuplicateBackfillReport {
    std::int64_t duplicate_sets = 0;
    std::int64_t resolved_sets = 0;
    std::int64_t unresolved_sets = 0;
    std::int64_t removable_duplicates = 0;
    std::vector<UnmappedNameCount> unmapped_names;
};
const records::RecordDesc& describe(const DuplicateBackfillReport*);

struct FetchMissingUpoResult {
    std::string upo_timestamp;
    std::optional<std::string> warning;
};
const records::RecordDesc& describe(const FetchMissingUpoResult*);

struct BackgroundPromptStatus {
    bool show = false;
    bool repeat = false;
};
const records::RecordDesc& describe(const BackgroundPromptStatus*);

struct McpWriteSettings {
    bool production_writes_enabled = false;
};
const records::RecordDesc& describe(const McpWriteSettings*);

struct EventLogConfig {
    std::optional<std::string> path;
    bool enabled = false;
};
const records::RecordDesc& describe(const EventLogConfig*);

// An account number followed by the keys of its white-list status.
struct AccountStatusEntry {
    std::string nrb;
    whitelist::AccountWhitelistCheck check;
};
const records::RecordDesc& describe(const AccountStatusEntry*);

// A received invoice that the white-list check before payment flags.
struct FlaggedPayment {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string seller_name;
    double amount = 0;
    bool mpp_possible = false;
    AccountStatusEntry account;
};
const records::RecordDesc& describe(const FlaggedPayment*);

} // namespace app_lib::commands

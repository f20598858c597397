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

// ---- Payment QR code and dashboard figures

struct PaymentQrCode {
    std::string png_base64; // standard Base64 with padding, no data URL prefix
    std::string payload;
    bool manual_amount = false; // the amount did not fit and the payer types it
};
const records::RecordDesc& describe(const PaymentQrCode*);

struct PaymentQrReply {
    std::optional<PaymentQrCode> qr;
    std::string nrb;
    std::int64_t amount_grosze = 0;
    std::string recipient; // as stored, before cleaning
    std::string title;     // before the payload's cleaning and cutting
};
const records::RecordDesc& describe(const PaymentQrReply*);

struct DashboardStats {
    std::int64_t issued_this_month = 0;
    std::int64_t received_this_month = 0;
    std::int64_t drafts = 0;
    std::int64_t ready_to_send = 0;
    friend bool operator==(const DashboardStats&, const DashboardStats&) = default;
};
const records::RecordDesc& describe(const DashboardStats*);

struct CurrencyBreakdown {
    std::string currency_code;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::optional<double> gross_pln; // none unless every invoice of the currency has an NBP rate
    std::int64_t missing_rate_count = 0;
    friend bool operator==(const CurrencyBreakdown&, const CurrencyBreakdown&) = default;
};
const records::RecordDesc& describe(const CurrencyBreakdown*);

struct MonthlyAmountSummary {
    double issued_gross_pln = 0;
    double received_gross_pln = 0;
    std::int64_t issued_missing_rate_count = 0;
    std::int64_t received_missing_rate_count = 0;
    std::vector<CurrencyBreakdown> issued_by_currency;
    std::vector<CurrencyBreakdown> received_by_currency;
};
const records::RecordDesc& describe(const MonthlyAmountSummary*);

} // namespace app_lib::commands

// The KSeF API (version 2) records of online sessions, sent invoices and
// exports: the replies the client reads and the blocks it writes itself.
//
// Replies are read with `read_body` and never written; `EncryptionInfo` and
// the export order are only written, as compact JSON with the keys in the
// service's order. The records carry no logic: paging, polling and deciding
// on status codes belong to the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_events/payloads.hpp"
#include "ksef/api_records.hpp"

namespace app_lib::ksef {

// ---- sessions and invoices

struct SessionOpenResponse {
    std::string reference_number;
    std::string valid_until; // as sent
    friend bool operator==(const SessionOpenResponse&, const SessionOpenResponse&) = default;
};

struct InvoiceSendResponse {
    std::string reference_number;
    friend bool operator==(const InvoiceSendResponse&, const InvoiceSendResponse&) = default;
};

// Also the element of a session's invoice list, of which only these keys are read.
struct InvoiceStatusResponse {
    std::string reference_number;
    std::optional<std::string> ksef_number; // none until the service assigns one
    StatusInfo status;
    std::optional<std::string> invoice_hash{}; // Base64 SHA-256 of the document; read from session lists
    friend bool operator==(const InvoiceStatusResponse&, const InvoiceStatusResponse&) = default;
};

struct SessionListItem {
    std::string reference_number;
    StatusInfo status;
    std::string date_created;
    std::uint32_t total_invoice_count;
    std::uint32_t successful_invoice_count;
    friend bool operator==(const SessionListItem&, const SessionListItem&) = default;
};

struct SessionsQueryResponse {
    std::optional<std::string> continuation_token; // none on the last page
    std::vector<SessionListItem> sessions;
    friend bool operator==(const SessionsQueryResponse&, const SessionsQueryResponse&) = default;
};

struct SessionInvoicesResponse {
    std::optional<std::string> continuation_token;
    std::vector<InvoiceStatusResponse> invoices;
    friend bool operator==(const SessionInvoicesResponse&, const SessionInvoicesResponse&) = default;
};

// Written under `encryption` when a session is opened and when an export is ordered.
struct EncryptionInfo {
    std::string encrypted_symmetric_key; // Base64, standard alphabet, padded
    std::string initialization_vector;   // Base64 of the same kind
    friend bool operator==(const EncryptionInfo&, const EncryptionInfo&) = default;
};

// ---- exports

// Whose invoices an export takes: the one enumeration of the events and the KSeF records.
using SubjectType = core_events::SubjectType;
enum class ExportDateType : std::uint8_t { PermanentStorage, Invoicing };

struct ExportDateRange {
    ExportDateType date_type = ExportDateType::PermanentStorage;
    std::string from;
    records::ThreeState<std::string> to;                              // left out when the range has no end
    records::ThreeState<bool> restrict_to_permanent_storage_hwm_date; // left out when unset
    friend bool operator==(const ExportDateRange&, const ExportDateRange&) = default;
};

struct ExportFilters {
    SubjectType subject_type = SubjectType::Subject1;
    ExportDateRange date_range;
    friend bool operator==(const ExportFilters&, const ExportFilters&) = default;
};

// The body of an export order.
struct ExportRequest {
    ExportFilters filters;
    EncryptionInfo encryption;
    friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

struct ExportStartResponse {
    std::string reference_number;
    friend bool operator==(const ExportStartResponse&, const ExportStartResponse&) = default;
};

struct ExportPart {
    std::string url; // used as received, query included
    std::uint32_t ordinal_number;
    std::optional<std::string> method{};      // the HTTP method of the download
    std::optional<std::uint64_t> part_size{}; // of the part once decrypted
    std::optional<std::string> part_hash{};   // SHA-256 (Base64) of the part once decrypted
    std::optional<std::uint64_t> encrypted_part_size{};
    std::optional<std::string> encrypted_part_hash{}; // SHA-256 (Base64) of the bytes downloaded
    friend bool operator==(const ExportPart&, const ExportPart&) = default;
};

struct ExportPackage {
    std::vector<ExportPart> parts; // absent: empty; null fails
    std::optional<bool> is_truncated;
    std::optional<std::string> last_permanent_storage_date;
    std::optional<std::uint32_t> invoice_count;
    // Below it KSeF's data is complete; recent periods may lag behind the window's end.
    std::optional<std::string> permanent_storage_hwm_date{};
    friend bool operator==(const ExportPackage&, const ExportPackage&) = default;
};

struct ExportStatusResponse {
    StatusInfo status;
    std::optional<ExportPackage> package; // none while the export runs
    friend bool operator==(const ExportStatusResponse&, const ExportStatusResponse&) = default;
};

const records::RecordDesc& describe(const SessionOpenResponse*);
const records::RecordDesc& describe(const InvoiceSendResponse*);
const records::RecordDesc& describe(const InvoiceStatusResponse*);
const records::RecordDesc& describe(const SessionListItem*);
const records::RecordDesc& describe(const SessionsQueryResponse*);
const records::RecordDesc& describe(const SessionInvoicesResponse*);
const records::RecordDesc& describe(const EncryptionInfo*);
const records::EnumDesc& describe_enum(const ExportDateType*);
const records::RecordDesc& describe(const ExportDateRange*);
const records::RecordDesc& describe(const ExportFilters*);
const records::RecordDesc& describe(const ExportRequest*);
const records::RecordDesc& describe(const ExportStartResponse*);
const records::RecordDesc& describe(const ExportPart*);
const records::RecordDesc& describe(const ExportPackage*);
const records::RecordDesc& describe(const ExportStatusResponse*);

} // namespace app_lib::ksef

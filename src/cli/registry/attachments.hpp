// Parameter records of the attachment tools (MCP only).
#pragma once

#include <cstdint>
#include <string>

#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry::attachments {

struct AttachFileParams {
    std::int64_t invoice_id = 0;
    std::string source_path; // as written; the tool resolves it
    friend bool operator==(const AttachFileParams&, const AttachFileParams&) = default;
};
const records::RecordDesc& describe(const AttachFileParams*);

struct GetAttachmentsParams {
    std::int64_t invoice_id = 0;
    friend bool operator==(const GetAttachmentsParams&, const GetAttachmentsParams&) = default;
};
const records::RecordDesc& describe(const GetAttachmentsParams*);

struct RemoveAttachmentParams {
    std::int64_t attachment_id = 0;
    friend bool operator==(const RemoveAttachmentParams&, const RemoveAttachmentParams&) = default;
};
const records::RecordDesc& describe(const RemoveAttachmentParams*);

} // namespace tolvka_cli::cli::registry::attachments

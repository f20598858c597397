// Parameter records of the attachment tools (MCP only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry {
struct ToolContext;
}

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

// The canonical path of a file an agent may attach: a regular file inside
// the home folder or the system's temporary folder, with no component below
// that folder beginning with ".", and outside the program's data,
// configuration and log folders. Anything else is refused with "Agent może
// dołączać tylko pliki z katalogu domowego (poza folderami ukrytymi) lub z
// folderu tymczasowego: {path}".
Result<std::filesystem::path> check_agent_source_path(std::string_view source_path);

// The bodies.
Result<nlohmann::ordered_json> attach_file(ToolContext& context, const AttachFileParams& params);
Result<nlohmann::ordered_json> get_attachments(ToolContext& context, const GetAttachmentsParams& params);
Result<nlohmann::ordered_json> remove_attachment(ToolContext& context, const RemoveAttachmentParams& params);

} // namespace tolvka_cli::cli::registry::attachments

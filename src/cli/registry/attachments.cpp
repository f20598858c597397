#include "cli/registry/attachments.hpp"

namespace tolvka_cli::cli::registry::attachments {

using records::field;

const records::RecordDesc& describe(const AttachFileParams*) {
    using R = AttachFileParams;
    static const records::RecordDesc desc(
        "AttachFileParams",
        {
            field<&R::invoice_id>("invoice_id").doc("Invoice ID to attach the file to (ID faktury)"),
            field<&R::source_path>("source_path")
                .doc("Path to the source file; use an absolute path to avoid working-directory ambiguity (Sciezka do "
                     "pliku zrodlowego — najlepiej bezwzgledna)"),
        });
    return desc;
}

const records::RecordDesc& describe(const GetAttachmentsParams*) {
    using R = GetAttachmentsParams;
    static const records::RecordDesc desc("GetAttachmentsParams",
                                          {
                                              field<&R::invoice_id>("invoice_id").doc("Invoice ID (ID faktury)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const RemoveAttachmentParams*) {
    using R = RemoveAttachmentParams;
    static const records::RecordDesc desc(
        "RemoveAttachmentParams", {
                                      field<&R::attachment_id>("attachment_id").doc("Attachment ID (ID zalacznika)"),
                                  });
    return desc;
}

} // namespace tolvka_cli::cli::registry::attachments

// Small application-state records: "usage.json" (the installation tag and
// the last started version), the entries of the vendor's release list, and
// "pending_action.json", the console program's request to the running
// desktop program to open an invoice or a draft.
//
// All are plain values. The pending action is tagged by `action`, written
// first; it is read from buffered content, so the tag may stand anywhere and
// the draft's payload is read by its own record with its own messages. "usage.json" is pretty JSON with both keys
// always written; a missing key reads as the empty text, null is refused. Release entries are read one by one from the
// parsed list, so one odd entry can be skipped without losing the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::state_files {

inline constexpr const char* usage_file_name = "usage.json";
inline constexpr const char* pending_action_file_name = "pending_action.json";

struct StoredUsage {
    std::string install_tag;  // random v4 UUID, lower case
    std::string last_version; // of the desktop program's last start
    friend bool operator==(const StoredUsage&, const StoredUsage&) = default;
};

struct ReleaseAsset {
    std::string name;
    friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

struct ReleaseEntry {
    std::string tag_name; // semantic version after any leading "v"
    std::optional<std::string> body;
    std::vector<ReleaseAsset> assets;
    friend bool operator==(const ReleaseEntry&, const ReleaseEntry&) = default;
};

// Open the stored invoice in the editor.
struct EditInvoice {
    std::int64_t invoice_id = 0;
    friend bool operator==(const EditInvoice&, const EditInvoice&) = default;
};
// Open a new, unsaved draft filled with the payload.
struct DraftInvoice {
    db::models::CreateInvoicePayload payload;
    friend bool operator==(const DraftInvoice&, const DraftInvoice&) = default;
};
using PendingAction = std::variant<EditInvoice, DraftInvoice>;

const records::RecordDesc& describe(const StoredUsage*);
const records::RecordDesc& describe(const EditInvoice*);
const records::RecordDesc& describe(const DraftInvoice*);
const records::RecordDesc& describe(const ReleaseAsset*);
const records::RecordDesc& describe(const ReleaseEntry*);

// The file's text; keys other than `action` and the variant's field are ignored.
Result<PendingAction> read_pending_action(std::string_view text);
// Compact, `action` first: {"action":"edit_invoice","invoice_id":42}
std::string write_pending_action(const PendingAction& action);

} // namespace app_lib::state_files

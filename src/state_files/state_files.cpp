/*
 * Describes the state records and turns a pending action into JSON text and back. Reading goes in
 * two stages: the text is parsed into buffered content, then the `action` tag picks the struct
 * whose descriptor reads the remaining keys. Writing puts the tag back in front of the same
 * struct's fields, so both directions depend on the same tag texts.
 */
#include "state_files/state_files.hpp"

#include "core_events/payloads.hpp"
#include "records/content.hpp"

namespace app_lib::state_files {

using records::field;
using records::with_default;

const records::RecordDesc& describe(const StoredUsage*) {
    using R = StoredUsage;
    static const records::RecordDesc desc("StoredUsage", {
                                                             field<&R::install_tag>("install_tag", with_default),
                                                             field<&R::last_version>("last_version", with_default),
                                                         });
    return desc;
}

const records::RecordDesc& describe(const ReleaseAsset*) {
    using R = ReleaseAsset;
    static const records::RecordDesc desc("ReleaseAsset", {field<&R::name>("name")});
    return desc;
}

const records::RecordDesc& describe(const ReleaseEntry*) {
    using R = ReleaseEntry;
    static const records::RecordDesc desc("ReleaseEntry", {
                                                              field<&R::tag_name>("tag_name"),
                                                              field<&R::body>("body", records::optional),
                                                              field<&R::assets>("assets", with_default),
                                                          });
    return desc;
}

namespace {

// The order here must match `texts` below, because the reader casts the matched variant number
// back to this type: "edit_invoice" is 0 and "draft_invoice" is 1. A new action needs the same
// position in both lists and a branch in both the reader and the writer.
enum class PendingActionTag : std::uint8_t { EditInvoice, DraftInvoice };
const records::EnumDesc& describe_enum(const PendingActionTag*) {
    static constexpr std::string_view texts[] = {"edit_invoice", "draft_invoice"};
    static const records::EnumDesc desc{"PendingAction", texts};
    return desc;
}

} // namespace

// The record names give the reader's texts "struct variant PendingAction::…".
const records::RecordDesc& describe(const EditInvoice*) {
    static const records::RecordDesc desc("variant PendingAction::EditInvoice",
                                          {field<&EditInvoice::invoice_id>("invoice_id")});
    return desc;
}

const records::RecordDesc& describe(const DraftInvoice*) {
    static const records::RecordDesc desc("variant PendingAction::DraftInvoice",
                                          {field<&DraftInvoice::payload>("payload")});
    return desc;
}

// Each TRY returns the first error to the caller. For {"invoice_id":42,"action":"edit_invoice"}
// the split yields variant 0, and the edit record then takes 42 from the rest.
Result<PendingAction> read_pending_action(std::string_view text) {
    const records::Content content = TRY(records::parse_content(text));
    const records::Tagged tagged =
        TRY(records::split_tagged(content, "action", describe_enum(static_cast<const PendingActionTag*>(nullptr)),
                                  "internally tagged enum PendingAction"));
    if (static_cast<PendingActionTag>(tagged.variant) == PendingActionTag::EditInvoice)
        return PendingAction{TRY(records::from_entries<EditInvoice>(tagged.rest))};
    // Reached for every variant number other than EditInvoice, which with two tags means a draft.
    return PendingAction{TRY(records::from_entries<DraftInvoice>(tagged.rest))};
}

// The tags are written out again here and must stay equal to the reader's texts, or the reader
// would not recognise what this writes.
std::string write_pending_action(const PendingAction& action) {
    if (const auto* edit = std::get_if<EditInvoice>(&action))
        return core_events::tagged_compact("action", "edit_invoice", *edit);
    return core_events::tagged_compact("action", "draft_invoice", std::get<DraftInvoice>(action));
}

} // namespace app_lib::state_files

/*
 * Describes the KSeF send and synchronisation records to the records layer, which converts them to
 * and from JSON. An overload is chosen by the type of a pointer that is never read, and returns a
 * static description built on the first call, so the reference stays valid for later calls. Nested
 * records and enums rely on their own descriptions: a failure is described once and serves the
 * stored list, the run's result and the "done" payload. The three functions at the end are typed
 * entries to that conversion.
 */
#include "core_events/ksef_records.hpp"

namespace app_lib::ksef {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::with_default;

const records::EnumDesc& describe_enum(const KsefSendStep*) {
    // The array names no enumerators, so position is the only link to them: PollingStatus has
    // value 4 and texts[4] is "polling_status". A step inserted in the enum needs its text at the
    // same place.
    static constexpr std::string_view texts[] = {"waiting_for_lease", "opening_session", "sending_xml",
                                                 "closing_session",   "polling_status",  "fetching_upo"};
    static const records::EnumDesc desc{"KsefSendStep", texts};
    return desc;
}

const records::EnumDesc& describe_enum(const CredentialErrorKind*) {
    // The credential error table keeps these same texts in its kind column, so changing one here
    // would leave stored rows with a text this enum no longer knows.
    static constexpr std::string_view texts[] = {"token_rejected", "certificate_rejected", "no_permission", "blocked"};
    static const records::EnumDesc desc{"CredentialErrorKind", texts};
    return desc;
}

const records::EnumDesc& describe_enum(const SyncFailureKind*) {
    // Same order as the enumerators: NeedsAppUpdate is 0 and Retry is 1.
    static constexpr std::string_view texts[] = {"needs_app_update", "retry"};
    static const records::EnumDesc desc{"SyncFailureKind", texts};
    return desc;
}

const records::RecordDesc& describe(const KsefSendProgressPayload*) {
    using R = KsefSendProgressPayload;
    // The step goes out as its text from describe_enum, not as a number, so reordering the enum
    // together with its texts leaves the JSON unchanged.
    static const records::RecordDesc desc("KsefSendProgressPayload", {
                                                                         field<&R::invoice_id>("invoice_id"),
                                                                         field<&R::step>("step"),
                                                                         field<&R::attempt>("attempt", optional),
                                                                     });
    return desc;
}

const records::RecordDesc& describe(const SendInvoiceResult*) {
    using R = SendInvoiceResult;
    // The member upload_held_status_lost has no entry, and that omission is what keeps it out of
    // the JSON. A member added to the struct likewise stays inside the process until it gets a
    // line here.
    static const records::RecordDesc desc("SendInvoiceResult",
                                          {
                                              field<&R::ksef_status>("ksef_status"),
                                              field<&R::ksef_reference_number>("ksef_reference_number", optional),
                                              field<&R::ksef_number>("ksef_number", optional),
                                              field<&R::error>("error", optional),
                                              field<&R::upo_warning>("upo_warning", optional),
                                              field<&R::retry_after_secs>("retry_after_secs", optional),
                                          });
    return desc;
}

const records::RecordDesc& describe(const CredentialErrorPayload*) {
    using R = CredentialErrorPayload;
    // Of these keys only company_id is among those event_log_fields looks for, so a WARN line made
    // from this record shows the company's id but neither the kind nor the message.
    static const records::RecordDesc desc("CredentialErrorPayload", {
                                                                        field<&R::company_id>("company_id"),
                                                                        field<&R::company_name>("company_name"),
                                                                        field<&R::kind>("kind"),
                                                                        field<&R::message>("message"),
                                                                    });
    return desc;
}

const records::RecordDesc& describe(const SyncFailure*) {
    using R = SyncFailure;
    // Only kind and message are required, so a failure can be recorded before the invoice's number
    // or counterparty is known. The details field has an absence rule of its own, apart from the
    // other optional fields.
    static const records::RecordDesc desc("SyncFailure",
                                          {
                                              field<&R::kind>("kind"),
                                              field<&R::ksef_number>("ksef_number", optional),
                                              field<&R::file_name>("file_name", optional),
                                              field<&R::invoice_number>("invoice_number", optional),
                                              field<&R::counterparty_name>("counterparty_name", optional),
                                              field<&R::message>("message"),
                                              field<&R::details>("details", optional_default_absent),
                                          });
    return desc;
}

const records::RecordDesc& describe(const SyncResult*) {
    using R = SyncResult;
    // These eight keys also appear at the top level of the BackgroundSyncDone object. A field
    // added here must therefore not be called company_id, requested or aborted, which that object
    // already uses for itself.
    static const records::RecordDesc desc("SyncResult", {
                                                            field<&R::new_invoices>("new_invoices"),
                                                            field<&R::updated_invoices>("updated_invoices"),
                                                            field<&R::skipped_duplicates>("skipped_duplicates"),
                                                            field<&R::failed_invoices>("failed_invoices"),
                                                            field<&R::warnings>("warnings"),
                                                            field<&R::failures>("failures"),
                                                            field<&R::ksef_floor_reached>("ksef_floor_reached"),
                                                            field<&R::authenticated>("authenticated"),
                                                        });
    return desc;
}

const records::RecordDesc& describe(const LastSyncFailures*) {
    using R = LastSyncFailures;
    // synced_at passes through as plain text; nothing here parses it or turns it into RFC 3339.
    static const records::RecordDesc desc("LastSyncFailures", {
                                                                  field<&R::synced_at>("synced_at"),
                                                                  field<&R::failures>("failures"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const BackgroundSyncStarted*) {
    using R = BackgroundSyncStarted;
    static const records::RecordDesc desc("BackgroundSyncStarted", {field<&R::company_id>("company_id")});
    return desc;
}

const records::RecordDesc& describe(const BackgroundSyncDone*) {
    using R = BackgroundSyncDone;
    // Flattening puts the result's keys beside company_id instead of under a "result" key: a run
    // with two new invoices for company 3 has "company_id":3 and "new_invoices":2 in the same
    // object.
    static const records::RecordDesc desc("BackgroundSyncDone", {
                                                                    field<&R::company_id>("company_id"),
                                                                    records::flatten<&R::result>(),
                                                                    field<&R::requested>("requested", with_default),
                                                                    field<&R::aborted>("aborted", optional),
                                                                });
    return desc;
}

const records::RecordDesc& describe(const BackgroundSyncError*) {
    using R = BackgroundSyncError;
    // Has the same requested field, with the same rule, as the "done" payload, so a receiver can
    // tell for either ending whether the run had been asked for.
    static const records::RecordDesc desc("BackgroundSyncError", {
                                                                     field<&R::company_id>("company_id"),
                                                                     field<&R::message>("message"),
                                                                     field<&R::requested>("requested", with_default),
                                                                 });
    return desc;
}

// Reads with the SyncFailure description above, so renaming one of its keys also affects lists
// stored earlier. Bad text comes back as a failed Result.
Result<std::vector<SyncFailure>> read_sync_failures(std::string_view text) {
    return records::from_text<std::vector<SyncFailure>>(text);
}

// The counterpart of read_sync_failures: both use the same description, so a list written here can
// be read there.
std::string write_sync_failures(const std::vector<SyncFailure>& failures) { return records::to_compact(failures); }

// Collects the flattened result keys from the same object as company_id and puts them back into
// the nested result member.
Result<BackgroundSyncDone> read_background_sync_done(const nlohmann::json& payload) {
    return records::from_value<BackgroundSyncDone>(payload);
}

} // namespace app_lib::ksef

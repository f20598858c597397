/*
 * Describes the core event payloads field by field so that the records layer can convert them to
 * JSON, and builds and emits two of the send queue's events. A describe overload is picked by the
 * type of a pointer that is never read, and returns a static description built on its first call.
 * Keys are spelled as text, apart from the member names: renaming a member leaves the JSON as it
 * is, renaming a key changes it for every receiver. Synchronisation progress is one of four
 * records, written with a "kind" tag that says which.
 */
#include "core_events/payloads.hpp"

namespace app_lib::core_events {

using records::field;
using records::optional;
using records::three_state;

// Rewrites the text in place only after it has parsed; on failure the caller's text is untouched
// and is quoted in the error. The same instant given with different offsets ends up as the same
// text: 12:00 at +01:00 becomes 11:00 with Z.
Result<void> canonical_utc_timestamp(std::string& text) {
    auto instant = util::parse_rfc3339(text);
    if (!instant)
        return fail(fmt::format("invalid value: string {}, expected an RFC 3339 date-time", records::quote_text(text)));
    text = utc_timestamp(*instant);
    return {};
}

// The one place that fixes the format of event times, used by canonical_utc_timestamp too, so
// times made here and times taken from outside look alike.
std::string utc_timestamp(util::SysTime instant) {
    return util::rfc3339(instant, util::SecondsFormat::AutoSi, util::UtcSuffix::Z);
}

namespace {

struct SubjectTypeRow {
    std::string_view text;
    std::string_view phrase;
    std::string_view short_name;
};
// Indexed by the SubjectType value in the two functions below, so the rows must stay in enumerator
// order. The first column is the wire text; the other two are Polish wording for people and can
// change without affecting the JSON.
constexpr SubjectTypeRow subject_type_rows[] = {
    {"Subject1", "faktur wystawionych", "wystawione"},
    {"Subject2", "faktur otrzymanych", "otrzymane"},
    {"Subject3", "faktur jednostki (Podmiot3)", "jednostka (Podmiot3)"},
};

} // namespace

const records::EnumDesc& describe_enum(const SubjectType*) {
    // Takes the texts from the table so that the wire text and the wording cannot drift apart. The
    // elements are listed by hand, so a fourth row also needs a fourth element here.
    static constexpr std::string_view texts[] = {subject_type_rows[0].text, subject_type_rows[1].text,
                                                 subject_type_rows[2].text};
    static const records::EnumDesc desc{"SubjectType", texts};
    return desc;
}

// Expects a value that has a row; the index is not checked.
std::string_view subject_type_phrase(SubjectType subject_type) {
    return subject_type_rows[static_cast<std::size_t>(subject_type)].phrase;
}

std::string_view subject_type_short_name(SubjectType subject_type) {
    return subject_type_rows[static_cast<std::size_t>(subject_type)].short_name;
}

const records::EnumDesc& describe_enum(const KsefAuthExpiredReason*) {
    // With a single reason the array has one text. A further reason needs its text appended in
    // enumerator order, as position is the only link between the two.
    static constexpr std::string_view texts[] = {"token_expired"};
    static const records::EnumDesc desc{"KsefAuthExpiredReason", texts};
    return desc;
}

const records::EnumDesc& describe_enum(const SyncStep*) {
    // Position ties a text to its enumerator here as well, so a step added in the middle of the
    // enum needs its text at the same place.
    static constexpr std::string_view texts[] = {"ordering_export", "waiting_for_package", "downloading_package"};
    static const records::EnumDesc desc{"SyncStep", texts};
    return desc;
}

const records::RecordDesc& describe(const InvoiceStatusChangedPayload*) {
    using R = InvoiceStatusChangedPayload;
    // event_log_fields looks up invoice_id, both statuses and both KSeF numbers by exactly these
    // texts. A key renamed here without changing that list silently drops out of its output.
    // ksef_send_error is not in the list and does not appear there.
    static const records::RecordDesc desc("InvoiceStatusChangedPayload",
                                          {
                                              field<&R::invoice_id>("invoice_id"),
                                              field<&R::old_status>("old_status"),
                                              field<&R::new_status>("new_status"),
                                              field<&R::ksef_number>("ksef_number", optional),
                                              field<&R::ksef_reference_number>("ksef_reference_number", optional),
                                              field<&R::ksef_send_error>("ksef_send_error", optional),
                                          });
    return desc;
}

const records::RecordDesc& describe(const InvoiceNbpRateMissingPayload*) {
    using R = InvoiceNbpRateMissingPayload;
    // The invoice number is optional here, so a receiver has to be able to name the invoice by its
    // id. Currency, date and error are not picked up by event_log_fields.
    static const records::RecordDesc desc("InvoiceNbpRateMissingPayload",
                                          {
                                              field<&R::invoice_id>("invoice_id"),
                                              field<&R::invoice_number>("invoice_number", optional),
                                              field<&R::currency_code>("currency_code"),
                                              field<&R::issue_date>("issue_date"),
                                              field<&R::error>("error"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const ReceivedFromSyncPayload*) {
    using R = ReceivedFromSyncPayload;
    // Carries the full xml_content, so an event with this record is as large as its document, and
    // the DEBUG line of log_core_event, which dumps payloads whole, grows with it. The KSeF
    // reference number is required here, while the status change payload has it optional.
    static const records::RecordDesc desc("ReceivedFromSyncPayload",
                                          {
                                              field<&R::invoice_id>("invoice_id"),
                                              field<&R::ksef_reference_number>("ksef_reference_number"),
                                              field<&R::sync_timestamp>("sync_timestamp"),
                                              field<&R::xml_content>("xml_content"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const IssuedSyncedPayload*) {
    using R = IssuedSyncedPayload;
    // All four fields are required and all four are summary keys, so event_log_fields shows this
    // record completely, with invoice_id first and the KSeF reference number last.
    static const records::RecordDesc desc("IssuedSyncedPayload",
                                          {
                                              field<&R::invoice_id>("invoice_id"),
                                              field<&R::company_id>("company_id"),
                                              field<&R::invoice_number>("invoice_number"),
                                              field<&R::ksef_reference_number>("ksef_reference_number"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const KsefAuthExpiredPayload*) {
    using R = KsefAuthExpiredPayload;
    // The reason is written as its enum text, so a receiver sees "token_expired" and not a number.
    static const records::RecordDesc desc("KsefAuthExpiredPayload", {
                                                                        field<&R::environment>("environment"),
                                                                        field<&R::reason>("reason"),
                                                                    });
    return desc;
}

const records::RecordDesc& describe(const SyncInvoiceProgress*) {
    using R = SyncInvoiceProgress;
    // Shares processed and total with UpoCatchUpProgress; the "kind" tag added by to_value and
    // to_compact is what tells the two apart. None of the four progress records may have a field
    // named kind, as it would collide with the tag.
    static const records::RecordDesc desc("SyncInvoiceProgress", {
                                                                     field<&R::processed>("processed"),
                                                                     field<&R::total>("total"),
                                                                     field<&R::subject_type>("subject_type"),
                                                                 });
    return desc;
}

const records::RecordDesc& describe(const SyncStepProgress*) {
    using R = SyncStepProgress;
    // subject_type goes out as the wire text, such as "Subject2"; the Polish phrase is left to
    // subject_type_phrase on the side that shows it.
    static const records::RecordDesc desc("SyncStepProgress", {
                                                                  field<&R::step>("step"),
                                                                  field<&R::subject_type>("subject_type"),
                                                                  field<&R::waited_secs>("waited_secs"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const SyncWindowStart*) {
    using R = SyncWindowStart;
    // Gives the window's index without a total, so a receiver cannot work out a percentage from
    // this record.
    static const records::RecordDesc desc("SyncWindowStart", {
                                                                 field<&R::window_index>("window_index"),
                                                                 field<&R::subject_type>("subject_type"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const UpoCatchUpProgress*) {
    using R = UpoCatchUpProgress;
    // Counts for a company, where the invoice progress counts for a subject type; hence company_id
    // in place of subject_type.
    static const records::RecordDesc desc("UpoCatchUpProgress", {
                                                                    field<&R::company_id>("company_id"),
                                                                    field<&R::processed>("processed"),
                                                                    field<&R::total>("total"),
                                                                });
    return desc;
}

const records::RecordDesc& describe(const ReturnedToDraft*) {
    using R = ReturnedToDraft;
    // The element type of the documents list in the payload below. The number and the reason
    // travel along, so a receiver can show the entry without looking the invoice up.
    static const records::RecordDesc desc("ReturnedToDraft", {
                                                                 field<&R::invoice_id>("invoice_id"),
                                                                 field<&R::invoice_number>("invoice_number"),
                                                                 field<&R::reason>("reason"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const QueueReturnedToDraftPayload*) {
    using R = QueueReturnedToDraftPayload;
    // The company fields are three_state because the event can concern no particular company;
    // emit_queue_returned_to_draft then leaves both unset. They are set together or not at all.
    static const records::RecordDesc desc("QueueReturnedToDraftPayload",
                                          {
                                              field<&R::documents>("documents"),
                                              field<&R::company_id>("company_id", three_state),
                                              field<&R::company_name>("company_name", three_state),
                                          });
    return desc;
}

const records::RecordDesc& describe(const SendQueueBlocker*) {
    using R = SendQueueBlocker;
    // Nested under "blocker" in the payload below, so neither key reaches the WARN line, which
    // reads top-level keys only.
    static const records::RecordDesc desc("SendQueueBlocker", {
                                                                  field<&R::recorded_at>("recorded_at"),
                                                                  field<&R::reason>("reason"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const QueueBlockerChangedPayload*) {
    using R = QueueBlockerChangedPayload;
    // An empty blocker is a message in itself: the change was something other than a newly set
    // blocker. The company is always named, so a receiver knows whose state to replace.
    static const records::RecordDesc desc("QueueBlockerChangedPayload", {
                                                                            field<&R::company_id>("company_id"),
                                                                            field<&R::blocker>("blocker", optional),
                                                                        });
    return desc;
}

const records::RecordDesc& describe(const RecurringGenerationResult*) {
    using R = RecurringGenerationResult;
    // The same record serves a generated invoice and a failed attempt, which is why the invoice's
    // id and number and the error are all optional. The last two fields use three_state instead,
    // so their absence is not written by the same rule as the three before them.
    static const records::RecordDesc desc("RecurringGenerationResult",
                                          {
                                              field<&R::recurring_id>("recurring_id"),
                                              field<&R::recurring_name>("recurring_name"),
                                              field<&R::invoice_id>("invoice_id", optional),
                                              field<&R::invoice_number>("invoice_number", optional),
                                              field<&R::error>("error", optional),
                                              field<&R::nbp_rate_missing>("nbp_rate_missing", three_state),
                                              field<&R::warnings>("warnings", three_state),
                                          });
    return desc;
}

const records::RecordDesc& describe(const RecurringRunReport*) {
    using R = RecurringRunReport;
    // Concerns one company; a run over several companies needs a report for each.
    static const records::RecordDesc desc("RecurringRunReport", {
                                                                    field<&R::company_id>("company_id"),
                                                                    field<&R::generated>("generated"),
                                                                    field<&R::failed>("failed"),
                                                                });
    return desc;
}

const records::RecordDesc& describe(const RecurringRunError*) {
    using R = RecurringRunError;
    // Replaces the run report when there is nothing to count: a message and its details, both
    // required, with the company's id as the only summary key.
    static const records::RecordDesc desc("RecurringRunError", {
                                                                   field<&R::company_id>("company_id"),
                                                                   field<&R::message>("message"),
                                                                   field<&R::details>("details"),
                                                               });
    return desc;
}

const records::RecordDesc& describe(const PassReport*) {
    using R = PassReport;
    // Has no company field and no summary key, so event_log_fields returns an empty string for it.
    static const records::RecordDesc desc("PassReport", {
                                                            field<&R::checked>("checked"),
                                                            field<&R::not_listed_new>("not_listed_new"),
                                                            field<&R::errors>("errors"),
                                                        });
    return desc;
}

const records::RecordDesc& describe(const RateLimitedPayload*) {
    using R = RateLimitedPayload;
    // The key is one of those event_log_fields prints, so a WARN line shows the wait as
    // retry_after_secs=30.
    static const records::RecordDesc desc("RateLimitedPayload", {field<&R::retry_after_secs>("retry_after_secs")});
    return desc;
}

const records::RecordDesc& describe(const ProgressPayload*) {
    using R = ProgressPayload;
    // Of the three keys only step is a summary key; the two numbers show up only where the payload
    // is dumped whole.
    static const records::RecordDesc desc("ProgressPayload", {
                                                                 field<&R::step>("step"),
                                                                 field<&R::current>("current"),
                                                                 field<&R::total>("total"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const DataChanged*) {
    using R = DataChanged;
    // Names only the environment and not what changed, so a receiver has to read again whatever it
    // shows.
    static const records::RecordDesc desc("DataChanged", {field<&R::environment>("environment")});
    return desc;
}

const records::RecordDesc& describe(const CredentialError*) {
    using R = CredentialError;
    // Read back by read_credential_error below, so the key has to stay the same for the sender and
    // the reader.
    static const records::RecordDesc desc("CredentialError", {field<&R::message>("message")});
    return desc;
}

nlohmann::ordered_json to_value(const SyncProgressPayload& payload) {
    if (const auto* invoices = std::get_if<SyncInvoiceProgress>(&payload.progress))
        return tagged_value("kind", "invoice_progress", *invoices);
    if (const auto* upos = std::get_if<UpoCatchUpProgress>(&payload.progress))
        return tagged_value("kind", "upo_catch_up", *upos);
    if (const auto* step = std::get_if<SyncStepProgress>(&payload.progress)) return tagged_value("kind", "step", *step);
    // Reached when the three checks above found nothing. A further alternative in the variant
    // needs its own branch before this line, or std::get throws std::bad_variant_access for it.
    return tagged_value("kind", "window_start", std::get<SyncWindowStart>(payload.progress));
}

// Gives text where to_value gives a JSON value, through the same chain of checks. The tags are
// spelled out in both, so a change to one function has to be repeated in the other or the two
// forms disagree about the same payload.
std::string to_compact(const SyncProgressPayload& payload) {
    if (const auto* invoices = std::get_if<SyncInvoiceProgress>(&payload.progress))
        return tagged_compact("kind", "invoice_progress", *invoices);
    if (const auto* upos = std::get_if<UpoCatchUpProgress>(&payload.progress))
        return tagged_compact("kind", "upo_catch_up", *upos);
    if (const auto* step = std::get_if<SyncStepProgress>(&payload.progress))
        return tagged_compact("kind", "step", *step);
    return tagged_compact("kind", "window_start", std::get<SyncWindowStart>(payload.progress));
}

// ---- recovery of interrupted sends

const records::RecordDesc& describe(const RecoveredDocument*) {
    using R = RecoveredDocument;
    static const records::RecordDesc desc("RecoveredDocument", {
                                                                   field<&R::invoice_id>("invoice_id"),
                                                                   field<&R::invoice_number>("invoice_number"),
                                                                   field<&R::ksef_status>("ksef_status"),
                                                                   field<&R::company_id>("company_id"),
                                                                   field<&R::company_name>("company_name"),
                                                               });
    return desc;
}

const records::RecordDesc& describe(const SendingRecoveredPayload*) {
    using R = SendingRecoveredPayload;
    // One payload sums up the whole recovery, with a required key for each outcome, so a receiver
    // finds all four keys even where an outcome did not occur.
    static const records::RecordDesc desc("SendingRecoveredPayload", {
                                                                         field<&R::resent>("resent"),
                                                                         field<&R::reverted>("reverted"),
                                                                         field<&R::stuck>("stuck"),
                                                                         field<&R::listing_failed>("listing_failed"),
                                                                     });
    return desc;
}

RecoveredDocument unknown_recovered_document(std::int64_t invoice_id) {
    // For invoice 42 the number shown is "#42", with the status "unknown" and company 0. The
    // values are given by position, so the order of the struct's members decides where each one
    // lands.
    return RecoveredDocument{invoice_id, fmt::format("#{}", invoice_id), "unknown", 0, ""};
}

Result<CredentialError> read_credential_error(const nlohmann::json& payload) {
    // The record's array form is no payload form: only an object is read.
    if (payload.is_array()) return fail("invalid type: sequence, expected struct CredentialError");
    // Arrays are turned away above; any other value that is not an object is left to from_value,
    // whose failure is passed on to the caller.
    return records::from_value<CredentialError>(payload);
}

// Takes the list by value because it is moved into the payload; a caller that still needs its
// documents passes a copy.
void emit_queue_returned_to_draft(EventSink& sink, std::vector<ReturnedToDraft> documents,
                                  const std::optional<NamedCompany>& company) {
    // With nothing returned there is no event at all, so a receiver never gets an empty list from
    // here.
    if (documents.empty()) return;
    QueueReturnedToDraftPayload payload{std::move(documents), {}, {}};
    // Without a company both fields keep their initial state, and the WARN line then has no
    // fields: the documents are nested and company_name is not a summary key.
    if (company) {
        payload.company_id = company->id;
        payload.company_name = company->name;
    }
    sink.emit(CoreEvent::KsefQueueReturnedToDraft, event_value(payload));
}

void emit_queue_blocker_changed(EventSink& sink, std::int64_t company_id, const BlockerChange& change) {
    // An unchanged blocker sends nothing, so repeated checks of a blocked queue do not repeat the
    // warning.
    if (change.kind == BlockerChange::Kind::Unchanged) return;
    QueueBlockerChangedPayload payload{company_id, std::nullopt};
    // Only Set copies the blocker. For the remaining kind of change the field stays empty even if
    // the change still carries one, and the event then tells receivers to drop what they show for
    // the company.
    if (change.kind == BlockerChange::Kind::Set) payload.blocker = change.blocker;
    sink.emit(CoreEvent::KsefQueueBlockerChanged, event_value(payload));
}

} // namespace app_lib::core_events

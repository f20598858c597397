/*
 * Ties the fields of the answer structs to their JSON keys and parses whole bodies into those
 * structs. Each describe overload builds its descriptor on the first call, in a function-local
 * static, and returns a reference to that same object afterwards. The pointer parameter is unnamed
 * and serves only to select the overload, so its value never matters. The read functions at the
 * end pick the outermost type, whose fields nest the other records.
 */
#include "whitelist/api_records.hpp"

namespace app_lib::whitelist {

using records::field;
using records::optional;
using records::RecordDesc;
using records::with_default;

const RecordDesc& describe(const ErrorJson*) {
    using R = ErrorJson;
    static const RecordDesc desc("ErrorJson", {
                                                  field<&R::code>("code", optional),
                                                  field<&R::message>("message", optional),
                                              });
    return desc;
}

// The virtual-account flag and the number list are std::optional as well, so an absent key stays
// distinct from false and from an empty list.
const RecordDesc& describe(const SubjectJson*) {
    using R = SubjectJson;
    static const RecordDesc desc("SubjectJson", {
                                                    field<&R::status_vat>("statusVat", optional),
                                                    field<&R::removal_date>("removalDate", optional),
                                                    field<&R::restoration_date>("restorationDate", optional),
                                                    field<&R::has_virtual_accounts>("hasVirtualAccounts", optional),
                                                    field<&R::account_numbers>("accountNumbers", optional),
                                                });
    return desc;
}

// Subjects and error are both marked optional because an entry may carry one without the other;
// demanding either would refuse such entries.
const RecordDesc& describe(const EntryJson*) {
    using R = EntryJson;
    static const RecordDesc desc("EntryJson", {
                                                  field<&R::identifier>("identifier"),
                                                  field<&R::subjects>("subjects", optional),
                                                  field<&R::error>("error", optional),
                                              });
    return desc;
}

// The entries field is a plain vector, not a std::optional, hence with_default in place of
// optional; code that loops over it needs no presence check.
const RecordDesc& describe(const EntryListResult*) {
    using R = EntryListResult;
    static const RecordDesc desc("EntryListResult", {
                                                        field<&R::entries>("entries", with_default),
                                                        field<&R::request_id>("requestId"),
                                                        field<&R::request_date_time>("requestDateTime"),
                                                    });
    return desc;
}

// The assignment is read as bare text and not checked here, so an unexpected word passes through
// to the client.
const RecordDesc& describe(const CheckResultJson*) {
    using R = CheckResultJson;
    static const RecordDesc desc("CheckResultJson", {
                                                        field<&R::account_assigned>("accountAssigned"),
                                                        field<&R::request_id>("requestId"),
                                                        field<&R::request_date_time>("requestDateTime"),
                                                    });
    return desc;
}

// Shares the name "Envelope" with the descriptor below; the two differ only in the type of
// `result`.
const RecordDesc& describe(const SearchEnvelope*) {
    static const RecordDesc desc("Envelope", {field<&SearchEnvelope::result>("result")});
    return desc;
}

const RecordDesc& describe(const CheckEnvelope*) {
    static const RecordDesc desc("Envelope", {field<&CheckEnvelope::result>("result")});
    return desc;
}

// The caller must pick the reader that fits its request: a search answer has no accountAssigned,
// which the check record does not mark optional.
Result<SearchEnvelope> read_search_answer(std::string_view body) { return records::from_text<SearchEnvelope>(body); }
Result<CheckEnvelope> read_check_answer(std::string_view body) { return records::from_text<CheckEnvelope>(body); }
// Error bodies have no envelope, so code and message are read from the top level.
Result<ErrorJson> read_error_answer(std::string_view body) { return records::from_text<ErrorJson>(body); }

} // namespace app_lib::whitelist

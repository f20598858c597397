// A record table compiled by the test "records/MisfitTableFailsToBuild": as
// written it builds; with each of the MISFIT_* names defined one member is
// declared with a presence its type cannot hold, and the build must stop at
// that row.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/record.hpp"

namespace misfit {

// One member for each kind of type: `text` always has a value, `warning` may have none, and `note`
// is the three-state type. Each kind accepts different presences.
struct Reply {
    std::string text;
    std::optional<std::string> warning;
    app_lib::records::ThreeState<std::string> note;
};

// The pointer only selects the overload by record type; it has no name and is not read. The table
// is a function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const app_lib::records::RecordDesc& describe(const Reply*) {
    using R = Reply;
    using app_lib::records::field;
    namespace records = app_lib::records;
#if defined(MISFIT_OPTIONAL_AS_REQUIRED)
    // `warning` names no presence and so counts as required, which `std::optional` does not fit.
    // As in the branches below, the other two rows are correct, so only one row can stop the
    // build.
    static const records::RecordDesc desc("Reply", {field<&R::text>("text"), field<&R::warning>("warning"),
                                                    field<&R::note>("note", records::three_state)});
#elif defined(MISFIT_OPTIONAL_AS_DEFAULT)
    // The misfit is `warning` again, now as a member with a default.
    static const records::RecordDesc desc("Reply", {field<&R::text>("text"),
                                                    field<&R::warning>("warning", records::with_default),
                                                    field<&R::note>("note", records::three_state)});
#elif defined(MISFIT_PLAIN_AS_OPTIONAL)
    // A plain string has no state for "no value", so `text` cannot be optional.
    static const records::RecordDesc desc("Reply", {field<&R::text>("text", records::optional),
                                                    field<&R::warning>("warning", records::optional),
                                                    field<&R::note>("note", records::three_state)});
#elif defined(MISFIT_PLAIN_AS_OMISSIBLE)
    // Being left out cannot be held in a plain string either.
    static const records::RecordDesc desc("Reply", {field<&R::text>("text", records::omissible),
                                                    field<&R::warning>("warning", records::optional),
                                                    field<&R::note>("note", records::three_state)});
#elif defined(MISFIT_PLAIN_AS_THREE_STATE)
    // `text` would need the `ThreeState` wrapper that `note` has.
    static const records::RecordDesc desc("Reply", {field<&R::text>("text", records::three_state),
                                                    field<&R::warning>("warning", records::optional),
                                                    field<&R::note>("note", records::three_state)});
#elif defined(MISFIT_THREE_STATE_AS_REQUIRED)
    // `note` is the misfit here, required because no presence is given.
    static const records::RecordDesc desc(
        "Reply", {field<&R::text>("text"), field<&R::warning>("warning", records::optional), field<&R::note>("note")});
#elif defined(MISFIT_THREE_STATE_AS_DEFAULT)
    // A default does not fit the three-state type.
    static const records::RecordDesc desc("Reply",
                                          {field<&R::text>("text"), field<&R::warning>("warning", records::optional),
                                           field<&R::note>("note", records::with_default)});
#elif defined(MISFIT_THREE_STATE_AS_OPTIONAL)
    // `optional` fits `warning` but not `note`, so the same presence is right in one row and wrong
    // in the next.
    static const records::RecordDesc desc("Reply",
                                          {field<&R::text>("text"), field<&R::warning>("warning", records::optional),
                                           field<&R::note>("note", records::optional)});
#else
    // The valid table: `warning` may also be declared omissible. It must keep building, or a
    // failure in the branches above would prove nothing.
    static const records::RecordDesc desc("Reply",
                                          {field<&R::text>("text"), field<&R::warning>("warning", records::omissible),
                                           field<&R::note>("note", records::three_state)});
#endif
    return desc;
}

} // namespace misfit

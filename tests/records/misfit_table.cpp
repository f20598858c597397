// A record table compiled twice by the test "records/MisfitTableFailsToBuild":
// as written it builds; with MISFIT its optional member is declared
// required, and the build must stop at that row.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/record.hpp"

namespace misfit {

struct Reply {
    std::string text;
    std::optional<std::string> warning;
};

const app_lib::records::RecordDesc& describe(const Reply*) {
    using R = Reply;
    using app_lib::records::field;
#ifdef MISFIT
    static const app_lib::records::RecordDesc desc("Reply", {field<&R::text>("text"), field<&R::warning>("warning")});
#else
    static const app_lib::records::RecordDesc desc(
        "Reply", {field<&R::text>("text"), field<&R::warning>("warning", app_lib::records::optional)});
#endif
    return desc;
}

} // namespace misfit

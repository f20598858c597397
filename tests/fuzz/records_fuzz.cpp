// The record reader on text from outside: the first byte picks a record (a
// large payload with nested lists and three-state fields, a record with a
// flattened member, a tagged record, or bare content), the rest is its JSON
// text. What the reader accepts must come back the same when written and
// read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_events/ksef_records.hpp"
#include "db/models/export.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/content.hpp"
#include "records/record.hpp"
#include "state_files/state_files.hpp"

namespace {

namespace records = app_lib::records;

[[noreturn]] void unstable(std::string_view record, const std::string& first, const std::string& second) {
    std::fprintf(stderr, "%.*s written, read and written again differs:\n%s\n%s\n", int(record.size()), record.data(),
                 first.c_str(), second.c_str());
    std::abort();
}

template <class T> void round_trip(std::string_view record, std::string_view text) {
    const auto read = records::from_text<T>(text);
    if (!read) return;
    const std::string written = records::to_compact(*read);
    const auto again = records::from_text<T>(written);
    if (!again) unstable(record, written, again.error().text());
    if (const std::string rewritten = records::to_compact(*again); rewritten != written)
        unstable(record, written, rewritten);
    if (!records::from_text<T>(records::to_pretty(*read))) unstable(record, written, records::to_pretty(*read));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: round_trip<app_lib::db::models::CreateInvoicePayload>("CreateInvoicePayload", text); break;
    case 1: round_trip<app_lib::db::models::InvoiceExport>("InvoiceExport", text); break;
    case 2: round_trip<app_lib::ksef::BackgroundSyncDone>("BackgroundSyncDone", text); break;
    case 3:
        if (const auto action = app_lib::state_files::read_pending_action(text)) {
            const std::string written = app_lib::state_files::write_pending_action(*action);
            const auto again = app_lib::state_files::read_pending_action(written);
            if (!again) unstable("PendingAction", written, again.error().text());
            if (app_lib::state_files::write_pending_action(*again) != written)
                unstable("PendingAction", written, app_lib::state_files::write_pending_action(*again));
        }
        break;
    default: (void)records::parse_content(text); break;
    }
    return 0;
}

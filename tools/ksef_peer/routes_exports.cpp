// Invoice exports: the order, its status with the package, and the package
// parts served outside the API on the peer's own origin.
#include "package.hpp"
#include "state.hpp"

#include <algorithm>

namespace ksef_peer {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// `from` plus three calendar months (UTC), the day clamped to the month's end.
Clock::time_point three_months_after(Clock::time_point from) {
    // The date and the time of day are split so that the calendar step touches the date alone, and
    // the time is added back at the end. From 30 November 2024 10:00 the target month is February
    // 2025, whose last day is 28, so the result is 28 February 2025 10:00.
    auto day = std::chrono::floor<std::chrono::days>(from);
    std::chrono::year_month_day ymd{day};
    // The step starts from day 1, which exists in every month; the wanted day is put back
    // afterwards, cut to what the target month holds.
    auto target = std::chrono::year_month_day(ymd.year(), ymd.month(), std::chrono::day(1)) + std::chrono::months(3);
    auto last = std::chrono::year_month_day_last(target.year(), std::chrono::month_day_last(target.month()));
    auto clamped = std::chrono::year_month_day(target.year(), target.month(), std::min(ymd.day(), last.day()));
    return std::chrono::sys_days(clamped) + (from - day);
}

// Builds the package of a finished export: selects, orders and cuts the
// invoices, writes the archive, encrypts and splits it.
void build_package(PeerState& state, Export& ex, const std::string& nip, const std::string& subject,
                   const std::string& date_type, Clock::time_point from, Clock::time_point to, const Bytes& key,
                   const Bytes& iv) {
    // The range filter and the sort share this date. An issue date carries no time, so it counts
    // from midnight UTC, and the receipt time stands in when it does not parse. PermanentStorage
    // takes the last return.
    auto date_of = [&](const StoredInvoice& i) {
        if (date_type == "Invoicing") return i.received;
        if (date_type == "Issue") return parse_iso_time(i.facts.issue_date + "T00:00:00Z").value_or(i.received);
        return i.permanent_storage;
    };
    // The mark cannot pass the end of the range. With a lag of 5 minutes and both `to` and now at
    // 12:00 it is 11:55, so an invoice stored at 11:57 is left out of a PermanentStorage export.
    const Clock::time_point hwm = std::min(to, state.now() - state.settings.hwm_lag);
    std::vector<const StoredInvoice*> chosen;
    // The chosen pointers lead into state.invoices, so the caller must hold state.mutex until the
    // package is built.
    for (const auto& [number, invoice] : state.invoices) {
        // Subject3 and SubjectAuthorized pass the route's check but match neither side here, so
        // such an export selects no invoices.
        bool party = (subject == "Subject1" && invoice.facts.seller_nip == nip) ||
                     (subject == "Subject2" && invoice.facts.buyer_nip == nip);
        auto at = date_of(invoice);
        // Stored after the high-water mark: not yet in KSeF's complete data.
        const bool settled = date_type != "PermanentStorage" || invoice.permanent_storage <= hwm;
        if (party && at >= from && at <= to && settled) chosen.push_back(&invoice);
    }
    // Sorting has to come before the cut, so that a truncated package keeps the earliest invoices.
    // Issue dates have day precision and tie easily; the stable sort leaves ties in the order of
    // state.invoices.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](const StoredInvoice* a, const StoredInvoice* b) { return date_of(*a) < date_of(*b); });
    bool truncated = chosen.size() > state.settings.package_limit;
    if (truncated) chosen.resize(state.settings.package_limit);

    const PackageFaults& faults = state.package_faults;
    std::vector<ArchiveMember> members;
    // The JSON is joined as text, so the metadata of a stored invoice must already be a complete
    // JSON value. With nothing chosen the result is {"invoices":[]}.
    std::string metadata = R"({"invoices":[)";
    for (const auto* invoice : chosen) {
        members.push_back({invoice->ksef_number + ".xml", invoice->document});
        if (invoice != chosen.front()) metadata += ',';
        metadata += invoice->metadata;
    }
    metadata += "]}";
    // The content faults change the archive members after the metadata was collected, so the
    // metadata still describes the real invoices. With a single invoice, front and back are the
    // same member and the second fault overwrites the first.
    if (!members.empty() && faults.member_not_utf8) members.front().content = "<Faktura>\xff\xfe\xc3</Faktura>";
    if (!members.empty() && faults.member_not_xml) members.back().content = "to nie jest dokument XML";
    // The metadata goes in after the two faults above, otherwise back() would be this file and not
    // an invoice. The hook on the next line sees the full list, metadata included.
    members.push_back({"_metadata.json", std::move(metadata)});
    if (faults.members) faults.members(members);
    Bytes archive = write_zip(members);

    // Each part is encrypted on its own, with its own padding.
    ojson parts = ojson::array();
    // The lower bound keeps the loop below moving: a part size of 0 would never advance the
    // offset.
    std::size_t part_size = std::max<std::size_t>(state.settings.part_size, 16);
    std::size_t encrypted_total = 0;
    // An archive of 100 bytes with a part size of 40 gives offsets 0, 40 and 80 and lengths 40, 40
    // and 20, numbered 1 to 3.
    for (std::size_t offset = 0, n = 1; offset < archive.size(); offset += part_size, ++n) {
        const std::size_t length = std::min(archive.size(), offset + part_size) - offset;
        ExportPart part;
        part.data = aes256_cbc_encrypt(key, iv, archive.data() + offset, length);
        part.signature = random_hex(16);
        encrypted_total += part.data.size();
        std::string name = ex.reference + "-" + std::to_string(n) + ".zip.aes";
        // The client can check a part twice: the encrypted size and hash cover the bytes it
        // downloads, partSize and partHash the archive slice after decryption. The number in the
        // URL is the one the storage route uses to find the part.
        parts.push_back({{"ordinalNumber", n},
                         {"partName", name},
                         {"method", "GET"},
                         {"url", state.storage_origin + "/storage/exports/" + ex.reference + "/" + std::to_string(n) +
                                     "?sig=" + part.signature},
                         {"partSize", length},
                         {"partHash", base64_encode(sha256(archive.data() + offset, length))},
                         {"encryptedPartSize", part.data.size()},
                         {"encryptedPartHash", base64_encode(sha256(part.data))},
                         {"expirationDate", iso_time(state.now() + std::chrono::hours(24))}});
        // The part is moved last, because its data and signature are read for the JSON above.
        ex.parts.push_back(std::move(part));
    }
    // This reverses the listing alone. Every entry keeps its own ordinalNumber and URL, and
    // ex.parts stays in order, so the links still lead to the right data.
    if (faults.parts_out_of_order) std::reverse(parts.begin(), parts.end());

    // The size is the sum of the encrypted parts, not the length of the archive.
    ojson package{{"invoiceCount", chosen.size() + (faults.wrong_invoice_count ? 1 : 0)},
                  {"size", encrypted_total},
                  {"parts", parts}};
    if (!faults.no_is_truncated) package["isTruncated"] = truncated;
    // The list is sorted by this same date, so its last element carries the latest storage date
    // that made it into the package.
    if (truncated && date_type == "PermanentStorage" && !faults.no_last_permanent_storage_date)
        package["lastPermanentStorageDate"] = iso_time(chosen.back()->permanent_storage);
    if (date_type == "PermanentStorage") package["permanentStorageHwmDate"] = iso_time(hwm);
    ex.package = std::move(package);
}

} // namespace

// The order handler does all the work at once and keeps the result in state.exports; the status
// route merely delays showing it, and the storage route serves its parts. The handlers hold
// `state` by reference, so it must outlive both servers.
void register_export_routes(PeerState& state) {
    auto& s = state.server;

    s.Post("/api/v2/invoices/exports", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        auto body = json_body(req, res);
        if (!body) return;
        const auto& b = *body;
        // These pointers lead into `body`, which lives until the handler ends. A missing or
        // wrongly typed object becomes null and is refused by the shared check below.
        const nlohmann::json* filters = b.contains("filters") && b["filters"].is_object() ? &b["filters"] : nullptr;
        const nlohmann::json* range = filters && filters->contains("dateRange") && (*filters)["dateRange"].is_object()
                                          ? &(*filters)["dateRange"]
                                          : nullptr;
        const nlohmann::json* encryption =
            b.contains("encryption") && b["encryption"].is_object() ? &b["encryption"] : nullptr;
        static const std::vector<std::string> subjects{"Subject1", "Subject2", "Subject3", "SubjectAuthorized"};
        static const std::vector<std::string> date_types{"Issue", "Invoicing", "PermanentStorage"};
        std::string subject = filters ? filters->value("subjectType", "") : "";
        std::string date_type = range ? range->value("dateType", "") : "";
        if (!range || !encryption || std::find(subjects.begin(), subjects.end(), subject) == subjects.end() ||
            std::find(date_types.begin(), date_types.end(), date_type) == date_types.end() ||
            !range->contains("from") || !(*range)["from"].is_string() ||
            !encryption->contains("encryptedSymmetricKey") || !(*encryption)["encryptedSymmetricKey"].is_string() ||
            !encryption->contains("initializationVector") || !(*encryption)["initializationVector"].is_string())
            return api_error(res, 400, 21405, invalid_input_text,
                             "Wymagane pola: filters (subjectType, dateRange), encryption.");
        long offset = 0;
        auto from = parse_iso_time((*range)["from"].get<std::string>(), &offset);
        // An absent or null `to` means now. A value that is not a string becomes nullopt and gets
        // the same answer as an unreadable date.
        std::optional<Clock::time_point> to = state.now();
        if (range->contains("to") && !(*range)["to"].is_null())
            to = (*range)["to"].is_string() ? parse_iso_time((*range)["to"].get<std::string>()) : std::nullopt;
        if (!from || !to) return api_error(res, 400, 21405, invalid_input_text, "dateRange: nieprawidłowa data.");
        if (*to < *from)
            return api_error(res, 400, 21405, invalid_input_text, "dateRange.to jest wcześniejsze niż from.");
        // Three months counted in UTC or in the zone of the given start.
        auto shift = std::chrono::seconds(offset);
        // The range is refused when it is too long by both counts. From 2025-02-28T23:00Z with an
        // offset of 3600 to 2025-05-31T22:00Z, the UTC limit is 28 May 23:00 and is passed, but in
        // local time the start is 1 March 00:00, the limit 1 June 00:00 and the end 31 May 23:00,
        // so the range is accepted.
        if (*to > three_months_after(*from) && *to + shift > three_months_after(*from + shift))
            return api_error(res, 400, 21405, invalid_input_text, "Maksymalny dozwolony zakres dat wynosi 3 miesiące.");

        Export ex;
        ex.reference = reference_number(state.now(), "EX");
        ex.nip = grant->nip;
        ex.pending_polls = state.settings.export_pending_polls;
        auto encrypted_key = base64_decode((*encryption)["encryptedSymmetricKey"].get<std::string>());
        auto key = encrypted_key ? state.encryption_keys->decrypt_symmetric_key(*encrypted_key) : std::nullopt;
        auto iv = base64_decode((*encryption)["initializationVector"].get<std::string>());
        // A bad key or vector does not refuse the order. The caller still gets 201 and a
        // reference, and learns of the failure from the status route. The sizes are those of an
        // AES-256 key and one cipher block.
        if (!key || key->size() != 32 || !iv || iv->size() != 16)
            ex.failure = {415, "Błąd odszyfrowania dostarczonego klucza", {}, nullptr};
        else
            build_package(state, ex, grant->nip, subject, date_type, *from, *to, *key, *iv);
        // The reference is copied because `ex` is moved into the map before the answer is written.
        std::string reference = ex.reference;
        state.exports[reference] = std::move(ex);
        json_reply(res, 201, ojson{{"referenceNumber", reference}});
    });

    s.Get(R"(/api/v2/invoices/exports/([0-9A-Z-]+))", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        auto it = state.exports.find(req.matches[1]);
        // An export of another NIP gets the same answer as one that does not exist.
        if (it == state.exports.end() || it->second.nip != grant->nip)
            return api_error(res, 400, 21175, "Wynik zapytania o podanym identyfikatorze nie istnieje.");
        Export& ex = it->second;
        // With export_pending_polls set to 2, two calls answer 100 and the third gives the result.
        // A failed export goes through the same wait.
        if (ex.pending_polls > 0) {
            --ex.pending_polls;
            return json_reply(res, 200, ojson{{"status", status_json({100, "Eksport faktur w toku", {}, nullptr})}});
        }
        if (ex.failure.code) return json_reply(res, 200, ojson{{"status", status_json(ex.failure)}});
        json_reply(res, 200,
                   ojson{{"status", status_json({200, "Eksport faktur zakończony sukcesem", {}, nullptr})},
                         {"completedDate", iso_time(state.now())},
                         {"packageExpirationDate", iso_time(state.now() + std::chrono::hours(24))},
                         {"package", ex.package}});
    });

    // The parts carry their own signature and need no access token; they
    // are served by the storage listener, another origin than the API's.
    state.storage_server.Get(R"(/storage/exports/([0-9A-Z-]+)/(\d+))", [&state](const Req& req, Res& res) {
        // This listener shares state.exports with the API handlers, so it takes the same mutex.
        std::lock_guard lock(state.mutex);
        auto it = state.exports.find(req.matches[1]);
        std::size_t n = std::stoul(req.matches[2]);
        // Part numbers start at 1. Zero is turned away here because n - 1 would wrap around in the
        // index below.
        if (it == state.exports.end() || n == 0 || n > it->second.parts.size()) {
            res.status = 404;
            return;
        }
        const ExportPart& part = it->second.parts[n - 1];
        // The signature belongs to one part, so the link of part 1 does not open part 2. A missing
        // `sig` reads as empty and fails the comparison.
        if (req.get_param_value("sig") != part.signature) {
            res.status = 403;
            return;
        }
        res.status = 200;
        res.set_content(std::string(part.data.begin(), part.data.end()), "application/octet-stream");
    });
}

} // namespace ksef_peer

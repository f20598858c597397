/*
 * Decides which advance invoices a settlement may deduct and which originals a correction may
 * point to, lists candidates for both, and reads and writes the link rows. An advance is read as a
 * StoredAdvance for a given settlement and buyer, then handed to refusal functions that return an
 * error or none; the list, the insert and the checks share these. The writers run in the caller's
 * transaction and stop at the first failure, so links written before it are the caller's to roll
 * back. The settlement's own row must exist before its advance links, because its buyer is read
 * from it.
 */
#include "invoices/settlement_links.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "invoices/mapping.hpp"
#include "invoices/store.hpp"
#include "invoices/store_links.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using db::KsefStatus;
using db::Row;
using namespace db::models;
using OptText = std::optional<std::string>;

// One element of the advance VAT summary text kept on a link row.
struct AdvanceVatSummaryEntry {
    double gross_amount = 0;
    double net_amount = 0;
    double vat_amount = 0;
    std::string vat_rate;
};

// The pointer is unnamed and never read; its type alone selects this overload. The descriptor is
// static, so it is built on the first call and the returned reference stays valid afterwards.
const records::RecordDesc& describe(const AdvanceVatSummaryEntry*) {
    using R = AdvanceVatSummaryEntry;
    using records::field;
    static const records::RecordDesc desc("AdvanceVatSummaryEntry", {
                                                                        field<&R::gross_amount>("gross_amount"),
                                                                        field<&R::net_amount>("net_amount"),
                                                                        field<&R::vat_amount>("vat_amount"),
                                                                        field<&R::vat_rate>("vat_rate"),
                                                                    });
    return desc;
}

// A column read leniently: unreadable (or not selected) is none, with a WARN.
OptText lenient_text(const Row& row, std::string_view column) {
    auto value = row.get<OptText>(column);
    // A stored NULL is a successful read and gives none without a warning; only a failed read is
    // logged.
    if (!value) {
        log::warn(settlement_links_log_target, "Failed to read {} from advance link row: {}", column,
                  value.error().text());
        return std::nullopt;
    }
    return *value;
}

// The match is exact, on the stored invoice_type text. A correcting type that is not listed here
// would pass insert_correction_links as an original that may be corrected.
bool is_correcting_type(std::string_view type) {
    return type == "VAT_CORRECTING" || type == "ADVANCE_CORRECTING" || type == "SETTLEMENT_CORRECTING";
}

// "%Y-%m-%d" as a date parser reads it: the month and the day may lack their
// leading zero.
std::optional<util::Date> parse_calendar_date(std::string_view text) {
    // Takes up to max_digits digits off the front of the text and leaves the rest for the next
    // step; none when the text does not start with a digit. With at most four digits the value
    // stays within 9999 and cannot overflow an int.
    auto number = [&](std::size_t max_digits) -> std::optional<int> {
        std::size_t length = 0;
        while (length < text.size() && length < max_digits && text[length] >= '0' && text[length] <= '9') ++length;
        if (length == 0) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < length; ++i) value = value * 10 + (text[i] - '0');
        text.remove_prefix(length);
        return value;
    };
    auto dash = [&] {
        if (text.empty() || text.front() != '-') return false;
        text.remove_prefix(1);
        return true;
    };
    // "2024-3-05" is taken as 2024, 3 and 05, which gives 5 March 2024. In "2024-123-1" the month
    // stops after "12", the next character is "3" instead of a dash, and the text is refused.
    auto year = number(4);
    if (!year || !dash()) return std::nullopt;
    auto month = number(2);
    if (!month || !dash()) return std::nullopt;
    auto day = number(2);
    // Anything left after the day refuses the text, so "2024-03-05T10:00" is not read as a date.
    if (!day || !text.empty()) return std::nullopt;
    util::Date date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                    std::chrono::day{static_cast<unsigned>(*day)}};
    // Well-formed digits may still name no real day: 2023-02-29 and 2024-13-01 are turned down
    // here.
    if (!date.ok()) return std::nullopt;
    return date;
}

// The hint of a refused corrected invoice's KSeF status; none when it may be linked.
std::optional<std::string_view> correction_status_refusal(const std::string& status, std::int64_t id,
                                                          const std::string& number) {
    // "pending" passes although such an original may have no KSeF number yet;
    // insert_correction_links leaves that status out of its missing number warning for the same
    // reason.
    if (status == "accepted" || status == "synced" || status == "pending") return std::nullopt;
    if (status == "rejected") return "Popraw oryginał i wyślij ponownie do KSeF.";
    if (status == "sending" || status == "ready_to_send") return "Poczekaj na potwierdzenie wysyłki przez KSeF.";
    if (status == "draft" || status == "local") return "Edytuj i wyślij oryginał do KSeF przed wystawieniem korekty.";
    // An unknown status still refuses the correction. The log entry carries the raw status and the
    // invoice, while the hint returned to the user stays general.
    log::error(settlement_links_log_target,
               "insert_correction_links: unknown ksef_status='{}' on invoice id={} ({}) — frontend/backend status set "
               "drift?",
               status, id, number);
    return "Korekta wymaga faktury wysłanej do KSeF. (Nieznany status oryginału — zgłoś błąd.)";
}

constexpr std::string_view contractor_required_text = "Wymagany contractor_id lub contractor_nip";

// The field name that refusals about advances are reported under; the correction writers below
// return plain text without a field.
constexpr std::string_view advance_ids_field = "advance_invoice_ids";

// An advance invoice as a settlement judges it.
struct StoredAdvance {
    std::int64_t id = 0;
    std::string issue_date;
    LinkableAdvance snapshot;
    std::string type, direction, status;
    // None never equals the active company's id, so an advance without a company is refused as
    // belonging to another one.
    std::optional<std::int64_t> company;
    // Holds only for the buyer the row was read with. read_linkable_advance reads with an empty
    // buyer and therefore does not judge by it.
    bool same_buyer = false;
    OptText settled_by; // the number of another settlement that links it
};

// Serves both the query for one advance and the query for a company's advances, so each must
// select all the columns named here; a column that cannot be read fails the whole row.
Result<StoredAdvance> read_stored_advance(const Row& row) {
    StoredAdvance a;
    a.id = TRY(row.get<std::int64_t>("id"));
    a.issue_date = TRY(row.get<std::string>("issue_date"));
    // Filled by position: net, VAT and gross are three doubles in a row, and swapping two of them
    // would still compile.
    a.snapshot = {TRY(row.get<std::string>("invoice_number")), TRY(row.get<OptText>("ksef_number")),
                  TRY(row.get<double>("net_total")),           TRY(row.get<double>("vat_total")),
                  TRY(row.get<double>("gross_total")),         TRY(row.get<std::string>("currency_code"))};
    a.type = TRY(row.get<std::string>("invoice_type"));
    a.direction = TRY(row.get<std::string>("direction"));
    a.status = TRY(row.get<std::string>("ksef_status"));
    a.company = TRY(row.get<std::optional<std::int64_t>>("company_id"));
    // NULL counts as a different buyer, so a comparison without a result leads to a refusal and
    // not to a deduction.
    a.same_buyer = TRY(row.get<std::optional<bool>>("same_buyer")).value_or(false);
    a.settled_by = TRY(row.get<OptText>("settled_by"));
    return a;
}

// fail_field builds a failed result; the Error is taken out of it because the refusal functions
// return an optional Error, where none means the advance may be used.
Error refused_advance(std::string text) { return fail_field(std::string(advance_ids_field), std::move(text)).error(); }

// Why the advance invoice cannot be settled at all; none when it can.
std::optional<Error> advance_refusal(const StoredAdvance& a, std::int64_t company_id) {
    const auto& number = a.snapshot.invoice_number;
    // The company is checked first, and its message names only the id the caller sent, so the
    // number of another company's invoice is not shown. The later messages may use the number.
    if (a.company != company_id)
        return refused_advance(fmt::format("Faktura zaliczkowa {} nie należy do aktywnej firmy", a.id));
    if (a.type != db::to_text(db::InvoiceType::Advance))
        return refused_advance(fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: {})", a.id, a.type));
    // What the company received is settled by its seller, not here.
    if (a.direction != db::to_text(db::Direction::Issued))
        return refused_advance(fmt::format(
            "Faktura zaliczkowa {} jest fakturą otrzymaną — rozliczyć można tylko zaliczkę wystawioną", number));
    // Stricter than for a corrected original: "pending" is enough there, but an advance must be
    // accepted or synced before it can be deducted.
    if (a.status != db::to_text(KsefStatus::Accepted) && a.status != db::to_text(KsefStatus::Synced))
        return refused_advance(
            fmt::format("Faktura zaliczkowa {} musi być zaakceptowana przez KSeF (status: {})", number, a.status));
    return std::nullopt;
}

// Settled twice, the advance would be deducted twice: why a further
// settlement cannot take it, none when no other settlement links it.
std::optional<Error> second_settlement_refusal(const StoredAdvance& a) {
    // Links of the settlement the row was read for do not count here, so a settlement that is
    // edited is not refused because of its own advances.
    if (!a.settled_by) return std::nullopt;
    return refused_advance(
        fmt::format("Faktura zaliczkowa {} jest już rozliczona fakturą {}", a.snapshot.invoice_number, *a.settled_by));
}

// A settlement deducts only what its own buyer paid in advance: why the
// advance is not of `buyer`'s, none when it is. `same_buyer` was judged by the
// query that read the advance for that buyer (advance_facts_sql); every door
// that links an advance, and the list that offers one, asks here.
std::optional<Error> other_buyer_refusal(const StoredAdvance& a, const ContractorFilter& buyer) {
    const auto& number = a.snapshot.invoice_number;
    // Without a register id and a NIP there is nothing to compare buyers by. This is asked before
    // same_buyer, so the message says what the settlement lacks and does not claim that the buyers
    // differ.
    if (!buyer.id && util::is_blank(buyer.nip))
        return refused_advance(fmt::format("Faktura zaliczkowa {} może być rozliczona tylko fakturą dla nabywcy z "
                                           "bazy kontrahentów lub z NIP",
                                           number));
    if (!a.same_buyer)
        return refused_advance(
            fmt::format("Faktura zaliczkowa {} jest wystawiona innemu nabywcy niż faktura rozliczeniowa", number));
    return std::nullopt;
}

// Why a settlement of `buyer` cannot take the advance invoice; none when it
// can. Both the candidate list and the insert judge by this, so the list
// offers exactly what the save accepts.
std::optional<Error> settlement_refusal(const StoredAdvance& a, std::int64_t company_id,
                                        const ContractorFilter& buyer) {
    // The first refusal wins, so an advance that is of another buyer and also settled elsewhere is
    // reported for its buyer. A rule added here reaches the candidate list, insert_advance_links
    // and check_settleable_advance together.
    if (auto refusal = advance_refusal(a, company_id)) return refusal;
    if (auto refusal = other_buyer_refusal(a, buyer)) return refusal;
    return second_settlement_refusal(a);
}

// The advance invoice read on the connection, with the settlement it is
// judged for (none: any settlement that links it counts) and its buyer.
Result<StoredAdvance> read_advance(db::Connection& connection, std::int64_t advance_invoice_id,
                                   const std::optional<std::int64_t>& settlement_id, const ContractorFilter& buyer) {
    // The query is not given a company, so the row found may belong to another one; ownership is
    // judged afterwards by advance_refusal. An id that matches nothing becomes a field error here,
    // so callers receive a real advance or a failure.
    auto advance =
        TRY(store::select_advance_facts(connection, advance_invoice_id, settlement_id, buyer, read_stored_advance));
    if (!advance)
        return fail_field(std::string(advance_ids_field),
                          fmt::format("Faktura zaliczkowa o ID {} nie istnieje", advance_invoice_id));
    return std::move(*advance);
}

// The buyer a settlement invoice is stored for: its register contractor and
// its NIP, either of which an advance invoice may share.
Result<ContractorFilter> settlement_buyer(db::Connection& connection, std::int64_t settlement_invoice_id) {
    auto buyer = TRY(
        store::select_invoice_buyer(connection, settlement_invoice_id, [](const Row& row) -> Result<ContractorFilter> {
            return ContractorFilter{TRY(row.get<std::optional<std::int64_t>>("contractor_id")),
                                    TRY(row.get<OptText>("contractor_nip")).value_or("")};
        }));
    // A settlement that is not found gives an empty filter and no error, the same as one stored
    // without a contractor and NIP. other_buyer_refusal then turns down every advance for it.
    return buyer.value_or(ContractorFilter{});
}

} // namespace

// ---- candidate lists

Result<ContractorFilter> choose_contractor_filter(const std::optional<std::int64_t>& contractor_id,
                                                  const OptText& contractor_nip, bool trim_nip) {
    // The register id wins and a NIP sent with it is dropped: id 7 together with a NIP gives a
    // filter on 7 alone. list_advance_invoices_for_settlement later fills in the NIP from the
    // register.
    if (contractor_id) return ContractorFilter{contractor_id, {}};
    // A blank NIP counts as missing and ends in the error below. trim_nip only decides whether
    // spaces around a NIP with content are removed or kept in the filter.
    if (contractor_nip && !util::is_blank(*contractor_nip))
        return ContractorFilter{std::nullopt, trim_nip ? std::string(util::trim(*contractor_nip)) : *contractor_nip};
    return fail(std::string(contractor_required_text));
}

// Reads the company's advances and then drops, in memory, each one that settlement_refusal turns
// down; the refusal texts are not kept. exclude_settlement_id names a settlement whose own links
// do not count, so that a settlement being edited is still offered the advances it already holds.
Result<std::vector<AdvanceInvoiceForSettlement>>
list_advance_invoices_for_settlement(const db::Pool& pool, std::int64_t company_id, const ContractorFilter& filter,
                                     const std::optional<std::int64_t>& exclude_settlement_id) {
    auto connection = TRY(pool->acquire());
    // A settlement made for a register contractor also stores its NIP, and
    // is judged by both: so is the list.
    ContractorFilter buyer = filter;
    if (buyer.id && buyer.nip.empty()) {
        // A contractor that is not visible to the company, or that has no NIP, leaves the filter
        // on the id alone; only a failed query ends the list with an error.
        auto nip = TRY(registers::select_visible_contractor(*connection, *buyer.id, company_id,
                                                            [](const Row& row) { return row.get<OptText>("nip"); }));
        if (nip && *nip) buyer.nip = **nip;
    }
    auto advances = TRY(store::select_company_advance_facts(*connection, company_id, exclude_settlement_id, buyer,
                                                            read_stored_advance));
    std::vector<AdvanceInvoiceForSettlement> out;
    for (auto& a : advances) {
        if (settlement_refusal(a, company_id, buyer)) continue;
        auto& s = a.snapshot;
        // The strings are moved out of the advance, but its id is a plain number and still valid
        // for the VAT summary query in the same braces. That query runs once for each advance
        // offered, and a failure in one of them fails the whole list.
        out.push_back({a.id, std::move(s.invoice_number), std::move(a.issue_date), std::move(s.currency_code),
                       s.net_total, s.vat_total, s.gross_total, TRY(store::list_vat_summary(*connection, a.id))});
    }
    return out;
}

// Company, direction and filter go into the query, and its rows are returned as read. Unlike the
// advance list, no refusal function runs here; insert_correction_links judges each original when
// its link is written.
Result<std::vector<CorrectableInvoice>> list_correctable_invoices(const db::Pool& pool, std::int64_t company_id,
                                                                  const ContractorFilter& filter,
                                                                  db::Direction direction) {
    auto read = [](const Row& row) -> Result<CorrectableInvoice> {
        return CorrectableInvoice{
            TRY(row.get<std::int64_t>("id")),          TRY(row.get<std::string>("invoice_number")),
            TRY(row.get<std::string>("issue_date")),   TRY(row.get<OptText>("ksef_number")),
            TRY(row.get<std::string>("ksef_status")),  TRY(row.get<std::string>("invoice_type")),
            TRY(row.get<double>("net_total")),         TRY(row.get<double>("gross_total")),
            TRY(row.get<std::string>("currency_code"))};
    };
    auto connection = TRY(pool->acquire());
    return store::select_correctable_invoices(*connection, company_id, direction, filter, read);
}

const records::RecordDesc& describe(const AdvanceInvoiceForSettlement*) {
    using R = AdvanceInvoiceForSettlement;
    using records::field;
    static const records::RecordDesc desc("AdvanceInvoiceForSettlement",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::invoice_number>("invoice_number"),
                                              field<&R::issue_date>("issue_date"),
                                              field<&R::currency_code>("currency_code"),
                                              field<&R::net_total>("net_total"),
                                              field<&R::vat_total>("vat_total"),
                                              field<&R::gross_total>("gross_total"),
                                              field<&R::vat_summary>("vat_summary"),
                                          });
    return desc;
}

// ksef_number is the one field marked optional, matching the reader in list_correctable_invoices,
// which accepts NULL for that column alone.
const records::RecordDesc& describe(const CorrectableInvoice*) {
    using R = CorrectableInvoice;
    using records::field;
    static const records::RecordDesc desc("CorrectableInvoice",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::invoice_number>("invoice_number"),
                                              field<&R::issue_date>("issue_date"),
                                              field<&R::ksef_number>("ksef_number", records::optional),
                                              field<&R::ksef_status>("ksef_status"),
                                              field<&R::invoice_type>("invoice_type"),
                                              field<&R::net_total>("net_total"),
                                              field<&R::gross_total>("gross_total"),
                                              field<&R::currency_code>("currency_code"),
                                          });
    return desc;
}

// ---- reading

Result<db::PooledConnection> acquire_pool_connection(const db::Pool& pool) {
    // A failure to get a connection is logged here with its context, so the load functions below
    // only pass the error on.
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context("Nie udało się pobrać połączenia z bazą")));
    return connection;
}

Result<InvoiceAdvanceLink> read_invoice_advance_link_row(const Row& row) {
    InvoiceAdvanceLink l;
    l.id = TRY(row.get<std::int64_t>("id"));
    l.settlement_invoice_id = TRY(row.get<std::int64_t>("settlement_invoice_id"));
    l.advance_invoice_id = TRY(row.get<std::int64_t>("advance_invoice_id"));
    l.advance_vat_summary = TRY(row.get<std::string>("advance_vat_summary"));
    l.advance_invoice_number = TRY(row.get<std::string>("advance_invoice_number"));
    // The KSeF number and the settlement's number may be unreadable without losing the link. The
    // other columns, among them the ids, the totals and the VAT summary text, must be read or the
    // whole row fails.
    l.advance_ksef_number = lenient_text(row, "advance_ksef_number");
    // Only the settlement links of an advance invoice select the settlement's
    // number; the rows of a settlement's own links have no such column.
    if (row.index_of("settlement_invoice_number"))
        l.settlement_invoice_number = lenient_text(row, "settlement_invoice_number");
    l.advance_net_total = TRY(row.get<double>("advance_net_total"));
    l.advance_vat_total = TRY(row.get<double>("advance_vat_total"));
    l.advance_gross_total = TRY(row.get<double>("advance_gross_total"));
    l.created_at = TRY(row.get<std::string>("created_at"));
    return l;
}

Result<InvoiceCorrectionLink> read_invoice_correction_link_row(const Row& row) {
    InvoiceCorrectionLink l;
    l.id = TRY(row.get<std::int64_t>("id"));
    l.correction_invoice_id = TRY(row.get<std::int64_t>("correction_invoice_id"));
    // None for an original known only by its number and date, as insert_external_correction_ref
    // writes it; such a link has no invoice row to follow.
    l.original_invoice_id = TRY(row.get<std::optional<std::int64_t>>("original_invoice_id"));
    l.original_invoice_number = TRY(row.get<std::string>("original_invoice_number"));
    l.original_issue_date = TRY(row.get<std::string>("original_issue_date"));
    // Read strictly, unlike the KSeF number of an advance link: NULL gives none, but a column that
    // cannot be read fails the row.
    l.original_ksef_number = TRY(row.get<OptText>("original_ksef_number"));
    l.created_at = TRY(row.get<std::string>("created_at"));
    return l;
}

Result<std::vector<InvoiceAdvanceLink>> select_advance_links(db::Connection& connection,
                                                             std::int64_t settlement_invoice_id) {
    return store::select_advance_link_rows(connection, settlement_invoice_id, read_invoice_advance_link_row);
}

// Looks up the same kind of link from the other end, by the advance. Both ids are plain int64, so
// passing a settlement's id here compiles and searches for the wrong thing.
Result<std::vector<InvoiceAdvanceLink>> select_settlement_links(db::Connection& connection,
                                                                std::int64_t advance_invoice_id) {
    return store::select_settlement_link_rows(connection, advance_invoice_id, read_invoice_advance_link_row);
}

Result<std::vector<InvoiceCorrectionLink>> select_correction_links(db::Connection& connection,
                                                                   std::int64_t correction_invoice_id) {
    return store::select_correction_link_rows(connection, correction_invoice_id, read_invoice_correction_link_row);
}

// Meant for callers without a connection. Code inside a transaction has select_advance_links for
// this, since a separate connection from the pool takes no part in that transaction.
Result<std::vector<InvoiceAdvanceLink>> load_advance_links(const db::Pool& pool, std::int64_t settlement_invoice_id) {
    auto connection = TRY(acquire_pool_connection(pool));
    return select_advance_links(connection.get(), settlement_invoice_id);
}

Result<std::vector<InvoiceCorrectionLink>> load_correction_links(const db::Pool& pool,
                                                                 std::int64_t correction_invoice_id) {
    auto connection = TRY(acquire_pool_connection(pool));
    return select_correction_links(connection.get(), correction_invoice_id);
}

// ---- writing

Result<LinkableAdvance> read_linkable_advance(db::Connection& connection, std::int64_t advance_invoice_id,
                                              std::int64_t company_id) {
    // Read with no settlement and an empty buyer, so only what holds for the advance itself is
    // judged: company, type, direction and status. Success does not say that a given settlement
    // may take it; settlement_refusal also asks about the buyer and earlier settlements.
    auto advance = TRY(read_advance(connection, advance_invoice_id, std::nullopt, ContractorFilter{}));
    if (auto refusal = advance_refusal(advance, company_id)) return fail(std::move(*refusal));
    return std::move(advance.snapshot);
}

Result<void> insert_advance_links(db::Connection& transaction, const std::vector<std::int64_t>& advance_invoice_ids,
                                  std::int64_t settlement_invoice_id, std::int64_t company_id) {
    // A repeated advance is the caller's list at fault, refused before any
    // link is written rather than left to the table's key.
    for (auto at = advance_invoice_ids.begin(); at != advance_invoice_ids.end(); ++at) {
        // Searches only the entries before the current one, and find returns the current position
        // when there is no match. For 4, 9, 4 the first two find nothing, and the last 4 finds the
        // one at index 0 and is refused.
        if (std::find(advance_invoice_ids.begin(), at, *at) == at) continue;
        // The advance is read for the number shown in the message. If the repeated id does not
        // exist or cannot be linked, that reason is returned instead of the repetition.
        const auto advance = TRY(read_linkable_advance(transaction, *at, company_id));
        return fail_field(std::string(advance_ids_field),
                          fmt::format("Faktura zaliczkowa {} jest na liście dwa razy", advance.invoice_number));
    }
    // Read after the settlement's own row is written: an edit judges by the buyer it now names.
    const auto buyer = TRY(settlement_buyer(transaction, settlement_invoice_id));
    for (const auto advance_id : advance_invoice_ids) {
        // The settlement's own id goes into the read, so only links from other settlements can
        // make this advance count as settled.
        auto stored = TRY(read_advance(transaction, advance_id, settlement_invoice_id, buyer));
        if (auto refusal = settlement_refusal(stored, company_id, buyer)) return fail(std::move(*refusal));
        const auto& advance = stored.snapshot;
        // The breakdown by VAT rate is copied into the link as compact text beside the number and
        // totals, so the link keeps the figures the advance had when it was written.
        auto summary = TRY(store::select_vat_summary_amounts(
            transaction, advance_id, [](const Row& row) -> Result<AdvanceVatSummaryEntry> {
                // Positional as well: gross, net, VAT, rate, in the order the struct declares
                // them. The order differs from the net, VAT, gross of the totals, so the two must
                // not be copied from one another.
                return AdvanceVatSummaryEntry{TRY(row.get<double>("gross_amount")), TRY(row.get<double>("net_amount")),
                                              TRY(row.get<double>("vat_amount")),
                                              TRY(row.get<std::string>("vat_rate"))};
            }));
        TRY(store::insert_advance_link(transaction, {settlement_invoice_id, advance_id, records::to_compact(summary),
                                                     advance.invoice_number, advance.ksef_number, advance.net_total,
                                                     advance.vat_total, advance.gross_total}));
    }
    return {};
}

// Judges one advance against a settlement that is already stored, with the buyer taken from that
// row. Only a second settlement and the buyer are asked about, in that order, the reverse of
// settlement_refusal; company, type, direction and status are not judged here.
Result<void> check_advance_settled_once(db::Connection& connection, std::int64_t advance_invoice_id,
                                        std::int64_t settlement_invoice_id) {
    const auto buyer = TRY(settlement_buyer(connection, settlement_invoice_id));
    const auto advance = TRY(read_advance(connection, advance_invoice_id, settlement_invoice_id, buyer));
    if (auto refusal = second_settlement_refusal(advance)) return fail(std::move(*refusal));
    if (auto refusal = other_buyer_refusal(advance, buyer)) return fail(std::move(*refusal));
    return {};
}

// Needs no stored settlement: the buyer comes from the caller. As no settlement is left out of the
// read, any existing link to the advance refuses it.
Result<void> check_settleable_advance(db::Connection& connection, std::int64_t advance_invoice_id,
                                      std::int64_t company_id, const ContractorFilter& buyer) {
    const auto advance = TRY(read_advance(connection, advance_invoice_id, std::nullopt, buyer));
    if (auto refusal = settlement_refusal(advance, company_id, buyer)) return fail(std::move(*refusal));
    return {};
}

// Each original is checked and linked before the next is read, so a refusal of the third leaves
// two links in the transaction for the caller to roll back. The checks run from existence and
// company through direction and type to status, and the first that fails gives the message.
Result<void> insert_correction_links(db::Connection& transaction, const std::vector<std::int64_t>& original_invoice_ids,
                                     std::int64_t correction_invoice_id, std::int64_t company_id,
                                     db::Direction direction) {
    struct Original {
        std::string number, issue_date, status, direction, type;
        OptText ksef_number;
        std::optional<std::int64_t> company;
    };
    const auto own_direction = db::to_text(direction);
    for (const auto original_id : original_invoice_ids) {
        auto original =
            TRY(store::select_correction_original(transaction, original_id, [](const Row& row) -> Result<Original> {
                return Original{TRY(row.get<std::string>("invoice_number")),
                                TRY(row.get<std::string>("issue_date")),
                                TRY(row.get<std::string>("ksef_status")),
                                TRY(row.get<std::string>("direction")),
                                TRY(row.get<std::string>("invoice_type")),
                                TRY(row.get<OptText>("ksef_number")),
                                TRY(row.get<std::optional<std::int64_t>>("company_id"))};
            }));
        if (!original) return fail(fmt::format("Faktura korygowana o ID {} nie istnieje", original_id));
        // An original without a company is refused too, because none is not equal to any id.
        if (original->company != company_id)
            return fail(fmt::format("Faktura korygowana {} nie należy do aktywnej firmy", original_id));
        if (original->direction != own_direction)
            return fail(fmt::format("Faktura źródłowa ID={} ({}) ma kierunek {} — {}.", original_id, original->number,
                                    original->direction,
                                    direction == db::Direction::Issued
                                        ? "wystawiana korekta może wskazać tylko fakturę wystawioną (issued)"
                                        : "otrzymana korekta może wskazać tylko fakturę otrzymaną (received)"));
        if (is_correcting_type(original->type))
            return fail(fmt::format("Faktura źródłowa ID={} ({}) jest sama korektą ({}) — korekta korekty nie jest "
                                    "obsługiwana; skoryguj fakturę pierwotną.",
                                    original_id, original->number, original->type));
        if (auto hint = correction_status_refusal(original->status, original_id, original->number))
            return fail(fmt::format("Faktura źródłowa ID={} ({}) ma status='{}' — korekta wymaga statusu "
                                    "pending/accepted/synced. {}",
                                    original_id, original->number, original->status, *hint));
        // After the status check a status other than "pending" is accepted or synced, where a KSeF
        // number is expected. Its absence is only logged; the link is still written, with no
        // number.
        if (original->status != "pending" && !original->ksef_number)
            log::warn(settlement_links_log_target,
                      "Original invoice {} ({}) has ksef_status={} but ksef_number is NULL — correction link will be "
                      "missing NrKSeFFaKorygowanej",
                      original_id, original->number, original->status);
        // Number, issue date and KSeF number are copied onto the link beside the original's id.
        // insert_external_correction_ref fills the same record with no id, so both kinds are read
        // back by one row reader.
        TRY(store::insert_correction_link(transaction, {correction_invoice_id, original_id, original->number,
                                                        original->issue_date, original->ksef_number}));
    }
    return {};
}

// Serves originals given only by their particulars. None of the checks of insert_correction_links
// on company, direction, type or status can apply, since there is no invoice row; only the date is
// verified here.
Result<void> insert_external_correction_ref(db::Connection& transaction,
                                            const std::vector<CorrectedInvoiceRefPayload>& refs,
                                            std::int64_t correction_invoice_id) {
    for (const auto& ref : refs) {
        const std::string number(util::trim(ref.invoice_number));
        // The parsed date is written back through util::format_date, so what is stored does not
        // depend on whether the caller typed "2024-3-5" or "2024-03-05". The error message below
        // quotes the text as it was given.
        auto date = parse_calendar_date(util::trim(ref.issue_date));
        if (!date)
            return fail(
                fmt::format("Faktura korygowana {} ma nieprawidłową datę wystawienia: {}", number, ref.issue_date));
        // A blank KSeF number is stored as none and not as empty text, so a reader can rely on a
        // present value having content.
        OptText ksef_number;
        if (ref.ksef_number && !util::is_blank(*ref.ksef_number))
            ksef_number = std::string(util::trim(*ref.ksef_number));
        auto written = store::insert_correction_link(
            transaction, {correction_invoice_id, std::nullopt, number, util::format_date(*date), ksef_number});
        // Handled without TRY so that the text can name the reference and the correction it was
        // for; the same text is logged and returned. The loop stops here and the remaining
        // references are not tried.
        if (!written) {
            auto text = fmt::format("Nie udało się zapisać faktury korygowanej {} dla korekty {}: {}", number,
                                    correction_invoice_id, written.error().text());
            log::error(settlement_links_log_target, "{}", text);
            return fail(text);
        }
    }
    return {};
}

} // namespace app_lib::invoices

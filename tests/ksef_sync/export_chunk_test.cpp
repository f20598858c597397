// One export run against the KSeF peer: ordering, polling, downloading,
// decrypting, unpacking and storing; its window, its package reader and its
// faults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "crypto/primitives.hpp"
#include "fa3/untrusted_xml.hpp"
#include "ksef/sync/export_chunk.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/package.hpp"
#include "ksef_peer/peer.hpp"
#include "peer_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "util/text.hpp"

namespace {

using namespace ksef_sync_test;
using namespace app_lib::ksef::sync;
using app_lib::core_events::CoreEvent;
using app_lib::core_events::SubjectType;
using app_lib::db::Direction;
using app_lib::util::SysTime;
using namespace std::chrono_literals;

// Fixture for the runs against the peer. A run is judged from three sides: the peer's journal
// shows what was asked, the sink's payloads show what was told to the user, and the database shows
// what was stored. The helpers below read the first two.
class ExportChunk : public PeerSyncTest {
  protected:
    // The exports ordered since the journal was last cleared.
    long export_orders() const {
        // The method and the end of the path are both checked because the status polls share the
        // prefix: they are GETs of a longer path under /invoices/exports/, so they do not count as
        // orders.
        const auto journal = peer_->journal();
        return std::ranges::count_if(journal, [](const ksef_peer::JournalEntry& entry) {
            return entry.method == "POST" && entry.path.ends_with("/invoices/exports");
        });
    }
    // A run of `in` that gives way to the user's work while KSeF prepares its
    // export; the journal cleared before it and the peer's faults after it.
    void give_way(const ExportChunkInput& in) {
        // Faults and journal are reset before the hold is added, so a later export_orders() counts
        // from this run's own order onwards, including orders of the runs that follow it.
        peer_->clear_faults();
        peer_->clear_journal();
        // The hold keeps the first status poll unanswered at the peer, which fixes the moment of
        // the stop: the export is ordered, but the run has not yet learnt its state.
        peer_->add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
        {
            // The order of these locals matters. They are destroyed in reverse: the stop scope
            // ends first, then the jthread joins, and only then do the cause and the stop source
            // go, which the scope and the thread refer to.
            std::stop_source user_work;
            const std::atomic<app_lib::net::StopCause> cause{app_lib::net::StopCause::GivingWay};
            std::jthread user([&] {
                // If no poll arrives within 20 s no stop is requested, the run goes on undisturbed
                // and the expectation below that it fails reports the problem.
                if (peer_->wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s))
                    user_work.request_stop();
                // Released after the stop is requested and also when the wait timed out. Released
                // earlier, the poll could be answered before the stop; not released at all, the
                // held request would keep the run waiting.
                peer_->release_held();
            });
            const app_lib::net::StopScope giving_way(user_work.get_token(), &cause);
            // Giving way is returned as an error, not as an outcome with nothing in it.
            EXPECT_FALSE(run_export_chunk(in));
        }
        // The block above has joined the user thread by now, so nothing still waits on the hold.
        // It must be gone before the caller's next run, whose polls it would match too.
        peer_->clear_faults();
    }
    // A window with both ends given, 1 April to 1 June, so that the run has no end to work out for
    // itself. Tests change single fields of the result; a test that replaces the client must set
    // in.client as well, because the pointer is copied here.
    ExportChunkInput input(SubjectType subject = SubjectType::Subject2) {
        ExportChunkInput in;
        in.client = client_;
        in.access_token = token_;
        in.sink = sink_ptr_;
        in.company_id = 1;
        // The direction follows the side the company is on in the query: as Subject1 its invoices
        // are issued, otherwise received. The document's own seller is not consulted under this
        // rule.
        in.direction_rule = FixedDirection{subject == SubjectType::Subject1 ? Direction::Issued : Direction::Received};
        in.pool = pool_;
        in.state = state_;
        in.subject_type = subject;
        in.from = "2026-04-01T00:00:00Z";
        in.to = "2026-06-01T00:00:00Z";
        in.update_markers = true;
        return in;
    }
    // Packs each progress event into one number, processed * 100 + total, so that a whole run
    // compares as a list: 1 of 2 becomes 102 and 12 of 12 becomes 1212. The packing can be read
    // back only while the total stays below 100.
    std::vector<std::int64_t> progress() const {
        std::vector<std::int64_t> out;
        for (const auto& p : sink_ptr_->payloads_of(CoreEvent::KsefSyncProgress))
            if (p["kind"] == "invoice_progress")
                out.push_back(p["processed"].get<std::int64_t>() * 100 + p["total"].get<std::int64_t>());
        return out;
    }
    // "step:seconds" of the steps before the documents are stored.
    std::vector<std::string> steps() const {
        // Keeps the order in which the sink received the events, so a test sees both the sequence
        // of the steps and the waiting time told with each.
        std::vector<std::string> out;
        for (const auto& p : sink_ptr_->payloads_of(CoreEvent::KsefSyncProgress))
            if (p["kind"] == "step")
                out.push_back(fmt::format("{}:{}", p["step"].get<std::string>(), p["waited_secs"].get<int>()));
        return out;
    }
};

// Runs the same window twice. The first run must store the documents with their accounts, third
// parties and rate; the second must recognise both by what is already stored and change nothing.
TEST_F(ExportChunk, StoresAPackageOnceAndTakesTheRateOfAForeignCurrency) {
    Doc plain;
    plain.accounts = {"61109010140000071219812874"};
    plain.third_parties = {"Faktor"};
    const auto plain_number = seed(plain);
    Doc euro;
    euro.number = "FV/EUR/1";
    euro.currency = "EUR";
    const auto euro_number = seed(euro, "2026-05-02T10:00:00Z");
    // A copy of the plain document, so it also carries the bank account and the third party. Had
    // it slipped into the export, the counts of one account and one additional subject below would
    // be two.
    Doc foreign = plain;
    foreign.number = "FV/OBCY";
    foreign.buyer_nip = "1111111111"; // another buyer: not in this company's export
    seed(foreign);

    auto outcome = run_export_chunk(input());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->new_invoices, 2u);
    EXPECT_EQ(outcome->failed_invoices, 0u);
    EXPECT_TRUE(outcome->failures.empty());
    EXPECT_FALSE(outcome->more_to_cover);
    // Nothing was truncated, so the next run starts exactly where this window ended.
    EXPECT_EQ(outcome->next_from, "2026-06-01T00:00:00Z");
    EXPECT_EQ(progress(), (std::vector<std::int64_t>{102, 202}));
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND ksef_number IN ('{}', '{}')",
                                 plain_number, euro_number)),
              2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_bank_accounts"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_additional_subjects"), 1);
    // Only the euro invoice gets a rate. The plain one must hold NULL, not 0 or 1, which the next
    // query checks, and the two documents together cost a single request for rates.
    EXPECT_DOUBLE_EQ(scalar<double>(fmt::format("SELECT nbp_rate FROM invoices WHERE ksef_number = '{}'", euro_number)),
                     4.2512);
    EXPECT_EQ(scalar(fmt::format("SELECT nbp_rate IS NULL FROM invoices WHERE ksef_number = '{}'", plain_number)), 1);
    EXPECT_EQ(nbp_requests_.load(), 1);
    // The sync state counts the stored documents and keeps the window's end as its mark, although
    // the later document is of 2 May: the mark says how far was looked, not what was found.
    EXPECT_EQ(scalar<std::string>("SELECT total_synced_count || '|' || permanent_storage_hwm_date FROM ksef_sync_state "
                                  "WHERE subject_type = 'Subject2'"),
              "2|2026-06-01T00:00:00Z");
    // Every wait went through the client's pause: 5 s before each of the two status polls.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
    // Each step is told as it begins, the wait at each poll with the seconds since the order.
    EXPECT_EQ(steps(), (std::vector<std::string>{"ordering_export:0", "waiting_for_package:0", "waiting_for_package:5",
                                                 "waiting_for_package:10", "downloading_package:10"}));

    // The peer exports the same two documents again. They are counted as skipped, not as failed,
    // and the rate request count stays at 1, so a duplicate does not ask for the rate a second
    // time.
    auto again = run_export_chunk(input());
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->new_invoices, 0u);
    EXPECT_EQ(again->skipped_duplicates, 2u);
    EXPECT_EQ(nbp_requests_.load(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2);
}

TEST_F(ExportChunk, ProgressCountsAndTruncation) {
    // Twelve documents an hour apart, all on 2 April, with a package limit of exactly twelve, so
    // one package holds them all.
    peer_->seed_generated(seller_nip, buyer_nip, 12, at("2026-04-02T00:00:00Z"), 1h);
    auto settings = peer_->settings();
    settings.package_limit = 12;
    peer_->set_settings(settings);
    auto all = run_export_chunk(input());
    ASSERT_TRUE(all.has_value()) << all.error().text();
    // Progress is told for the first document, for every fifth after it and for the last: 1, 6, 11
    // and 12 of 12. The last is told even though it does not fall on the step of five.
    EXPECT_EQ(progress(), (std::vector<std::int64_t>{112, 612, 1112, 1212}));
    EXPECT_EQ(all->new_invoices, 12u);

    // Three new documents at 00:00, 01:00 and 02:00 with room for two. The window is moved to
    // start on 1 May so that the twelve of April do not fill the package.
    peer_->seed_generated(seller_nip, buyer_nip, 3, at("2026-05-02T00:00:00Z"), 1h);
    settings.package_limit = 2;
    peer_->set_settings(settings);
    auto in = input();
    in.from = "2026-05-01T00:00:00Z";
    auto truncated = run_export_chunk(in);
    ASSERT_TRUE(truncated.has_value()) << truncated.error().text();
    // The run goes on from the last document that fitted, the one of 01:00, and not from the
    // window's end; otherwise the document of 02:00 would never be fetched.
    EXPECT_TRUE(truncated->more_to_cover);
    EXPECT_EQ(truncated->next_from, "2026-05-02T01:00:00.000+00:00"); // as KSeF wrote it
    EXPECT_EQ(truncated->new_invoices, 2u);
    // The state keeps both dates side by side: the window's end as the mark, and the last storage
    // date, which is the point to go on from while is_truncated is 1.
    EXPECT_EQ(scalar<std::string>("SELECT is_truncated || '|' || permanent_storage_hwm_date || '|' || "
                                  "last_permanent_storage_date FROM ksef_sync_state"),
              "1|2026-06-01T00:00:00Z|2026-05-02T01:00:00.000+00:00");

    // Truncated without a storage date: the window's end is the mark, as KSeF always sends one.
    peer_->set_package_faults({.no_last_permanent_storage_date = true});
    test_support::LogCapture log;
    // The same window with the limit still at two, so the package is truncated again. Without a
    // date to go on from, the run must neither fail nor return its own start, which would repeat
    // the same window for ever.
    auto no_date = run_export_chunk(in);
    ASSERT_TRUE(no_date.has_value()) << no_date.error().text();
    EXPECT_TRUE(no_date->more_to_cover);
    EXPECT_EQ(no_date->next_from, "2026-06-01T00:00:00Z");
    EXPECT_TRUE(log.any_message_contains("is truncated but last_permanent_storage_date is missing"));
}

// Several faults in one package, none of which may fail the run as a whole: it succeeds, stores
// what can be read and reports the rest as failures.
TEST_F(ExportChunk, PackageFaultsBecomeFailuresOfTheirDocuments) {
    peer_->seed_generated(seller_nip, buyer_nip, 3, at("2026-04-02T00:00:00Z"), 1h);
    peer_->set_package_faults(
        {.wrong_invoice_count = true, .member_not_utf8 = true, .no_is_truncated = true, .parts_out_of_order = true});
    auto settings = peer_->settings();
    // The archive can be decrypted and opened only if the parts are put back in their proper
    // order, so the success of the run below is itself the check of the reversed listing.
    settings.part_size = 512; // several parts, listed in reverse
    peer_->set_settings(settings);
    auto outcome = run_export_chunk(input());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    // Of three documents one is not valid UTF-8: two are stored and one is failed. There are still
    // two failures in the list, because the mismatch of the counts is reported as well but is not
    // an invoice that failed.
    EXPECT_EQ(outcome->new_invoices, 2u);
    EXPECT_EQ(outcome->failed_invoices, 1u);
    ASSERT_EQ(outcome->failures.size(), 2u);
    // The reason may stand in the message or in the optional details, so both are searched.
    EXPECT_TRUE(outcome->failures[0].message.find("UTF-8") != std::string::npos ||
                outcome->failures[0].details.value_or("").find("UTF-8") != std::string::npos)
        << outcome->failures[0].message;
    // The peer announces 4 for the 3 documents it packs. The unreadable file counts among the 3
    // fetched, so it does not add to the difference.
    EXPECT_NE(outcome->failures[1].message.find("niezgodność liczby faktur — API zgłosiło 4, pobrano 3 plików"),
              std::string::npos)
        << outcome->failures[1].message;
    // The package leaves out the is_truncated flag; a missing flag is read as not truncated.
    EXPECT_FALSE(outcome->more_to_cover);
}

// The sync packages' door: a member is taken as a document only under a
// plain file name that is a KSeF number of the API's form and, where the
// package's metadata names a number for the document (by its hash), that
// number. A member that fails is not stored and becomes a Polish failure
// line naming the member; the other documents are stored as ever.
TEST_F(ExportChunk, SyncPackageDoorTakesAKsefNumberOnlyInItsFormAndAsTheMetadataNamesIt) {
    // Each case rewrites the members of one and the same export before the peer packs them, and
    // then compares three things: the failure lines, the counts and the numbers that reached the
    // database.
    Doc second_doc;
    second_doc.number = "FV/2/2026";
    const std::string first = seed(Doc{});
    const std::string second = seed(second_doc, "2026-05-02T10:00:00Z");
    using Members = std::vector<ksef_peer::ArchiveMember>;
    // Returns a reference into the vector, so it must not be kept across an insertion or erasure.
    // On a miss it records a failure and returns the first member, only so that there is something
    // to refer to.
    const auto member = [](Members& members, const std::string& number) -> ksef_peer::ArchiveMember& {
        for (auto& m : members)
            if (m.name == number + ".xml") return m;
        ADD_FAILURE() << "no member " << number;
        return members.front();
    };
    const std::string other_form = "5265877635-20260501-ABCDEF-012345-7C";  // the 36-character form
    const std::string other_nip = "5260250274-20260601-ABCDEF012345-7C";    // a valid number of another NIP
    const std::string before_issue = "5265877635-20260228-ABCDEF012345-7C"; // the document is of 2 March
    const std::string day_before = "5265877635-20260301-ABCDEF012345-7C";   // its day in another zone
    // The metadata, last of the members, changed.
    const auto relist = [](Members& members, const std::function<void(nlohmann::json&)>& change) {
        auto metadata = nlohmann::json::parse(members.back().content);
        change(metadata["invoices"]);
        members.back().content = metadata.dump();
    };
    // Finds a metadata entry by its number and returns it for changing in place. Once a case has
    // changed the number, the old one no longer finds the entry.
    const auto listed = [](nlohmann::json& invoices, const std::string& number) -> nlohmann::json& {
        for (auto& entry : invoices)
            if (entry["ksefNumber"] == number) return entry;
        ADD_FAILURE() << "no entry " << number;
        return invoices.front();
    };
    // Neither of these is seeded, so the peer does not list them: a case that uses one must add
    // the member and, where it should be known to the metadata, the entry too. The second differs
    // from the first by the self-billing mark alone.
    Doc third_doc;
    third_doc.number = "FV/3/2026";
    Doc self_billed = third_doc;
    self_billed.self_billing = true;
    // Begins with the buyer's NIP instead of the seller's; whether that is allowed depends on the
    // document being self-billed.
    const std::string buyers_number = "3935777054-20260601-ABCDEF012345-7C";
    // One change to the package with what must follow from it. The stored numbers are those under
    // which the documents end up, which after a renaming is the new name and not the seeded
    // number.
    struct Case {
        const char* name;
        std::function<void(Members&)> change;
        std::vector<std::string> stored;        // KSeF numbers, sorted
        std::vector<std::string> failure_lines; // as the synchronisation reports them
    };
    // The endings shared by several cases. A failure line is the member's name followed by one of
    // them, so the name must be quoted as it stood in the package.
    const std::string not_plain =
        ": Nazwa pliku w paczce z KSeF nie jest zwykłą nazwą pliku — aplikacja go nie odczytała.";
    const std::string other_nip_refused = other_nip +
                                          ".xml: Numer KSeF w nazwie pliku należy do NIP 5260250274, a nie do "
                                          "wystawcy dokumentu — aplikacja nie zapisała dokumentu.";
    const std::string not_number =
        ": Nazwa pliku w paczce z KSeF nie jest numerem KSeF — aplikacja nie zapisała dokumentu.";
    const Case cases[] = {
        {"as KSeF packs it", [](Members&) {}, {first, second}, {}},
        {"a copy climbing out",
         [&](Members& m) {
             // The original member stays in the package and is stored as usual; only the copy is
             // refused. This shows that the name is judged even where the content is a known
             // document.
             m.push_back({"../" + first + ".xml", member(m, first).content});
         },
         {first, second},
         {"../" + first + ".xml" + not_plain}},
        {"a copy under an absolute name",
         [&](Members& m) {
             m.push_back({"/tmp/" + first + ".xml", member(m, first).content});
         },
         {first, second},
         {"/tmp/" + first + ".xml" + not_plain}},
        {"a copy in a folder",
         [&](Members& m) {
             // A backslash makes a folder too, although it is an ordinary character in file names
             // on some systems.
             m.push_back({"kopie\\" + first + ".xml", member(m, first).content});
         },
         {first, second},
         {"kopie\\" + first + ".xml" + not_plain}},
        {"a member renamed",
         [&](Members& m) { member(m, first).name = "NOT-A-KSEF-NUMBER.xml"; },
         {second},
         {"NOT-A-KSEF-NUMBER.xml" + not_number}},
        {"a number in lower case",
         [&](Members& m) {
             auto& renamed = member(m, first);
             // The cast to unsigned char is needed because tolower is undefined for negative
             // values other than EOF, which a plain char can hold. The extension is already in
             // lower case, so the member is still seen as a document.
             for (auto& c : renamed.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         },
         {second},
         {app_lib::util::to_lower_ascii(first) + ".xml" + not_number}},
        {"a long name is quoted short",
         [&](Members& m) { member(m, first).name = std::string(10'000, 'A') + ".xml"; },
         {second},
         {std::string(80, 'A') + "…" + not_number}},
        {"one invoice's document under another's number",
         [&](Members& m) { member(m, second).content = member(m, first).content; },
         {first},
         {second + ".xml: Numer KSeF w nazwie pliku nie zgadza się z metadanymi paczki, które podają " + first +
          " — aplikacja nie zapisała dokumentu."}},
        {"without metadata, the form and the seller alone",
         [&](Members& m) {
             // Takes the place of the first invoice's number. With the metadata gone there is no
             // hash to look up, so the new number is accepted on its form and on the seller's NIP
             // it begins with.
             member(m, first).name = other_form + ".xml";
             m.pop_back();
         },
         {other_form, second},
         {}},
        {"renamed to another NIP's number, the metadata naming it too",
         [&](Members& m) {
             member(m, first).name = other_nip + ".xml";
             // The metadata is made to agree with the new name, so the comparison by hash finds
             // nothing wrong, and what refuses the document is the NIP in the number.
             relist(m, [&](nlohmann::json& invoices) { listed(invoices, first)["ksefNumber"] = other_nip; });
         },
         {second},
         {other_nip_refused}},
        {"renamed to another NIP's number, no metadata",
         [&](Members& m) {
             member(m, first).name = other_nip + ".xml";
             // The NIP is compared with the document itself, so the refusal is the same with no
             // metadata at all.
             m.pop_back();
         },
         {second},
         {other_nip_refused}},
        {"renamed to a number dated before the document, the metadata naming it too",
         [&](Members& m) {
             member(m, first).name = before_issue + ".xml";
             // Name and metadata agree and the NIP is the seller's, which leaves the date: 28
             // February in the number against a document of 2 March.
             relist(m, [&](nlohmann::json& invoices) { listed(invoices, first)["ksefNumber"] = before_issue; });
         },
         {second},
         {before_issue + ".xml: Numer KSeF w nazwie pliku ma datę sprzed wystawienia dokumentu — aplikacja nie "
                         "zapisała dokumentu."}},
        {"renamed to a number dated the day before the document, the metadata naming it too",
         [&](Members& m) {
             member(m, first).name = day_before + ".xml";
             // One day of difference is allowed: 1 March against 2 March can be the same moment
             // told in two time zones. Together with the case before, this sets the limit between
             // one day and two.
             relist(m, [&](nlohmann::json& invoices) { listed(invoices, first)["ksefNumber"] = day_before; });
         },
         {day_before, second},
         {}},
        {"an extra member the metadata does not list",
         [&](Members& m) {
             // The number has a proper form and the seller's NIP, so without metadata it would
             // pass. Since there is metadata and it names neither this number nor this document,
             // the member is refused.
             m.insert(m.end() - 1, {other_form + ".xml", fa_xml(third_doc)});
         },
         {first, second},
         {other_form + ".xml: Metadane paczki nie wymieniają numeru KSeF z nazwy pliku — aplikacja nie zapisała "
                       "dokumentu."}},
        {"a self-billed invoice under its buyer's number",
         [&](Members& m) {
             // The same string is packed and hashed, because the hash covers the exact bytes.
             // Generating the document a second time for the hash would rest on both texts being
             // identical.
             const std::string content = fa_xml(self_billed);
             m.insert(m.end() - 1, {buyers_number + ".xml", content});
             relist(m, [&](nlohmann::json& invoices) {
                 invoices.push_back({{"ksefNumber", buyers_number},
                                     {"invoiceNumber", self_billed.number},
                                     {"seller", {{"nip", seller_nip}}},
                                     {"invoiceHash", app_lib::crypto::sha256_base64(content)}});
             });
         },
         {first, second, buyers_number},
         {}},
        {"an invoice that is not self-billed under its buyer's number",
         [&](Members& m) {
             // The counterpart of the case before: the name and the form of the entry are the same
             // and only the self-billing mark is missing, which alone turns acceptance into
             // refusal.
             const std::string content = fa_xml(third_doc);
             m.insert(m.end() - 1, {buyers_number + ".xml", content});
             relist(m, [&](nlohmann::json& invoices) {
                 invoices.push_back({{"ksefNumber", buyers_number},
                                     {"invoiceNumber", third_doc.number},
                                     {"seller", {{"nip", seller_nip}}},
                                     {"invoiceHash", app_lib::crypto::sha256_base64(content)}});
             });
         },
         {first, second},
         {buyers_number + ".xml: Numer KSeF w nazwie pliku należy do NIP 3935777054, a nie do wystawcy dokumentu — "
                          "aplikacja nie zapisała dokumentu."}},
        {"renamed onto another invoice's number whose listed hash was changed to match",
         [&](Members& m) {
             const std::string content = member(m, first).content;
             // Removes the second invoice's own member so that its name is free for the first
             // invoice's document. Two members of the same name would test something else.
             std::erase_if(m, [&](const auto& x) { return x.name == second + ".xml"; });
             member(m, first).name = second + ".xml";
             relist(m, [&](nlohmann::json& invoices) {
                 // Two entries now carry the same hash, and the one for the file's number is among
                 // them, so the hash alone would let the document in. The rest of that entry still
                 // describes the second invoice, and nothing is stored.
                 listed(invoices, second)["invoiceHash"] = listed(invoices, first)["invoiceHash"];
             });
         },
         {},
         {second + ".xml: Metadane paczki podają pod numerem KSeF z nazwy pliku inny dokument — aplikacja nie "
                   "zapisała dokumentu."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables must be emptied: a number left over from the previous case would be skipped
        // as a duplicate and the case would store fewer documents than it lists.
        sql("DELETE FROM invoices; DELETE FROM ksef_synced_numbers");
        // The designated initialiser leaves the other faults at their defaults, so a case differs
        // from an ordinary package only by its change to the members.
        peer_->set_package_faults({.members = c.change});
        auto outcome = run_export_chunk(input());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        std::vector<std::string> lines;
        // Failures beginning with this text are left out of the comparison, so the lists above
        // hold the lines about members alone. The next check but one shows that those left out are
        // not counted as failed invoices.
        for (const auto& failure : outcome->failures)
            if (!failure.message.starts_with("KSeF export "))
                lines.push_back(app_lib::ksef::sync_failure_line(failure));
        EXPECT_EQ(lines, c.failure_lines);
        EXPECT_EQ(outcome->failed_invoices, c.failure_lines.size());
        EXPECT_EQ(outcome->new_invoices, c.stored.size());
        std::vector<std::string> stored = c.stored;
        // The expected numbers have to be in the order of the query: the buyer's number, written
        // last in its case, begins with 3 and sorts before those beginning with 5.
        std::sort(stored.begin(), stored.end());
        // group_concat over no rows gives NULL, not an empty string, hence the COALESCE: the last
        // case stores nothing and is compared with an empty list.
        EXPECT_EQ(scalar<std::string>("SELECT COALESCE(group_concat(ksef_number, ','), '') FROM (SELECT ksef_number "
                                      "FROM invoices ORDER BY ksef_number)"),
                  fmt::format("{}", fmt::join(stored, ",")));
    }
}

// Documents are read ahead of storing; a run that stops storing midway
// (here the environment is switched after its first batch) ends at once,
// with nothing stored after the switch.
TEST_F(ExportChunk, ARunStoppedMidwayEndsWhileItsDocumentsAreReadAhead) {
    // Far more documents than are stored by the time of the switch, so the reading thread still
    // has work ahead of it when the storing stops.
    peer_->seed_generated(seller_nip, buyer_nip, 400, at("2026-04-02T00:00:00Z"), 5min);
    // Switches the environment from within the run, in the progress event itself, so the moment
    // does not depend on timing between threads.
    class SwitchingSink final : public app_lib::core_events::EventSink {
      public:
        explicit SwitchingSink(app_lib::app_state::SharedAppState state) : state_(std::move(state)) {}
        void emit(CoreEvent kind, nlohmann::json payload) noexcept override {
            // Progress is told at 1, 6, 11 and so on, so 101 is among the counts a run reports.
            // The payload of a step has no such field; looking it up then yields null, which
            // equals no number, and changes only this copy.
            if (kind == CoreEvent::KsefSyncProgress && payload["processed"] == 101) state_->environment_epoch.bump();
        }

      private:
        app_lib::app_state::SharedAppState state_;
    };
    auto in = input();
    in.sink = std::make_shared<SwitchingSink>(state_);
    // Ties the run to the epoch as it is before the start. The bump in the sink makes this value
    // out of date, and that is how the run can tell that the environment has changed.
    in.generation = state_->environment_epoch.current();
    auto outcome = run_export_chunk(in);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, app_lib::ErrorKind::EnvironmentSwitched);
    // Half of the package: what was stored up to the stop is kept, and nothing of the remaining
    // 200 documents follows, however many of them were already read.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 200);
}

// The documents are read ahead of the storing on a thread of their own: a
// package many times longer than that lead stores each invoice with its own
// document, under the KSeF number of its own member.
TEST_F(ExportChunk, EachStoredInvoiceCarriesItsOwnDocument) {
    std::map<std::string, std::string> number_of; // KSeF number -> the document's invoice number
    // Each document gets a minute of its own, from 00:01 for the first to 10:00 for the 600th, and
    // a distinct invoice number, so a mix-up between any two of them is visible.
    for (int i = 1; i <= 600; ++i) {
        Doc doc;
        doc.number = fmt::format("FV/{}/2026", i);
        number_of[seed(doc, fmt::format("2026-04-02T{:02}:{:02}:00Z", i / 60, i % 60).c_str())] = doc.number;
    }
    auto outcome = run_export_chunk(input());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->new_invoices, 600u);
    // Each row: its KSeF number, the number its document states and the number it was stored under.
    auto connection = MUST(pool_->acquire());
    // The three columns are read back together, as a document paired with a neighbour's number
    // would not show in the count of new invoices.
    const auto rows = MUST(connection->query_all(
        "SELECT ksef_number, invoice_number, xml_content FROM invoices", [](const app_lib::db::Row& row) {
            return app_lib::Result<std::tuple<std::string, std::string, std::string>>(std::tuple{
                MUST(row.get_at<std::string>(0)), MUST(row.get_at<std::string>(1)), MUST(row.get_at<std::string>(2))});
        }));
    std::map<std::string, std::string> stored;
    for (const auto& [ksef_number, number, xml] : rows) {
        // The closing tag is part of the search, so a number that only begins the same way does
        // not match.
        EXPECT_NE(xml.find("<P_2>" + number + "</P_2>"), std::string::npos) << number;
        stored[ksef_number] = number;
    }
    // Comparing whole maps finds a swapped pair as well as a missing or an extra number. With the
    // check of the content above it ties member name, stored number and document together.
    EXPECT_EQ(stored, number_of);
}

TEST_F(ExportChunk, NoDocumentsAndAWindowShortOfThePresent) {
    auto in = input();
    // With no end given the run works one out: three months after the start. 31 January leads to
    // 30 April, as April has no 31st.
    in.to.reset();
    in.from = "2026-01-31T00:00:00Z";
    auto outcome = run_export_chunk(in);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->next_from, "2026-04-30T00:00:00Z");
    // There is more to cover because the window ends before the present, not because the package
    // was cut: the state below says is_truncated 0. A caller has to go on even after a run that
    // found no documents.
    EXPECT_TRUE(outcome->more_to_cover);
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(scalar("SELECT is_truncated FROM ksef_sync_state"), 0);
}

TEST_F(ExportChunk, PollFaults) {
    // The expected error is a beginning and not the whole text, since the message for five
    // failures goes on with the last of them.
    struct Case {
        const char* name;
        std::vector<ksef_peer::Fault> faults;
        std::chrono::milliseconds gap_after_fourth; // a pause that stands for the machine sleeping
        const char* error;                          // nullptr: the run completes
    };
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    // The limit is five failures in a row. In the last case four are counted, then the long gap
    // drops them; polls five and six fail as well, which makes two, and the seventh gets through.
    // Without the drop the fifth poll would have ended the run.
    const std::vector<Case> cases{
        {"429 ends at once",
         {Fault::rate_limited("GET /invoices/exports/", "30")},
         0ms,
         "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
        {"five failures in a row",
         {Fault::server_error("GET /invoices/exports/", 500, ErrorBody::Empty, 5)},
         0ms,
         "Nie udało się sprawdzić statusu eksportu po 5 kolejnych błędach: "},
        {"four failures, then success",
         {Fault::server_error("GET /invoices/exports/", 500, ErrorBody::Empty, 4)},
         0ms,
         nullptr},
        {"a sleep forgets the counted failures",
         {Fault::server_error("GET /invoices/exports/", 500, ErrorBody::Empty, 6)},
         120'000ms,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->clear_faults();
        for (const auto& fault : c.faults) peer_->add_fault(fault);
        {
            std::lock_guard lock(pauses_mutex_);
            pauses_.clear();
        }
        int polls = 0;
        auto in = input();
        client_ = MUST(app_lib::ksef::to_result(app_lib::ksef::new_ksef_client(
            app_lib::db::KsefEnvironment::Test, peer_->api_url(),
            {5000ms, 256u << 20, [&, gap = c.gap_after_fourth](std::chrono::milliseconds pause) {
                 ++polls;
                 // The pause comes before its poll, so the gap added in the fifth pause lies
                 // between the fourth and the fifth poll, when four failures have been counted: 5
                 // s and 120 s make 125 s.
                 clock_->advance(pause + (polls == 5 ? gap : 0ms));
             }})));
        in.client = client_;
        test_support::LogCapture log;
        auto outcome = run_export_chunk(in);
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_TRUE(outcome.error().text().starts_with(c.error)) << outcome.error().text();
        } else {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        }
        // The log must name the four dropped failures; that the run completes would not alone show
        // why.
        if (c.gap_after_fourth > 0ms) {
            EXPECT_TRUE(log.any_message_contains("s since the previous poll (system sleep?) — dropping 4 counted"));
        }
    }

    // KSeF still packing at the last poll: the next synchronisation orders again.
    peer_->clear_faults();
    auto settings = peer_->settings();
    // At 5 s before each poll, 150 s make thirty polls, and the peer answers all thirty with an
    // export still in preparation. The run then ends with an error of its own kind, which is not a
    // failed poll.
    settings.export_pending_polls = 30;
    peer_->set_settings(settings);
    auto late = run_export_chunk(input());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, app_lib::ErrorKind::TimedOut);
    EXPECT_EQ(late.error().text(), "KSeF nie przygotował eksportu faktur w ciągu 150 s. Aplikacja spróbuje ponownie "
                                   "przy następnej synchronizacji.");
}

// An order KSeF refuses for anything but the key stands refused: a 4xx of
// the order fetches KSeF's certificates again, which name the key used, and
// nothing is ordered again; a 401, a 429 or a 5xx does not touch the keys.
TEST_F(ExportChunk, AnOrderRefusedNotForTheKeyIsNotOrderedAgain) {
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    // One refusal of the order, the number of times the certificates must be fetched because of
    // it, and the complete message, with KSeF's own answer in it where the body carried one.
    struct Case {
        const char* name;
        Fault fault;
        int certificate_fetches;
        const char* error;
    };
    const std::vector<Case> cases{
        {"400", Fault::server_error("POST /invoices/exports", 400, ErrorBody::Json), 1,
         "Nie udało się rozpocząć eksportu KSeF: KSeF odrzucił zapytanie programu (kod 500).\nOdpowiedź KSeF: "
         "Nieznany błąd. [Wewnętrzny błąd usługi.]"},
        {"401", Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty), 0,
         "Nie udało się rozpocząć eksportu KSeF: KSeF nie przyjął tokenu dostępu programu (HTTP 401)."},
        {"429", Fault::rate_limited("POST /invoices/exports", "30"), 0,
         "Nie udało się rozpocząć eksportu KSeF: KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
        {"500", Fault::server_error("POST /invoices/exports", 500, ErrorBody::Empty), 0,
         "Nie udało się rozpocząć eksportu KSeF: KSeF jest chwilowo niedostępny (HTTP 500)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input();
        peer_->clear_faults();
        peer_->add_fault(c.fault);
        // Cleared just before the run, so the counts below belong to this case alone. A count of 0
        // for the certificates thus also says that the run took the keys it needed from those
        // already held.
        peer_->clear_journal();
        auto outcome = run_export_chunk(in);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().text(), c.error);
        int orders = 0, certificate_fetches = 0;
        for (const auto& entry : peer_->journal()) {
            // Adds 1 for each match. The path is compared whole, so neither a poll nor any other
            // request under it is taken for an order.
            orders += entry.method == "POST" && entry.path == "/api/v2/invoices/exports";
            certificate_fetches += entry.path == "/api/v2/security/public-key-certificates";
        }
        EXPECT_EQ(orders, 1);
        EXPECT_EQ(certificate_fetches, c.certificate_fetches);
    }
}

// A 401 renews the session once in the polling, and the next poll, after
// its pause, carries the new token; a later 401 is a failed poll like any
// other, so a token KSeF keeps refusing ends the run with the failed polls.
// Only a sleep of the machine between two polls, more than a minute from
// one poll to the next, allows another renewal.
TEST_F(ExportChunk, A401RenewsTheSessionOnceInThePolling) {
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    // One pattern of refused polls with the renewals and polls it must lead to. The number of
    // polls shows whether a 401 cost just its own turn or was counted towards the failures that
    // end the run.
    struct Case {
        const char* name;
        std::vector<int> refused;         // the polls answered 401, counted from 0 (-1: every poll)
        int sleep_before;                 // the poll (from 1) before which the machine sleeps; 0: none
        std::chrono::milliseconds asleep; // from the poll before it to that poll
        int renewals;
        int polls;
        const char* error; // nullptr: the export completes
    };
    // The peer needs two pending polls before the export is ready, so an undisturbed run takes
    // three. One 401 makes four, two make five. With every poll refused, the first renews the
    // session and the next five are failures in a row: six polls.
    const Case cases[] = {
        {"the first poll", {0}, 0, 0ms, 1, 4, nullptr},
        {"twice, a failed poll the second time", {0, 2}, 0, 0ms, 1, 5, nullptr},
        {"twice, a minute between: no sleep", {0, 2}, 3, 60s, 1, 5, nullptr},
        {"twice, the machine asleep just over a minute between", {0, 2}, 3, 60s + 1ms, 2, 5, nullptr},
        {"twice, the machine asleep two minutes between", {0, 2}, 3, 122s, 2, 5, nullptr},
        {"every poll",
         {-1},
         0,
         0ms,
         1,
         6,
         "Nie udało się sprawdzić statusu eksportu po 5 kolejnych błędach: KSeF nie przyjął tokenu dostępu programu "
         "(HTTP 401)."},
    };
    peer_->seed_generated(seller_nip, buyer_nip, 1, at("2026-04-02T00:00:00Z"), 1h);
    auto settings = peer_->settings();
    settings.export_pending_polls = 2;
    peer_->set_settings(settings);
    // Renewals log in on a client of their own: the pauses counted are the polls'.
    const auto login_client = MUST(app_lib::ksef::to_result(app_lib::ksef::new_ksef_client(
        app_lib::db::KsefEnvironment::Test, peer_->api_url(), {5000ms, 256u << 20, [](auto) {}})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->clear_faults();
        for (const int skip : c.refused) {
            // A hundred repetitions stand for every poll, well above the six a run makes before it
            // gives up.
            auto refusal = Fault::server_error("GET /invoices/exports/", 401, ErrorBody::Empty, skip < 0 ? 100 : 1);
            refusal.skip = std::max(skip, 0);
            peer_->add_fault(refusal);
        }
        peer_->clear_journal();
        int pauses = 0;
        auto in = input();
        in.client = MUST(app_lib::ksef::to_result(
            app_lib::ksef::new_ksef_client(app_lib::db::KsefEnvironment::Test, peer_->api_url(),
                                           {5000ms, 256u << 20, [&](std::chrono::milliseconds pause) {
                                                ++pauses;
                                                // The count is raised first, so pause n is the one
                                                // before poll n. The sleep takes the place of the
                                                // usual pause and is the whole time between the two
                                                // polls: exactly 60 s is no sleep, and one
                                                // millisecond more is.
                                                clock_->advance(pauses == c.sleep_before ? c.asleep : pause);
                                            }})));
        int renewals = 0;
        // Logs in through the other client, since a login on the run's own client could add its
        // pauses to the ones being counted.
        in.session.renew = [&](std::int64_t company) -> app_lib::Result<std::string> {
            EXPECT_EQ(company, 1);
            ++renewals;
            return ksef_client_test::log_in(*login_client, buyer_nip, "token");
        };
        auto outcome = run_export_chunk(in);
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().text(), c.error);
        } else {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        }
        EXPECT_EQ(renewals, c.renewals);
        // Every poll came after its pause, and each renewed token carried the polls after it.
        int polls = 0;
        std::set<std::string> tokens;
        for (const auto& entry : peer_->journal())
            if (entry.method == "GET" && entry.path.find("/invoices/exports/") != std::string::npos) {
                ++polls;
                // A set, so repeated use of a token counts once. One token to begin with and one
                // for each renewal must show up, which proves that a renewed token was really sent
                // and not merely fetched.
                tokens.insert(entry.header("Authorization").value_or(""));
            }
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(pauses, c.polls);
        EXPECT_EQ(tokens.size(), static_cast<std::size_t>(1 + c.renewals));
    }
}

TEST_F(ExportChunk, ACompanyNipRuleDecidesTheDirectionByTheSellersDigits) {
    seed(Doc{});
    Doc own;
    own.number = "FV/WLASNA";
    // The buyer stays the same, so the company is on both sides and the document still comes with
    // the export ordered for it as buyer.
    own.seller_nip = buyer_nip;
    seed(own, "2026-05-03T10:00:00Z");
    auto in = input();
    // Written with a country prefix, a space and hyphens on purpose: only the digits, 3935777054,
    // are compared with the seller's NIP. The first document has another seller and is received,
    // the second has this one and is issued.
    in.direction_rule = CompanyNipDirection{"PL 393-577-70-54"};
    test_support::LogCapture log;
    auto outcome = run_export_chunk(in);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(invoice_number || ':' || direction, ',') FROM (SELECT * FROM "
                                  "invoices ORDER BY invoice_number)"),
              "FV/1/2026:received,FV/WLASNA:issued");
    EXPECT_TRUE(log.any_message_contains("klasyfikacja kierunków w paczce"));
    EXPECT_TRUE(log.any_message_contains("wystawione=1, otrzymane=1"));
}

TEST_F(ExportChunk, ALostLeaseStopsTheRunBeforeItOrders) {
    auto lease = MUST(app_lib::coordination::acquire_sync_lease(*state_, 1));
    ASSERT_TRUE(std::holds_alternative<app_lib::coordination::LeaseAcquired>(lease));
    // Takes the lease away behind the state's back: the process still believes it holds the lease,
    // and only the table can tell it otherwise.
    sql("DELETE FROM sync_lease");
    auto outcome = run_export_chunk(input());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "Synchronizacja przerwana — firmę synchronizuje teraz inny proces");
    // No request may have touched the exports at all. An order made without the lease would
    // prepare an export that this run may no longer process.
    for (const auto& entry : peer_->journal()) EXPECT_EQ(entry.path.find("/invoices/exports"), std::string::npos);
}

TEST(ExportWindow, CalendarMonthsAndTheReadOfFrom) {
    const auto now = at("2026-06-01T12:00:00Z");
    // The window is three calendar months, cut to the last day of a shorter month: 30 November
    // leads to 28 February. An offset is turned into UTC first, so 01:00+02:00 is 23:00 of 31
    // December and leads to 31 March, 23:00. From 1 April the three months would pass the present,
    // so the window ends there and is full.
    struct Case {
        const char* from;
        const char* to;
        bool full;
    } cases[] = {{"2025-01-31T00:00:00Z", "2025-04-30T00:00:00Z", false},
                 {"2025-11-30T00:00:00Z", "2026-02-28T00:00:00Z", false},
                 {"2025-01-01T01:00:00+02:00", "2025-03-31T23:00:00Z", false},
                 {"2025-01-01T00:00:00.500Z", "2025-04-01T00:00:00Z", false},
                 {"2025-01-01t00:00:00z", "2025-04-01T00:00:00Z", false},
                 {"2026-04-01T00:00:00Z", "2026-06-01T12:00:00Z", true}};
    for (const auto& c : cases) {
        auto window = export_window(c.from, std::nullopt, now);
        ASSERT_TRUE(window.has_value()) << c.from;
        EXPECT_EQ(window->to, c.to) << c.from;
        EXPECT_EQ(window->covers_full_range, c.full) << c.from;
        // The start is handed back just as it was written, offset, fraction and lower-case letters
        // included; only the end is put into one form.
        EXPECT_EQ(window->from, c.from);
    }
    auto refused = export_window("2025-01-01", std::nullopt, now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Nieprawidłowy format daty synchronizacji '2025-01-01': "));
    // The same date that was refused above passes when the end is given, because then nothing has
    // to be reckoned from the start. Such a window counts as full whatever its length.
    auto given = export_window("2025-01-01", "2025-02-01T00:00:00Z", now);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->to, "2025-02-01T00:00:00Z");
    EXPECT_TRUE(given->covers_full_range);
}

TEST(ExportPackageReader, MembersAreFilteredLimitedAndCheckedAsUtf8) {
    // One byte over the limit, so the test also fixes that the limit itself is not what is
    // exceeded by less.
    const std::string big(app_lib::ksef::xml_parser::max_document_bytes + 1, 'a');
    const auto zip = ksef_peer::write_zip({{"_metadata.json", "{}"},
                                           {"a.XML", "<x/>"},
                                           {"notes.txt", "x"},
                                           {"docs/", ""},
                                           {"123-abc.xml", "<Faktura/>"},
                                           {"bad.xml", "<a>\xff</a>"},
                                           {"../../etc/evil.xml", "<Faktura/>"},
                                           {"big.xml", big}});
    auto unpacked = unpack_export_zip(std::string(zip.begin(), zip.end()));
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().text();
    // Of eight members one is a document. The metadata goes to its own field, and a.XML, notes.txt
    // and the folder are passed over without a word: the extension has to be .xml in lower case.
    // The other three are reported below.
    ASSERT_EQ(unpacked->documents.size(), 1u);
    EXPECT_EQ(unpacked->documents[0], (std::pair<std::string, std::string>{"123-abc.xml", "<Faktura/>"}));
    EXPECT_EQ(unpacked->unplain_names, (std::vector<std::string>{"../../etc/evil.xml"})); // not read
    EXPECT_EQ(unpacked->metadata, "{}");
    ASSERT_EQ(unpacked->unreadable.size(), 2u);
    EXPECT_EQ(unpacked->unreadable[0].first, "bad.xml");
    EXPECT_EQ(unpacked->unreadable[1], (std::pair<std::string, std::string>{"big.xml", "plik przekracza 10 MiB"}));

    // The user reads that it is no ZIP archive; the technical reason goes to the log.
    test_support::LogCapture log;
    auto not_zip = unpack_export_zip("to nie jest archiwum");
    ASSERT_FALSE(not_zip.has_value());
    EXPECT_EQ(not_zip.error().text(), "to nie jest archiwum ZIP");
    // The text is 20 bytes long, while the end record that even an empty ZIP archive needs takes
    // 22, so it is refused on its length before anything is searched for.
    EXPECT_TRUE(log.any_message_contains("20 bytes, too short for a ZIP archive"));
}

// A member whose local header or data is damaged costs only itself: every
// later member is still read.
TEST(ExportPackageReader, ADamagedMemberDoesNotHideTheOnesAfterIt) {
    const auto zip = ksef_peer::write_zip({{"1-a.xml", "<Faktura>1</Faktura>"},
                                           {"2-b.xml", "<Faktura>2</Faktura>"},
                                           {"3-c.xml", "<Faktura>3</Faktura>"}});
    std::string bytes(zip.begin(), zip.end());
    // Looks for the signature that opens each member's local header. The search starts at 1
    // because the first header stands at 0.
    const auto second = bytes.find("PK\x03\x04", 1);
    const auto third = bytes.find("PK\x03\x04", second + 1);
    ASSERT_NE(third, std::string::npos);
    // The header's signature; a byte of the deflated data before the descriptor.
    // The reason is the user's; libarchive's own words go to the log.
    struct Case {
        const char* name;
        std::size_t at;
        const char* reason;
    };
    for (const auto& [name, at, reason] : std::vector<Case>{{"header", second, "uszkodzony nagłówek pliku"},
                                                            {"data", third - 20, "uszkodzone dane pliku"}}) {
        SCOPED_TRACE(name);
        std::string damaged = bytes;
        // XOR with a value other than zero is certain to change the byte, whatever it was: the P
        // of the signature, 0x50, becomes 0x0A. The archive keeps its length, so the other members
        // stay where they were.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        auto unpacked = unpack_export_zip(damaged);
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error().text();
        ASSERT_EQ(unpacked->documents.size(), 2u);
        EXPECT_EQ(unpacked->documents[0].first, "1-a.xml");
        // The third member is compared with its content, since the reader must find its true
        // beginning after the damage and not just its name.
        EXPECT_EQ(unpacked->documents[1], (std::pair<std::string, std::string>{"3-c.xml", "<Faktura>3</Faktura>"}));
        ASSERT_EQ(unpacked->unreadable.size(), 1u);
        EXPECT_EQ(unpacked->unreadable[0], (std::pair<std::string, std::string>{"2-b.xml", reason}));
    }
}

// A run that gives way to the user's work while KSeF prepares its export
// leaves the export for the company's next run, which waits for that same
// one instead of ordering it again; one KSeF no longer knows is ordered anew.
TEST_F(ExportChunk, ARunThatGaveWayLeavesItsExportToTheNextRun) {
    peer_->seed_generated(seller_nip, buyer_nip, 3, at("2026-04-02T00:00:00Z"), 1h);
    // The database is kept between the two turns. In the second the three invoices are already
    // stored, so the check of the table says that the repeated export added none.
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "KSeF no longer knows it" : "KSeF keeps it");
        give_way(input());
        // Added after give_way, which clears all faults as its last step; set earlier, it would be
        // lost before the run it is meant for.
        if (gone) peer_->add_fault(ksef_peer::Fault::export_gone(5));
        auto outcome = run_export_chunk(input());
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(outcome->failed_invoices, 0u);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 3);
        // The order of the run that gave way is in the count, as the journal was cleared before
        // it. One means that its export was taken up, two that a new one was ordered.
        EXPECT_EQ(export_orders(), gone ? 2 : 1);
    }
}

// The export a run left is taken up only by a run of the same start, and
// with the reach it was ordered for: cut at three months after its start,
// it leaves more to cover even where the run taking it up asked for less.
TEST_F(ExportChunk, ALeftExportIsTakenUpOnlyFromItsStartAndWithItsReach) {
    peer_->seed_generated(seller_nip, buyer_nip, 3, at("2026-04-02T00:00:00Z"), 1h);
    give_way(input());
    auto later = input();
    // Twelve hours later than the export left behind. That export covers this window too, but the
    // start has to be the same, so a second order is made.
    later.from = "2026-04-01T12:00:00Z";
    auto outcome = run_export_chunk(later);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(export_orders(), 2);

    auto cut = input();
    cut.from = "2026-02-01T00:00:00Z";
    // Without an end the window runs from 1 February to 1 May, three months. The run after it asks
    // from the same start up to 1 June.
    cut.to.reset();
    give_way(cut);
    auto whole = input();
    whole.from = cut.from;
    outcome = run_export_chunk(whole);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(export_orders(), 1);
    // The export taken up reaches 1 May, and that is what the outcome must report. With the 1 June
    // asked for, the invoices of May would be passed over as covered.
    EXPECT_EQ(outcome->covered_to, "2026-05-01T00:00:00Z");
    EXPECT_TRUE(outcome->more_to_cover);
}

} // namespace

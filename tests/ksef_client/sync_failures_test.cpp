/*
 * Checks how failures of a synchronisation are classified, worded, merged, stored and read back.
 * The tests up to the stored ones touch no database: they hand made-up errors and outcomes to the
 * functions and compare the results. An error is given a class, the class supplies the wording,
 * the outcomes of the subject types fold into one result or one error, and a run's recorded reason
 * is picked from the same outcomes. The stored tests work on company 1 in a migrated database,
 * where each statement builds on the rows left by the one before, so their order matters. Many
 * expectations quote Polish messages in full, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "commands/sync_failures.hpp"
#include "ksef/sync_failures.hpp"
#include "state_fixture.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::ksef;

namespace {

// Sets the three fields a warning line is built from and leaves the rest at their defaults. A file
// with a number later reads "123-abc.xml (FV/1/2025): M", a file alone "x.xml: N", and a number
// without a file just "O".
SyncFailure with_file(std::optional<std::string> file, std::optional<std::string> number, std::string message) {
    SyncFailure failure;
    failure.file_name = std::move(file);
    failure.invoice_number = std::move(number);
    failure.message = std::move(message);
    return failure;
}

// The outcome of a subject type whose run ended in an error. Counts and failures stay at their
// defaults, so a test that wants a partly done run adds them afterwards.
SubjectSyncOutcome failed(Error error) {
    SubjectSyncOutcome outcome;
    outcome.error = std::move(error);
    // Read from the stored error, because the parameter has already been moved from.
    outcome.transient = app_lib::is_transient(*outcome.error);
    return outcome;
}

// Goes through the typed fault's own conversion, so the kind and slots such as http_status are
// filled by the conversion and not by hand.
Error ksef_error(KsefError error) { return error.to_error(); }

// Fills the slot that classification reads. SQLite's extended codes keep the primary code in the
// low byte: 517 is 2 * 256 + 5 and 262 is 256 + 6, busy and locked, while 1299 and 275 both leave
// 19, a constraint.
Error database_error(int sqlite_code, std::string text) {
    Error error(ErrorKind::Database, std::move(text));
    error.sqlite_code = sqlite_code;
    return error;
}

// A failure stands until a success of the company (a synchronisation, a
// login, a sent invoice) comes at its moment or later.
TEST(SyncFailureStands, OnlyAFailureAfterTheLastSuccess) {
    using Moment = std::optional<std::string>;
    struct Case {
        Moment succeeded, failed;
        bool stands;
    };
    // Equal moments count as a success, so the failure no longer stands. The row with +01:00 shows
    // that instants are compared, not text: 11:15:00+01:00 is 10:15:00Z, one second before the
    // failure, although as a string it sorts after it. A failure moment that cannot be read counts
    // as no failure.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "2026-12-30T10:15:00Z", true},
        {"2026-12-30T10:14:59Z", "2026-12-30T10:15:00Z", true},
        {"2026-12-30T10:15:00Z", "2026-12-30T10:15:00Z", false},
        {"2026-12-30T10:15:01Z", "2026-12-30T10:15:00Z", false},
        {"2026-12-30T11:15:00+01:00", "2026-12-30T10:15:01Z", true}, // the same instant written in another zone
        {"2026-12-30T10:15:00Z", std::nullopt, false},
        {std::nullopt, "nie data", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_failure_stands(c.succeeded, c.failed), c.stands)
            << c.succeeded.value_or("-") << " / " << c.failed.value_or("-");

    // The latest success of any kind is the one a failure is judged by; a
    // moment that does not read is none.
    struct Latest {
        // Three kinds of success and the one expected to win, given back in the text it came in.
        Moment synchronised, logged_in, sent, latest;
    };
    // In the fourth row 12:00:00+03:00 is 09:00:00Z, so the login at 10:00:00Z wins although its
    // text sorts lower. In the last row "nie data" would sort above any digit as text, so it has
    // to be dropped before comparing.
    const Latest latest[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"2026-12-30T10:00:00Z", "2026-12-30T10:05:00Z", "2026-12-30T10:01:00Z", "2026-12-30T10:05:00Z"},
        {"2026-12-30T10:00:00Z", std::nullopt, "2026-12-30T10:01:00Z", "2026-12-30T10:01:00Z"},
        {"2026-12-30T12:00:00+03:00", "2026-12-30T10:00:00Z", std::nullopt, "2026-12-30T10:00:00Z"},
        {"2026-12-30T10:00:00Z", "nie data", std::nullopt, "2026-12-30T10:00:00Z"},
    };
    for (const auto& c : latest)
        EXPECT_EQ(app_lib::ksef::latest_success(c.synchronised, c.logged_in, c.sent), c.latest)
            << c.synchronised.value_or("-") << " / " << c.logged_in.value_or("-") << " / " << c.sent.value_or("-");
}

} // namespace

// The class comes from the error's kind and code slots, not from its wording. Several cases repeat
// a text without its kind or code and expect Unexpected: "database is locked" is DatabaseBusy with
// code 5 and Unexpected without a code.
TEST(SyncFailureClasses, KindsAndSlotsInOrder) {
    using C = SyncFailureClass;
    // Adds a context to the text, as a caller passing the error on would. The class has to survive
    // this, so context must keep the kind and the slots.
    const auto with_context = [](Error error, std::string_view context) { return std::move(error).context(context); };
    // Of the HTTP answers 502 means KSeF is unavailable, while 499 and 404 do not. Of the API
    // codes 21175 has a class of its own and 21405 has none.
    const std::vector<std::pair<Error, C>> cases = {
        {with_context(ksef_error(KsefError::RateLimited{30}), "Synchronizacja"), C::RateLimited},
        {with_context(ksef_error(KsefError::Network{net::TransportFault::Timeout, "x"}), "Synchronizacja"),
         C::KsefUnavailable},
        {ksef_error(KsefError::Http{502, "x"}), C::KsefUnavailable},
        {ksef_error(KsefError::Http{499, "x"}), C::Unexpected},
        {Error(ErrorKind::TimedOut, "KSeF nie przygotował eksportu faktur w ciągu 150 s."), C::KsefUnavailable},
        {Error("KSeF nie przygotował eksportu faktur w ciągu 150 s."), C::Unexpected},
        {with_context(database_error(5, "database is locked"), "Nie udało się rozpakować paczki eksportu KSeF"),
         C::DatabaseBusy},
        {database_error(517, "busy snapshot"), C::DatabaseBusy},
        {database_error(262, "database table is locked"), C::DatabaseBusy},
        {database_error(5, db::pool_timed_out_text), C::DatabaseBusy},
        {database_error(1299, "NOT NULL constraint failed: x"), C::Unexpected},
        {Error(ErrorKind::Database, "database is locked"), C::Unexpected},
        {Error(ErrorKind::Damaged, "Nie udało się odszyfrować części 1 paczki eksportu KSeF."), C::DamagedPackage},
        {Error("Nie udało się odszyfrować części 1 paczki eksportu KSeF."), C::Unexpected},
        {ksef_error(KsefError::Http{404, "Not Found"}), C::Unexpected},
        {ksef_error(KsefError::Api{"21405", "x"}), C::Unexpected},
        {with_context(ksef_error(KsefError::Api{"21175", "x"}), "Synchronizacja"), C::ExportGone},
        {Error("Wynik zapytania o podanym identyfikatorze nie istnieje."), C::Unexpected},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(classify_sync_error(error), expected) << error.text();
}

TEST(SyncFailureBuilders, DocumentsAndWindows) {
    // The seller's NIP is written with a prefix, a space and dashes on purpose: it must still
    // match the plain "5260250274" below, or the company would be shown as its own counterparty.
    const InvoiceXmlParties parties{"FV/1/2026", "Sprzedawca", "PL 526-025-02-74", "Nabywca"};
    // The company's NIP equals the seller's, so the document is its own and the counterparty is
    // the buyer. The KSeF number is the file name without ".xml".
    auto own =
        sync_failure_for_file("5260250274-20260301-ABCDEF012345-01.xml", "Zły kod", parties, std::string("5260250274"));
    EXPECT_EQ(own.kind, SyncFailureKind::NeedsAppUpdate);
    EXPECT_EQ(own.ksef_number, "5260250274-20260301-ABCDEF012345-01");
    EXPECT_EQ(own.counterparty_name, "Nabywca");
    EXPECT_EQ(own.message, "Zły kod");
    EXPECT_EQ(own.details, std::nullopt);
    // A NIP that is not the seller's makes the seller the counterparty. With a DocumentSide the
    // side decides directly and no NIP is compared.
    EXPECT_EQ(sync_failure_for_file("a.xml", "e", parties, std::string("1111111111")).counterparty_name, "Sprzedawca");
    EXPECT_EQ(sync_failure_for_file("a.xml", "e", parties, DocumentSide::Received).counterparty_name, "Sprzedawca");
    EXPECT_EQ(sync_failure_for_file("a.xml", "e", parties, DocumentSide::Issued).counterparty_name, "Nabywca");
    // An upper-case extension here and a bare ".xml" next both end with no KSeF number, rather
    // than an empty or wrong one.
    EXPECT_EQ(sync_failure_for_file("A.XML", "e", parties, DocumentSide::Issued).ksef_number, std::nullopt);
    EXPECT_EQ(sync_failure_for_file(".xml", "e", parties, DocumentSide::Issued).ksef_number, std::nullopt);

    // A broken constraint would fail again on the next run, hence NeedsAppUpdate and not Retry.
    // The user gets a general message, and the database's own text goes to the details.
    auto refused = sync_failure_from_store_error("K.XML", "", std::string("   "),
                                                 database_error(1299, "NOT NULL constraint failed: x"));
    EXPECT_EQ(refused.kind, SyncFailureKind::NeedsAppUpdate);
    EXPECT_EQ(refused.message, "Baza danych aplikacji nie przyjęła tego dokumentu.");
    EXPECT_EQ(refused.file_name, "K.XML");
    EXPECT_EQ(refused.ksef_number, std::nullopt);
    EXPECT_EQ(refused.invoice_number, std::nullopt);
    EXPECT_EQ(refused.counterparty_name, std::nullopt);
    EXPECT_EQ(refused.details, "NOT NULL constraint failed: x");
    // Code 5 passes with time, so this one is a Retry. The counterparty " A " keeps its spaces: a
    // name of nothing but spaces is dropped, but any other is stored as given.
    auto busy =
        sync_failure_from_store_error("K.xml", "FV/2", std::string(" A "), database_error(5, "database is locked"));
    EXPECT_EQ(
        sync_failure_from_store_error("K.xml", "", std::nullopt, database_error(275, "CHECK constraint failed: x"))
            .kind,
        SyncFailureKind::NeedsAppUpdate);
    // The same constraint text without an SQLite code is a Retry, so the code decides here as
    // well.
    EXPECT_EQ(sync_failure_from_store_error("K.xml", "", std::nullopt, Error("CHECK constraint failed: x")).kind,
              SyncFailureKind::Retry);
    EXPECT_EQ(busy.kind, SyncFailureKind::Retry);
    EXPECT_EQ(busy.message, "Baza danych aplikacji była w tym momencie zajęta innym zapisem.");
    EXPECT_EQ(busy.counterparty_name, " A ");

    EXPECT_EQ(sync_failure_archive_text("K.xml", "crc").details, "nie udało się odczytać z archiwum: crc");
    // Only a member named as a KSeF number names one; a long name is quoted short.
    const std::string number = "5260250274-20260501-ABCDEF012345-7C";
    EXPECT_EQ(sync_failure_archive_text(number + ".xml", "crc").ksef_number, number);
    // A directory part is not stripped to reach a number: with "../" in front the member names
    // none.
    EXPECT_EQ(sync_failure_archive_text("../" + number + ".xml", "crc").ksef_number, std::nullopt);
    // The name has 204 characters; the first 80 are kept and an ellipsis marks the cut.
    const auto unnamed = sync_failure_member_refused(std::string(200, 'x') + ".xml", MemberRefusal::NotKsefNumber);
    EXPECT_EQ(unnamed.ksef_number, std::nullopt);
    EXPECT_EQ(unnamed.file_name, std::string(80, 'x') + "…");
    EXPECT_EQ(sync_failure_unknown_direction_text("K", "x", std::nullopt).message,
              "Dokument w kolejce ma nieznany kierunek \"x\".");
    // This builder is given a KSeF number, not a file name, and makes the file name by adding
    // ".xml".
    EXPECT_EQ(sync_failure_routing_text("K", "", std::nullopt).file_name, "K.xml");
    // The window's start carries a time and its end does not, yet both are shown as plain dates.
    // The second sentence is the wording for the error's class, here a 502.
    EXPECT_EQ(
        sync_failure_window_not_fetched("2026-05-01T00:00:00Z", "2026-05-31", ksef_error(KsefError::Http{502, "x"}))
            .message,
        "Aplikacja nie pobrała faktur z okresu 01.05.2026–31.05.2026. KSeF był chwilowo niedostępny albo nie "
        "odpowiedział na czas.");

    // A text starting with a full, zero-padded date is turned round and its time dropped. Anything
    // else comes back unchanged, so "2026-5-01" is still shown to the user instead of being lost.
    for (const auto& [text, shown] :
         std::vector<std::pair<std::string, std::string>>{{"2026-05-01T00:00:00Z", "01.05.2026"},
                                                          {"2026-05-01", "01.05.2026"},
                                                          {"2026-5-01", "2026-5-01"},
                                                          {"2026-05", "2026-05"},
                                                          {"x", "x"}})
        EXPECT_EQ(display_date(text), shown);
}

TEST(SyncFailureMerge, FailedRunsComeFirstAndCountsAddUp) {
    SubjectSyncOutcome issued;
    issued.new_invoices = 2;
    issued.floor_reached = true;
    issued.failures = {with_file("123-abc.xml", "FV/1/2025", "M")};
    // A failed run can still have counted and listed documents before it stopped. Those must reach
    // the merged result beside the run's own failure.
    SubjectSyncOutcome received = failed(ksef_error(KsefError::RateLimited{60}));
    received.rate_limit_wait = 60;
    received.failed_invoices = 1;
    received.failures = {with_file("x.xml", std::nullopt, "N")};
    SubjectSyncOutcome unit;
    unit.updated_invoices = 3;
    unit.floor_reached = true;
    unit.failures = {with_file(std::nullopt, "FV/9", "O")};

    // One of three subject types failed, so the merge succeeds. It holds one failure for the run
    // and three for documents, four in all.
    const auto result = MUST(merge_subject_results(
        "KSeF sync",
        {{SubjectType::Subject1, issued}, {SubjectType::Subject2, received}, {SubjectType::Subject3, unit}}));
    ASSERT_EQ(result.failures.size(), 4u);
    // The failed run is listed first although Subject2 was passed second; the documents then
    // follow in the order of the subject types.
    EXPECT_EQ(result.failures[0].message,
              "Synchronizacja faktur otrzymanych nie powiodła się. Aplikacja przekroczyła limit zapytań do KSeF i musi "
              "odczekać, zanim pobierze kolejne dane.");
    // The 60 seconds of the limit are told to the user as one minute.
    EXPECT_EQ(result.failures[0].details, "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min.");
    EXPECT_EQ(result.failures[0].kind, SyncFailureKind::Retry);
    // The warnings are the same failures, in the same order, written as single lines.
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{result.failures[0].message, "123-abc.xml (FV/1/2025): M", "x.xml: N", "O"}));
    EXPECT_EQ(result.new_invoices, 2u);
    EXPECT_EQ(result.updated_invoices, 3u);
    EXPECT_EQ(result.failed_invoices, 1u);
    // Two of the three reached the floor, but the failed one did not, and that is enough to keep
    // the flag off.
    EXPECT_FALSE(result.ksef_floor_reached);
    EXPECT_TRUE(result.authenticated);

    // A wait wins over the transient flag; the flag over the text.
    auto both = failed(ksef_error(KsefError::Network{net::TransportFault::Connect, "x"}));
    // The error alone would be classed as KSeF being unavailable; the wait of 5 turns it into a
    // rate limit.
    both.rate_limit_wait = 5;
    // An error with no telling kind or slot would be Unexpected, so the flag set by hand on the
    // next line is what changes its class.
    auto transient_only = failed(Error("whatever"));
    transient_only.transient = true;
    const auto classes =
        combine_subject_outcomes({{SubjectType::Subject1, both}, {SubjectType::Subject2, transient_only}});
    EXPECT_TRUE(classes.failures[0].message.ends_with(sync_failure_class_message(SyncFailureClass::RateLimited)));
    EXPECT_TRUE(classes.failures[1].message.ends_with(sync_failure_class_message(SyncFailureClass::KsefUnavailable)));

    // No outcomes at all is a success with zero counts and empty lists, not a case of every
    // subject type having failed.
    const auto empty = MUST(merge_subject_results("KSeF sync", {}));
    EXPECT_EQ(empty, (SyncResult{0, 0, 0, 0, {}, {}, false, true}));

    SubjectSyncOutcome floor;
    floor.floor_reached = true;
    EXPECT_TRUE(MUST(merge_subject_results("x", {{SubjectType::Subject1, floor}, {SubjectType::Subject2, floor}}))
                    .ksef_floor_reached);

    // Every subject type failed: the first failure's kind and slots stand for
    // the run, and one text serves when they all say the same.
    const Error refused = ksef_error(KsefError::Http{503, "x"});
    const Error unreachable = ksef_error(KsefError::Network{net::TransportFault::Connect, "x"});
    // The texts differ, so each is quoted after the name of its subject type. Kind and status come
    // from the first: Http and 503, not the connection fault's.
    auto all_failed = merge_subject_results(
        "KSeF sync", {{SubjectType::Subject1, failed(refused)}, {SubjectType::Subject2, failed(unreachable)}});
    ASSERT_FALSE(all_failed);
    EXPECT_EQ(all_failed.error().text(),
              "wystawione: KSeF jest chwilowo niedostępny (HTTP 503); otrzymane: Brak połączenia z KSeF.");
    EXPECT_EQ(all_failed.error().kind, ErrorKind::Http);
    EXPECT_EQ(all_failed.error().http_status, 503);
    // With equal texts the result is the plain error itself, without subject names or repetition.
    auto alike = merge_subject_results(
        "KSeF sync", {{SubjectType::Subject1, failed(unreachable)}, {SubjectType::Subject2, failed(unreachable)}});
    ASSERT_FALSE(alike);
    EXPECT_EQ(alike.error(), unreachable);
}

// The reason a run is recorded with: the first subject type that failed,
// else the first that lost documents, told by its first document's own
// failure, not by a line about the package as a whole; a run the storage
// stopped keeps the storage's code with its cause.
TEST(SyncFailureReason, TheFirstFailedRunElseTheFirstRefusedDocument) {
    const SyncFailure package = with_file(std::nullopt, std::nullopt, "niezgodność liczby faktur");
    const SyncFailure member = with_file("5265877635-20260301-ABCDEF012345-7C.xml", "FV/3", "numer innego NIP");
    // A run that ended without an error but lost documents. The count is given apart from the
    // list, since a line about the package is a failure but not a document.
    const auto lost = [](std::uint32_t count, std::vector<SyncFailure> failures) {
        SubjectSyncOutcome outcome;
        outcome.failed_invoices = count;
        outcome.failures = std::move(failures);
        return outcome;
    };
    SubjectSyncOutcome clean;
    clean.new_invoices = 4;
    clean.failures = {package}; // a warning that lost nothing
    // The text names both the cause and the remedy, and must reach the reason unchanged instead of
    // being replaced by a class message.
    Error read_only(ErrorKind::Database, "folder danych programu (/dane) jest tylko do odczytu: nadaj prawo zapisu");
    read_only.sqlite_code = 8;
    struct Case {
        const char* name;
        SubjectOutcomes outcomes;
        std::optional<std::string> reason;
        // Empty by default, so a row that does not state a code also checks that none is reported.
        std::optional<int> sqlite_code = std::nullopt;
    };
    // In the second row the first outcome lost nothing and is passed over. The second lost 2; its
    // package line names no file, so the reason takes the next failure, which does. In the fourth
    // row Subject1 lost a document, but the failed run of Subject2 goes first despite its place in
    // the list.
    const Case cases[] = {
        {"every document stored", {{SubjectType::Subject1, clean}}, std::nullopt},
        {"the refused document after the package's line",
         {{SubjectType::Subject1, clean}, {SubjectType::Subject2, lost(2, {package, member})}},
         "nie zapisano 2 z faktur otrzymanych — numer innego NIP"},
        {"no document named: the first line",
         {{SubjectType::Subject2, lost(1, {package})}},
         "nie zapisano 1 z faktur otrzymanych — niezgodność liczby faktur"},
        {"a failed run before lost documents",
         {{SubjectType::Subject1, lost(1, {member})},
          {SubjectType::Subject2, failed(ksef_error(KsefError::Network{net::TransportFault::Connect, "x"}))}},
         "nie pobrano faktur otrzymanych — " +
             std::string(sync_failure_class_message(SyncFailureClass::KsefUnavailable))},
        {"an export KSeF no longer knows: its code's meaning",
         {{SubjectType::Subject1, failed(ksef_error(KsefError::Api{"21175", "Result not found"}))}},
         "nie pobrano faktur wystawionych — KSeF nie zna już wyniku zleconego eksportu faktur (kod 21175): wynik "
         "zapytania o podanym identyfikatorze nie istnieje."},
        {"a run the storage stopped: its cause and code",
         {{SubjectType::Subject1, lost(1, {member})}, {SubjectType::Subject2, failed(read_only)}},
         "nie pobrano faktur otrzymanych — folder danych programu (/dane) jest tylko do odczytu: nadaj prawo zapisu",
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subject_failure_reason(c.outcomes), c.reason);
        // Both functions must give the same reason for the same outcomes. No failure object stands
        // for no reason, and is compared as an empty optional.
        const auto failure = subject_run_failure(c.outcomes);
        EXPECT_EQ(failure ? std::optional(failure->reason) : std::nullopt, c.reason);
        EXPECT_EQ(failure ? failure->sqlite_code : std::nullopt, c.sqlite_code);
    }
}

// Adds the company that failures and contexts are looked up by; its context is left unset, which
// the subject type test starts from.
class StoredSyncFailures : public ksef_client_test::StateTest {
  protected:
    void SetUp() override {
        StateTest::SetUp();
        // Has to follow the base SetUp, which opens the pool that sql() takes its connection from.
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'F', '5260250274')");
    }
};

TEST_F(StoredSyncFailures, ReplacedAfterEveryRunAndReadBackByTheCommand) {
    // Before any run there is no row, which reads as null. This differs from a row with an empty
    // list, which means a run without failures.
    EXPECT_EQ(MUST(load_last_sync_failures(pool_, 1)), std::nullopt);
    SyncFailure only;
    only.message = "M";
    save_last_sync_failures(pool_, 1, {only, with_file("f.xml", "FV", "N")});
    auto stored = MUST(load_last_sync_failures(pool_, 1));
    ASSERT_TRUE(stored);
    // Nineteen characters are a date and time to the second with no zone, as in
    // "2026-12-30T10:15:00".
    EXPECT_EQ(stored->synced_at.size(), 19u);
    EXPECT_EQ(stored->failures.size(), 2u);
    // The whole structure must survive the way through JSON, with unset fields still unset and the
    // order kept.
    EXPECT_EQ(stored->failures[0], only);

    // Saving an empty list replaces the two failures but keeps the row, so the load still yields a
    // value.
    save_last_sync_failures(pool_, 1, {});
    EXPECT_TRUE(MUST(load_last_sync_failures(pool_, 1))->failures.empty());

    // A stored entry without its message is an error, not an empty list, and the error's text has
    // to name the missing field.
    sql(R"(UPDATE ksef_last_sync_failures SET failures_json = '[{"kind":"retry"}]')");
    auto broken = load_last_sync_failures(pool_, 1);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("Uszkodzona lista błędów synchronizacji: ")) << broken.error().text();
    EXPECT_NE(broken.error().text().find("message"), std::string::npos);
    // Kinds are stored in lower case and matched exactly, so "Retry" is refused.
    sql(R"(UPDATE ksef_last_sync_failures SET failures_json = '[{"kind":"Retry","message":"m"}]')");
    EXPECT_FALSE(load_last_sync_failures(pool_, 1));

    // The command answers for the active company, null without a row.
    commands::CommandContext context{state_, {}, {}};
    // The row still holds the refused JSON at this point, so getting this text shows that the
    // active company is checked before the list is read.
    EXPECT_EQ(commands::sync_failures::ksef_get_last_sync_failures(context).error().text(),
              app_state::no_active_company_text);
    state_->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    // An explicit null is accepted for an optional field and reads as unset.
    sql(R"(UPDATE ksef_last_sync_failures SET failures_json = '[{"kind":"retry","message":"m","details":null}]')");
    EXPECT_EQ(MUST(commands::sync_failures::ksef_get_last_sync_failures(context))->failures[0].details, std::nullopt);
    sql("DELETE FROM ksef_last_sync_failures");
    EXPECT_EQ(MUST(commands::sync_failures::ksef_get_last_sync_failures(context)), std::nullopt);
    // The frontend reaches a command by its name, so the name has to be found in the command table
    // too.
    EXPECT_NE(commands::command_table().find("ksef_get_last_sync_failures"), nullptr);
}

TEST_F(StoredSyncFailures, SubjectTypesFollowTheIdwewContext) {
    using V = std::vector<SubjectType>;
    // Without a context the run covers issued and received invoices, Subject1 before Subject2.
    EXPECT_EQ(MUST(load_auth_context_idwew(pool_, 1)), (V{SubjectType::Subject1, SubjectType::Subject2}));
    // A context of nothing but spaces counts as unset.
    sql("UPDATE company_config SET auth_context_idwew = '  '");
    EXPECT_EQ(MUST(load_auth_context_idwew(pool_, 1)), (V{SubjectType::Subject1, SubjectType::Subject2}));
    // A set context replaces the two usual subject types with Subject3 instead of adding to them.
    sql("UPDATE company_config SET auth_context_idwew = '5260250274-00001'");
    EXPECT_EQ(MUST(load_auth_context_idwew(pool_, 1)), V{SubjectType::Subject3});
    // An unknown company is an error; falling back to the default pair would hide it.
    EXPECT_EQ(load_auth_context_idwew(pool_, 2).error().text(), "Aktywna firma nie istnieje");
}

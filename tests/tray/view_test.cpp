/*
 * Checks what the tray shows for a given service status, set of notes and moment, and how events,
 * action results and posted views change the state behind it. The view tests build a status with
 * company() and received(), pass it to build_tray_view with the fixed moment now, and compare the
 * result, read through shown(), with texts that lines() assembles. The TrayNotes tests feed events
 * to plain notes, where order matters: a failed renewal belongs to the company whose
 * synchronisation started before it. The TrayShared tests go through the object that keeps status
 * and notes together, and the TrayUi tests drive the steps between a computed view and the icon.
 * Moments are stored in UTC and expected one hour later, in Warsaw winter time.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <pango/pango.h>

#include "coordination/lease.hpp"
#include "ksef/sync_failures.hpp"
#include "support/log_capture.hpp"
#include "tray/view.hpp"
#include "util/text.hpp"

using namespace tolvka_tray;
using namespace std::chrono_literals;
namespace svc = app_lib::daemon;
using app_lib::util::SysTime;

namespace {

// 11:00 in Warsaw (the tests' zone).
const SysTime now = std::chrono::sys_days{std::chrono::December / 18 / 2026} + 10h;

// A company that background work serves, because one that it does not serve gets no line in the
// view. With the counts left at zero its line reads "nic nowego". Tests that need an unserved
// company clear the flag afterwards.
svc::CompanyStatus company(std::int64_t id, std::string name, std::int64_t unread = 0, std::int64_t ready = 0,
                           std::int64_t sending = 0) {
    svc::CompanyStatus c;
    c.id = id;
    c.name = std::move(name);
    c.background = true;
    c.unread_received = unread;
    c.ready_to_send = ready;
    c.sending = sending;
    return c;
}

// Stamps the status as received the given age before now. The age matters where a status carries a
// duration: a rate limit of 61 s received 61 s ago has run out, while the same status with age
// zero still shows it.
ReceivedStatus received(std::vector<svc::CompanyStatus> companies, std::chrono::seconds age = 0s) {
    svc::DaemonStatus status;
    status.environment = app_lib::db::KsefEnvironment::Demo;
    status.companies = std::move(companies);
    return {status, now - age};
}

// The view's lines as they read: each begins with the mark that lays it out
// left to right (checked on its own below).
std::vector<std::string> shown(const TrayView& view) {
    std::vector<std::string> out;
    // U+200E takes three bytes in UTF-8, which is what substr(3) drops. A line without the mark,
    // such as an empty separator, passes unchanged, so a missing mark goes unnoticed here.
    for (const auto& line : view.lines) out.push_back(line.starts_with("\u200E") ? line.substr(3) : line);
    return out;
}

// The whole expected view when no note adds anything after the last synchronisation: heading,
// blank, company lines, blank, last synchronisation. The company lines start at index 2, and tests
// that insert at begin() + 2 rely on that.
std::vector<std::string> lines(std::initializer_list<std::string> middle, std::string last_sync = "jeszcze nie było") {
    std::vector<std::string> out{"Środowisko: Demo", ""};
    out.insert(out.end(), middle);
    out.push_back("");
    out.push_back("Ostatnia synchronizacja: " + last_sync);
    return out;
}

} // namespace

// Without a status only the unavailable line shows, with the cause of a
// service that is there but did not answer.
TEST(TrayView, WithoutStatusOnlyTheUnavailableLine) {
    // Both notes would add a line if a status were present. They are set here to show that without
    // one neither gets through.
    TrayNotes notes;
    notes.ksef_unavailable = true;
    notes.last_action_message = "Synchronizacja zlecona";
    // Compared as a whole TrayView, direction mark included, so the tooltip and the three flags
    // are pinned together with the line.
    const TrayView expected{"Tolvka: Praca w tle niedostępna", {"\u200EPraca w tle niedostępna"}, false, false, false};
    EXPECT_EQ(build_tray_view(std::nullopt, notes, now), expected);

    struct Case {
        app_lib::Error failure;
        std::string line;
    };
    // A service that is not running adds no cause, since the line already says as much. One that
    // timed out or refused the token is there, so its cause follows after a colon.
    const Case cases[] = {
        {svc::daemon_not_running(), "Praca w tle niedostępna"},
        {svc::daemon_connection_error("praca w tle nie odpowiedziała na czas"),
         "Praca w tle niedostępna: praca w tle nie odpowiedziała na czas"},
        {svc::daemon_token_refused(), "Praca w tle niedostępna: token z daemon.json odrzucony"},
    };
    // The notes are reused and each pass overwrites the cause. The two notes set at the start stay
    // set, so every pass also shows that they are left out.
    for (const auto& c : cases) {
        notes.unavailable_cause = unavailable_cause(c.failure);
        EXPECT_EQ(shown(build_tray_view(std::nullopt, notes, now)), std::vector<std::string>{c.line});
    }
}

// Each case fixes four things at once: the lines, the tooltip with totals over the companies, the
// badge, and whether a synchronisation can be ordered.
TEST(TrayView, CompaniesCountsLimitsAndTheirLines) {
    // The longest name kept whole. One more character and the name becomes its first 39 plus the
    // ellipsis, which makes 40 again.
    const std::string name40(40, 'a');
    const std::string name41 = std::string(41, 'b');
    // No age is given here; how much of the limit is left also depends on the age passed to
    // received() in the table.
    auto limited = [](std::uint64_t secs) {
        auto c = company(3, "Limit");
        c.rate_limited_for_secs = secs;
        return c;
    };
    // Its counts are not zero, so a view that summed companies without background work would show
    // "nowe 5" in the tooltip and light the badge.
    auto not_background = company(9, "Bez pracy w tle", 5, 5);
    not_background.background = false;
    struct Case {
        const char* what;
        ReceivedStatus status;
        std::vector<std::string> lines;
        std::string tooltip;
        bool badge;
        bool sync_enabled;
    };
    // Remaining time is rounded up to whole minutes: 61 s reads 2 min, 60 s reads 1 min, and
    // nothing left gives no line. For the limit above the signed range the expected number is what
    // INT64_MAX less the 60 s of age gives: 9223372036854775747 / 60, rounded up, is
    // 153722867280912930. Without taking off the age it would end in 931.
    const Case cases[] = {
        {"no background company", received({not_background}), lines({"Brak firm z pracą w tle"}), "Tolvka: nic nowego",
         false, false},
        {"counts", received({company(1, "Alfa & Beta", 2, 1)}), lines({"Alfa & Beta: nowe 2, do wysłania 1"}),
         "Tolvka: nowe 2, do wysłania 1", true, true},
        {"totals over companies", received({company(1, "A", 0, 3), company(2, "B", 4, 0)}),
         lines({"A: do wysłania 3", "B: nowe 4"}), "Tolvka: nowe 4, do wysłania 3", true, true},
        {"invoices being sent", received({company(1, "A", 0, 0, 1), company(2, "B", 1, 2, 3)}),
         lines({"A: wysyłane 1", "B: nowe 1, do wysłania 2, wysyłane 3"}), "Tolvka: nowe 1, do wysłania 2, wysyłane 4",
         true, true},
        {"names of 40 and 41 characters", received({company(1, name40), company(2, name41)}),
         lines({name40 + ": nic nowego", std::string(39, 'b') + "…: nic nowego"}), "Tolvka: nic nowego", false, true},
        {"limit 61 s just received", received({limited(61)}),
         lines({"Limit: nic nowego", "Limit: limit KSeF, kolejna próba za 2 min"}), "Tolvka: nic nowego", false, true},
        {"limit 60 s", received({limited(60)}),
         lines({"Limit: nic nowego", "Limit: limit KSeF, kolejna próba za 1 min"}), "Tolvka: nic nowego", false, true},
        {"limit 61 s received 61 s ago", received({limited(61)}, 61s), lines({"Limit: nic nowego"}),
         "Tolvka: nic nowego", false, true},
        {"limit above the signed range", received({limited(UINT64_MAX)}, 60s),
         lines({"Limit: nic nowego", "Limit: limit KSeF, kolejna próba za 153722867280912930 min"}),
         "Tolvka: nic nowego", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empty notes keep the view down to what the status itself says, which is the shape
        // lines() describes.
        const TrayView view = build_tray_view(c.status, TrayNotes{}, now);
        EXPECT_EQ(shown(view), c.lines);
        EXPECT_EQ(view.tooltip, c.tooltip);
        EXPECT_EQ(view.badge, c.badge);
        EXPECT_EQ(view.sync_enabled, c.sync_enabled);
        // Holds in every case, even with no company to serve: the service is neither shutting down
        // nor started by another program, so it may be stopped from the tray.
        EXPECT_TRUE(view.stop_visible);
    }
}

// A shown limit counts down in whole minutes, so the view needs rebuilding only when the rounded
// number changes or the limit ends. next_view_change gives the time until then, or nothing when no
// line depends on the clock.
TEST(TrayView, TheViewIsDueAgainWhenARateLimitLineChangesWithTheClock) {
    // An empty secs means that no limit was reported, which differs from a limit that has run out
    // by now. Both must give no due time.
    auto limited = [](std::optional<std::uint64_t> secs, bool background = true) {
        auto c = company(3, "Limit");
        c.rate_limited_for_secs = secs;
        c.background = background;
        return c;
    };
    struct Case {
        const char* what;
        ReceivedStatus status;
        std::optional<std::chrono::milliseconds> due;
    };
    // With 61 s left the line reads 2 min and changes at 60 s, one second later. With 60 s left it
    // reads 1 min until the limit ends. In the case of two, received 5 s ago, 120 s and 54 s are
    // left: the first changes in 60 s, the second ends in 54 s, so 54 s is due.
    const Case cases[] = {
        {"no block", received({limited(std::nullopt)}), std::nullopt},
        {"61 s: 2 min until one second passes", received({limited(61)}), 1s},
        {"60 s: 1 min until the block ends", received({limited(60)}), 60s},
        {"the block has ended", received({limited(61)}, 61s), std::nullopt},
        {"the soonest of two", received({limited(125), limited(59)}, 5s), 54s},
        {"not a background company", received({limited(30, false)}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_view_change(c.status, now), c.due);
    }
    // Without a status there is no limit line, so the clock alone changes nothing.
    EXPECT_EQ(next_view_change(std::nullopt, now), std::nullopt);
}

// "Ostatnia synchronizacja" is the latest one that succeeded, of any
// background company and by any program; the service's own attempts and the
// subject types' markers do not count.
TEST(TrayView, LastSyncIsTheLatestSuccessfulSynchronisationInLocalTime) {
    struct Case {
        std::vector<std::optional<std::string>> succeeded; // per company
        std::string text;
    };
    // A moment of today is shown by time alone, another day's with its date, and the day is judged
    // in local time: 23:10 UTC on the 17th is 00:10 on the 18th and counts as today. An offset in
    // the text is honoured, so 09:00+01:00 stays 09:00. Texts that are not moments are passed
    // over, and if none is left the line says there was no synchronisation yet.
    const Case cases[] = {
        {{"2026-12-17T22:50:00Z"}, "17.12 23:50"}, // 23:50 yesterday
        {{"2026-12-17T23:10:00Z"}, "00:10"},       // 00:10 today
        {{"2026-03-07T17:40:00Z"}, "7.03 18:40"},  // no leading zero in the day
        {{"2026-12-18T09:00:00+01:00", "nie data", std::nullopt}, "09:00"},
        {{"2026-12-17T22:50:00Z", "2026-12-18 08:15:00.5Z"}, "09:15"}, // the latest wins; a space for "T"
        {{"nie data"}, "jeszcze nie było"},
        {{std::nullopt}, "jeszcze nie było"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<svc::CompanyStatus> companies;
        for (const auto& at : c.succeeded) {
            // Ids run from 1 by position, so the companies of one case stay distinct although they
            // share a name.
            auto synced = company(static_cast<std::int64_t>(companies.size()) + 1, "A");
            synced.last_successful_sync_at = at;
            // Neither the service's attempt nor a marker is a synchronisation that succeeded.
            synced.last_background_sync_at = "2026-12-18T09:58:00Z";
            synced.last_sync_at.push_back({"Subject1", "2026-12-18T09:57:00Z"});
            companies.push_back(std::move(synced));
        }
        // The decoys are later than any success in the table, so counting one by mistake shows in
        // the text: the attempt would read 10:58, the marker 10:57 and this company's success
        // 10:59.
        auto other = company(9, "B");
        other.background = false;
        other.last_successful_sync_at = "2026-12-18T09:59:00Z"; // not a background company
        companies.push_back(other);
        // The last synchronisation is the final line only because the notes are empty; the
        // shutdown, outage and action lines would come after it.
        EXPECT_EQ(shown(build_tray_view(received(companies), TrayNotes{}, now)).back(),
                  "Ostatnia synchronizacja: " + c.text);
    }
}

// A company whose last synchronisation failed after its last success says
// when and why, in one line of at most 80 characters cut after a word.
TEST(TrayView, AFailedSynchronisationIsShownWithItsReason) {
    // The three optional moments and texts stand in the order success, failure, reason. An empty
    // one is a value the service did not report.
    struct Case {
        const char* what;
        std::optional<std::string> succeeded, failed, reason;
        std::vector<std::string> lines;
        std::string last_sync;
    };
    // The long form "ostatnia próba … nie powiodła się: " takes 39 characters with a bare time and
    // the short form "błąd 10:27: " takes 12. The first reason has 60, so the long form would need
    // 99 and the short one, at 72, is used; "awaria" fits the long form. A failure older than the
    // last success, or one whose moment cannot be read, gives no line.
    const Case cases[] = {
        {"failed after a success",
         "2026-12-18T08:00:00Z",
         "2026-12-18T09:27:00Z",
         "KSeF był chwilowo niedostępny albo nie odpowiedział na czas.",
         {"Firma: nic nowego", "Firma: błąd 10:27: KSeF był chwilowo niedostępny albo nie odpowiedział na czas."},
         "09:00"},
        {"a success after the failure",
         "2026-12-18T09:30:00Z",
         "2026-12-18T09:27:00Z",
         "awaria",
         {"Firma: nic nowego"},
         "10:30"},
        {"failed, never succeeded",
         std::nullopt,
         "2026-12-17T09:27:00Z",
         "awaria",
         {"Firma: nic nowego", "Firma: ostatnia próba 17.12 10:27 nie powiodła się: awaria"},
         "jeszcze nie było"},
        {"no reason stored",
         std::nullopt,
         "2026-12-18T09:27:00Z",
         std::nullopt,
         {"Firma: nic nowego", "Firma: ostatnia próba 10:27 nie powiodła się: przyczyna nieznana"},
         "jeszcze nie było"},
        {"an unreadable moment", std::nullopt, "wczoraj", "awaria", {"Firma: nic nowego"}, "jeszcze nie było"},
        // KSeF's own words stand on the reason's second line: the menu shows our sentence alone.
        {"a reason with KSeF's words",
         std::nullopt,
         "2026-12-18T09:27:00Z",
         "Odmowa KSeF (kod 500).\nOdpowiedź KSeF: Nieznany błąd.",
         {"Firma: nic nowego", "Firma: ostatnia próba 10:27 nie powiodła się: Odmowa KSeF (kod 500)."},
         "jeszcze nie było"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto firm = company(7, "Firma");
        firm.last_successful_sync_at = c.succeeded;
        firm.last_failed_sync_at = c.failed;
        firm.last_sync_failure = c.reason;
        // lines() takes an initializer list, which cannot be made from the vector in the table. So
        // the frame is built with an empty middle and the company lines are inserted between its
        // two blanks.
        std::initializer_list<std::string> none{};
        auto expected = lines(none, c.last_sync);
        expected.insert(expected.begin() + 2, c.lines.begin(), c.lines.end());
        EXPECT_EQ(shown(build_tray_view(received({firm}), TrayNotes{}, now)), expected);
    }
}

// A synchronisation that could not start, or that stopped on its way, for a
// state of the storage: the service records the storage's cause with the
// data folder's path (a usual one, 38 characters) and the cause's code. The
// company's line, which the whole reason does not fit, keeps the cause and
// leaves the path out, as the action line of a refused order does. A
// database held for a moment is no cause of the storage's there: the
// interrupted run says so in its own words.
TEST(TrayView, ASynchronisationTheStorageStoppedKeepsItsCauseWithoutThePath) {
    const std::string folder = "/home/anna/.local/share/pl.tovo.tolvka";
    // Pinned because the texts below embed the path, and whether one exceeds the 80 characters
    // depends on its length. Another folder could change which form is chosen.
    ASSERT_EQ(app_lib::util::utf8_length(folder), 38u);
    const std::string file = folder + "/tolvka-prod.db";
    struct Case {
        const char* what;
        // The code travels beside the text, from the error through the end of the run to the
        // company's status. 266 is an extended SQLite code whose low byte is 10, the general
        // input/output error.
        int sqlite_code;
        std::string cause; // as the storage tells it
        // The line of a run that did not start, and also of an interrupted one unless
        // interrupted_line says otherwise.
        std::string line;
        std::string interrupted_line{}; // of a run the cause stopped on its way, when it is another
    };
    // The busy database is the one case whose two endings read differently: a run that did not
    // start names the cause from the storage, an interrupted one uses its own sentence.
    const std::string held_line = "Firma: błąd 10:27: Synchronizacja przerwana — baza danych jest chwilowo zajęta.";
    // The shown cause ends before the colon that introduces the advice, and the path is taken out
    // from within it: with its parentheses after "folder danych programu", bare after "plik bazy
    // danych".
    const Case cases[] = {
        {"a folder that takes no writes", 8,
         "folder danych programu (" + folder +
             ") jest tylko do odczytu: nadaj prawo zapisu do niego i do jego plików albo przenieś dane w miejsce z "
             "prawem zapisu, potem spróbuj ponownie",
         "Firma: błąd 10:27: folder danych programu jest tylko do odczytu"},
        {"a damaged database file", 11,
         "plik bazy danych " + file + " jest uszkodzony: przywróć dane z kopii zapasowej",
         "Firma: błąd 10:27: plik bazy danych jest uszkodzony"},
        {"a database another program holds", 5,
         "baza danych jest zajęta przez inny program (tolvka-app, proces 48213): poczekaj, aż skończy, albo go "
         "zamknij, i spróbuj ponownie",
         "Firma: błąd 10:27: baza danych jest zajęta", held_line},
        {"a disk without room", 13,
         "brak miejsca na dysku z danymi programu (" + folder + "): zwolnij miejsce na tym dysku i spróbuj ponownie",
         "Firma: błąd 10:27: brak miejsca na dysku z danymi programu"},
        {"a database file that does not open", 14,
         "nie można otworzyć pliku bazy danych " + file + ": sprawdź, czy folder danych istnieje i jest dostępny",
         "Firma: błąd 10:27: nie można otworzyć pliku bazy danych"},
        {"a failing disk", 266,
         "błąd odczytu lub zapisu dysku z danymi programu (" + folder + "): sprawdź dysk i spróbuj ponownie",
         "Firma: błąd 10:27: błąd odczytu lub zapisu dysku z danymi programu"},
    };
    // Every cause is tried through both ways a run can end, so each row checks two lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error holds the storage's text and, in a separate field, its code. The text alone
        // would not carry the code on to the status.
        app_lib::Error storage(app_lib::ErrorKind::Database, c.cause);
        storage.sqlite_code = c.sqlite_code;
        // The run that never began: the storage's error is recorded directly as its failure.
        app_lib::ksef::SyncRunEnd not_started;
        not_started.not_started(storage);
        // The renewal of the run's lease met the storage's state.
        app_lib::ksef::SyncRunEnd interrupted;
        // Here the storage's error reaches the run through a lease that could not be confirmed, so
        // both the lease's wording and the storage's cause take part in the recorded failure.
        interrupted.lease_lost(app_lib::coordination::lease_unconfirmed_by(storage));
        // Pairs each ending with its line; an empty interrupted_line falls back to the common one.
        // The pairs hold copies, so the loop does not change the two endings.
        for (const auto& [end, line] :
             {std::pair{not_started, c.line},
              std::pair{interrupted, c.interrupted_line.empty() ? c.line : c.interrupted_line}}) {
            auto firm = company(7, "Firma");
            firm.last_failed_sync_at = "2026-12-18T09:27:00Z";
            firm.last_sync_failure = end.failure;
            // Carried along with the text because the short form of the cause can be chosen by the
            // code. The length cases further down show it with a text that contains no cause of
            // its own.
            firm.last_sync_failure_sqlite_code = end.failure_sqlite_code;
            // On a mismatch the recorded reason is printed too, since the shown line may be only a
            // small part of it.
            EXPECT_EQ(shown(build_tray_view(received({firm}), TrayNotes{}, now)), lines({"Firma: nic nowego", line}))
                << *end.failure;
        }
    }

    // A form of exactly 80 characters after the name is kept whole; one more,
    // and the next form is shown: the whole reason, then the cause in short.
    const std::string whole = "ostatnia próba 10:27 nie powiodła się: ";
    // This prefix is 27 characters shorter than the long one, and that is the extra room a reason
    // gains when the view falls back to it.
    const std::string failed = "błąd 10:27: ";
    const std::string not_started = "Synchronizacja nie ruszyła — ";
    // Sums of prefix, "Synchronizacja nie ruszyła — " and cause: 39 + 29 + 12 = 80 keeps the long
    // form, and a cause of 13 makes 81, so the short prefix takes over. 12 + 29 + 39 = 80 still
    // fits, and with 40 the whole reason no longer does. The text is then only the letter x, so
    // the cause shown for the last case comes from the code.
    for (const auto& [cause_length, rest] :
         std::vector<std::pair<std::size_t, std::string>>{{12, whole + not_started + std::string(12, 'x')},
                                                          {13, failed + not_started + std::string(13, 'x')},
                                                          {39, failed + not_started + std::string(39, 'x')},
                                                          {40, failed + "brak miejsca na dysku z danymi programu"}}) {
        SCOPED_TRACE(cause_length);
        auto firm = company(7, "Firma");
        firm.last_failed_sync_at = "2026-12-18T09:27:00Z";
        firm.last_sync_failure = not_started + std::string(cause_length, 'x');
        firm.last_sync_failure_sqlite_code = 13;
        EXPECT_EQ(shown(build_tray_view(received({firm}), TrayNotes{}, now)),
                  lines({"Firma: nic nowego", "Firma: " + rest}));
    }
    // These two checks tie the table to the limit: if a wording changes length, they fail and show
    // that the cases no longer sit on the edge.
    EXPECT_EQ(app_lib::util::utf8_length(whole + not_started + std::string(12, 'x')), 80u);
    EXPECT_EQ(app_lib::util::utf8_length(failed + not_started + std::string(39, 'x')), 80u);
}

// A company's name longer than 40 characters reads as its first 39 and "…",
// the same on each of its lines, whatever they say; what a line says of
// the company has 80 characters of its own, in which a failure keeps its
// cause whole: a shorter form drops the advice after the cause, then what
// failed before it, and only a cause longer than the room is cut, after a
// word. A name written right to left stands isolated in the line, so it
// reads in its own direction.
TEST(TrayView, ACompanysNameIsCutAsOneAndAFailureKeepsItsCauseWhole) {
    // Sixty characters, so the name is cut. What is said after it must not get shorter for that,
    // because the name and the message have separate limits.
    const std::string name60 = "Przedsiębiorstwo Produkcyjno-Handlowo-Usługowe Anna Kowalska";
    ASSERT_EQ(app_lib::util::utf8_length(name60), 60u);
    // Taken from the lease code rather than typed in, while the expected line below is a literal.
    // A change of the sentence there therefore shows up here as a mismatch.
    const std::string held(app_lib::coordination::lease_lost_sync_text(app_lib::coordination::LeaseLost::Unconfirmed));
    // The part before the dash tells what failed, the part after it why. Together with the short
    // prefix they pass 80 characters, so the first part is dropped and the 60 characters of the
    // cause stay: 12 + 60 = 72.
    const std::string outage =
        "nie pobrano faktur wystawionych — " +
        std::string(app_lib::ksef::sync_failure_class_message(app_lib::ksef::SyncFailureClass::KsefUnavailable));
    // The cause sits in the middle: the failed step stands before it, the advice after it, and
    // KSeF's own words on a second line. Only the middle may remain.
    const std::string refused =
        "Ponowne uwierzytelnienie KSeF nie powiodło się: KSeF odrzucił token jako nieprawidłowy albo unieważniony "
        "(kod 450). Wygeneruj nowy token w kontekście firmy NIP 5260250274 w Aplikacji Podatnika KSeF (Test) i "
        "zapisz go na stronie KSeF.\nPierwsza odmowa KSeF: Nieprawidłowy token.";
    const std::string held_said = "błąd 10:27: Synchronizacja przerwana — baza danych jest chwilowo zajęta.";
    const std::string outage_said = "błąd 10:27: KSeF był chwilowo niedostępny albo nie odpowiedział na czas.";
    // Close to the limit: 12 characters of prefix and 67 of cause make 79, so the cause still fits
    // with its code number.
    const std::string refused_said = "błąd 10:27: KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450).";
    // Even without what failed, this cause exceeds the room, so it is cut. Up to "pobieraniu" with
    // the ellipsis the message has 79 characters; the next word would bring it to 85.
    const std::string long_cause =
        "nie pobrano faktur otrzymanych — KSeF odpowiedział błędem, którego program nie zna, "
        "przy pobieraniu listy faktur z tego okresu rozliczeniowego";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::optional<std::string> reason;
        std::vector<std::string> lines;
    };
    // 39 characters and the ellipsis. The cut falls inside a word, unlike the cut of a message,
    // which steps back to the end of one.
    const std::string cut60 = "Przedsiębiorstwo Produkcyjno-Handlowo-U…";
    // This name and the next agree in their first 38 characters and differ in the 39th, the last
    // one kept. The cut forms end in "Mare…" and "Mari…", so the two companies can still be told
    // apart.
    const std::string marek = "Przedsiębiorstwo Handlowo Usługowe Marek Kowalski";
    const std::string maria = "Przedsiębiorstwo Handlowo Usługowe Maria Nowak";
    // The expected lines list each company in full before the next one, in the order of the names.
    // In the two cases with names written right to left the isolating characters enclose the name
    // alone, before the colon, while names in Latin letters get none.
    const Case cases[] = {
        {"a long name, the database held", {name60}, held, {cut60 + ": nic nowego", cut60 + ": " + held_said}},
        {"a long name, KSeF down", {name60}, outage, {cut60 + ": nic nowego", cut60 + ": " + outage_said}},
        {"a long name, the token refused", {name60}, refused, {cut60 + ": nic nowego", cut60 + ": " + refused_said}},
        {"a short name, the database held", {"Żuk"}, held, {"Żuk: nic nowego", "Żuk: " + held_said}},
        {"a short name, KSeF down", {"Żuk"}, outage, {"Żuk: nic nowego", "Żuk: " + outage_said}},
        {"a short name, the token refused", {"Żuk"}, refused, {"Żuk: nic nowego", "Żuk: " + refused_said}},
        {"names alike, the database held",
         {marek, maria},
         held,
         {"Przedsiębiorstwo Handlowo Usługowe Mare…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mare…: " + held_said,
          "Przedsiębiorstwo Handlowo Usługowe Mari…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mari…: " + held_said}},
        {"names alike, KSeF down",
         {marek, maria},
         outage,
         {"Przedsiębiorstwo Handlowo Usługowe Mare…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mare…: " + outage_said,
          "Przedsiębiorstwo Handlowo Usługowe Mari…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mari…: " + outage_said}},
        {"names alike, the token refused",
         {marek, maria},
         refused,
         {"Przedsiębiorstwo Handlowo Usługowe Mare…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mare…: " + refused_said,
          "Przedsiębiorstwo Handlowo Usługowe Mari…: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Mari…: " + refused_said}},
        {"a name of 40 characters and a short reason",
         {"Przedsiębiorstwo Handlowo Usługowe Marek"},
         "awaria",
         {"Przedsiębiorstwo Handlowo Usługowe Marek: nic nowego",
          "Przedsiębiorstwo Handlowo Usługowe Marek: ostatnia próba 10:27 nie powiodła się: awaria"}},
        {"a cause longer than the room",
         {"Żuk"},
         long_cause,
         {"Żuk: nic nowego", "Żuk: błąd 10:27: KSeF odpowiedział błędem, którego program nie zna, przy pobieraniu…"}},
        {"Arabic",
         {"شركة النور"},
         "awaria",
         {"\u2068شركة النور\u2069: nic nowego",
          "\u2068شركة النور\u2069: ostatnia próba 10:27 nie powiodła się: awaria"}},
        {"Hebrew", {"חברה בע\"מ"}, std::nullopt, {"\u2068חברה בע\"מ\u2069: nic nowego"}},
        {"Latin with Polish letters", {"Żółć sp. z o.o."}, std::nullopt, {"Żółć sp. z o.o.: nic nowego"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<svc::CompanyStatus> firms;
        for (const auto& name : c.names) {
            auto firm = company(static_cast<std::int64_t>(firms.size()) + 7, name);
            // Without a reason the failure's moment is left out as well. A moment alone would
            // produce a line saying that the cause is unknown.
            if (c.reason) {
                firm.last_failed_sync_at = "2026-12-18T09:27:00Z";
                firm.last_sync_failure = c.reason;
            }
            firms.push_back(std::move(firm));
        }
        std::initializer_list<std::string> none{};
        auto expected = lines(none);
        // Inserted between the two blanks of the frame, since the table holds vectors and lines()
        // takes an initializer list.
        expected.insert(expected.begin() + 2, c.lines.begin(), c.lines.end());
        const auto read = shown(build_tray_view(received(firms), TrayNotes{}, now));
        EXPECT_EQ(read, expected);
        // A second check, independent of the expected texts: what follows the name must fit in 80
        // characters however long the name is.
        for (const auto& line : read) {
            const auto colon = line.find(": ");
            // The environment and last synchronisation lines contain ": " too, so they are passed
            // over by how they start. None of the names in the table contains ": ", so the first
            // one found ends the name.
            if (colon == std::string::npos || line.starts_with("Środowisko") || line.starts_with("Ostatnia")) continue;
            EXPECT_LE(app_lib::util::utf8_length(line.substr(colon + 2)), 80u) << line;
        }
    }
}

// The menu lays a line out in the direction of its first strong letter: a
// name written right to left must not turn the whole line round.
TEST(TrayView, EveryLineIsLaidOutLeftToRight) {
    // An unread invoice, a refusal and a failure of its own give this company several lines, each
    // starting with a right-to-left name. That is the position where a line could take its
    // direction from the name.
    auto arabic = company(7, "شركة النور", 1);
    arabic.credential_error = app_lib::ksef::CredentialErrorKind::TokenRejected;
    arabic.last_failed_sync_at = "2026-12-18T09:27:00Z";
    arabic.last_sync_failure = "awaria";
    TrayNotes notes;
    // Right-to-left text also reaches the view through a note, here at the end of a line that
    // begins in Polish.
    notes.last_action_message = "Synchronizacja odrzucona: חברה";
    // Both kinds of view are checked: the full one, and the one without a status, which has a
    // single line.
    for (const auto& view : {build_tray_view(received({arabic, company(8, "חברה בע\"מ")}), notes, now),
                             build_tray_view(std::nullopt, TrayNotes{}, now)})
        for (const auto& line : view.lines) {
            // The blank separators carry no mark and hold no letter that could give them a
            // direction.
            if (line.empty()) continue;
            EXPECT_TRUE(line.starts_with("\u200E")) << line;
            // Pango's rule for a paragraph's direction, its first strong letter, which a label follows.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            EXPECT_EQ(pango_find_base_dir(line.c_str(), static_cast<int>(line.size())), PANGO_DIRECTION_LTR) << line;
            // Ends the stretch without deprecation warnings that was opened just before the call,
            // so the code after it keeps them.
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
}

// KSeF's refusal of a company's credentials is told on the company's own
// line by its cause, and a failed synchronisation that was that refusal
// adds nothing to it; once other credentials are stored both are gone.
TEST(TrayView, ARefusalOfTheCredentialsIsToldOnTheCompanysLine) {
    using K = app_lib::ksef::CredentialErrorKind;
    struct Case {
        const char* what;
        // The refusal that holds now. Empty stands for credentials that were stored since, or were
        // never refused.
        std::optional<K> in_force;
        // Whether the last failed synchronisation failed because of that refusal. It decides if
        // the failure gets a line of its own.
        bool failure_refused;
        std::vector<std::string> lines;
        std::string name = "Druga Firma";
    };
    // The two fields combine in four ways. A refusal whose failure was the refusal gives one line,
    // the refusal's. A refusal with another failure gives both lines. No refusal, but a failure
    // that was one, gives neither. No refusal and another failure gives only the failure's line.
    const Case cases[] = {
        {"a refused token",
         K::TokenRejected,
         true,
         {"Druga Firma: nic nowego", "Druga Firma: token KSeF odrzucony — zapisz nowy w aplikacji"}},
        {"a refused certificate",
         K::CertificateRejected,
         true,
         {"Druga Firma: nic nowego", "Druga Firma: certyfikat KSeF odrzucony — dodaj nowy w aplikacji"}},
        {"refused after a fresh session",
         K::NoPermission,
         true,
         {"Druga Firma: nic nowego", "Druga Firma: token KSeF odrzucony albo bez uprawnień — sprawdź go w aplikacji"}},
        {"blocked",
         K::Blocked,
         true,
         {"Druga Firma: nic nowego", "Druga Firma: logowanie do KSeF zablokowane — sprawdź token w aplikacji"}},
        {"a refusal and a failure of its own",
         K::TokenRejected,
         false,
         {"Druga Firma: nic nowego", "Druga Firma: token KSeF odrzucony — zapisz nowy w aplikacji",
          "Druga Firma: ostatnia próba 10:27 nie powiodła się: awaria"}},
        {"a new token saved", std::nullopt, true, {"Druga Firma: nic nowego"}},
        {"a long name",
         K::NoPermission,
         true,
         {"Przedsiębiorstwo Produkcyjno-Handlowo-U…: nic nowego",
          "Przedsiębiorstwo Produkcyjno-Handlowo-U…: token KSeF odrzucony albo bez uprawnień — sprawdź go w aplikacji"},
         "Przedsiębiorstwo Produkcyjno-Handlowo-Usługowe Anna Kowalska"},
        {"a new token saved, then another failure",
         std::nullopt,
         false,
         {"Druga Firma: nic nowego", "Druga Firma: ostatnia próba 10:27 nie powiodła się: awaria"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto firm = company(2, c.name);
        firm.credential_error = c.in_force;
        // Every case stores a failure with a reason, so where its line is missing, that follows
        // from the refusal flag and not from lack of data.
        firm.last_failed_sync_at = "2026-12-18T09:27:00Z";
        firm.last_sync_failure = "awaria";
        firm.last_sync_failure_refused = c.failure_refused;
        std::initializer_list<std::string> none{};
        auto expected = lines(none);
        expected.insert(expected.begin() + 2, c.lines.begin(), c.lines.end());
        EXPECT_EQ(shown(build_tray_view(received({firm}), TrayNotes{}, now)), expected);
    }
}

// A failed renewal of access during a send names no company; once the
// status tells the company's refusal, the company's line says it alone, and
// storing a new token clears it.
TEST(TrayShared, AFailedRenewalGivesWayToTheCompanysRefusalAndGoesWithIt) {
    // The callback receives posted views and is not needed here, as the test reads current_view()
    // instead. Returning true reports the view as delivered.
    TrayShared shared("/data", [](TrayView) { return true; });
    auto refused = company(2, "Druga Firma");
    refused.credential_error = app_lib::ksef::CredentialErrorKind::NoPermission;
    // The same company without a refusal, as the service would report it after other credentials
    // are stored.
    const auto saved = company(2, "Druga Firma");
    const std::string general = "Nie udało się odnowić dostępu do KSeF: sprawdź token w aplikacji";
    // Asks for the current view on every call, so it sees the effect of the latest recorded status
    // or event. The direction mark is already gone, so lines are given as they read.
    const auto has = [&](const std::string& line) {
        const auto read = shown(shared.current_view());
        return std::find(read.begin(), read.end(), line) != read.end();
    };

    (void)shared.record_status_result(received({saved}).status);
    (void)shared.record_daemon_event("ksef:auth-expired", nlohmann::json::object());
    // No synchronisation has started, so there is no company to attach the failure to and the
    // general sentence is shown.
    EXPECT_TRUE(has(general));
    (void)shared.record_status_result(received({refused}).status);
    // The refusal says the same with a company and a cause, so the general line must go, not stand
    // beside it.
    EXPECT_FALSE(has(general));
    EXPECT_TRUE(has("Druga Firma: token KSeF odrzucony albo bez uprawnień — sprawdź go w aplikacji"));
    (void)shared.record_status_result(received({saved}).status);
    // Comparing the whole view shows that the general line does not come back. The refusal ended
    // the failed renewal for good and did not merely cover it while it lasted.
    EXPECT_EQ(shown(shared.current_view()), lines({"Druga Firma: nic nowego"}));

    // While the company synchronises, the failed renewal is its own.
    (void)shared.record_daemon_event("ksef:background-sync-started", nlohmann::json{{"company_id", 2}});
    (void)shared.record_daemon_event("ksef:auth-expired", nlohmann::json::object());
    // The start event made company 2 the one synchronising, so the expiry that follows belongs to
    // it and is told on its line.
    EXPECT_EQ(shown(shared.current_view()),
              lines({"Druga Firma: nic nowego",
                     "Druga Firma: nie udało się odnowić dostępu do KSeF — sprawdź token w aplikacji"}));
    (void)shared.record_status_result(received({refused}).status);
    (void)shared.record_status_result(received({saved}).status);
    // The same way out as for the general line: a status with the refusal, then one without it,
    // leaves nothing of the failed renewal.
    EXPECT_EQ(shown(shared.current_view()), lines({"Druga Firma: nic nowego"}));
}

// A failed renewal of a company's access stands only while it is the
// company's latest outcome: a later login, sent invoice or synchronisation
// that succeeded ends it, one from before it does not.
TEST(TrayShared, AFailedRenewalEndsWithALaterSuccessOfItsCompany) {
    // The failed renewal is noted at the clock's time, so with the clock held at 10:00:00 UTC the
    // successes one second either side are clearly later or earlier. The clock is declared before
    // the object that installs it and therefore outlives it.
    app_lib::util::FixedClock clock(now);
    app_lib::util::ScopedClock pinned(clock);
    using Moment = std::optional<std::string> svc::CompanyStatus::*;
    struct Case {
        const char* what;
        // Points to the field of the status that receives the moment, which lets one loop cover
        // login, send and synchronisation.
        Moment success;
        std::string at;
        bool stands;
    };
    const Case cases[] = {
        {"a login after it", &svc::CompanyStatus::last_successful_login_at, "2026-12-18T10:00:01Z", false},
        {"a send after it", &svc::CompanyStatus::last_successful_send_at, "2026-12-18T10:00:01Z", false},
        {"a synchronisation after it", &svc::CompanyStatus::last_successful_sync_at, "2026-12-18T10:00:01Z", false},
        {"a login before it", &svc::CompanyStatus::last_successful_login_at, "2026-12-18T09:59:59Z", true},
    };
    const std::string renewal = "Druga Firma: nie udało się odnowić dostępu do KSeF — sprawdź token w aplikacji";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object per case, so that a renewal ended or left standing by one case cannot
        // affect the next.
        TrayShared shared("/data", [](TrayView) { return true; });
        (void)shared.record_status_result(received({company(2, "Druga Firma")}).status);
        (void)shared.record_daemon_event("ksef:background-sync-started", nlohmann::json{{"company_id", 2}});
        (void)shared.record_daemon_event("ksef:auth-expired", nlohmann::json::object());
        // Stops the test if the line never appeared; otherwise the cases that expect it to be gone
        // would pass without showing anything.
        ASSERT_EQ(shown(shared.current_view()), lines({"Druga Firma: nic nowego", renewal}));
        auto succeeded = company(2, "Druga Firma");
        // Member access binds tighter than the pointer-to-member operator, so this reads as
        // succeeded.*(c.success) and sets the field that the case names.
        succeeded.*c.success = c.at;
        (void)shared.record_status_result(received({succeeded}).status);
        const auto read = shown(shared.current_view());
        // Only the renewal's own line is looked for, since the successful synchronisation also
        // changes the last line of the view.
        EXPECT_EQ(std::ranges::find(read, renewal) != read.end(), c.stands) << testing::PrintToString(read);
    }
}

TEST(TrayView, LongTextsAreCutAfterAWord) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string cut;
    };
    // The limit counts characters and includes the ellipsis. With 11, ten characters remain for
    // text, "Ala ma kot", and the broken word is dropped; with 12, "Ala ma kota" fits exactly.
    // Where dropping the broken word would leave only a short start, as with "Odrzucona: ", the
    // long word is cut inside instead: 11 + 68 + 1 = 80. A limit of zero leaves no room even for
    // the ellipsis.
    const Case cases[] = {
        {"Ala ma kota", 11, "Ala ma kota"},                                       // fits
        {"Ala ma kota i psa", 11, "Ala ma…"},                                     // "kota" would be cut: the word goes
        {"Ala ma kota i psa", 12, "Ala ma kota…"},                                // the cut falls before a blank
        {"Synchronizacja odrzucona: limit", 28, "Synchronizacja odrzucona…"},     // no colon before the mark
        {"nie pobrano faktur — KSeF był niedostępny", 22, "nie pobrano faktur…"}, // nor a dash
        {"Żółć gęślą jaźń", 9, "Żółć…"},                                          // characters, not bytes
        {std::string(200, 'x'), 80, std::string(79, 'x') + "…"},                  // one long word is cut inside
        {"Odrzucona: " + std::string(90, 'x'), 80,
         "Odrzucona: " + std::string(68, 'x') + "…"}, // a word from the first half
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.n), c.cut) << c.text << " " << c.n;
}

// Counts from the service as it sends them: the view never wraps a sum past
// the 64-bit range, and a count below zero counts as none.
TEST(TrayView, CountsSaturateAtTheLargestValue) {
    struct Case {
        // Kept as text so that the numbers go through parsing and writing as JSON, including those
        // at the edge of the range.
        const char* unread; // per company, as JSON numbers
        const char* ready;
        std::string first_line; // the first company's line
        std::string tooltip;
        bool badge;
    };
    // 9223372036854775806 + 1 reaches the largest value exactly, while one more unread invoice has
    // to stay there. Values below zero are dropped before the sum: -5 and 3 give 3, not -2. Two
    // smallest values would overflow if added, and must read as nothing new with no badge.
    const Case cases[] = {
        {"[9223372036854775807]", "[0]", "F1: nowe 9223372036854775807", "Tolvka: nowe 9223372036854775807", true},
        {"[9223372036854775806, 1]", "[0, 0]", "F1: nowe 9223372036854775806", "Tolvka: nowe 9223372036854775807",
         true},
        {"[9223372036854775807, 1]", "[0, 0]", "F1: nowe 9223372036854775807", "Tolvka: nowe 9223372036854775807",
         true},
        {"[9223372036854775807, 9223372036854775807, 5]", "[1, 9223372036854775807, 0]",
         "F1: nowe 9223372036854775807, do wysłania 1",
         "Tolvka: nowe 9223372036854775807, do wysłania 9223372036854775807", true},
        {"[-5, 3]", "[0, 0]", "F1: nic nowego", "Tolvka: nowe 3", true},
        {"[-9223372036854775808, -9223372036854775808]", "[0, -1]", "F1: nic nowego", "Tolvka: nic nowego", false},
    };
    // Builds the report as text and reads it back, so the reader's own range check is part of what
    // is tested, which a status filled in by hand would bypass.
    const auto status_of = [](const nlohmann::json& unread, const nlohmann::json& ready) {
        std::string companies;
        // Both arrays are read at the same index and the length comes from unread alone, so ready
        // must hold at least as many entries.
        for (std::size_t i = 0; i < unread.size(); ++i)
            companies += fmt::format(R"({}{{"id":{},"name":"F{}","nip":"1","background":true,"last_sync_at":[],)"
                                     R"("unread_received":{},"ready_to_send":{}}})",
                                     i == 0 ? "" : ",", i + 1, i + 1, unread[i].dump(), ready[i].dump());
        const std::string text =
            fmt::format(R"({{"version":"0.19.1","pid":1,"started_at":"2026-01-02T03:04:05Z","environment":"test",)"
                        R"("migrations":[],"leases":[],"companies":[{}]}})",
                        companies);
        return svc::read_daemon_status(std::string_view(text));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.unread) + " " + c.ready);
        const auto status = status_of(nlohmann::json::parse(c.unread), nlohmann::json::parse(c.ready));
        // Reading must succeed even for the extreme values, because each lies within the signed
        // range. The test stops here rather than use a status that is not there.
        ASSERT_TRUE(status) << status.error().text();
        const TrayView view = build_tray_view(ReceivedStatus{*status, now}, TrayNotes{}, now);
        // Index 2 is the first company line, after the heading and the blank. lines() does not fit
        // here because it expects the Demo environment.
        EXPECT_EQ(shown(view).at(2), c.first_line);
        EXPECT_EQ(view.tooltip, c.tooltip);
        EXPECT_EQ(view.badge, c.badge);
    }
    // Past the signed range the service's report is refused whole, never wrapped.
    const auto past = status_of(nlohmann::json::parse("[9223372036854775808]"), nlohmann::json::parse("[0]"));
    ASSERT_FALSE(past);
    // The position belongs to the expected message: column 229 is the last digit of the number in
    // the text built above. Changing anything before it in that template moves the column.
    EXPECT_EQ(past.error().text(), "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 229");
}

TEST(TrayView, NotesShutdownAndAFollowedServiceShapeTheLinesAndActions) {
    auto status = received({company(7, "Firma", 0, 0)});
    TrayNotes notes;
    notes.ksef_unavailable = true;
    // Names the company directly, as an expiry during its synchronisation would, so the sentence
    // goes on that company's line and not into a general one.
    notes.auth_expired = AuthExpiredCompany{7};
    // Longer than a line may be: 26 characters of introduction, 53 of the long word and the
    // ellipsis make the 80 expected below.
    notes.last_action_message = "Synchronizacja odrzucona: " + std::string(90, 'x');
    status.status.shutting_down = true;
    TrayView view = build_tray_view(status, notes, now);
    // Fixes the order of what notes add. The company's own trouble stays in its block; after the
    // last synchronisation come the shutdown, the KSeF outage and, last, the result of an action.
    EXPECT_EQ(shown(view), (std::vector<std::string>{
                               "Środowisko: Demo", "", "Firma: nic nowego",
                               "Firma: nie udało się odnowić dostępu do KSeF — sprawdź token w aplikacji", "",
                               "Ostatnia synchronizacja: jeszcze nie było", "Praca w tle się zamyka",
                               "KSeF niedostępny", "Synchronizacja odrzucona: " + std::string(53, 'x') + "…"}));
    // A service that is closing takes no new order, and a stop already under way is not offered
    // again.
    EXPECT_FALSE(view.sync_enabled);
    EXPECT_FALSE(view.stop_visible);

    // Cleared so that the parent process alone accounts for the missing stop action below.
    status.status.shutting_down = false;
    status.status.parent_pid = 4321; // a service started by the desktop program
    view = build_tray_view(status, TrayNotes{}, now);
    // A service that follows another program can still be asked to synchronise; only stopping it
    // from the tray is not offered.
    EXPECT_TRUE(view.sync_enabled);
    EXPECT_FALSE(view.stop_visible);
}

// One notes object goes through the whole sequence, so each step starts from what the earlier ones
// left. The returned value tells the caller whether to fetch the status at once, a little later,
// or not at all.
TEST(TrayNotes, EventsChangeTheNotesAndAskForRefreshes) {
    const auto json = [](const char* text) { return nlohmann::json::parse(text); };
    TrayNotes notes;
    // Expired before any synchronisation started: cleared by a done event of any company.
    EXPECT_EQ(note_daemon_event(notes, "ksef:auth-expired", json("{}")), StatusRefresh::AtOnce);
    // The expiry has three states: none, for an unknown company, and for a known one. With no
    // synchronisation under way the second applies.
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthExpiredUnknownCompany{}));
    // An aborted key holding null counts as a normal end, so the done event clears the expiry,
    // although it names a company that was never seen to start.
    EXPECT_EQ(note_daemon_event(notes, "ksef:background-sync-done", json(R"({"company_id":8,"aborted":null})")),
              StatusRefresh::AtOnce);
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthNotExpired{}));

    // Expired while company 7 synchronises.
    EXPECT_EQ(note_daemon_event(notes, "ksef:background-sync-started", json(R"({"company_id":7})")),
              StatusRefresh::None);
    // This is the company that an expiry arriving next will be attached to.
    EXPECT_EQ(notes.syncing_company, 7);
    EXPECT_EQ(note_daemon_event(notes, "ksef:auth-expired", json("{}")), StatusRefresh::AtOnce);
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthExpiredCompany{7}));
    note_daemon_event(notes, "ksef:background-sync-done", json(R"({"company_id":8})"));
    // Once the expiry belongs to company 7, the end of company 8's synchronisation says nothing
    // about it.
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthExpiredCompany{7}));
    notes.last_action_message = "Synchronizacja zlecona";
    note_daemon_event(notes, "ksef:background-sync-done", json(R"({"company_id":7,"aborted":"przełączono"})"));
    // An aborted run did not prove that access works again, so the expiry stays. The run is over
    // all the same, which is why the company under way and the old action message are cleared.
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthExpiredCompany{7}));
    EXPECT_EQ(notes.syncing_company, std::nullopt);
    EXPECT_EQ(notes.last_action_message, std::nullopt);
    note_daemon_event(notes, "ksef:background-sync-done", json(R"({"company_id":7})"));
    // The same event without the aborted key is a completed run, and that ends the expiry.
    EXPECT_EQ(notes.auth_expired, AuthExpiry(AuthNotExpired{}));

    // A failure asks for the status, which carries it.
    notes.last_action_message = "Synchronizacja zlecona";
    notes.syncing_company = 7;
    // The long message in the event is not copied into the notes. The reason reaches the view
    // through the status that this event asks for.
    EXPECT_EQ(note_daemon_event(notes, "ksef:background-sync-error",
                                nlohmann::json{{"company_id", 7}, {"message", std::string(200, 'x')}}),
              StatusRefresh::AtOnce);
    EXPECT_EQ(notes.last_action_message, std::nullopt);
    EXPECT_EQ(notes.syncing_company, std::nullopt);

    EXPECT_EQ(note_daemon_event(notes, "ksef:outage-detected", json("{}")), StatusRefresh::AtOnce);
    EXPECT_TRUE(notes.ksef_unavailable);
    EXPECT_EQ(note_daemon_event(notes, "ksef:outage-resolved", json("{}")), StatusRefresh::AtOnce);
    EXPECT_FALSE(notes.ksef_unavailable);
    for (const char* name : {"invoice:received-from-sync", "ksef:rate-limited", "ksef:queue-processed"})
        EXPECT_EQ(note_daemon_event(notes, name, json("{}")), StatusRefresh::AtOnce) << name;
    // A copy to compare with after the next two events, which may ask for a refresh but must leave
    // every note as it was.
    const TrayNotes before = notes;
    // An invoice of a send moved on: its counts, a moment later.
    EXPECT_EQ(note_daemon_event(notes, "invoice:status-changed",
                                json(R"({"invoice_id":3,"old_status":"ready_to_send","new_status":"sending"})")),
              StatusRefresh::Soon);
    EXPECT_EQ(note_daemon_event(notes, "ksef:send-progress", json(R"({"invoice_id":3,"step":"sending_xml"})")),
              StatusRefresh::None);
    EXPECT_EQ(notes, before);
}

// The id decides whose line a later event lands on. One that does not fit the signed type must
// become unknown rather than wrap to another number.
TEST(TrayNotes, CompanyIdsOutsideTheSignedRangeAreUnknown) {
    const auto json = [](const char* text) { return nlohmann::json::parse(text); };
    struct Case {
        const char* id;
        std::optional<std::int64_t> company;
    };
    // 9223372036854775808 is one past the largest signed value and would wrap to a negative id.
    // 7.0 is a floating-point number in JSON and is not taken as an id, even though its value is
    // whole.
    const Case cases[] = {
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"7.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string payload = fmt::format(R"({{"company_id":{},"message":"błąd"}})", c.id);
        TrayNotes notes;
        // A value is set beforehand so that an unreadable id is seen to clear it. Keeping 5 would
        // attach later events to a company that is not the one synchronising.
        notes.syncing_company = 5;
        note_daemon_event(notes, "ksef:background-sync-started", json(payload.c_str()));
        EXPECT_EQ(notes.syncing_company, c.company);
    }
}

TEST(TrayNotes, ActionResultsAreWorded) {
    struct Case {
        app_lib::Result<void> outcome;
        std::string sync_text;
    };
    // Waiting time is rounded up and never reads zero: 0 s gives 1 min and 61 s gives 2 min. The
    // long introduction has 37 characters, so a cause of 43 fills the line to 80. With 44 the
    // introduction of 27 takes over, for 71 in all. If that is still too long, the cause is cut
    // after a word.
    const Case cases[] = {
        {{}, "Synchronizacja zlecona"},
        {std::unexpected(svc::daemon_rate_limited(0)), "Synchronizacja odłożona: limit KSeF, ponów za 1 min"},
        {std::unexpected(svc::daemon_rate_limited(61)), "Synchronizacja odłożona: limit KSeF, ponów za 2 min"},
        {std::unexpected(svc::daemon_shutting_down()), "Synchronizacja odrzucona: praca w tle się zamyka"},
        {std::unexpected(svc::daemon_conflict("Żadna firma")), "Synchronizacja odrzucona: Żadna firma"},
        {std::unexpected(svc::daemon_not_running()), "Nie udało się zlecić synchronizacji: praca w tle nie działa"},
        {std::unexpected(svc::daemon_status_error(500, "awaria")),
         "Nie udało się zlecić synchronizacji: praca w tle odpowiedziała 500: awaria"},
        // A cause that leaves the whole line 80 characters long keeps it; one more, and the line says less of
        // what it did, not of why.
        {std::unexpected(svc::daemon_connection_error(std::string(43, 'x'))),
         "Nie udało się zlecić synchronizacji: " + std::string(43, 'x')},
        {std::unexpected(svc::daemon_connection_error(std::string(44, 'x'))),
         "Synchronizacja niezlecona: " + std::string(44, 'x')},
        {std::unexpected(svc::daemon_connection_error("praca w tle nie odpowiedziała na czas " + std::string(60, 'x'))),
         "Synchronizacja niezlecona: praca w tle nie odpowiedziała na czas…"},
    };
    for (const auto& c : cases) {
        TrayNotes notes;
        note_sync_result(notes, c.outcome);
        EXPECT_EQ(notes.last_action_message, c.sync_text);
    }
    TrayNotes notes;
    note_stop_result(notes, std::unexpected(svc::daemon_token_refused()));
    EXPECT_EQ(notes.last_action_message, "Nie udało się zatrzymać pracy w tle: token z daemon.json odrzucony");
    // A stop that succeeded leaves no message and also removes the one from the failed attempt
    // before it.
    note_stop_result(notes, {});
    EXPECT_EQ(notes.last_action_message, std::nullopt);
}

// record_status_result returns a line to log only when the outcome differs from the one before, so
// a service that stays away, asked again and again, fills the log with one line per cause.
TEST(TrayShared, StatusResultsLogChangesOnceAndPostsCarryTheState) {
    // Declared before the shared object because the callback stores into it by reference.
    std::vector<TrayView> posted;
    TrayShared shared("/data", [&](TrayView view) {
        posted.push_back(std::move(view));
        return true;
    });
    using Level = app_lib::log::Level;
    const std::expected<svc::DaemonStatus, std::string> failure = std::unexpected(std::string("demon nie działa"));
    EXPECT_EQ(shared.record_status_result(failure), (LogLine{Level::Warn, "GET /status: demon nie działa"}));
    // The same failure twice in a row is reported once; a different text, as in the next step,
    // counts as news.
    EXPECT_EQ(shared.record_status_result(failure), std::nullopt);
    EXPECT_EQ(shared.record_status_result(std::unexpected(std::string("inny"))),
              (LogLine{Level::Warn, "GET /status: inny"}));
    EXPECT_EQ(shared.record_status_result(received({}).status), (LogLine{Level::Info, "połączono z demonem"}));
    EXPECT_EQ(shared.record_status_result(received({}).status), std::nullopt);
    // After a success the same failure is logged again.
    EXPECT_EQ(shared.record_status_result(std::unexpected(std::string("inny"))),
              (LogLine{Level::Warn, "GET /status: inny"}));

    // The step before was a failure, so this success is a change and there is a line to read. It
    // also leaves a status in place for the posts that follow.
    EXPECT_EQ(shared.record_status_result(received({}).status)->message, "połączono z demonem");
    // Recording an action's result only changes the notes. Nothing is posted until post_tray_view
    // is called, as the count of one below confirms.
    shared.record_action_result(TrayAction::SyncNow, {});
    shared.post_tray_view();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(shown(posted.back()).back(), "Synchronizacja zlecona");
    // Drops the status together with the notes, so the next view is the one without a service and
    // the action message is gone as well.
    shared.reset_tray_state();
    shared.post_tray_view();
    EXPECT_EQ(shown(posted.back()), std::vector<std::string>{"Praca w tle niedostępna"});
}

// The order to keep is offer, then apply, then applied. Before the icon exists an offer only
// stores the view; afterwards it returns a change if the view differs from the one shown.
TEST(TrayUi, ViewsWaitForTheIconThenOnlyChangesApply) {
    TrayUiState state;
    TrayView early = build_tray_view(received({company(1, "A", 1)}), TrayNotes{}, now);
    EXPECT_EQ(state.offer(build_tray_view(std::nullopt, TrayNotes{}, now)), std::nullopt);
    EXPECT_EQ(state.offer(early), std::nullopt);
    // The icon is created with the latest view that arrived before it.
    const TrayView start = state.start_view(now);
    // The second view offered replaced the first, which was never shown.
    EXPECT_EQ(start, early);
    state.icon_created(start);
    // The icon already shows this view, so there is nothing to apply.
    EXPECT_EQ(state.offer(early), std::nullopt);

    // Differs in the tooltip alone, so the icon's image need not be drawn again, and the change
    // says so.
    TrayView other_tooltip = early;
    other_tooltip.tooltip = "Tolvka: inne";
    auto change = state.offer(other_tooltip);
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->badge_changed);
    // The last argument tells whether the image could be set. The state takes the view as shown
    // only through this call.
    state.applied(other_tooltip, *change, true);

    TrayView no_badge = other_tooltip;
    no_badge.badge = false;
    change = state.offer(no_badge);
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->badge_changed);
    // The image failed: the shown view keeps its dot, so the next differing view tries again.
    state.applied(no_badge, *change, false);
    // Keeps the badge off as in the view before and adds a line. The badge still counts as
    // changed, because the icon goes on showing the dot it failed to remove.
    TrayView next = no_badge;
    next.lines.push_back("x");
    change = state.offer(next);
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->badge_changed);
}

// Views posted faster than the loop takes them: one waits, the latest; the
// loop takes at most one a second and is told how long to wait for the next.
TEST(TrayUi, PostedViewsWaitOneAtATimeAndAreTakenAtMostOnceASecond) {
    ViewPacer pacer;
    // Times are passed to take() as offsets from this moment, so the pacing is tested without
    // waiting.
    const auto start = ViewPacer::Clock::now();
    const auto view = [](const char* line) { return TrayView{"", {line}, false, false, false}; };
    // take() answers with a view, a time to wait or nothing. Anything but a view becomes "-",
    // which no posted line equals.
    const auto taken_line = [](const auto& taken) {
        const auto* v = std::get_if<TrayView>(&taken);
        return v ? v->lines.front() : std::string("-");
    };
    // True tells the caller to wake the loop. While a view is still waiting, a further post
    // replaces it and needs no second wake-up.
    EXPECT_TRUE(pacer.post(view("1")));
    EXPECT_FALSE(pacer.post(view("2"))); // the loop is to look already
    EXPECT_EQ(taken_line(pacer.take(start)), "2");
    // The slot is empty now, so there is neither a view nor a time to wait for, even though the
    // last one was taken at this very moment.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pacer.take(start)));
    // 998 posts within the same second; the last is the one expected when the second is over.
    for (int i = 3; i <= 1000; ++i) pacer.post(view(std::to_string(i).c_str()));
    auto early = pacer.take(start + 400ms);
    ASSERT_TRUE(std::holds_alternative<std::chrono::milliseconds>(early));
    // The last view was taken at the start, so 400 ms later 600 ms of the second remain. Asking
    // too early does not use up the waiting view.
    EXPECT_EQ(std::get<std::chrono::milliseconds>(early), 600ms);
    EXPECT_EQ(taken_line(pacer.take(start + 1s)), "1000");
    // Taking the view emptied the slot, so the next post has to wake the loop again.
    EXPECT_TRUE(pacer.post(view("1001")));
}

TEST(TrayTexts, CountsTruncationAndMenuEscapes) {
    EXPECT_EQ(format_counts(0, 0), "nic nowego");
    EXPECT_EQ(format_counts(3, 0), "nowe 3");
    EXPECT_EQ(format_counts(0, 2), "do wysłania 2");
    // The formatter prints a negative count as it is; it is the view that treats such counts as
    // none before formatting.
    EXPECT_EQ(format_counts(-1, 2), "nowe -1, do wysłania 2");
    EXPECT_EQ(truncate_with_ellipsis("żółć", 4), "żółć");
    // Counted in characters, not bytes: three letters and the ellipsis make four, although the
    // letters take two bytes each.
    EXPECT_EQ(truncate_with_ellipsis("żółćx", 4), "żół…");
    // Each underscore is doubled so that a menu label shows it rather than reading it as the sign
    // of a shortcut letter; the two at the end become four. The ampersand needs no escape.
    EXPECT_EQ(escape_menu_text("A & B_C__"), "A & B__C____");
}

// The step of the synchronisation under way stands beside its company, from
// the progress events, until the synchronisation ends.
TEST(TrayNotes, TheStepOfASynchronisationFollowsItsProgressEvents) {
    const auto json = [](const char* text) { return nlohmann::json::parse(text); };
    struct Case {
        const char* payload;
        std::optional<std::string> text;
    };
    // The later part of the test uses rows 1 and 3 by index, so new cases belong after them. A
    // step or kind that is not known, a wait without its seconds, or a payload that is not an
    // object gives no text.
    const Case cases[] = {
        {R"({"kind":"step","step":"ordering_export","subject_type":"Subject2","waited_secs":0})",
         "zamawiam paczkę faktur w KSeF"},
        {R"({"kind":"step","step":"waiting_for_package","subject_type":"Subject2","waited_secs":12})",
         "czekam na paczkę z KSeF (12 s)"},
        {R"({"kind":"step","step":"downloading_package","subject_type":"Subject1","waited_secs":15})",
         "pobieram paczkę z KSeF"},
        {R"({"kind":"invoice_progress","processed":6,"total":12,"subject_type":"Subject2"})",
         "zapisuję faktury: 6 z 12"},
        {R"({"kind":"window_start","window_index":2,"subject_type":"Subject1"})", "pobieram starsze faktury: okres 2"},
        {R"({"kind":"step","step":"sleeping","subject_type":"Subject2","waited_secs":1})", std::nullopt},
        {R"({"kind":"step","step":"waiting_for_package","subject_type":"Subject2"})", std::nullopt},
        {R"({"kind":"later"})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_progress_text(json(c.payload)), c.text) << c.payload;

    TrayNotes notes;
    EXPECT_EQ(note_daemon_event(notes, "ksef:background-sync-started", json(R"({"company_id":7})")),
              StatusRefresh::None);
    EXPECT_EQ(note_daemon_event(notes, "ksef:sync-progress", json(cases[1].payload)), StatusRefresh::None);
    // The progress event names no company. The step lands on company 7 because the start event
    // did, and company 8 stays without one.
    auto status = received({company(7, "Firma"), company(8, "Druga")});
    EXPECT_EQ(shown(build_tray_view(status, notes, now)),
              lines({"Firma: nic nowego", "Firma: czekam na paczkę z KSeF (12 s)", "Druga: nic nowego"}));
    // A payload it does not read leaves the step as it was.
    note_daemon_event(notes, "ksef:sync-progress", json(R"({"kind":"later"})"));
    // An event from a newer service may carry a kind that is not known here, and the last step
    // understood is then better than none.
    EXPECT_EQ(notes.sync_step, "czekam na paczkę z KSeF (12 s)");
    note_daemon_event(notes, "ksef:background-sync-done", json(R"({"company_id":7})"));
    EXPECT_EQ(notes.sync_step, std::nullopt);
    EXPECT_EQ(shown(build_tray_view(status, notes, now)), lines({"Firma: nic nowego", "Druga: nic nowego"}));
    note_daemon_event(notes, "ksef:background-sync-started", json(R"({"company_id":8})"));
    note_daemon_event(notes, "ksef:sync-progress", json(cases[3].payload));
    // A synchronisation that fails ends the step just as a finished one does; otherwise the old
    // step would stay on the company's line.
    note_daemon_event(notes, "ksef:background-sync-error", json(R"({"company_id":8,"message":"x"})"));
    EXPECT_EQ(notes.sync_step, std::nullopt);
}

/*
 * Follows a request left in pending_action.json until it becomes a front-end event. Two triggers
 * can handle the file: a direct call to take_pending_action, which stands for window focus, and a
 * background watcher on the folder. A delivered request is deleted, and one with invalid content
 * is moved to a .bak file with a warning. One that cannot be read or delivered stays where it is
 * for the next trigger. The last two tests run the watcher thread, so they poll with a time limit
 * instead of checking at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/pending_action.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/util.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using app_lib::log::Level;
using test_support::LogCapture;

namespace {

constexpr const char* pending_action_target = "app_lib::startup::pending_action";

// Keeps delivered events in order of arrival. The mutex is needed because the watcher thread, the
// focus thread and the test body can all reach the list at the same time.
class RecordingFrontend final : public startup::FrontendEmitter {
  public:
    Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
        // A slow front-end widens the window in which two triggers could overlap.
        std::this_thread::sleep_for(delay);
        // A refusal returns before anything is recorded, so events() counts successful deliveries
        // only.
        if (refuse) return fail("okno zamkniete");
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        return {};
    }
    // Returns a copy made under the lock; a reference could be read while another thread appends.
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::atomic<bool> refuse{false};
    // Unlike refuse this is not atomic, so set it before a second thread can call emit.
    std::chrono::milliseconds delay{0};

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class PendingAction : public ::testing::Test {
  protected:
    fs::path file() const { return dir_.path() / "pending_action.json"; }
    fs::path backup() const { return dir_.path() / "pending_action.json.bak"; }
    void write(std::string_view text) { MUST(util::write_file_atomic(file(), text)); }
    // Runs one trigger on the calling thread, so its effects can be checked as soon as it returns.
    void take() { startup::take_pending_action(*frontend_, dir_.path()); }

    test_support::TempDir dir_;
    // Shared ownership because the watcher is handed the pointer itself, while take() passes just
    // a reference.
    std::shared_ptr<RecordingFrontend> frontend_ = std::make_shared<RecordingFrontend>();
};

TEST_F(PendingAction, NoFileIsSilent) {
    LogCapture capture;
    take();
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(frontend_->events().empty());
}

TEST_F(PendingAction, ValidRequestsAreEmittedThenDeleted) {
    // Key order and unknown keys make no difference, and the event payload is the bare id 7, not
    // an object around it.
    const std::pair<const char*, std::pair<std::string, nlohmann::json>> cases[] = {
        {R"({"action":"edit_invoice","invoice_id":7,"extra":1})", {"invoice:open-editor", 7}},
        {R"({"invoice_id":7,"action":"edit_invoice"})", {"invoice:open-editor", 7}},
    };
    for (const auto& [text, expected] : cases) {
        write(text);
        take();
        EXPECT_FALSE(fs::exists(file())) << text;
        ASSERT_FALSE(frontend_->events().empty());
        EXPECT_EQ(frontend_->events().back(), expected) << text;
    }
    // A draft reaches the front-end as the payload record renders it: unknown keys are gone.
    write(R"({"payload":{"invoice_number":"FV/1","issue_date":"2026-01-02","line_items":[],"stray":1},)"
          R"("action":"draft_invoice"})");
    take();
    EXPECT_FALSE(fs::exists(file()));
    auto events = frontend_->events();
    // Two edit requests from the loop plus this draft.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].first, "invoice:open-draft");
    EXPECT_EQ(events[2].second["invoice_number"], "FV/1");
    EXPECT_EQ(events[2].second["issue_date"], "2026-01-02");
    EXPECT_FALSE(events[2].second.contains("stray"));
    // The backup belongs to invalid content; a delivered request leaves none.
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(PendingAction, InvalidContentMovesAside) {
    // Values are not converted: the string "7" and the number 1.5 are both refused as ids.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, and gets a
    // message of its own.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"action":"edit_invoice","invoice_id":"7"})", "invalid type: string \"7\", expected i64"},
        {R"({"action":"open_invoice","invoice_id":7})",
         "unknown variant `open_invoice`, expected `edit_invoice` or `draft_invoice`"},
        {R"({"invoice_id":7})", "missing field `action`"},
        {R"({"action":"edit_invoice","invoice_id":7,"invoice_id":8})", "duplicate field `invoice_id`"},
        {R"({"action":"edit_invoice","invoice_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"action":"edit_invoice","invoice_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"action":"draft_invoice","payload":"x"})",
         "invalid type: string \"x\", expected struct CreateInvoicePayload"},
        {R"({"action":"draft_invoice","payload":{"line_items":[]}})", "missing field `issue_date`"},
        {R"({"action":"draft_invoice"})", "missing field `payload`"},
    };
    for (const auto& [text, error] : cases) {
        // A backup left by the previous case would add an overwrite warning and break the count of
        // one record below. Removing a file that does not exist is no error, so the first round
        // passes as well.
        fs::remove(backup());
        write(text);
        LogCapture capture;
        take();
        EXPECT_TRUE(
            capture.contains(Level::Warn, pending_action_target,
                             fmt::format("pending_action.json: niepoprawna struktura: {}. Zawartosc: {}", error, text)))
            << text;
        EXPECT_EQ(capture.records().size(), 1u) << text;
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(test_support::read_file(backup()), text);
    }
    // Empty files and text that is not JSON go the same way.
    for (const char* text : {"", "not json"}) {
        write(text);
        LogCapture capture;
        take();
        // The backup is deliberately left in place here, so each round logs two records: the
        // overwrite warning and the one about the content. In the second round the existing backup
        // is the empty file from the first.
        ASSERT_EQ(capture.records().size(), 2u) << text;
        EXPECT_TRUE(capture.contains(Level::Warn, pending_action_target,
                                     "Nadpisywanie istniejacego pliku pending_action.json.bak"));
        EXPECT_EQ(test_support::read_file(backup()), text);
    }
    // Covers every case above: none of the invalid requests reached the front-end.
    EXPECT_TRUE(frontend_->events().empty());
}

TEST_F(PendingAction, UnreadableOrUndeliveredRequestsStay) {
    // The byte 0xff never occurs in valid UTF-8, so reading fails before any JSON is parsed.
    write("{\"action\":\"edit_invoice\",\"invoice_id\":7,\"x\":\"\xff\"}");
    LogCapture capture;
    take();
    EXPECT_TRUE(capture.contains(Level::Warn, pending_action_target,
                                 "Nie udalo sie odczytac pending_action.json: stream did not contain valid UTF-8"));
    // Unlike content that was read and found invalid, an unreadable file is not moved aside.
    EXPECT_TRUE(fs::exists(file()));

    // Replaces the unreadable file left by the first half of the test.
    write(R"({"action":"edit_invoice","invoice_id":7})");
    frontend_->refuse = true;
    take();
    EXPECT_TRUE(capture.contains(Level::Error, pending_action_target,
                                 "Nie udalo sie wyemitowac invoice:open-editor: okno zamkniete"));
    EXPECT_TRUE(fs::exists(file()));
    // The next focus offers it again.
    frontend_->refuse = false;
    take();
    EXPECT_FALSE(fs::exists(file()));
    // One event, because the refused attempt was not recorded.
    EXPECT_EQ(frontend_->events().size(), 1u);
}

TEST_F(PendingAction, EachRequestIsDeliveredOnceUnderBothTriggers) {
    // Set before the watcher exists, since delay is a plain field. The 30 ms fall between reading
    // the request and deleting it, which is where a second trigger could pick up the same file.
    frontend_->delay = std::chrono::milliseconds(30);
    LogCapture capture;
    auto watcher = startup::spawn_pending_action_watcher(frontend_, dir_.path());
    // Waits up to 200 x 5 ms, one second, for the watcher to report that it is running.
    for (int i = 0; i < 200 && !capture.any_message_contains("File watcher uruchomiony na"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(
        capture.contains(Level::Info, pending_action_target, "File watcher uruchomiony na " + dir_.path().string()));

    // Window focus keeps firing while the watcher reacts to each write.
    std::atomic<bool> done{false};
    // Calls take() without a pause, so nearly every write meets both triggers.
    std::jthread focus([&] {
        while (!done) take();
    });
    for (int n = 1; n <= 5; ++n) {
        write(fmt::format(R"({{"action":"edit_invoice","invoice_id":{}}})", n));
        // The next request is written only once this file is gone, otherwise it could overwrite
        // one not yet delivered. The limit is 400 x 5 ms, two seconds.
        for (int i = 0; i < 400 && fs::exists(file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(fs::exists(file()));
    }
    done = true;
    // Joining first ensures that no focus call is still running when the events are read.
    focus.join();
    auto events = frontend_->events();
    // Exactly five: a sixth would mean that both triggers delivered the same request.
    ASSERT_EQ(events.size(), 5u);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(events[n - 1].second, n);
}

// take() is not called here, so any event must come from the watcher.
TEST_F(PendingAction, WatcherReactsOnlyToTheExactName) {
    auto watcher = startup::spawn_pending_action_watcher(frontend_, dir_.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const char* request = R"({"action":"edit_invoice","invoice_id":3})";
    // The content is valid under both names, so only the file name can keep the watcher from
    // acting.
    MUST(util::write_file_atomic(dir_.path() / "Pending_action.json", request));
    MUST(util::write_file_atomic(dir_.path() / "pending_action.json.bak", request));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(frontend_->events().empty());

    // The right name must still work; without this step a watcher that never started would pass
    // the check above.
    write(request);
    for (int i = 0; i < 400 && frontend_->events().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(frontend_->events().size(), 1u);
    EXPECT_EQ(frontend_->events()[0].first, "invoice:open-editor");
}

} // namespace

// What KSeF answers a send's status polls binds every door that sends an
// invoice alike: the window's send (in this process), the console's
// `send --local --invoice-id` and its queue form, and the service's
// "/send-now". A 401 renews the access once in the polling and the poll
// after it keeps its pause; a 401 that stays is the invoice's error; a 429 is
// the NIP's block, kept where every process sees it, and no later call of
// any process reaches KSeF while it lasts.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "commands/ksef_send.hpp"
#include "console_send_fixture.hpp"
#include "ksef_peer/state.hpp"
#include "util/time.hpp"

namespace ksef_answers_test {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds poll_interval{100};

enum class SendDoor { Window, ConsoleInvoice, ConsoleQueue, Service };

std::string door_name(SendDoor door) {
    switch (door) {
    case SendDoor::Window: return "Window";
    case SendDoor::ConsoleInvoice: return "ConsoleInvoice";
    case SendDoor::ConsoleQueue: return "ConsoleQueue";
    case SendDoor::Service: return "Service";
    }
    return "?";
}

// One way KSeF answers the status polls, and what must come of it.
struct PollAnswer {
    const char* name;
    std::vector<ksef_peer::Fault> faults;
    const char* status;                        // the invoice's afterwards
    std::optional<std::string> error;          // its ksef_send_error, exactly (none: NULL)
    int polls;                                 // status polls KSeF was asked
    int renewals;                              // token renewals after the first poll
    std::optional<std::chrono::seconds> block; // the NIP's block it leaves
};

const std::string polls_route = "GET /sessions/*/invoices/";

// The renewal's first request: after the three of the log-in (challenge, token, redeem).
ksef_peer::Fault renewal_fault(ksef_peer::Fault fault) {
    fault.skip = 3;
    return fault;
}

const PollAnswer poll_answers[] = {
    {"Every401",
     {ksef_peer::Fault::server_error(polls_route, 401, ksef_peer::ErrorBody::Empty, 1000)},
     "pending",
     "KSeF nie przyjął tokenu dostępu programu (HTTP 401).",
     6,
     1,
     std::nullopt},
    {"One401",
     {ksef_peer::Fault::server_error(polls_route, 401, ksef_peer::ErrorBody::Empty)},
     "accepted",
     std::nullopt,
     2,
     1,
     std::nullopt},
    {"LongRetryAfter", {ksef_peer::Fault::rate_limited(polls_route, "120")}, "pending", std::nullopt, 1, 0, 120s},
    // The shortest block is a minute, whatever KSeF asked for.
    {"ShortRetryAfter", {ksef_peer::Fault::rate_limited(polls_route, "5")}, "pending", std::nullopt, 1, 0, 60s},
    // KSeF's 429 met by the renewal after a 401 of a poll.
    {"RenewalRetryAfter",
     {ksef_peer::Fault::server_error(polls_route, 401, ksef_peer::ErrorBody::Empty),
      renewal_fault(ksef_peer::Fault::rate_limited("POST /auth/", "120"))},
     "pending",
     std::nullopt,
     1,
     1,
     120s},
};

void PrintTo(SendDoor door, std::ostream* out) { *out << door_name(door); }
void PrintTo(const PollAnswer& answer, std::ostream* out) { *out << answer.name; }

bool is_poll(const ksef_peer::JournalEntry& entry) {
    static const std::regex poll("^GET /sessions/[^/]+/invoices/[^/]+$");
    return std::regex_match(ksef_peer::route_key(entry.method, entry.path), poll);
}
// The first request of a renewal: the refresh, or the challenge of a full authentication.
bool begins_renewal(const ksef_peer::JournalEntry& entry) {
    const auto key = ksef_peer::route_key(entry.method, entry.path);
    return key == "POST /auth/token/refresh" || key == "POST /auth/challenge";
}
bool is_auth(const ksef_peer::JournalEntry& entry) {
    return ksef_peer::route_key(entry.method, entry.path).find(" /auth/") != std::string::npos;
}

class KsefAnswers : public cli_test::ConsoleSend,
                    public ::testing::WithParamInterface<std::tuple<SendDoor, PollAnswer>> {
  protected:
    void SetUp() override {
        ConsoleSend::SetUp();
        // The service's own loop stays idle; only what the test orders goes.
        execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    }
    void TearDown() override {
        service_.reset();
        ConsoleSend::TearDown();
    }

    // The invoice sent through the door; what the door answered, in words.
    std::string send_through(SendDoor door, std::int64_t id) {
        switch (door) {
        case SendDoor::Window: {
            const app_lib::commands::ServiceProbe none = [](const app_lib::app_state::AppState&) {
                return std::nullopt;
            };
            auto sent = app_lib::commands::ksef_send::send_invoice_handing_off(*state_, sink_, none, {}, id);
            return sent ? sent->error.value_or("") : sent.error().text();
        }
        case SendDoor::ConsoleInvoice: {
            auto sent = run({"send", "--local", "--invoice-id", std::to_string(id)});
            return sent.out + sent.err;
        }
        case SendDoor::ConsoleQueue: {
            auto sent = run({"send", "--local"});
            return sent.out + sent.err;
        }
        case SendDoor::Service: {
            if (!service_) {
                service_ = std::make_unique<cli_test::ServiceProcess>(temp_.path());
                info_ = service_->wait_for_endpoint();
                EXPECT_TRUE(info_) << test_support::read_file(temp_.path() / "serve.err");
                if (!info_) return "";
            }
            httplib::Client client("127.0.0.1", *info_->port);
            client.set_read_timeout(120, 0);
            auto sent = client.Post("/send-now", {{"Authorization", "Bearer " + info_->token->reveal()}},
                                    fmt::format(R"({{"invoice_id":{}}})", id), "application/json");
            EXPECT_TRUE(sent);
            if (!sent) return "";
            const auto body = nlohmann::json::parse(sent->body, nullptr, false);
            return fmt::format("{} {}", sent->status,
                               body.is_object() && body.contains("error") && body["error"].is_string()
                                   ? body["error"].get<std::string>()
                                   : sent->body);
        }
        }
        return "";
    }

    // What each door says when it refuses to call KSeF during a block of `minutes`.
    static std::string refusal_of(SendDoor door, int minutes) {
        const std::string send_words =
            fmt::format("KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. {} min.", minutes);
        const std::string block_words =
            fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.", minutes);
        switch (door) {
        case SendDoor::Window:
        case SendDoor::ConsoleInvoice: return send_words;
        case SendDoor::ConsoleQueue: return "Kolejka nie ruszyła: " + block_words + " Spróbuj ponownie później.";
        case SendDoor::Service: return "429 " + block_words;
        }
        return "";
    }

    std::unique_ptr<cli_test::ServiceProcess> service_;
    std::optional<app_lib::daemon::DaemonInfo> info_;
    const test_support::ScopedEnv interval_{"TOLVKA_KSEF_POLL_INTERVAL_MS", std::to_string(poll_interval.count())};
};

} // namespace ksef_answers_test

using namespace ksef_answers_test;

TEST_P(KsefAnswers, BindEveryDoorAlike) {
    const auto& [door, answer] = GetParam();
    const auto id = invoice("FV/A/1");
    peer().clear_journal();
    for (const auto& fault : answer.faults) peer().add_fault(fault);
    const auto before = app_lib::util::now();
    const std::string said = send_through(door, id);
    const auto after = app_lib::util::now();

    EXPECT_EQ(column(id, "ksef_status"), answer.status) << said;
    const auto error = column(id, "ksef_send_error");
    if (answer.block) {
        // The invoice says that KSeF holds it and when its status is asked
        // again: by the work of the service, or by the user who sends it again.
        ASSERT_TRUE(error) << said;
        const std::string then = door == SendDoor::Service ? "Program sprawdzi jej status sam około {}."
                                                           : "Sprawdź jej status, wysyłając ją ponownie po {}.";
        const std::string start = "KSeF ograniczył liczbę zapytań, zanim podał status faktury, którą już otrzymał. ";
        EXPECT_TRUE(
            *error ==
                start + fmt::format(fmt::runtime(then), app_lib::util::local_clock_time(before + *answer.block)) ||
            *error == start + fmt::format(fmt::runtime(then), app_lib::util::local_clock_time(after + *answer.block)))
            << *error;
    } else {
        EXPECT_EQ(error, answer.error) << said;
    }

    // The polls and the renewals as KSeF saw them: at most one renewal, and
    // every poll at least the pause after the poll or the renewal before it.
    int polls = 0, renewals = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::optional<std::chrono::steady_clock::duration> shortest_pause;
    for (const auto& entry : peer().journal()) {
        if (is_poll(entry)) {
            if (last)
                shortest_pause =
                    std::min(shortest_pause.value_or(entry.answered_at - *last), entry.answered_at - *last);
            ++polls;
            last = entry.answered_at;
        } else if (polls > 0 && is_auth(entry)) {
            renewals += begins_renewal(entry);
            last = entry.answered_at;
        }
    }
    EXPECT_GE(shortest_pause.value_or(poll_interval), poll_interval);
    EXPECT_EQ(polls, answer.polls) << said;
    EXPECT_EQ(renewals, answer.renewals) << said;

    if (!answer.block) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_rate_limits"), 0);
        return;
    }
    // The block, where every process on the database sees it.
    ASSERT_EQ(count("SELECT COUNT(*) FROM ksef_rate_limits"), 1);
    const auto until = app_lib::util::parse_rfc3339(scalar_text("SELECT blocked_until FROM ksef_rate_limits"));
    ASSERT_TRUE(until);
    EXPECT_GE(*until, before + *answer.block - 1s);
    EXPECT_LE(*until, after + *answer.block + 1s);

    // While it lasts, no request goes to KSeF for the NIP: not through the
    // same door again, nor from another process.
    const int minutes = static_cast<int>(answer.block->count() / 60);
    const SendDoor other = door == SendDoor::Window ? SendDoor::ConsoleInvoice : SendDoor::Window;
    for (const SendDoor again : {door, other}) {
        SCOPED_TRACE(door_name(again));
        const auto next = invoice(fmt::format("FV/A/{}", door_name(again)));
        peer().clear_journal();
        const std::string refused = send_through(again, next);
        EXPECT_NE(refused.find(refusal_of(again, minutes)), std::string::npos) << refused;
        EXPECT_EQ(column(next, "ksef_status"), "ready_to_send");
        const auto asked = peer().journal();
        EXPECT_TRUE(asked.empty()) << ksef_peer::route_key(asked[0].method, asked[0].path);
    }
}

INSTANTIATE_TEST_SUITE_P(, KsefAnswers,
                         ::testing::Combine(::testing::Values(SendDoor::Window, SendDoor::ConsoleInvoice,
                                                              SendDoor::ConsoleQueue, SendDoor::Service),
                                            ::testing::ValuesIn(poll_answers)),
                         [](const ::testing::TestParamInfo<std::tuple<SendDoor, PollAnswer>>& info) {
                             return door_name(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

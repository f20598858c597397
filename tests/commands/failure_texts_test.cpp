// What the user reads after KSeF failed: each of the KSeF peer's fault cases
// is met by a background synchronisation, a send-queue pass and the window's
// synchronisation, and every text that the window, the tray and the stored
// reasons can show afterwards is read back. None of them may hold a
// library's or a peer's English words, and none may be cut inside a word.
#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "background/auto_sync.hpp"
#include "background/ready_queue.hpp"
#include "commands/dispatcher.hpp"
#include "commands/ksef.hpp"
#include "daemon/status.hpp"
#include "db/sqlite.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef_peer/forwarder.hpp"
#include "support/service_at_peer.hpp"
#include "tray/view.hpp"

namespace {

namespace db = app_lib::db;
using app_lib::core_events::CoreEvent;
using namespace std::chrono_literals;

// Words that only an English text of libcurl, of an HTTP reason phrase or of
// the client itself would bring; the program's own texts are Polish.
constexpr std::string_view tell_tale_words[] = {
    "error",       "failed",       "failure",   "connect",  "connection",   "couldn",  "server",   "timed",
    "timeout",     "operation",    "reply",     "received", "milliseconds", "bytes",   "response", "parse",
    "unavailable", "unauthorized", "forbidden", "internal", "gateway",      "bad",     "request",  "found",
    "unknown",     "url",          "empty",     "invalid",  "network",      "limited", "retry",    "service"};

bool is_letter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }

constexpr std::string_view ellipsis = "…";

// The words of a text in lower case; an ellipsis ends a word.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        const bool cut = text.substr(at).starts_with(ellipsis);
        if (!cut && (is_letter(c) || c == '\'')) {
            word.push_back(static_cast<char>(std::tolower(c)));
            continue;
        }
        if (!word.empty()) words.push_back(std::exchange(word, {}));
        if (cut) at += ellipsis.size() - 1;
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The tell-tale words a text holds.
std::vector<std::string> english_in(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& word : words_of(text))
        for (auto tell_tale : tell_tale_words)
            if (word == tell_tale || word.starts_with(std::string(tell_tale) + "'")) found.push_back(word);
    return found;
}

// The part of a word before an ellipsis that the whole text (`source`) does
// not hold as a word of its own: a cut inside that word.
std::optional<std::string> cut_inside_word(std::string_view shown, std::string_view source) {
    for (auto at = shown.find(ellipsis); at != std::string_view::npos; at = shown.find(ellipsis, at + 1)) {
        std::size_t start = at;
        while (start > 0 && is_letter(static_cast<unsigned char>(shown[start - 1]))) --start;
        if (start == at) continue;
        const std::string piece(shown.substr(start, at - start));
        const auto source_words = words_of(source);
        std::string lower;
        for (unsigned char c : piece) lower.push_back(static_cast<char>(std::tolower(c)));
        if (std::find(source_words.begin(), source_words.end(), lower) == source_words.end()) return piece;
    }
    return std::nullopt;
}

class FailureTexts : public test_support::ServiceAtPeerTest {
  protected:
    FailureTexts() {
        state_ = app_lib::app_state::new_app_state(pool_, db::KsefEnvironment::Test, app_data_dir(), 1);
        invoice_ = ready_invoice("FV 1/12/2026");
    }
    ~FailureTexts() override {
        state_->ksef_session.client.write([](auto& slot) { slot.reset(); });
        state_->background.wait_idle();
        state_.reset();
        if (forwarder_) forwarder_->stop();
    }

    // The program's client goes to the peer through a forwarder, giving up
    // after `timeout`; the company is logged in and the Ministry's keys are
    // known already.
    void through_forwarder(std::chrono::milliseconds timeout = 5000ms) {
        forwarder_ = MUST(ksef_peer::Forwarder::start(peer_->port()));
        auto client = MUST(app_lib::ksef::to_result(
            app_lib::ksef::new_ksef_client(db::KsefEnvironment::Test, forwarder_->origin() + "/api/v2",
                                           {.timeout = timeout, .pause = [](std::chrono::milliseconds) {}})));
        state_->ksef_session.client.write([&](auto& slot) { slot = client; });
        MUST(app_lib::ksef::to_result(app_lib::ksef::token_encryption_key(*client)));
        MUST(app_lib::ksef::to_result(app_lib::ksef::symmetric_key_encryption_key(*client)));
        MUST(app_lib::ksef::orchestration::ensure_session(app_lib::ksef::orchestration::auth_parts(*state_), 1));
    }

    std::optional<std::string> text_of(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        const auto row = MUST(connection->query_optional(
            query, [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }));
        return row ? *row : std::nullopt;
    }

    // Every text the user can read after the three runs, by where it shows.
    std::vector<std::pair<std::string, std::string>> run_and_collect() {
        std::vector<std::pair<std::string, std::string>> texts;
        auto sink = std::make_shared<app_lib::core_events::RecordingSink>();
        app_lib::background::BackgroundRequests requests;
        std::stop_source running;
        app_lib::background::run_auto_sync_pass(state_, sink, requests, app_lib::background::production_sync_services(),
                                                running.get_token());
        for (const auto& payload : sink->payloads_of(CoreEvent::KsefBackgroundSyncError))
            texts.emplace_back("background-sync-error", payload.value("message", ""));
        for (const auto& payload : sink->payloads_of(CoreEvent::KsefCredentialError))
            texts.emplace_back("credential-error event", payload.value("message", ""));

        app_lib::ksef::orchestration::process_ready_queues(*state_, *sink, 1, [](std::chrono::milliseconds) {});
        if (auto reason = text_of(fmt::format("SELECT ksef_send_error FROM invoices WHERE id = {}", invoice_)))
            texts.emplace_back("ksef_send_error", *reason);

        auto synced =
            app_lib::commands::sync_active_company(state_, sink, app_lib::ksef::orchestration::SyncDirection::Forward);
        if (!synced) {
            const app_lib::commands::CommandFailure reply(synced.error(), app_lib::commands::ErrorForm::Text);
            texts.emplace_back("command reply", reply.value.get<std::string>());
            sources_ += synced.error().text() + "\n";
        }

        if (auto stored = text_of("SELECT failures_json FROM ksef_last_sync_failures WHERE company_id = 1"))
            for (const auto& failure : nlohmann::json::parse(*stored)) {
                texts.emplace_back("sync failure", failure.value("message", ""));
                if (failure["details"].is_string()) texts.emplace_back("sync failure details", failure["details"]);
            }
        if (auto recorded = text_of("SELECT message FROM ksef_credential_errors WHERE company_id = 1"))
            texts.emplace_back("credential record", *recorded);

        const auto snapshot = MUST(app_lib::daemon::read_status_snapshot(*state_));
        const auto now = app_lib::util::now();
        const auto status = app_lib::daemon::status_at(snapshot, now);
        for (const auto& company : status.companies)
            if (company.last_sync_failure) texts.emplace_back("stored sync reason", *company.last_sync_failure);
        const auto view = tolvka_tray::build_tray_view(tolvka_tray::ReceivedStatus{status, now}, {}, now);
        for (const auto& line : view.lines)
            if (line.find("nie powiodła się") != std::string::npos) texts.emplace_back("tray line", line);
        return texts;
    }

    app_lib::app_state::SharedAppState state_;
    std::int64_t invoice_ = 0;
    std::unique_ptr<ksef_peer::Forwarder> forwarder_;
    // The whole texts that shown ones may be cut from.
    std::string sources_;
};

TEST_F(FailureTexts, NoLibraryWordsAndNoCutWordsAfterEachFaultOfKsef) {
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The network faults come after the log-in and the Ministry's keys, as
    // when the line goes down between two synchronisations.
    const Case cases[] = {
        {"refused connection",
         [this] {
             through_forwarder();
             forwarder_->stop();
         }},
        {"time-out",
         [this] {
             through_forwarder(500ms);
             peer_->add_fault(Fault::slow("", 1500ms, 1000));
         }},
        {"empty reply",
         [this] {
             through_forwarder();
             forwarder_->drop_answers("", 1000);
         }},
        {"503 with an HTML page", [this] { peer_->add_fault(Fault::server_error("", 503, ErrorBody::Html, 1000)); }},
        {"401 on every request after the log-in",
         [this] {
             for (const char* route : {"POST /invoices", "POST /sessions", "GET /invoices"})
                 peer_->add_fault(Fault::server_error(route, 401, ErrorBody::Empty, 1000));
         }},
        {"450: the token refused",
         [this] {
             ksef_peer::Account account;
             account.nip = test_support::service_company_nip;
             account.tokens = {"token"};
             account.refusal_code = 450;
             peer_->add_account(account);
         }},
        {"an API error body",
         [this] {
             for (const char* route : {"POST /invoices", "POST /sessions"})
                 peer_->add_fault(Fault::server_error(route, 400, ErrorBody::Json, 1000));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->clear_faults();
        ksef_peer::Account account;
        account.nip = test_support::service_company_nip;
        account.tokens = {"token"};
        peer_->add_account(account);
        sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send', ksef_send_error = NULL WHERE id = {};"
                        "DELETE FROM ksef_credential_errors; DELETE FROM ksef_last_sync_failures;"
                        "UPDATE company_config SET last_background_sync_at = NULL;",
                        invoice_));
        state_->background.wait_idle();
        state_ = app_lib::app_state::new_app_state(pool_, db::KsefEnvironment::Test, app_data_dir(), 1);
        if (forwarder_) forwarder_->stop();
        forwarder_.reset();
        c.arrange();

        sources_.clear();
        const auto texts = run_and_collect();
        EXPECT_FALSE(texts.empty());
        for (const auto& [where, text] : texts) sources_ += text + "\n";
        for (const auto& [where, text] : texts) {
            EXPECT_EQ(english_in(text), std::vector<std::string>{}) << where << ": " << text;
            EXPECT_EQ(cut_inside_word(text, sources_), std::nullopt) << where << ": " << text;
        }
    }
}

} // namespace

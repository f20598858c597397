// A company of the test environment's database with an AppState over it and
// the KSeF peer standing in for KSeF; the shared client's pauses are recorded
// (and may run a step of the test), never slept.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace ksef_auth_test {

// Keeps every direct front-end event as "name payload".
class RecordingFrontend final : public app_lib::startup::FrontendEmitter {
  public:
    // The mutex lets an emit and a take() come from different threads. Success is returned in
    // every case, so a command under test never meets a failing front end.
    app_lib::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + " " + payload.dump());
        return {};
    }
    // Empties the list as it hands it over, so a second call returns only the events emitted since
    // the first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The company rows and the peer's account both take the NIP and the token from here; the stored
// credentials must be ones the account lists.
inline constexpr const char* company_nip = "5265877635";
inline constexpr const char* peer_token = "peer-token-1";

class AccessTest : public test_support::KsefPeerTest {
  public:
    void SetUp() override {
        KsefPeerTest::SetUp();
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        state_ = app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, temp_.path(), 1);
        add_company(1);
        ksef_peer::Account account;
        account.nip = company_nip;
        account.tokens = {peer_token};
        // A certificate logs in for this account under the same subject, so tests issue theirs for
        // "VATPL-5265877635".
        account.certificate_subjects = {std::string("VATPL-") + company_nip};
        peer().add_account(account);
        // Comes last because it needs the peer's address and writes into the state created above.
        install_client();
    }

    // The client's kept-alive connections would hold the peer's stop.
    void TearDown() override {
        // Drops the fixture's reference only: a test that still holds its own copy of the state
        // would keep the client alive past this point.
        state_.reset();
        KsefPeerTest::TearDown();
    }

    // Must be called again whenever a test replaces state_, since the client lives in a slot of
    // that state.
    void install_client() {
        auto client = MUST(app_lib::ksef::to_result(app_lib::ksef::ksef_client_new(
            app_lib::db::KsefEnvironment::Test, peer().api_url(), {.pause = [this](std::chrono::milliseconds) {
                ++pauses_;
                // The hook is emptied before it is called, so it runs on the first pause only and
                // a pause inside the step can't start it again.
                if (on_pause_) std::exchange(on_pause_, nullptr)();
            }})));
        state_->ksef_session.client.write([&](auto& slot) { slot = client; });
    }

    // Takes several statements separated by semicolons, without bound values; the connection is
    // released on return.
    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }

    template <class... Args> void execute(const std::string& text, const Args&... args) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(text, args...));
    }

    // A NULL column comes back as nullopt.
    std::optional<std::string> stored_token(std::int64_t company_id) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(
            "SELECT ksef_token_encrypted FROM company_config WHERE id = ?",
            [](const app_lib::db::Row& row) -> app_lib::Result<std::optional<std::string>> { return row.opt_text(0); },
            company_id));
    }

    // A company with the peer account's NIP and its KSeF token stored protected.
    void add_company(std::int64_t id) {
        // The NIP is the same for every id, so two companies added here are two profiles of one
        // taxpayer.
        execute("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES (?, ?, ?, ?)", id,
                fmt::format("Firma {}", id), company_nip, MUST(app_lib::crypto::encrypt_stored_secret(peer_token)));
    }

    void store_certificate(std::int64_t company_id, const ksef_peer::IssuedCertificate& issued,
                           const std::string& type = "authentication") {
        const std::string der(issued.certificate_der.begin(), issued.certificate_der.end());
        // The issued key is under its own password; it is opened here because the table keeps it
        // as base64 protected like any stored secret.
        const auto key = MUST(app_lib::crypto::decrypt_encrypted_private_key(
            std::string(issued.encrypted_key_der.begin(), issued.encrypted_key_der.end()), issued.password));
        // The counter is never reset, so serial numbers stay distinct even after rows are deleted:
        // "authentication-1", then "offline-2".
        execute("INSERT INTO ksef_certificates (company_id, certificate_der_encrypted, private_key_encrypted, "
                "serial_number, enrollment_status, certificate_type) VALUES (?, ?, ?, ?, 'active', ?)",
                company_id, MUST(app_lib::crypto::encrypt_stored_secret(app_lib::crypto::base64_encode(der))),
                MUST(app_lib::crypto::encrypt_stored_secret(app_lib::crypto::base64_encode(key))),
                fmt::format("{}-{}", type, ++certificates_), type);
    }

    // Runs a command of the real table; the reply or the error value.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        app_lib::commands::CommandContext context;
        context.state = state_;
        context.app.frontend = frontend_;
        auto outcome =
            app_lib::commands::call_command(app_lib::commands::command_table(), context, tasks_, name, std::move(args));
        // A reply and an error come back as the same type, so callers compare a refusal's text
        // directly with ==.
        return outcome ? *outcome : outcome.error();
    }

    // The path is given without "/api/v2" and must match whole: "/auth/challenge" counts journal
    // entries for "/api/v2/auth/challenge".
    int requests(const std::string& method, const std::string& path) {
        int n = 0;
        for (const auto& request : peer().journal())
            if (request.method == method && request.path == "/api/v2" + path) ++n;
        return n;
    }

    // Declared before the pool and the state, so it is destroyed after them and the directory
    // outlives the database opened in it.
    test_support::TempDir temp_;
    app_lib::db::Pool pool_;
    app_lib::app_state::SharedAppState state_;
    std::shared_ptr<RecordingFrontend> frontend_ = std::make_shared<RecordingFrontend>();
    app_lib::commands::TaskPool tasks_{1};
    int pauses_ = 0;
    int certificates_ = 0;
    // Read at each pause, so a test can set it after the client is installed.
    std::function<void()> on_pause_;
};

} // namespace ksef_auth_test

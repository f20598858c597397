// A KSeF API (version 2) peer on 127.0.0.1 for tests, benchmarks and trying
// the programs without the real service: authentication by KSeF token and by
// XAdES signature, online sessions with schema checks, duplicates and UPOs,
// and encrypted export packages. It fails as the real service is known to:
// faults are set per route and counted in requests, so tests stay fast.
//
// Every peer owns its state; the keys are shared by all peers of a process.
// The control calls below may be made while the peer serves.
#pragma once

#include "crypto.hpp"
#include "package.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace ksef_peer {

using Clock = std::chrono::system_clock;

// A taxpayer that may authenticate, with the contexts it may act in.
struct Account {
    std::string nip;
    std::vector<std::string> internal_ids; // IDWew "NIP-NNNNN"
    std::vector<std::string> tokens;       // KSeF tokens accepted for the account
    // SERIALNUMBER values of authentication certificates ("VATPL-<NIP>", "PNOPL-<PESEL>").
    std::vector<std::string> certificate_subjects;
    // 415, 450 or 460: every authentication of the account ends refused with it.
    int refusal_code = 0;
    std::chrono::seconds access_token_lifetime{15 * 60};
    std::chrono::seconds refresh_token_lifetime{7 * 24 * 3600};
};

// An invoice already in KSeF's permanent storage, as exports deliver it.
struct SeededInvoice {
    std::string document;
    Clock::time_point permanent_storage;
    std::string ksef_number; // made up from the seller's NIP when empty
};

enum class FaultKind {
    RateLimited, // 429, with Retry-After as given (none when empty)
    ServerError, // `status` with an empty, HTML or JSON body
    Slow,        // the answer comes after `delay`
    LostAnswer,  // an invoice send is stored, then the connection is dropped unanswered
    ApiError,    // `status` with the API's error body (`code`, `description`, `detail`)
    Cancelled,   // an invoice send is answered, but the invoice ends with status 550 and is not stored
    Hold,        // the request waits, unanswered, until release_held() (or the peer stops)
    Restart,     // an invoice send is answered, then KSeF restarts and forgets its sessions (`kept`: the invoice stays)
};

enum class ErrorBody { Empty, Html, Json };

struct Fault {
    // Prefix of "METHOD /path" (the path below /api/v2, without the query),
    // in which a "*" stands for one whole path segment; empty matches every
    // request.
    std::string route;
    FaultKind kind = FaultKind::ServerError;
    int times = 1; // matching requests it answers
    int skip = 0;  // matching requests let through first
    std::optional<std::string> retry_after;
    int status = 503;
    ErrorBody body = ErrorBody::Empty;
    std::chrono::milliseconds delay{0};
    int code = 0;
    std::string description;
    std::string detail;
    bool kept = true; // Restart: whether the invoice sent was stored before the restart

    static Fault rate_limited(std::string route, std::optional<std::string> retry_after, int times = 1);
    static Fault server_error(std::string route, int status, ErrorBody body, int times = 1);
    static Fault slow(std::string route, std::chrono::milliseconds delay, int times = 1);
    // Held until release_held(): a test waits for its arrival, does what it
    // must at that moment (kills the program, switches the environment), then
    // lets KSeF go on with the request.
    static Fault hold(std::string route, int times = 1);
    static Fault lost_answer(int times = 1);
    // The invoice send is answered with its reference, and KSeF then restarts
    // as restart() with its online sessions forgotten (21173 on requests
    // naming one, none listed); `kept`: the invoice reached storage first,
    // else it is lost with the session.
    static Fault restart_after_upload(bool kept, int times = 1);
    // Status 550 "Operacja została anulowana przez system" for the invoice sent.
    static Fault cancelled_by_system(int times = 1);
    // 400 21180 "Status sesji 415 uniemożliwia wysyłkę faktur." on invoice sends.
    static Fault session_refusing_sends(int times = 1);
    // 400 21173 on requests naming a session (`route` narrows which).
    static Fault session_not_found(std::string route, int times = 1);
    // 400 21178 on UPO requests, also for accepted invoices.
    static Fault upo_not_ready(int times = 1);
    // 400 21175 on export status requests, as for an export KSeF no longer knows.
    static Fault export_gone(int times = 1);
};

// Damage done to export packages, to exercise the readers of them.
struct PackageFaults {
    bool wrong_invoice_count = false;
    bool member_not_utf8 = false;
    bool member_not_xml = false;
    bool no_is_truncated = false;
    bool no_last_permanent_storage_date = false;
    bool parts_out_of_order = false;
    // Changes the archive's members, "_metadata.json" last, before they are written.
    std::function<void(std::vector<ArchiveMember>& members)> members{};
};

struct Settings {
    int auth_pending_polls = 1;    // status answers 100 before the decision
    int invoice_pending_polls = 1; // status answers 100/150 before the final status
    int export_pending_polls = 1;  // status answers 100 before the package
    std::size_t package_limit = 10000;
    std::size_t part_size = 1 << 20; // archive bytes per package part, each part encrypted on its own
    std::size_t max_body = 16 << 20; // longer request bodies get 413
    // How far permanentStorageHwmDate lags behind now: invoices stored later
    // are not yet in packages.
    std::chrono::seconds hwm_lag{0};
    // The key list also names a retired SymmetricKeyEncryption key, last and out of its validity.
    bool rotated_keys = false;
};

struct JournalEntry {
    std::string method;
    std::string path; // without the query
    bool authorization = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers{}; // as received, names as sent
    std::string body{};
    // The API's answer as written, with its Content-Type; empty without a body
    // and for package parts.
    std::string answer_type{};
    std::string answer{};
    // When it was handled: before its answer was written.
    std::chrono::steady_clock::time_point answered_at{};

    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

struct PeerOptions {
    std::filesystem::path schemas_dir; // the folder with fa3/, auth/, upo/ and catalog.xml; empty: the tree's copy
    int port = 0;                      // 0: chosen by the system
    Settings settings;
};

// The folder of official schemas carried in the source tree.
std::filesystem::path default_schemas_dir();

struct PeerState;

class Peer {
  public:
    static app_lib::Result<std::unique_ptr<Peer>> start(PeerOptions options = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const;
    std::string origin() const;  // "http://127.0.0.1:PORT"
    std::string api_url() const; // origin + "/api/v2"
    // Where package parts are served: a second listener, as KSeF's storage host is another.
    std::string storage_origin() const;
    const KeySet& keys() const;

    void add_account(Account account);
    // As KSeF after a restart: every access and refresh token issued before
    // is unknown (401) and every authentication begun is forgotten; with
    // RestartKeys::Rotated the certificates that tokens and symmetric keys
    // are encrypted with change, so what the old ones encrypted no longer
    // decrypts (a token then reads as refused, 450). Invoices and online
    // sessions stay.
    enum class RestartKeys { Kept, Rotated };
    void restart(RestartKeys keys);
    // How many invoices of the seller with this number KSeF stores.
    std::size_t stored_invoices(const std::string& seller_nip, const std::string& invoice_number) const;
    // Revokes every token issued to the account; later requests with them get 401.
    void revoke_tokens(const std::string& nip);
    // Returns the KSeF number.
    std::string seed_invoice(SeededInvoice invoice);
    // Seeds `count` generated FA(3) invoices stored `step` apart from `first`;
    // returns their KSeF numbers in storage order.
    std::vector<std::string> seed_generated(const std::string& seller_nip, const std::string& buyer_nip, int count,
                                            Clock::time_point first, std::chrono::seconds step);

    Clock::time_point now() const;
    void set_clock(Clock::time_point at);
    void advance_clock(std::chrono::milliseconds by);

    void add_fault(Fault fault);
    void clear_faults();
    // Lets every request a hold fault keeps waiting go on, as if it had just arrived.
    void release_held();
    void set_package_faults(PackageFaults faults);
    void set_settings(Settings settings);
    Settings settings() const;

    std::vector<JournalEntry> journal() const;
    // Forgets the journal and the arrivals.
    void clear_journal();

    // Where a request is: arrived (read, before any fault or route handled
    // it) or answered (handled, in the journal).
    enum class Stage { Arrived, Answered };
    // Waits until `count` requests whose "METHOD /path" matches `route` (as a
    // fault's route does) reached `stage`; false when `timeout` ran out first.
    bool wait_for_requests(std::string_view route, int count, Stage stage, std::chrono::milliseconds timeout) const;

    // Accounts, invoices, faults, settings and the clock from a JSON document
    // (the program's --config file and the control route POST /peer/config).
    app_lib::Result<void> apply_config(const nlohmann::json& config);

    void stop();

    explicit Peer(std::unique_ptr<PeerState> state);

  private:
    std::unique_ptr<PeerState> state_;
};

} // namespace ksef_peer

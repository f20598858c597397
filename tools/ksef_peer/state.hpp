// The peer's state and the helpers its routes share. Internal to the peer.
// Every route handler holds `mutex` while it reads or changes the state.
#pragma once

#include "documents.hpp"
#include "peer.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace ksef_peer {

using ojson = nlohmann::ordered_json;

struct StatusInfo {
    int code = 100;
    std::string description;
    std::vector<std::string> details;
    ojson extensions; // null when absent
};

struct Challenge {
    std::int64_t timestamp_ms = 0;
    bool used = false;
};

struct AuthOperation {
    std::string reference;
    std::string authentication_token;
    std::string method; // "Token" or "QualifiedSeal"
    std::string nip;    // the account, empty when none matched
    std::string context_type, context_value;
    std::string document_digest;
    StatusInfo decision; // given after the pending polls
    int pending_polls = 0;
    bool redeemed = false;
    Clock::time_point started;
};

struct Grant {
    std::string nip;
    std::string context_type, context_value;
    std::string document_digest;
    Clock::time_point expires;
    bool refresh = false;
    bool revoked = false;
};

struct StoredInvoice {
    std::string ksef_number;
    std::string document;
    InvoiceFacts facts;
    std::string session_reference; // empty for seeded invoices
    std::string invoice_reference;
    Clock::time_point received, permanent_storage;
    // What an export lists of the invoice (compact JSON), written once when
    // the invoice is stored: a package of thousands only joins them.
    std::string metadata;
};

struct SessionInvoice {
    int ordinal = 0;
    std::string reference;
    std::string invoice_hash;
    std::string invoice_number;
    std::string ksef_number; // set when accepted
    StatusInfo final_status;
    int pending_polls = 0;
    bool polled = false;
    Clock::time_point received;
};

struct Session {
    std::string reference;
    std::string nip, context_type, context_value, document_digest;
    Bytes key, iv;
    bool open = true;
    Clock::time_point created, updated, valid_until;
    std::vector<SessionInvoice> invoices;
};

struct ExportPart {
    Bytes data;
    std::string signature;
};

struct Export {
    std::string reference;
    std::string nip;
    int pending_polls = 0;
    ojson package; // the status answer's package
    std::vector<ExportPart> parts;
    StatusInfo failure{0, {}, {}, nullptr}; // code 0 when none
};

struct FaultSlot {
    Fault fault;
    int seen = 0;
};

struct PeerState {
    mutable std::mutex mutex;
    Settings settings;
    PackageFaults package_faults;
    std::shared_ptr<const Schemas> schemas;
    const KeySet* keys = nullptr; // the test authority of authentication certificates
    // The certificates clients encrypt tokens and symmetric keys with; a restart may change them.
    const KeySet* encryption_keys = nullptr;
    std::optional<Clock::time_point> fixed_clock;

    std::vector<Account> accounts;
    std::map<std::string, Challenge> challenges;
    std::map<std::string, AuthOperation> auth_operations;
    std::map<std::string, Grant> grants; // access and refresh tokens
    std::map<std::string, Session> sessions;
    std::vector<std::string> session_order;
    std::map<std::string, StoredInvoice> invoices; // by KSeF number
    std::map<std::string, Export> exports;

    std::vector<FaultSlot> faults;
    std::vector<JournalEntry> journal;
    std::vector<std::string> arrivals;     // "METHOD /path" of every request read
    mutable std::condition_variable moved; // a request arrived or was answered
    std::uint64_t releases = 0;            // release_held() calls so far
    bool stopping = false;

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string origin;
    httplib::Server storage_server;
    std::thread storage_thread;
    std::string storage_origin;

    Clock::time_point now() const { return fixed_clock ? *fixed_clock : Clock::now(); }
    const Account* account(const std::string& nip) const;
    // Whether the account may act in the context ("Nip" or "InternalId").
    bool account_has_context(const Account& account, const std::string& type, const std::string& value) const;
};

// "2026-12-17T15:11:08.123+00:00"
std::string iso_time(Clock::time_point at);
// "20261217"
std::string compact_date(Clock::time_point at);
// Reads an ISO-8601 date and time with "Z" or an offset, optional fraction;
// `offset`, when given, receives the offset in seconds east of UTC.
std::optional<Clock::time_point> parse_iso_time(std::string_view text, long* offset = nullptr);
// "YYYYMMDD-XX-HHHHHHHHHH-HHHHHHHHHH-HH" with the two-letter kind.
std::string reference_number(Clock::time_point at, std::string_view kind);
std::string ksef_number(const std::string& nip, Clock::time_point at);

ojson status_json(const StatusInfo& status);

// The description of exception 21405.
inline constexpr const char* invalid_input_text = "Błąd walidacji danych wejściowych.";

// Answers with the API's error body.
void api_error(httplib::Response& res, int status, int code, std::string_view description,
               std::string_view detail = {});
void json_reply(httplib::Response& res, int status, const ojson& body);
// The JSON body of the request; on malformed JSON answers 400 21405 and gives nothing.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);
// The grant of the request's bearer access token; answers 401 and gives
// nothing when it is missing, unknown, expired or revoked.
const Grant* authorize(PeerState& state, const httplib::Request& req, httplib::Response& res);
std::string bearer_token(const httplib::Request& req);

// "METHOD /path", the path below /api/v2 and without the query.
std::string route_key(std::string_view method, std::string_view path);
// Whether `key` begins with `route`, a "*" in it standing for one path segment.
bool route_matches(std::string_view route, std::string_view key);

// Whether a lost-answer fault chose the current request (and forgets it).
bool take_lost_answer();
// Whether a cancelled fault chose the current request (and forgets it).
bool take_cancelled();
// Whether a restart fault chose the current request (and forgets it): whether the invoice is kept.
std::optional<bool> take_restart();
// What a restart forgets of every client: the tokens issued and the authentications begun.
void forget_as_restarted(PeerState& state);

void register_auth_routes(PeerState& state);
void register_session_routes(PeerState& state);
void register_export_routes(PeerState& state);

// Stores an accepted or seeded invoice (under the lock).
StoredInvoice& store_invoice(PeerState& state, StoredInvoice invoice);

} // namespace ksef_peer

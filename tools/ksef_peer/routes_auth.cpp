// Authentication: challenge, KSeF token or XAdES-signed request, status
// poll, token redeem and refresh.
#include "state.hpp"

namespace ksef_peer {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Answered in place of the stored decision while an operation still has pending polls; the
// decision itself is made when the operation starts.
const StatusInfo in_progress{100, "Uwierzytelnianie w toku", {}, nullptr};

// Builds the status an operation ends with. An empty detail falls back to the usual text for 415,
// 450 and 460, so refusal(450, "") carries "Nieprawidłowy token".
StatusInfo refusal(int code, std::string detail) {
    switch (code) {
    case 415:
        return {415,
                "Uwierzytelnianie zakończone niepowodzeniem",
                {detail.empty() ? "Brak przypisanych uprawnień" : detail},
                nullptr};
    case 450:
        return {450,
                "Uwierzytelnianie zakończone niepowodzeniem z powodu błędnego tokenu",
                {detail.empty() ? "Nieprawidłowy token" : detail},
                nullptr};
    case 460:
        return {460,
                "Uwierzytelnianie zakończone niepowodzeniem z powodu błędu certyfikatu",
                {detail.empty() ? "Niepoprawny certyfikat" : detail},
                nullptr};
    // Any other code gets the general description and, without a detail, an empty details list,
    // because there is no default text to fall back on.
    default:
        return {code, "Uwierzytelnianie zakończone niepowodzeniem",
                detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{detail}, nullptr};
    }
}

// The one status with code 200 here; redeem hands out tokens for no other code.
const StatusInfo confirmed{200, "Uwierzytelnianie zakończone sukcesem", {}, nullptr};

// The decision for an account that proved itself (or nullptr when none did)
// and asked to act in the context.
StatusInfo decide(const PeerState& state, const Account* account, const std::string& type, const std::string& value) {
    // The null test must come first, as the tests below read the account. The account's own
    // refusal code then wins over the context check: an account set to 460 that asks for a context
    // it lacks gets 460, not 415.
    if (!account) return refusal(415, "Brak przypisanych uprawnień");
    if (account->refusal_code) return refusal(account->refusal_code, "");
    if (!state.account_has_context(*account, type, value)) return refusal(415, "Brak przypisanych uprawnień");
    return confirmed;
}

// Last step of both login routes. The caller fills in the method, context and decision and holds
// the state's mutex. The answer is 202 even when the decision is a refusal, so the client learns
// of it only by polling.
void start_operation(PeerState& state, Res& res, AuthOperation op) {
    op.reference = reference_number(state.now(), "AU");
    op.authentication_token = random_hex(32);
    // Copied per operation, so a later change of the settings leaves operations already begun as
    // they were.
    op.pending_polls = state.settings.auth_pending_polls;
    op.started = state.now();
    // Built before the operation is moved into the map, since it reads the reference and token
    // from it.
    ojson body{
        {"referenceNumber", op.reference},
        {"authenticationToken",
         {{"token", op.authentication_token}, {"validUntil", iso_time(state.now() + std::chrono::minutes(15))}}}};
    state.auth_operations[op.reference] = std::move(op);
    json_reply(res, 202, body);
}

// The operation whose authentication token the request carries.
AuthOperation* operation_of(PeerState& state, const Req& req) {
    // The returned pointer leads into the map, so it is for use only while the caller holds the
    // mutex. An empty token matches no operation.
    std::string token = bearer_token(req);
    for (auto& [ref, op] : state.auth_operations)
        if (!token.empty() && op.authentication_token == token) return &op;
    return nullptr;
}

void unauthorized_operation(Res& res) {
    ojson body{{"title", "Unauthorized"},
               {"status", 401},
               {"detail", "Nieprawidłowy token uwierzytelniający."},
               {"timestamp", iso_time(Clock::now())}};
    res.status = 401;
    res.set_content(body.dump(), "application/problem+json");
}

ojson token_info(const std::string& token, Clock::time_point until) {
    return ojson{{"token", token}, {"validUntil", iso_time(until)}};
}

// Stores a new token with the operation's context and document digest, and returns its text. The
// refresh flag picks the lifetime and is kept in the grant, which is how the refresh route tells
// the two kinds apart. The caller holds the mutex.
std::string grant(PeerState& state, const Account& account, const AuthOperation& op, bool refresh) {
    std::string token = random_hex(32);
    Grant g{account.nip,
            op.context_type,
            op.context_value,
            op.document_digest,
            state.now() + (refresh ? account.refresh_token_lifetime : account.access_token_lifetime),
            refresh,
            false};
    state.grants[token] = g;
    return token;
}

// Each key is tested for presence before it is indexed, because reading a missing key of a const
// JSON object is undefined behaviour.
bool valid_context(const nlohmann::json& context) {
    return context.is_object() && context.contains("type") && context["type"].is_string() &&
           context.contains("value") && context["value"].is_string();
}

} // namespace

// The handlers keep a reference to the state, so it must outlive them. Each one takes the state's
// mutex before it touches challenges, operations, grants or accounts.
void register_auth_routes(PeerState& state) {
    auto& s = state.server;

    s.Post("/api/v2/auth/challenge", [&state](const Req&, Res& res) {
        std::lock_guard lock(state.mutex);
        auto now = state.now();
        std::string hex = random_hex(11);
        std::string challenge =
            compact_date(now) + "-CR-" + hex.substr(0, 10) + "-" + hex.substr(10, 10) + "-" + hex.substr(20, 2);
        // The same number is stored and sent: the token login compares the client's encrypted
        // timestamp with it digit for digit.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        state.challenges[challenge] = {ms, false};
        json_reply(res, 200,
                   ojson{{"challenge", challenge},
                         {"timestamp", iso_time(now)},
                         {"timestampMs", ms},
                         {"clientIp", "127.0.0.1"}});
    });

    s.Post("/api/v2/auth/ksef-token", [&state](const Req& req, Res& res) {
        auto body = json_body(req, res);
        if (!body) return;
        std::lock_guard lock(state.mutex);
        const auto& b = *body;
        // A body that is not an object fails here too, as it contains no keys. After these checks
        // the string reads below cannot throw, and the challenge is still unspent when they fail.
        if (!b.contains("challenge") || !b["challenge"].is_string() || !b.contains("contextIdentifier") ||
            !valid_context(b["contextIdentifier"]) || !b.contains("encryptedToken") || !b["encryptedToken"].is_string())
            return api_error(res, 400, 21405, invalid_input_text,
                             "Wymagane pola: challenge, contextIdentifier, encryptedToken.");
        auto challenge = state.challenges.find(b["challenge"].get<std::string>());
        if (challenge == state.challenges.end() || challenge->second.used)
            return api_error(res, 400, 21111, "Nieprawidłowe wyzwanie autoryzacyjne.");
        // Spent before the token is looked at, so a refused login also needs a new challenge.
        challenge->second.used = true;

        AuthOperation op;
        op.method = "Token";
        op.context_type = b["contextIdentifier"]["type"].get<std::string>();
        op.context_value = b["contextIdentifier"]["value"].get<std::string>();
        op.document_digest = base64_encode(sha256(req.body));
        // Bad base64 and a failed decryption both leave no plain text and end as a 450 decision,
        // not as an HTTP error.
        auto ciphertext = base64_decode(b["encryptedToken"].get<std::string>());
        auto plain = ciphertext ? state.encryption_keys->decrypt_token(*ciphertext) : std::nullopt;
        std::string text = plain ? std::string(plain->begin(), plain->end()) : std::string();
        // The plain text is the token, a bar and the challenge's milliseconds. Searching from the
        // end lets the token hold bars itself: "a|b|1700000000000" gives token "a|b" and time
        // 1700000000000.
        auto bar = text.rfind('|');
        if (!plain || bar == std::string::npos) {
            op.decision = refusal(450, "Nieprawidłowy token");
        } else if (text.substr(bar + 1) != std::to_string(challenge->second.timestamp_ms)) {
            op.decision = refusal(450, "Nieprawidłowy czas tokena");
        } else {
            std::string token = text.substr(0, bar);
            const Account* owner = nullptr;
            // The loop does not stop at a match, so when two accounts list the same token the
            // later one is taken.
            for (const auto& a : state.accounts)
                if (std::find(a.tokens.begin(), a.tokens.end(), token) != a.tokens.end()) owner = &a;
            if (!owner) {
                op.decision = refusal(450, "Nieprawidłowy token");
            } else {
                op.nip = owner->nip;
                op.decision = decide(state, owner, op.context_type, op.context_value);
            }
        }
        start_operation(state, res, std::move(op));
    });

    s.Post("/api/v2/auth/xades-signature", [&state](const Req& req, Res& res) {
        // Runs before the lock, so other requests need not wait for the schema and signature work.
        // A document that fails here does not use up its challenge.
        auto checked = check_signed_auth_request(*state.schemas, req.body);
        if (!checked)
            return api_error(res, 400, checked.error().code, checked.error().description, checked.error().detail);
        std::lock_guard lock(state.mutex);
        auto challenge = state.challenges.find(checked->challenge);
        if (challenge == state.challenges.end() || challenge->second.used)
            return api_error(res, 400, 21111, "Nieprawidłowe wyzwanie autoryzacyjne.");
        challenge->second.used = true;

        AuthOperation op;
        op.method = "QualifiedSeal";
        op.context_type = checked->context_type;
        op.context_value = checked->context_value;
        op.document_digest = checked->document_digest;
        std::string subject = certificate_subject_identifier(checked->certificate_der);
        // Validity is judged by the peer's clock, so moving that clock can change the outcome. The
        // subject counts only once the chain holds; otherwise the operation keeps an empty NIP and
        // ends with 460.
        if (!state.keys->chains_to_ca(checked->certificate_der, state.now())) {
            op.decision = refusal(460, "Niezaufany łańcuch certyfikatów");
        } else {
            const Account* owner = nullptr;
            for (const auto& a : state.accounts)
                if (std::find(a.certificate_subjects.begin(), a.certificate_subjects.end(), subject) !=
                    a.certificate_subjects.end())
                    owner = &a;
            if (owner) op.nip = owner->nip;
            // With no matching account the owner is null, which decide turns into 415.
            op.decision = decide(state, owner, op.context_type, op.context_value);
        }
        start_operation(state, res, std::move(op));
    });

    s.Get(R"(/api/v2/auth/([0-9A-Z-]+))", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        // The reference in the path picks the operation and the bearer token must then belong to
        // it: an unknown reference gives 400, a wrong token 401.
        auto it = state.auth_operations.find(req.matches[1].str());
        if (it == state.auth_operations.end())
            return api_error(res, 400, 21304, "Brak uwierzytelnienia.",
                             "Operacja uwierzytelniania o numerze referencyjnym " + req.matches[1].str() +
                                 " nie została znaleziona.");
        AuthOperation& op = it->second;
        if (bearer_token(req) != op.authentication_token) return unauthorized_operation(res);
        const StatusInfo* status = &op.decision;
        // Only polls with the right token count down. With one pending poll the first answer is
        // 100 and the second the decision; with zero the decision comes at once.
        if (op.pending_polls > 0) {
            --op.pending_polls;
            status = &in_progress;
        }
        bool token = op.method == "Token";
        json_reply(res, 200,
                   ojson{{"startDate", iso_time(op.started)},
                         {"authenticationMethod", op.method},
                         {"authenticationMethodInfo",
                          {{"category", token ? "Token" : "XadesSignature"},
                           {"code", token ? "token.ksef" : "auth.xades.seal"},
                           {"displayName", token ? "Token KSeF" : "Pieczęć kwalifikowana"}}},
                         {"status", status_json(*status)}});
    });

    s.Post("/api/v2/auth/token/redeem", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        AuthOperation* op = operation_of(state, req);
        if (!op) return unauthorized_operation(res);
        if (op->redeemed)
            return api_error(res, 400, 21301, "Brak autoryzacji.",
                             "Tokeny dla operacji uwierzytelniania " + op->reference + " zostały już pobrane.");
        // Polling is what brings the count to zero, so redeeming straight after the login is
        // refused with 100 in the text when polls are pending, even if the decision is already
        // 200.
        if (op->pending_polls > 0 || op->decision.code != 200)
            return api_error(res, 400, 21301, "Brak autoryzacji.",
                             "Status uwierzytelniania (" +
                                 std::to_string(op->pending_polls > 0 ? 100 : op->decision.code) +
                                 ") nie pozwala na pobranie tokenów.");
        const Account* account = state.account(op->nip);
        if (!account) return unauthorized_operation(res);
        // Set only once nothing can refuse the request any more; a second redeem then gets 21301.
        op->redeemed = true;
        std::string access = grant(state, *account, *op, false);
        std::string refresh = grant(state, *account, *op, true);
        // The expiry times are read back from the stored grants, so the client sees exactly the
        // limits that are enforced.
        json_reply(res, 200,
                   ojson{{"accessToken", token_info(access, state.grants[access].expires)},
                         {"refreshToken", token_info(refresh, state.grants[refresh].expires)}});
    });

    s.Post("/api/v2/auth/token/refresh", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        auto it = state.grants.find(bearer_token(req));
        // An access token is turned away here, and a refresh token is already refused at the very
        // instant it expires.
        if (it == state.grants.end() || !it->second.refresh || it->second.revoked || state.now() >= it->second.expires)
            return unauthorized_operation(res);
        const Account* account = state.account(it->second.nip);
        if (!account) return unauthorized_operation(res);
        std::string access = random_hex(32);
        // A copy, so the new token keeps the account, context and digest while the refresh grant
        // stays unchanged and can be used again until it expires or is revoked.
        Grant g = it->second;
        // Without this the new access token would itself be accepted for refreshing.
        g.refresh = false;
        // Uses the account's present lifetime, counted from now: at 900 seconds a refresh at
        // 12:00:00 gives a token valid until 12:15:00.
        g.expires = state.now() + account->access_token_lifetime;
        state.grants[access] = g;
        json_reply(res, 200, ojson{{"accessToken", token_info(access, g.expires)}});
    });
}

} // namespace ksef_peer

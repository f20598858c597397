// Online sessions of the KSeF client: opening a session with a fresh AES key
// handed over under the Ministry's public key, sending one encrypted invoice
// into it, reading an invoice's status, closing the session and downloading
// the UPO of an accepted invoice.
//
// Invariants: every session has its own key and vector, drawn fresh; the key
// lives only in the `OnlineSession` and is overwritten with zeros when the
// session object goes, on every path; nothing here retries or waits.
#pragma once

#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "ksef/client.hpp"

namespace app_lib::ksef {

struct OnlineSession {
    std::string reference_number;
    std::string valid_until; // as KSeF sent it
    crypto::AesKey key;
    crypto::AesIv iv;
};

// `answered_status`, when given, receives the HTTP status of KSeF's answer
// (left alone when no answer came), so a caller can tell a refusal from a lost answer.
KsefResult<OnlineSession> open_online_session(const KsefClient& client, std::string_view access_token,
                                              const crypto::RsaPublicKey& public_key, long* answered_status = nullptr);
// The invoice's reference number; whether KSeF accepts it the status tells.
KsefResult<std::string> send_session_invoice(const KsefClient& client, std::string_view access_token,
                                             const OnlineSession& session, std::string_view invoice,
                                             long* answered_status = nullptr);
KsefResult<InvoiceStatusResponse> get_session_invoice_status(const KsefClient& client, std::string_view access_token,
                                                             std::string_view session_reference,
                                                             std::string_view invoice_reference);

KsefResult<void> close_online_session(const KsefClient& client, Token access_token, std::string_view session_reference);
// The UPO document as received (leading white space included); it must look like XML.
KsefResult<std::string> fetch_session_upo(const KsefClient& client, Token access_token,
                                          std::string_view session_reference, std::string_view ksef_number);

} // namespace app_lib::ksef

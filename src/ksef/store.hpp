// The KSeF tables outside the synchronisation's own (ksef/sync/store.hpp):
// the rules that route documents to a company by the party's NIP and name
// (`profile_name_routes`, one company per pair), and each company's stored
// certificates (`ksef_certificates`). A
// company holds at most one current certificate of each type, "active" or
// "ready"; its DER and private key are stored protected, never in the clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// ---- routing rules

// Sets the pair's company, the rule made when missing.
Result<void> upsert_profile_route(db::Connection& connection, std::string_view nip, std::string_view party_name,
                                  std::int64_t company_id);
Result<void> delete_profile_route(db::Connection& connection, std::int64_t id);
Result<void> reassign_profile_route(db::Connection& connection, std::int64_t id, std::int64_t company_id);

// ---- certificates

// A certificate as it is stored, its secrets already protected.
struct StoredCertificate {
    std::string_view protected_certificate;
    std::string_view protected_key;
    std::string_view serial_number;
    std::string_view subject;
    std::string_view issuer;
    std::string_view valid_from;
    std::string_view valid_to;
};

// Removes the company's current certificates of the type; the number removed.
Result<std::int64_t> delete_current_certificates(db::Connection& connection, std::int64_t company_id,
                                                 std::string_view type);
// A new active certificate of the type.
Result<void> insert_active_certificate(db::Connection& connection, std::int64_t company_id, std::string_view type,
                                       const StoredCertificate& certificate);
// The newest current certificate of the type: serial number, validity,
// status, protected DER and key, type; read by `reader`, none without one.
template <class Reader>
auto select_current_certificate(db::Connection& connection, std::int64_t company_id, std::string_view type,
                                Reader&& reader) {
    return connection.query_optional(
        "SELECT serial_number, valid_from, valid_to, enrollment_status, certificate_der_encrypted, "
        "private_key_encrypted, certificate_type FROM ksef_certificates WHERE company_id = ? AND "
        "certificate_type = ? AND enrollment_status IN ('active', 'ready') ORDER BY created_at DESC LIMIT 1",
        std::forward<Reader>(reader), company_id, type);
}

} // namespace app_lib::ksef

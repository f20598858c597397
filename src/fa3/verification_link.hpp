// The KSeF invoice verification link: the address at which anyone checks an
// invoice in the KSeF of its environment, printed as a QR code and stored as
// the invoice's qr_code_url.
//
// The link is the environment's verification base address (a setting), the
// seller's tax number, the issue date as DD-MM-YYYY and the URL-safe Base64
// of the SHA-256 of the invoice XML without padding, joined by "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// `hash_base64` in standard Base64; fails only on an issue date that is not
// three parts of 4, 2 and 2 characters.
Result<std::string> ksef_verification_link(db::KsefEnvironment environment, std::string_view seller_nip,
                                           std::string_view issue_date, std::string_view hash_base64);

// From what a sent invoice has; none when the KSeF number names no seller or
// the date is unusable.
std::optional<std::string> ksef_verification_link_for_invoice(db::KsefEnvironment environment,
                                                              std::string_view ksef_number, std::string_view issue_date,
                                                              std::string_view xml);

// The invoice's verification code (the standard Base64 of the SHA-256 of its
// XML) with the link made from it, the XML hashed once; none as above.
struct LocalVerification {
    std::string code;
    std::string link;
};
std::optional<LocalVerification> local_verification(db::KsefEnvironment environment, std::string_view ksef_number,
                                                    std::string_view issue_date, std::string_view xml);

// The ten digits before the first "-" of a KSeF number.
std::optional<std::string> seller_nip_from_ksef_number(std::string_view ksef_number);

} // namespace app_lib::ksef

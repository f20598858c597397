// The payment QR code of a received invoice in the Polish banks' (ZBP)
// two-dimensional transfer layout: nine fields joined by "|" that a banking
// app reads into a domestic transfer (payee NIP, "PL", NRB, amount in grosze,
// name, title).
//
// Invariants: the payload always has exactly nine fields (cleaning drops
// every "|" and everything outside printable ASCII), the NRB in it passed the
// mod-97 check, the amount field is six digits ("000000" when the amount does
// not fit, and the payer types it), and the title is never empty. The PDF
// renderer draws its code from the same title and payload operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app_lib::payment_file::zbp_qr {

// The 18 Polish letters to their ASCII letters; anything else outside ASCII is dropped.
std::string transliterate_polish(std::string_view text);
// Only U+0020 to U+007E, without "|".
std::string keep_printable_ascii(std::string_view text);
// Transliterated, printable ASCII only, trimmed.
std::string sanitize_zbp_text(std::string_view text);
// The first `count` characters, trimmed at the end.
std::string truncate_chars(std::string_view text, std::size_t count);

inline constexpr std::size_t title_max_chars = 32;
inline constexpr std::size_t name_max_chars = 20;
// Amounts from this many grosze on (10,000.00 PLN) are typed by the payer.
inline constexpr std::int64_t manual_amount_from_grosze = 1'000'000;

// "Faktura {number}", the cleaned number alone when that is too long, "Faktura" when it is empty.
std::string zbp_qr_title(std::string_view invoice_number);

enum class ZbpPayloadError { InvalidNrb, NonPositiveAmount, EmptyTitle };
// "InvalidNrb", "NonPositiveAmount", "EmptyTitle"
std::string_view zbp_payload_error_name(ZbpPayloadError error);

struct ZbpPayload {
    std::string text;
    bool manual_amount = false;
    friend bool operator==(const ZbpPayload&, const ZbpPayload&) = default;
};
// Checks run in order: the NRB, the amount, the title. The NIP is not checked, only reduced to its digits.
std::expected<ZbpPayload, ZbpPayloadError> zbp_qr_payload(const std::optional<std::string>& nip, std::string_view nrb,
                                                          std::int64_t amount_grosze, std::string_view name,
                                                          std::string_view title);

} // namespace app_lib::payment_file::zbp_qr

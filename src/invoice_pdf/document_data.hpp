// The document data of one invoice PDF: a single JSON object in which every
// text is already worded, formatted and localised, and every block of the
// document is switched by a flag or an empty text. The layout reads nothing
// else. It is built from the document the invoice states (pdf_document.hpp):
// a synchronised invoice's FA(3) document, or the rows of any other; the
// rows add only what no document carries (status, KSeF number, logo, the
// company's extra text, the payment entries of a stored invoice).
//
// Building it is pure apart from log lines: it either returns the complete
// object or one failure text, and no PDF is made from a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/labels.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

inline constexpr std::string_view generator_log_target = "app_lib::invoice_pdf::generator";

// Which KSeF verification code the document carries.
enum class KsefQrMode : std::uint8_t { None, Accepted, Offline, OfflineWithCertificate };

enum class LogoFormat : std::uint8_t { Png, Svg };

// What one rendering adds to the stored invoice.
struct PdfRenderOptions {
    KsefQrMode qr_mode = KsefQrMode::None;
    std::optional<LogoFormat> logo;
    // Present when a payment code was made: whether its amount did not fit
    // and is left for the payer to type in.
    std::optional<bool> payment_qr_amount_overflow;
    PdfLanguage language = PdfLanguage::Pl;
};

// The invoice's own bank-account snapshots are the payment entries printed.
Result<nlohmann::json> build_pdf_data(const db::models::InvoiceWithDetails& details,
                                      const db::models::CompanyConfig& company, const PdfRenderOptions& options);

// "PL61 1090 1014 0000 0712 1981 2874": the country prefix, two characters,
// then groups of four.
std::string format_account_number(std::string_view text);

} // namespace app_lib::invoice_pdf

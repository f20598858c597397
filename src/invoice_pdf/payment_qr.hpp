// The payment QR code printed next to the transfer data of an unpaid issued
// invoice in złoty, in the Polish banks' two-dimensional transfer layout.
//
// A code is made only when every condition holds; a failure to build the
// payload or the image is logged and leaves the document without the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"

namespace app_lib::invoice_pdf {

inline constexpr std::string_view payment_qr_log_target = "app_lib::invoice_pdf::payment_qr";

struct PaymentQrImage {
    std::string png;
    bool amount_overflow = false; // the amount is left for the payer to type in
};

enum class PaymentQrSwitch { Off, On };

// The NRB of the first account in PLN (or without a currency) whose number
// or IBAN gives a valid one; the walk ends at that account.
std::optional<std::string> payee_nrb(const std::vector<db::models::BankAccountSnapshot>& accounts);

std::optional<PaymentQrImage> make_payment_qr(const db::models::Invoice& invoice,
                                              const std::vector<db::models::BankAccountSnapshot>& accounts,
                                              const db::models::CompanyConfig& company, PaymentQrSwitch qr_switch);

} // namespace app_lib::invoice_pdf

// One prepared bank transfer, as the payment-file export hands it to the file
// builders, and the character helpers the builders share.
//
// A transfer arrives checked: amounts are at least one grosz, domestic
// accounts are valid 26-digit NRBs, SEPA accounts are IBANs. The builders
// only lay transfers out; their errors are internal-consistency errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/text.hpp"

namespace app_lib::payment_file {

struct DomesticAccounts {
    std::string payer_nrb;
    std::string recipient_nrb;
};
struct SepaAccounts {
    std::string debtor_iban;
    std::string creditor_iban;
    std::optional<std::string> creditor_bic;
};
using TransferAccounts = std::variant<DomesticAccounts, SepaAccounts>;

struct PaymentTransfer {
    std::optional<std::int64_t> vat_grosze; // split payments only
    std::string payer_name;
    std::string payer_address;
    std::string recipient_name;
    std::string recipient_address;
    std::string title;          // the supplier's invoice number
    std::string execution_date; // YYYY-MM-DD
    TransferAccounts accounts;
    std::optional<std::string> supplier_nip; // split payments only
    std::int64_t amount_grosze = 0;
    bool is_split_payment = false;
};

// Field limits count characters (code points), not bytes.
using util::first_chars;

} // namespace app_lib::payment_file

// Three small records that invoice records carry: a settlement item, the
// exchange rate of a currency invoice and a reference to a corrected invoice
// that this database does not hold.
//
// The readers check keys, types and presence only; amounts, dates and the
// other values are checked by the invoice paths that use the records.
#pragma once

#include <optional>
#include <string>

#include "db/enums.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

// One item of the FA(3) section Rozliczenie: an amount outside VAT added to
// ("charge") or deducted from ("deduction") the amount due.
struct PaymentAdjustment {
    PaymentAdjustmentKind kind = PaymentAdjustmentKind::Charge;
    double amount = 0;
    std::string reason;
    PaymentAdjustmentOrigin origin = PaymentAdjustmentOrigin::Manual;
    friend bool operator==(const PaymentAdjustment&, const PaymentAdjustment&) = default;
};

struct ExchangeRateInfo {
    double rate = 0;
    std::string date;
    std::optional<std::string> table_no;
    friend bool operator==(const ExchangeRateInfo&, const ExchangeRateInfo&) = default;
};

struct CorrectedInvoiceRefPayload {
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> ksef_number;
    friend bool operator==(const CorrectedInvoiceRefPayload&, const CorrectedInvoiceRefPayload&) = default;
};

const records::RecordDesc& describe(const PaymentAdjustment*);
const records::RecordDesc& describe(const ExchangeRateInfo*);
const records::RecordDesc& describe(const CorrectedInvoiceRefPayload*);

} // namespace app_lib::db::models

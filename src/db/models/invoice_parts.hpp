// Small records that invoice records carry: a settlement item, the order an
// advance invoice is paid on, the exchange rate of a currency invoice and a
// reference to a corrected invoice that this database does not hold.
//
// The readers check keys, types and presence only; amounts, dates and the
// other values are checked by the invoice paths that use the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The order an advance invoice is paid on (FA(3) Zamowienie): its value
// with VAT and its lines as the document states them.
struct InvoiceOrderLine {
    std::int64_t line_number = 0;
    std::optional<std::string> uu_id;
    std::optional<std::string> name;
    std::optional<std::string> index;
    std::optional<std::string> gtin;
    std::optional<std::string> pkwiu;
    std::optional<std::string> cn_code;
    std::optional<std::string> pkob;
    std::optional<std::string> unit;
    std::optional<double> quantity;
    std::optional<double> unit_net_price;
    std::optional<double> net_amount;
    std::optional<double> vat_amount;
    std::optional<std::string> vat_rate; // the FA(3) rate code
    std::optional<double> oss_rate;
    bool annex_15 = false;
    std::optional<std::string> gtu_code;
    std::optional<std::string> procedure;
    std::optional<double> excise_amount;
    bool is_before_correction = false;
    friend bool operator==(const InvoiceOrderLine&, const InvoiceOrderLine&) = default;
};

struct InvoiceOrder {
    double value = 0;
    std::vector<InvoiceOrderLine> lines;
    friend bool operator==(const InvoiceOrder&, const InvoiceOrder&) = default;
};

const records::RecordDesc& describe(const PaymentAdjustment*);
const records::RecordDesc& describe(const InvoiceOrderLine*);
const records::RecordDesc& describe(const InvoiceOrder*);
const records::RecordDesc& describe(const ExchangeRateInfo*);
const records::RecordDesc& describe(const CorrectedInvoiceRefPayload*);

} // namespace app_lib::db::models

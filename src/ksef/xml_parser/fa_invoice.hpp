// The FA(3) invoice reader: one e-invoice document in, one `ParsedFaInvoice`
// out, for synchronisation, the XML import, the back-fills, the duplicate
// check and profile routing alike.
//
// The reader is a pure function of its text: no file, database or state
// survives the call. It reads the elements it knows wherever the context
// rules let it find them and ignores the rest; it refuses a document only
// for the listed reasons (not FA variant 3, missing number, date or seller
// name, unreadable numbers or codes, malformed or untrusted XML), and logs
// every tolerated irregularity at WARN under `app_lib::ksef::xml_parser`.
// Optional texts are absent when their element is missing, never empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::xml_parser {

// The kind of a party's tax identifier, stored as its index.
enum class TaxIdType : std::uint8_t { Nip, Pesel, VatEu, Other, None, Idwew };
// "NIP", "PESEL", "VAT_EU", "OTHER", "NONE", "IDWEW".
std::string_view tax_id_type_text(TaxIdType type);

// The seller (Podmiot1) or the buyer (Podmiot2).
struct ParsedFaParty {
    std::string country_code = "PL";
    std::string name;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street; // AdresL1 as read until the address split
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code; // AdresL2 as read until the address split
    std::optional<std::string> city;
    std::optional<std::string> address_line1; // foreign addresses only
    std::optional<std::string> address_line2;
    bool is_jst = false;
    bool is_gv = false;
    TaxIdType tax_id_type = TaxIdType::Nip;
    friend bool operator==(const ParsedFaParty&, const ParsedFaParty&) = default;
};

// A further party (Podmiot3): factor, recipient, payer, issuer, ...
struct ParsedFaSubject {
    std::optional<std::int64_t> rola;
    std::string name;
    std::string country_code = "PL";
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    TaxIdType tax_id_type = TaxIdType::Nip;
    friend bool operator==(const ParsedFaSubject&, const ParsedFaSubject&) = default;
};

struct ParsedFaLine {
    std::string name;
    std::string vat_rate = "0";
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    std::optional<std::string> cn_code;
    double quantity = 0;
    double unit_net_price = 0;
    double unit_gross_price = 0;
    double net_amount = 0;
    double declared_gross_amount = 0; // P_11A as written
    double vat_amount = 0;
    double gross_amount = 0;
    std::uint32_t line_number = 0;
    bool is_before_correction = false;
    // What the line states, beside what was filled in for it: a unit price
    // (P_9A), a quantity (P_8B), a net value (P_11), a gross value (P_11A).
    bool has_unit_net_price = false;
    bool has_quantity = false;
    bool has_net_amount = false;
    bool has_gross_amount = false;
    std::optional<double> discount; // P_10 as written
    friend bool operator==(const ParsedFaLine&, const ParsedFaLine&) = default;
};

// One rate of the VAT summary; `id` and `invoice_id` stay 0.
using ParsedFaVatRow = db::models::InvoiceVatSummary;
// A settlement item read from Rozliczenie; the origin is always manual.
using ParsedFaAdjustment = db::models::PaymentAdjustment;

struct ParsedFaBankAccount {
    std::string account_number; // NrRB trimmed, 1 to 34 characters
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
    friend bool operator==(const ParsedFaBankAccount&, const ParsedFaBankAccount&) = default;
};

struct ParsedFaCorrectedRef {
    std::optional<std::string> issue_date;
    std::optional<std::string> invoice_number;
    std::optional<std::string> ksef_number;
    friend bool operator==(const ParsedFaCorrectedRef&, const ParsedFaCorrectedRef&) = default;
};

struct ParsedFaDescription {
    std::string key;
    std::string value;
    friend bool operator==(const ParsedFaDescription&, const ParsedFaDescription&) = default;
};

struct ParsedFaInvoice {
    std::optional<double> exchange_rate;
    std::optional<double> vat_exchange_rate;
    std::optional<double> amount_due;
    ParsedFaParty seller;
    std::string invoice_number;
    std::string issue_date; // as written, not parsed
    std::string currency_code = "PLN";
    std::vector<ParsedFaBankAccount> bank_accounts;
    std::vector<ParsedFaLine> line_items;
    std::vector<ParsedFaVatRow> vat_summary;
    std::string xml_content;
    std::vector<ParsedFaDescription> additional_descriptions;
    std::vector<ParsedFaCorrectedRef> corrected_invoice_refs;
    std::vector<ParsedFaSubject> additional_subjects;
    std::vector<ParsedFaAdjustment> payment_adjustments;
    std::optional<ParsedFaParty> buyer;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> payment_method;
    std::optional<std::string> due_date;
    std::optional<std::string> issue_place;
    std::optional<std::string> generated_at;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    double gross_total = 0;
    double net_total = 0;
    double vat_total = 0;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    bool is_split_payment = false;
    bool is_paid = false;
    db::InvoiceType invoice_type = db::InvoiceType::Vat;
};

Result<ParsedFaInvoice> parse_fa_xml(std::string_view xml);

} // namespace app_lib::ksef::xml_parser

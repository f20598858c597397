// The invoice or pro-forma as the front-end and the console tools hand it in
// (`CreateInvoicePayload`, for creating and for updating), with its lines,
// bank accounts and additional parties.
//
// The readers check keys, types and presence only: whether values fit
// together (correction data on a correcting kind, a margin procedure on a
// margin invoice, a gross price with a net price of 0), and whether texts
// come from the system's lists (calculation modes, tax-id kinds including
// "IDWEW", payment methods), is decided by the create and update paths.
// The payload is read from a command argument (a parsed value, keys met in
// byte order) and from a draft in the pending-action file (buffered content,
// keys met in document order); it is written compact for the front-end and
// for that file.
//
// A payload carries no money amounts: every line's net, VAT and gross, the
// totals and the VAT summary are computed by the save from the prices, so
// keys such as "net_amount" or "stated_totals" are skipped like any unknown
// key, on every path that reads a payload (the window, the console's
// --from-json, the MCP tools).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

// One invoice line as a payload carries it.
struct CreateInvoiceLinePayload {
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    double quantity = 0;
    double unit_net_price = 0;            // 0 for a line priced by `unit_gross_price`
    std::optional<std::string> calc_mode; // no default here: the create path decides
    std::optional<double> unit_gross_price;
    std::string vat_rate; // a text code ("23", "zw", "np I"), never a number
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<bool> is_before_correction;
    friend bool operator==(const CreateInvoiceLinePayload&, const CreateInvoiceLinePayload&) = default;
};

// One bank account (or other payment channel) attached to an invoice: a
// stored account by `bank_account_id`, or the account data themselves.
struct CreateInvoiceBankAccountPayload {
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> kind; // absent means "bank"
    std::optional<std::string> account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
    std::optional<std::string> currency_code;
    std::optional<std::string> identifier;
    friend bool operator==(const CreateInvoiceBankAccountPayload&, const CreateInvoiceBankAccountPayload&) = default;
};

// One additional party (Podmiot3) as the front-end sends it; also the element
// of the invoice-template payloads.
struct AdditionalSubjectPayload {
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::optional<std::string> tax_id_type; // absent is stored as "NIP"
    std::optional<std::string> tax_id_value;
    std::optional<std::string> country_code; // absent is stored as "PL"
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    friend bool operator==(const AdditionalSubjectPayload&, const AdditionalSubjectPayload&) = default;
};

struct CreateInvoicePayload {
    std::optional<Direction> direction;
    std::optional<InvoiceType> invoice_type;
    std::optional<std::string> invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> due_date;
    std::optional<std::int64_t> contractor_id; // when given, the buyer comes from the register
    std::optional<std::string> contractor_name;
    std::optional<std::string> contractor_short_name;
    std::optional<std::string> contractor_nip;
    std::optional<std::string> contractor_tax_id_type;
    std::optional<std::string> contractor_tax_id_value;
    std::optional<std::string> contractor_street;
    std::optional<std::string> contractor_building_number;
    std::optional<std::string> contractor_apartment_number;
    std::optional<std::string> contractor_postal_code;
    std::optional<std::string> contractor_city;
    std::optional<std::string> contractor_country_code;
    std::optional<bool> contractor_is_jst;
    std::optional<bool> contractor_is_gv;
    std::optional<std::string> contractor_address_line1;
    std::optional<std::string> contractor_address_line2;
    bool save_contractor = false;
    std::optional<std::string> currency_code;
    std::optional<ExchangeRateInfo> exchange_rate_info;
    std::optional<double> vat_exchange_rate;
    std::optional<std::string> payment_method;
    std::optional<std::int64_t> bank_account_id; // used only when `bank_accounts` is empty
    std::vector<CreateInvoiceBankAccountPayload> bank_accounts;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<bool> is_split_payment;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> issue_place;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> notes;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    std::vector<CreateInvoiceLinePayload> line_items;
    // Absent (the update path then keeps the stored links), null, or a list.
    records::ThreeState<std::vector<std::int64_t>> advance_invoice_ids;
    records::ThreeState<std::vector<std::int64_t>> original_invoice_ids;
    records::ThreeState<std::vector<CorrectedInvoiceRefPayload>> corrected_invoice_refs;
    bool allow_duplicate = false;
    std::vector<AdditionalSubjectPayload> additional_subjects;
    std::vector<PaymentAdjustment> payment_adjustments;
    std::optional<std::int64_t> derived_from_invoice_id;
    std::optional<std::int64_t> derived_from_template_id;
    // The order of an advance invoice (an imported FA(3) document); an update
    // without it keeps the stored one.
    std::optional<InvoiceOrder> order;
    // Set by `create_proforma` after reading; no JSON form reads or writes it
    // (an input key "requested_document_kind" or "document_kind" is skipped).
    std::optional<DocumentKind> requested_document_kind;
    friend bool operator==(const CreateInvoicePayload&, const CreateInvoicePayload&) = default;
};

const records::RecordDesc& describe(const CreateInvoiceLinePayload*);
const records::RecordDesc& describe(const CreateInvoiceBankAccountPayload*);
const records::RecordDesc& describe(const AdditionalSubjectPayload*);
const records::RecordDesc& describe(const CreateInvoicePayload*);

// The argument step of `create_invoice`, `update_invoice`, `create_proforma`
// and `update_proforma`: the value under "payload" of the arguments, or
// "invalid args `payload` for command `{command}`: {cause}".
Result<CreateInvoicePayload> parse_create_invoice_payload(const nlohmann::json& args, std::string_view command);

// Compact JSON for the front-end and the pending-action draft; the
// three-state lists are left out when absent.
std::string serialize_create_invoice_payload(const CreateInvoicePayload& payload);

} // namespace app_lib::db::models

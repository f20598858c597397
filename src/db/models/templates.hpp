// Invoice templates and recurring schedules as the front-end sends them, the
// line item both keep in `line_items_json`, and the pro-forma conversion
// request.
//
// The readers check form and type only; intervals, days, dates and invoice
// types are judged by the template and recurring commands. Update payloads
// keep three states for each clearable field (key missing: keep; null:
// clear; a value: set); for their other fields null means keep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "db/models/company_args.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

inline constexpr std::string_view default_calc_mode = "od_stu";

// One line of a template or schedule: the inputs of an invoice line, no amounts.
struct TemplateLineItem {
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    double quantity = 0;
    double unit_net_price = 0;
    std::string vat_rate;
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    // "od_stu" or "w_stu"; any text is kept, stored lists may lack it.
    std::string calc_mode{default_calc_mode};
    friend bool operator==(const TemplateLineItem&, const TemplateLineItem&) = default;
};

struct TemplateBankAccountRow {
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> opis_rachunku;
    friend bool operator==(const TemplateBankAccountRow&, const TemplateBankAccountRow&) = default;
};

struct CreateRecurringInvoicePayload {
    std::string name;
    std::optional<RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    std::optional<std::int32_t> day_of_week; // 0 Monday
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<RecurringMode> mode;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> currency_code;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<InvoiceType> invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<TemplateLineItem> line_items;
    friend bool operator==(const CreateRecurringInvoicePayload&, const CreateRecurringInvoicePayload&) = default;
};

struct UpdateRecurringInvoicePayload {
    std::optional<std::string> name;
    std::optional<RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    records::ThreeState<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    records::ThreeState<std::string> end_date;
    records::ThreeState<std::int64_t> max_occurrences;
    std::optional<RecurringMode> mode;
    records::ThreeState<std::int64_t> contractor_id;
    records::ThreeState<std::int64_t> bank_account_id;
    std::optional<std::string> currency_code;
    records::ThreeState<std::string> payment_method;
    records::ThreeState<std::string> payment_description;
    records::ThreeState<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    records::ThreeState<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<InvoiceType> invoice_type;
    records::ThreeState<std::string> margin_procedure_type;
    records::ThreeState<std::string> issue_place;
    records::ThreeState<std::string> notes;
    std::optional<std::vector<TemplateLineItem>> line_items;
    friend bool operator==(const UpdateRecurringInvoicePayload&, const UpdateRecurringInvoicePayload&) = default;
};

// A schedule whose invoice data and lines come from an existing invoice.
struct CreateRecurringFromInvoiceParams {
    std::string name;
    std::optional<RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    std::optional<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<RecurringMode> mode;
    std::optional<std::int32_t> payment_days;
    friend bool operator==(const CreateRecurringFromInvoiceParams&, const CreateRecurringFromInvoiceParams&) = default;
};

struct CreateInvoiceTemplatePayload {
    std::string name;
    std::optional<std::string> currency_code;
    std::optional<std::int64_t> contractor_id;
    std::vector<TemplateBankAccountRow> bank_accounts;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> is_paid;
    std::optional<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<InvoiceType> invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<TemplateLineItem> line_items;
    std::vector<AdditionalSubjectPayload> additional_subjects;
    // The open invoice the template is saved from; checked, not stored.
    std::optional<std::int64_t> derived_from_invoice_id;
    friend bool operator==(const CreateInvoiceTemplatePayload&, const CreateInvoiceTemplatePayload&) = default;
};

struct UpdateInvoiceTemplatePayload {
    std::optional<std::string> name;
    std::optional<std::string> currency_code;
    records::ThreeState<std::int64_t> contractor_id;
    std::optional<std::vector<TemplateBankAccountRow>> bank_accounts;
    records::ThreeState<std::string> payment_method;
    records::ThreeState<std::string> payment_description;
    records::ThreeState<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> is_paid;
    records::ThreeState<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<InvoiceType> invoice_type;
    records::ThreeState<std::string> margin_procedure_type;
    records::ThreeState<std::string> issue_place;
    records::ThreeState<std::string> notes;
    std::optional<std::vector<TemplateLineItem>> line_items;
    std::optional<std::vector<AdditionalSubjectPayload>> additional_subjects;
    friend bool operator==(const UpdateInvoiceTemplatePayload&, const UpdateInvoiceTemplatePayload&) = default;
};

struct ConvertProformaRequest {
    ProformaConvertTarget target_type = ProformaConvertTarget::Vat;
    // Present: the new invoice is stored as paid on this date (text unchecked).
    std::optional<std::string> payment_date;
    friend bool operator==(const ConvertProformaRequest&, const ConvertProformaRequest&) = default;
};

const records::RecordDesc& describe(const TemplateLineItem*);
const records::RecordDesc& describe(const TemplateBankAccountRow*);
const records::RecordDesc& describe(const CreateRecurringInvoicePayload*);
const records::RecordDesc& describe(const UpdateRecurringInvoicePayload*);
const records::RecordDesc& describe(const CreateRecurringFromInvoiceParams*);
const records::RecordDesc& describe(const CreateInvoiceTemplatePayload*);
const records::RecordDesc& describe(const UpdateInvoiceTemplatePayload*);
const records::RecordDesc& describe(const ConvertProformaRequest*);

// ---- the line list of a stored template or schedule

// The column `line_items_json`: one JSON array; the first bad line fails the list.
Result<std::vector<TemplateLineItem>> template_line_items_from_text(std::string_view text);
std::string template_line_items_to_text(const std::vector<TemplateLineItem>& lines);

// The backup import's lenient check of one element of a `line_items` list:
// true keeps the element as it stands; false drops it after one warning
// (field key, message, action text) has been handed to `push_warning`.
using WarningSink = std::function<void(std::string_view field, std::string_view message, std::string_view action)>;
bool read_template_line_item_lenient(const nlohmann::json& element, const WarningSink& push_warning);

// ---- payload readers

Result<CreateRecurringInvoicePayload> create_recurring_invoice_payload_from_value(const nlohmann::json& value);
Result<UpdateRecurringInvoicePayload> update_recurring_invoice_payload_from_value(const nlohmann::json& value);
Result<CreateRecurringFromInvoiceParams> create_recurring_from_invoice_params_from_value(const nlohmann::json& value);
Result<CreateInvoiceTemplatePayload> create_invoice_template_payload_from_value(const nlohmann::json& value);
Result<UpdateInvoiceTemplatePayload> update_invoice_template_payload_from_value(const nlohmann::json& value);

// Front-end arguments, taken in the commands' order.
Result<CreateRecurringInvoicePayload> create_recurring_invoice_args(const nlohmann::json& args);
Result<IdAnd<UpdateRecurringInvoicePayload>> update_recurring_invoice_args(const nlohmann::json& args);
Result<IdAnd<CreateRecurringFromInvoiceParams>> create_recurring_from_invoice_args(const nlohmann::json& args);
// The same arguments for the first date such a schedule would have.
Result<IdAnd<CreateRecurringFromInvoiceParams>> preview_recurring_from_invoice_args(const nlohmann::json& args);
Result<CreateInvoiceTemplatePayload> create_invoice_template_args(const nlohmann::json& args);
Result<IdAnd<UpdateInvoiceTemplatePayload>> update_invoice_template_args(const nlohmann::json& args);
Result<IdAnd<ConvertProformaRequest>> convert_proforma_to_invoice_args(const nlohmann::json& args);

} // namespace app_lib::db::models

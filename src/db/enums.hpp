// The stored enumerations: closed value lists whose texts are what the
// database columns, the JSON records and the front-end arguments carry.
//
// Each enumeration is one table of texts in declaration order (enums.cpp);
// the value of index i is the i-th text, in both directions. Every comparison
// is exact: case-sensitive, nothing trimmed, no aliases, no indexes. There is
// no catch-all value: an unknown text is a failure that the caller handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::db {

enum class InvoiceType : std::uint8_t {
    Vat,
    VatCorrecting,
    Advance,
    AdvanceCorrecting,
    Settlement,
    SettlementCorrecting,
    Margin,
    Rr,
    Simplified
};
enum class Direction : std::uint8_t { Issued, Received };
enum class KsefStatus : std::uint8_t { Draft, Local, ReadyToSend, Sending, Pending, Accepted, Rejected, Synced };
enum class DocumentKind : std::uint8_t { Invoice, Proforma };
enum class ProformaStatus : std::uint8_t { Pending, Realized, Cancelled };
enum class RecurringStatus : std::uint8_t { Active, Paused, Completed, Cancelled };
enum class RecurringMode : std::uint8_t { Draft, ReadyToSend };
enum class RecurrenceIntervalType : std::uint8_t { Monthly, Quarterly, Yearly, Weekly, Custom };
enum class AccentColor : std::uint8_t { Blue, Green, Amber, Red, Purple, Pink, Teal, Indigo, Orange, Cyan };
enum class KsefEnvironment : std::uint8_t { Test, Demo, Production };
enum class EmailLanguage : std::uint8_t { Pl, En, De };
enum class SmtpEncryption : std::uint8_t { Tls, Starttls, None };
enum class PaymentAdjustmentKind : std::uint8_t { Charge, Deduction };
enum class PaymentAdjustmentOrigin : std::uint8_t { Manual, LineDeposits };
enum class ProformaConvertTarget : std::uint8_t { Vat, Advance };
enum class InvoiceMonthDateMode : std::uint8_t { Issue, Sale };
// Where a received invoice is announced (`integration_outbox.target`).
enum class DispatchTarget : std::uint8_t { Webhook, EventLog };

const records::EnumDesc& describe_enum(const InvoiceType*);
const records::EnumDesc& describe_enum(const Direction*);
const records::EnumDesc& describe_enum(const KsefStatus*);
const records::EnumDesc& describe_enum(const DocumentKind*);
const records::EnumDesc& describe_enum(const ProformaStatus*);
const records::EnumDesc& describe_enum(const RecurringStatus*);
const records::EnumDesc& describe_enum(const RecurringMode*);
const records::EnumDesc& describe_enum(const RecurrenceIntervalType*);
const records::EnumDesc& describe_enum(const AccentColor*);
const records::EnumDesc& describe_enum(const KsefEnvironment*);
const records::EnumDesc& describe_enum(const EmailLanguage*);
const records::EnumDesc& describe_enum(const SmtpEncryption*);
const records::EnumDesc& describe_enum(const PaymentAdjustmentKind*);
const records::EnumDesc& describe_enum(const PaymentAdjustmentOrigin*);
const records::EnumDesc& describe_enum(const ProformaConvertTarget*);
const records::EnumDesc& describe_enum(const InvoiceMonthDateMode*);
const records::EnumDesc& describe_enum(const DispatchTarget*);

// The value's text: what the column, the JSON string and an SQL parameter hold.
template <class E> std::string_view to_text(E value) { return records::enum_text(value); }

// Exact comparison with the list; no value for any other text.
template <class E> std::optional<E> enum_from_text(std::string_view text) {
    auto index = describe_enum(static_cast<const E*>(nullptr)).find(text);
    if (!index) return std::nullopt;
    return static_cast<E>(*index);
}

// A text read from an enumeration column: fails with
// "invalid value \"x\" for enum KsefStatus", the base of the column readers.
std::string column_decode_failure(std::string_view text, std::string_view enum_name);
template <class E> Result<E> decode_column_text(std::string_view text) {
    if (auto value = enum_from_text<E>(text)) return *value;
    return fail(column_decode_failure(text, describe_enum(static_cast<const E*>(nullptr)).name));
}

// The three correcting invoice types.
constexpr bool is_correcting(InvoiceType type) noexcept {
    return type == InvoiceType::VatCorrecting || type == InvoiceType::AdvanceCorrecting ||
           type == InvoiceType::SettlementCorrecting;
}

// Plain-text parses with a failure text of their own (the given text quoted).
Result<InvoiceType> parse_invoice_type(std::string_view text);
Result<Direction> parse_direction(std::string_view text);
Result<KsefEnvironment> parse_ksef_environment(std::string_view text);
Result<EmailLanguage> parse_email_language(std::string_view text);
Result<SmtpEncryption> parse_smtp_encryption(std::string_view text);
Result<PaymentAdjustmentKind> parse_payment_adjustment_kind(std::string_view text);
Result<PaymentAdjustmentOrigin> parse_payment_adjustment_origin(std::string_view text);
Result<InvoiceMonthDateMode> parse_invoice_month_date_mode(std::string_view text);

// The environment as the text of a JSON string: "\"demo\"".
std::string ksef_environment_json(KsefEnvironment environment);
// Puts the environment as a string member into an object under construction.
void insert_ksef_environment_field(nlohmann::ordered_json& object, std::string_view key, KsefEnvironment environment);

// Front-end command arguments of enumeration type.
Result<std::optional<InvoiceType>> invoice_type_command_arg(const nlohmann::json& args, std::string_view command);
Result<Direction> direction_command_arg(const nlohmann::json& args, std::string_view command);
Result<std::optional<std::vector<KsefStatus>>> ksef_statuses_command_arg(const nlohmann::json& args,
                                                                         std::string_view command);

} // namespace app_lib::db

/*
 * Gives each stored enumeration its static descriptor: the type's name together with its table of
 * texts. The header's templates reach a descriptor by calling describe_enum with a null pointer of
 * the enumeration type, so overload resolution picks the table and no registry is needed.
 * Text-to-value conversion then goes through enum_from_text, which the parse functions here wrap
 * with a Polish message that quotes the input and lists the allowed texts. The remaining functions
 * write an environment into JSON and read enumeration arguments of front-end commands. The tables
 * are constants and the descriptors are built on first use, so there is no initialisation order to
 * keep.
 */
#include "db/enums.hpp"
#include "util/text.hpp"

#include <array>

namespace app_lib::db {

namespace {

using namespace std::string_view_literals;

// One table per enumeration: the texts in declaration order.
constexpr std::array invoice_type_texts = {
    "VAT"sv,        "VAT_CORRECTING"sv,        "ADVANCE"sv, "ADVANCE_CORRECTING"sv,
    "SETTLEMENT"sv, "SETTLEMENT_CORRECTING"sv, "MARGIN"sv,  "RR"sv,
    "SIMPLIFIED"sv};
// The CHECKs on invoices.direction and pending_invoice_assignments.direction accept these same two
// texts, so a changed spelling here would make inserts fail there.
constexpr std::array direction_texts = {"issued"sv, "received"sv};
// The position is the value: "ready_to_send" is at index 2 because KsefStatus::ReadyToSend is 2. A
// new status goes at the same place in both lists, and it also needs a migration, since the CHECK
// on invoices.ksef_status admits exactly these eight texts.
constexpr std::array ksef_status_texts = {"draft"sv,   "local"sv,    "ready_to_send"sv, "sending"sv,
                                          "pending"sv, "accepted"sv, "rejected"sv,      "synced"sv};
// invoices.document_kind defaults to 'invoice' and its CHECK admits only these two texts.
constexpr std::array document_kind_texts = {"invoice"sv, "proforma"sv};
// The proforma_status column may also be NULL. That state has no text here, so a reader must
// handle NULL before it converts the column.
constexpr std::array proforma_status_texts = {"pending"sv, "realized"sv, "cancelled"sv};
// recurring_invoices.status has no CHECK in the migrations, so the database itself accepts other
// texts; an unknown one is noticed only when the text is converted.
constexpr std::array recurring_status_texts = {"active"sv, "paused"sv, "completed"sv, "cancelled"sv};
// Both texts also occur among the KSeF statuses, but at other positions: ready_to_send is 1 here
// and 2 in KsefStatus. Converting between the two enumerations must go by name or text, not by
// casting the number.
constexpr std::array recurring_mode_texts = {"draft"sv, "ready_to_send"sv};
// The interval_type column defaults to 'monthly' and has no CHECK, so this table is the only list
// of its allowed texts.
constexpr std::array recurrence_interval_type_texts = {"monthly"sv, "quarterly"sv, "yearly"sv, "weekly"sv, "custom"sv};
// Migration 002 puts the same ten texts into the CHECK on company_config.accent_color; another
// colour needs that definition changed as well.
constexpr std::array accent_color_texts = {"blue"sv, "green"sv, "amber"sv,  "red"sv,    "purple"sv,
                                           "pink"sv, "teal"sv,  "indigo"sv, "orange"sv, "cyan"sv};
// The column defaults to 'production', while a value-initialised KsefEnvironment is Test, the
// first entry. The two defaults are not interchangeable.
constexpr std::array ksef_environment_texts = {"test"sv, "demo"sv, "production"sv};
// contractors.email_language defaults to 'pl' and carries no CHECK.
constexpr std::array email_language_texts = {"pl"sv, "en"sv, "de"sv};
// smtp_config.encryption defaults to 'starttls', which is index 1 here, and carries no CHECK.
constexpr std::array smtp_encryption_texts = {"tls"sv, "starttls"sv, "none"sv};
// The CHECK on invoice_payment_adjustments.kind holds the same two texts.
constexpr std::array payment_adjustment_kind_texts = {"charge"sv, "deduction"sv};
// The origin column defaults to 'manual', and its CHECK holds the same two texts.
constexpr std::array payment_adjustment_origin_texts = {"manual"sv, "line_deposits"sv};
// These are lower case, unlike "VAT" and "ADVANCE" of the invoice types. As the comparison is
// exact, neither table accepts the other's spelling.
constexpr std::array proforma_convert_target_texts = {"vat"sv, "advance"sv};
constexpr std::array invoice_month_date_mode_texts = {"issue"sv, "sale"sv};
// The CHECK that migration 089 puts on integration_outbox.target names the same two texts, so a
// further target needs a migration too.
constexpr std::array dispatch_target_texts = {"webhook"sv, "event_log"sv};

// Shared body of the parse functions. `failure` must be a format string with one "{}" for the
// excerpt of the rejected text. It arrives as a run-time pointer, hence fmt::runtime, so a
// malformed pattern is not caught at compile time but only when a parse fails. For example
// "Issued" is not "issued", so parse_direction returns the message with 'Issued' in it.
template <class E> Result<E> parse_with(std::string_view text, const char* failure) {
    if (auto value = enum_from_text<E>(text)) return *value;
    return fail(fmt::format(fmt::runtime(failure), util::excerpt(text)));
}

} // namespace

// Defines one describe_enum overload. The pointer parameter is unnamed and never read; its type
// alone selects the overload, which is why callers can pass a null pointer. The local static is
// built once, on the first call, and the returned reference stays valid for the rest of the
// program. #Type turns the enumeration's name into the text that column decode failures show, so
// renaming an enumeration changes those messages.
#define TOLVKA_ENUM_TABLE(Type, texts)                                                                                 \
    const records::EnumDesc& describe_enum(const Type*) {                                                              \
        static const records::EnumDesc desc{#Type, texts};                                                             \
        return desc;                                                                                                   \
    }
// Each line pairs a type with its table by hand. Naming the wrong table would still compile and
// would give the type another enumeration's texts.
TOLVKA_ENUM_TABLE(InvoiceType, invoice_type_texts)
TOLVKA_ENUM_TABLE(Direction, direction_texts)
TOLVKA_ENUM_TABLE(KsefStatus, ksef_status_texts)
TOLVKA_ENUM_TABLE(DocumentKind, document_kind_texts)
TOLVKA_ENUM_TABLE(ProformaStatus, proforma_status_texts)
TOLVKA_ENUM_TABLE(RecurringStatus, recurring_status_texts)
TOLVKA_ENUM_TABLE(RecurringMode, recurring_mode_texts)
TOLVKA_ENUM_TABLE(RecurrenceIntervalType, recurrence_interval_type_texts)
TOLVKA_ENUM_TABLE(AccentColor, accent_color_texts)
TOLVKA_ENUM_TABLE(KsefEnvironment, ksef_environment_texts)
TOLVKA_ENUM_TABLE(EmailLanguage, email_language_texts)
TOLVKA_ENUM_TABLE(SmtpEncryption, smtp_encryption_texts)
TOLVKA_ENUM_TABLE(PaymentAdjustmentKind, payment_adjustment_kind_texts)
TOLVKA_ENUM_TABLE(PaymentAdjustmentOrigin, payment_adjustment_origin_texts)
TOLVKA_ENUM_TABLE(ProformaConvertTarget, proforma_convert_target_texts)
TOLVKA_ENUM_TABLE(InvoiceMonthDateMode, invoice_month_date_mode_texts)
TOLVKA_ENUM_TABLE(DispatchTarget, dispatch_target_texts)
#undef TOLVKA_ENUM_TABLE

std::string column_decode_failure(std::string_view text, std::string_view enum_name) {
    // The enum name comes from the descriptor, so it is the C++ type name and not the name of the
    // column. The text is quoted to keep an empty or blank value visible in the message.
    return fmt::format("invalid value {} for enum {}", records::quote_text(text), enum_name);
}

// The allowed values in this message are written out by hand. A text added to invoice_type_texts
// must be added here too, or the message will leave out a value that the parse accepts.
Result<InvoiceType> parse_invoice_type(std::string_view text) {
    return parse_with<InvoiceType>(text,
                                   "Nieznany typ faktury: '{}'. Dozwolone: VAT, VAT_CORRECTING, ADVANCE, "
                                   "ADVANCE_CORRECTING, SETTLEMENT, SETTLEMENT_CORRECTING, MARGIN, RR, SIMPLIFIED");
}
// The match is exact, so " issued" with a leading space or "ISSUED" fails with this message.
Result<Direction> parse_direction(std::string_view text) {
    return parse_with<Direction>(text, "Nieznany kierunek: '{}'. Dozwolone: issued, received");
}
// Takes the same texts that company_config.ksef_environment stores.
Result<KsefEnvironment> parse_ksef_environment(std::string_view text) {
    return parse_with<KsefEnvironment>(text, "Nieprawidłowe środowisko KSeF: '{}'. Dozwolone: test, demo, production");
}
// An empty text is no default language here: it matches no entry and fails like any unknown one.
Result<EmailLanguage> parse_email_language(std::string_view text) {
    return parse_with<EmailLanguage>(text, "Nieznany język emaila: '{}'. Dozwolone: pl, en, de");
}
// "none" is an ordinary value that parses to SmtpEncryption::None. It does not stand for a missing
// setting, and an empty text fails.
Result<SmtpEncryption> parse_smtp_encryption(std::string_view text) {
    return parse_with<SmtpEncryption>(text, "Nieznane szyfrowanie SMTP: '{}'. Dozwolone: tls, starttls, none");
}
// The kind carries the sign of an adjustment, because the amount column must be greater than 0.
Result<PaymentAdjustmentKind> parse_payment_adjustment_kind(std::string_view text) {
    return parse_with<PaymentAdjustmentKind>(text,
                                             "Nieznany rodzaj pozycji rozliczenia: '{}'. Dozwolone: charge, deduction");
}
// Accepts "line_deposits" with the underscore, as the origin column stores it.
Result<PaymentAdjustmentOrigin> parse_payment_adjustment_origin(std::string_view text) {
    return parse_with<PaymentAdjustmentOrigin>(
        text, "Nieznane pochodzenie pozycji rozliczenia: '{}'. Dozwolone: manual, line_deposits");
}
// Accepts the two mode names only, so a caller that wants a default must supply it before the
// call.
Result<InvoiceMonthDateMode> parse_invoice_month_date_mode(std::string_view text) {
    return parse_with<InvoiceMonthDateMode>(text, "Nieprawidłowa wartość trybu daty: '{}'. Dozwolone: issue, sale");
}

// Returns a complete JSON string with its surrounding quotes, ready to be placed in JSON text.
// Passing it on as an ordinary string value would quote it a second time.
std::string ksef_environment_json(KsefEnvironment environment) {
    std::string out;
    records::append_json_string(out, to_text(environment));
    return out;
}

// Stores the bare text, since the JSON library adds the quotes when it serialises. An ordered
// object keeps insertion order, so a new key lands after the members already there, while an
// existing key keeps its place and gets the new value.
void insert_ksef_environment_field(nlohmann::ordered_json& object, std::string_view key, KsefEnvironment environment) {
    object[std::string(key)] = std::string(to_text(environment));
}

// The result has two levels: a failed Result is an argument that could not be read, and a
// successful one may still hold no type. Callers need to check both before using the value. The
// key is the front end's camelCase spelling.
Result<std::optional<InvoiceType>> invoice_type_command_arg(const nlohmann::json& args, std::string_view command) {
    return records::optional_command_arg<InvoiceType>(args, command, "invoiceType");
}
// Unlike the invoice type, the direction is not optional: the return type has no way to say that
// none was given.
Result<Direction> direction_command_arg(const nlohmann::json& args, std::string_view command) {
    return records::command_arg<Direction>(args, command, "direction");
}
// The optional wraps the whole list, so the type keeps "no list" apart from an empty list. A
// caller has to decide what each of them means for its query.
Result<std::optional<std::vector<KsefStatus>>> ksef_statuses_command_arg(const nlohmann::json& args,
                                                                         std::string_view command) {
    return records::optional_command_arg<std::vector<KsefStatus>>(args, command, "ksefStatuses");
}

} // namespace app_lib::db

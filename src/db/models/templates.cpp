/*
 * Maps the JSON of invoice templates, recurring schedules and the pro-forma conversion request
 * onto C++ records, and writes line lists back to text. Each `describe` overload holds a table
 * joining JSON keys to struct members, and the generic `records` readers work from these tables,
 * whether the input is stored text, a bare JSON value or a command's arguments. Bad input comes
 * back as an error inside `Result`. The lenient line check at the end of the chain runs the same
 * strict read on one element and turns a failure into a Polish warning. The only shared state is
 * constant: the tables, each built on first use, and the label list.
 */
#include "db/models/templates.hpp"

#include "util/text.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::three_state;
using records::with_default;

// The parameter is unnamed and never read: its type alone picks the overload, so a null pointer of
// the right type is enough. A new record type needs its own overload before the `records`
// templates can read it.
const records::RecordDesc& describe(const TemplateLineItem*) {
    using R = TemplateLineItem;
    // Built once, on the first call, and kept for the rest of the program, so the returned
    // reference stays valid; C++ makes this first initialisation thread-safe. The key strings are
    // also the format of the stored line lists. Renaming "quantity" here, for instance, would make
    // the lists already stored fail to read, because that key is required. `calc_mode` is
    // `with_default` since older lists may lack it; the member then keeps `default_calc_mode`.
    static const records::RecordDesc desc(
        "TemplateLineItem", {
                                field<&R::name>("name"),
                                field<&R::pkwiu>("pkwiu", optional),
                                field<&R::gtu_code>("gtu_code", optional),
                                field<&R::unit>("unit", optional),
                                field<&R::quantity>("quantity"),
                                field<&R::unit_net_price>("unit_net_price"),
                                field<&R::vat_rate>("vat_rate"),
                                field<&R::discount_percent>("discount_percent", optional),
                                field<&R::cn_code>("cn_code", optional),
                                field<&R::description>("description", optional),
                                field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                                field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                                field<&R::deposit_per_unit>("deposit_per_unit", optional),
                                field<&R::calc_mode>("calc_mode", with_default),
                            });
    return desc;
}

// Both keys are optional, so a row may name an account, carry only a text, or hold neither;
// whether such a row makes sense is not decided here.
const records::RecordDesc& describe(const TemplateBankAccountRow*) {
    using R = TemplateBankAccountRow;
    static const records::RecordDesc desc("TemplateBankAccountRow",
                                          {
                                              field<&R::bank_account_id>("bank_account_id", optional),
                                              field<&R::opis_rachunku>("opis_rachunku", optional),
                                          });
    return desc;
}

// Only `name` and `line_items` must be present. Any other key left out stays an empty optional,
// which lets the command tell "not given" from a given `false` or 0, a difference that plain
// members with defaults would lose.
const records::RecordDesc& describe(const CreateRecurringInvoicePayload*) {
    using R = CreateRecurringInvoicePayload;
    static const records::RecordDesc desc("CreateRecurringInvoicePayload",
                                          {
                                              field<&R::name>("name"),
                                              field<&R::interval_type>("interval_type", optional),
                                              field<&R::interval_value>("interval_value", optional),
                                              field<&R::day_of_month>("day_of_month", optional),
                                              field<&R::day_of_week>("day_of_week", optional),
                                              field<&R::prefer_business_day>("prefer_business_day", optional),
                                              field<&R::end_date>("end_date", optional),
                                              field<&R::max_occurrences>("max_occurrences", optional),
                                              field<&R::mode>("mode", optional),
                                              field<&R::contractor_id>("contractor_id", optional),
                                              field<&R::bank_account_id>("bank_account_id", optional),
                                              field<&R::currency_code>("currency_code", optional),
                                              field<&R::payment_method>("payment_method", optional),
                                              field<&R::payment_description>("payment_description", optional),
                                              field<&R::payment_days>("payment_days", optional),
                                              field<&R::is_split_payment>("is_split_payment", optional),
                                              field<&R::use_iban>("use_iban", optional),
                                              field<&R::is_cash_accounting>("is_cash_accounting", optional),
                                              field<&R::is_self_billing>("is_self_billing", optional),
                                              field<&R::is_reverse_charge>("is_reverse_charge", optional),
                                              field<&R::invoice_type>("invoice_type", optional),
                                              field<&R::margin_procedure_type>("margin_procedure_type", optional),
                                              field<&R::issue_place>("issue_place", optional),
                                              field<&R::notes>("notes", optional),
                                              field<&R::line_items>("line_items"),
                                          });
    return desc;
}

// No key is required, so an empty object reads as a request that changes nothing.
const records::RecordDesc& describe(const UpdateRecurringInvoicePayload*) {
    using R = UpdateRecurringInvoicePayload;
    // The marker must agree with the member's type: `three_state` goes with `records::ThreeState`,
    // `optional` with `std::optional`. For example, {"end_date": null, "mode": null} clears the
    // end date but leaves the mode alone. `use_iban` is three-state as well, so null there removes
    // the choice and is not the same as false. Changing a field from one kind to the other changes
    // what null does to stored data.
    static const records::RecordDesc desc("UpdateRecurringInvoicePayload",
                                          {
                                              field<&R::name>("name", optional),
                                              field<&R::interval_type>("interval_type", optional),
                                              field<&R::interval_value>("interval_value", optional),
                                              field<&R::day_of_month>("day_of_month", optional),
                                              field<&R::day_of_week>("day_of_week", three_state),
                                              field<&R::prefer_business_day>("prefer_business_day", optional),
                                              field<&R::end_date>("end_date", three_state),
                                              field<&R::max_occurrences>("max_occurrences", three_state),
                                              field<&R::mode>("mode", optional),
                                              field<&R::contractor_id>("contractor_id", three_state),
                                              field<&R::bank_account_id>("bank_account_id", three_state),
                                              field<&R::currency_code>("currency_code", optional),
                                              field<&R::payment_method>("payment_method", three_state),
                                              field<&R::payment_description>("payment_description", three_state),
                                              field<&R::payment_days>("payment_days", three_state),
                                              field<&R::is_split_payment>("is_split_payment", optional),
                                              field<&R::use_iban>("use_iban", three_state),
                                              field<&R::is_cash_accounting>("is_cash_accounting", optional),
                                              field<&R::is_self_billing>("is_self_billing", optional),
                                              field<&R::is_reverse_charge>("is_reverse_charge", optional),
                                              field<&R::invoice_type>("invoice_type", optional),
                                              field<&R::margin_procedure_type>("margin_procedure_type", three_state),
                                              field<&R::issue_place>("issue_place", three_state),
                                              field<&R::notes>("notes", three_state),
                                              field<&R::line_items>("line_items", optional),
                                          });
    return desc;
}

// Holds the schedule's own settings; `payment_days` is the one payment setting the request can
// carry. The keys shared with `CreateRecurringInvoicePayload` have the same names and presence
// rules, so a change to the timing fields there usually has to be made here too.
const records::RecordDesc& describe(const CreateRecurringFromInvoiceParams*) {
    using R = CreateRecurringFromInvoiceParams;
    static const records::RecordDesc desc("CreateRecurringFromInvoiceParams",
                                          {
                                              field<&R::name>("name"),
                                              field<&R::interval_type>("interval_type", optional),
                                              field<&R::interval_value>("interval_value", optional),
                                              field<&R::day_of_month>("day_of_month", optional),
                                              field<&R::day_of_week>("day_of_week", optional),
                                              field<&R::prefer_business_day>("prefer_business_day", optional),
                                              field<&R::end_date>("end_date", optional),
                                              field<&R::max_occurrences>("max_occurrences", optional),
                                              field<&R::mode>("mode", optional),
                                              field<&R::payment_days>("payment_days", optional),
                                          });
    return desc;
}

// Unlike a schedule, which has a single `bank_account_id`, a template takes a list of account
// rows, and it also has `is_paid`.
const records::RecordDesc& describe(const CreateInvoiceTemplatePayload*) {
    using R = CreateInvoiceTemplatePayload;
    // The two `with_default` lists may be left out and then stay empty vectors, while `line_items`
    // has no such marker and must be sent. `derived_from_invoice_id` exists only on creation; the
    // update record has no counterpart.
    static const records::RecordDesc desc(
        "CreateInvoiceTemplatePayload",
        {
            field<&R::name>("name"),
            field<&R::currency_code>("currency_code", optional),
            field<&R::contractor_id>("contractor_id", optional),
            field<&R::bank_accounts>("bank_accounts", with_default),
            field<&R::payment_method>("payment_method", optional),
            field<&R::payment_description>("payment_description", optional),
            field<&R::payment_days>("payment_days", optional),
            field<&R::is_split_payment>("is_split_payment", optional),
            field<&R::is_paid>("is_paid", optional),
            field<&R::use_iban>("use_iban", optional),
            field<&R::is_cash_accounting>("is_cash_accounting", optional),
            field<&R::is_self_billing>("is_self_billing", optional),
            field<&R::is_reverse_charge>("is_reverse_charge", optional),
            field<&R::invoice_type>("invoice_type", optional),
            field<&R::margin_procedure_type>("margin_procedure_type", optional),
            field<&R::issue_place>("issue_place", optional),
            field<&R::notes>("notes", optional),
            field<&R::line_items>("line_items"),
            field<&R::additional_subjects>("additional_subjects", with_default),
            field<&R::derived_from_invoice_id>("derived_from_invoice_id", optional_default_absent),
        });
    return desc;
}

// Every key may be missing here too. The three lists are `optional` and not `with_default`,
// because a missing list must remain distinguishable from an empty one: without "bank_accounts"
// the rows are kept, whereas "bank_accounts": [] supplies a new, empty list.
const records::RecordDesc& describe(const UpdateInvoiceTemplatePayload*) {
    using R = UpdateInvoiceTemplatePayload;
    static const records::RecordDesc desc("UpdateInvoiceTemplatePayload",
                                          {
                                              field<&R::name>("name", optional),
                                              field<&R::currency_code>("currency_code", optional),
                                              field<&R::contractor_id>("contractor_id", three_state),
                                              field<&R::bank_accounts>("bank_accounts", optional),
                                              field<&R::payment_method>("payment_method", three_state),
                                              field<&R::payment_description>("payment_description", three_state),
                                              field<&R::payment_days>("payment_days", three_state),
                                              field<&R::is_split_payment>("is_split_payment", optional),
                                              field<&R::is_paid>("is_paid", optional),
                                              field<&R::use_iban>("use_iban", three_state),
                                              field<&R::is_cash_accounting>("is_cash_accounting", optional),
                                              field<&R::is_self_billing>("is_self_billing", optional),
                                              field<&R::is_reverse_charge>("is_reverse_charge", optional),
                                              field<&R::invoice_type>("invoice_type", optional),
                                              field<&R::margin_procedure_type>("margin_procedure_type", three_state),
                                              field<&R::issue_place>("issue_place", three_state),
                                              field<&R::notes>("notes", three_state),
                                              field<&R::line_items>("line_items", optional),
                                              field<&R::additional_subjects>("additional_subjects", optional),
                                          });
    return desc;
}

// `target_type` is required, so the `Vat` initialiser in the struct never stands in for a missing
// key: a request without it fails instead of silently converting to a VAT invoice.
const records::RecordDesc& describe(const ConvertProformaRequest*) {
    using R = ConvertProformaRequest;
    static const records::RecordDesc desc("ConvertProformaRequest",
                                          {
                                              field<&R::target_type>("target_type"),
                                              field<&R::payment_date>("payment_date", optional),
                                          });
    return desc;
}

// ---- line lists

Result<std::vector<TemplateLineItem>> template_line_items_from_text(std::string_view text) {
    // All or nothing: one unreadable line gives an error and no lines at all. An import that wants
    // to save the good lines has to pass the elements through `read_template_line_item_lenient`
    // one by one.
    return records::from_text<std::vector<TemplateLineItem>>(text);
}

// Counterpart of `template_line_items_from_text`; both directions go by the same `describe` table,
// so a field added to the struct but not to the table would be lost on storing.
std::string template_line_items_to_text(const std::vector<TemplateLineItem>& lines) {
    return records::to_compact(lines);
}

namespace {

// The names under which the backup import's warnings refer to a line's fields.
struct FieldLabel {
    // The JSON key, spelled exactly as in `describe(const TemplateLineItem*)`, since the look-up
    // compares whole strings.
    std::string_view key;
    std::string_view label;
};
// Has an entry for each key described for `TemplateLineItem`. A field added there should get a
// label here as well; without one the warning still works but shows the raw key twice, as in "brak
// pola "x" (x)".
constexpr FieldLabel line_item_labels[] = {
    {"name", "nazwa"},
    {"pkwiu", "PKWiU"},
    {"gtu_code", "kod GTU"},
    {"unit", "jednostka"},
    {"quantity", "ilość"},
    {"unit_net_price", "cena netto"},
    {"vat_rate", "stawka VAT"},
    {"discount_percent", "rabat w procentach"},
    {"cn_code", "kod CN"},
    {"description", "opis"},
    {"vat_exemption_reason_type", "typ podstawy zwolnienia z VAT"},
    {"vat_exemption_reason", "podstawa zwolnienia z VAT"},
    {"deposit_per_unit", "kaucja za sztukę"},
    {"calc_mode", "sposób liczenia ceny"},
};

// A linear search is enough for so short a list. The result views either a literal or the caller's
// own text, so it must not outlive `key`.
std::string_view line_item_label(std::string_view key) {
    for (const auto& entry : line_item_labels)
        if (entry.key == key) return entry.label;
    // An unknown key is its own label, so the caller never has to deal with an empty result.
    return key;
}

// At most `limit` characters (code points), then "…".
std::string shorten(std::string_view text, std::size_t limit) {
    // The cut counts code points, not bytes, so a Polish letter is never split: "ilość" is 5
    // characters but 7 bytes.
    std::string head = util::first_chars(text, limit);
    // `head` is a prefix of `text`, so equal byte lengths mean that nothing was cut. Otherwise the
    // ellipsis comes on top of the limit: with a limit of 160, a text of 200 characters becomes
    // 161.
    if (head.size() == text.size()) return head;
    return head + "…";
}

// The record reader names the field of a missing key; any other fault is
// told in the door's words (the reader's own go to no report), the field by
// its label and key: "pole "ilość" (quantity): wartość musi być liczbą (jest "1")".
std::string line_problem_detail(const nlohmann::json& element, const Error& error) {
    // Taken when the strict read failed on a missing key. A line without "quantity" gives: brak
    // pola "ilość" (quantity). This path returns at once, without the second read or the length
    // limit.
    if (error.field) return fmt::format("brak pola \"{}\" ({})", line_item_label(*error.field), *error.field);
    // The element is read a second time only to get the wording of the error; a value read
    // successfully is thrown away. Should this reader accept what the strict one refused, there is
    // no error text to take, and the general phrase stands in.
    auto door = records::from_door<TemplateLineItem>(element);
    std::string said = door ? std::string("nieprawidłowa wartość") : door.error().text();
    if (!door && door.error().field) {
        // Refers into the error held by `door`, which lives until the function returns, so `said`
        // can be rewritten while `field` is in use.
        const std::string& field = *door.error().field;
        const std::string prefix = fmt::format("Pole {}: ", field);
        // Removes the opening that already names the key, so the field is not named twice. "Pole
        // quantity: wartość musi być liczbą" becomes "wartość musi być liczbą" and then gets the
        // label and key in front. A text with another opening is kept whole behind them.
        if (said.starts_with(prefix)) said.erase(0, prefix.size());
        said = fmt::format("pole \"{}\" ({}): {}", line_item_label(field), field, said);
    } else if (!said.empty()) {
        // With no field to name, the message continues the sentence after "pozycja …: ", hence the
        // small first letter. The check for an empty text protects `said[0]`, and the cast to
        // `unsigned char` is needed because `std::tolower` is undefined for negative values, which
        // bytes of UTF-8 letters can be where `char` is signed.
        said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
    }
    // Drops one final full stop, so that the detail ends like the missing-key text. This has to
    // come before shortening, which may put an ellipsis at the end.
    if (said.ends_with('.')) said.pop_back();
    return shorten(said, 160);
}

} // namespace

// Uses the strict reader only as a test: the record it builds is discarded, and the caller goes on
// with its own JSON element.
bool read_template_line_item_lenient(const nlohmann::json& element, const WarningSink& push_warning) {
    auto line = records::from_value<TemplateLineItem>(element);
    if (line) return true;
    // Used when the element is not an object, has no "name", or has a name that is not a text. The
    // type check matters because `get<std::string>()` throws on any other JSON type, and a broken
    // line must end in a warning, not an exception.
    std::string name_part = "bez nazwy";
    if (element.is_object()) {
        auto it = element.find("name");
        if (it != element.end() && it->is_string()) name_part = fmt::format("\"{}\"", it->get<std::string>());
    }
    // The message is a temporary string passed as a view, so a sink that keeps it must copy it
    // before returning. `push_warning` must hold a function: calling an empty `std::function`
    // throws, and that would show only when the first bad line turns up.
    push_warning("line_items", fmt::format("pozycja {}: {}", name_part, line_problem_detail(element, line.error())),
                 "aplikacja pominęła tę pozycję");
    return false;
}

// ---- payload readers

Result<CreateRecurringInvoicePayload> create_recurring_invoice_payload_from_value(const nlohmann::json& value) {
    // This and the four readers after it take the payload object itself; the `_args` functions
    // below take the command's whole argument object and pick the payload out by its key.
    return records::from_value<CreateRecurringInvoicePayload>(value);
}
Result<UpdateRecurringInvoicePayload> update_recurring_invoice_payload_from_value(const nlohmann::json& value) {
    return records::from_value<UpdateRecurringInvoicePayload>(value);
}
Result<CreateRecurringFromInvoiceParams> create_recurring_from_invoice_params_from_value(const nlohmann::json& value) {
    return records::from_value<CreateRecurringFromInvoiceParams>(value);
}
Result<CreateInvoiceTemplatePayload> create_invoice_template_payload_from_value(const nlohmann::json& value) {
    return records::from_value<CreateInvoiceTemplatePayload>(value);
}
Result<UpdateInvoiceTemplatePayload> update_invoice_template_payload_from_value(const nlohmann::json& value) {
    return records::from_value<UpdateInvoiceTemplatePayload>(value);
}

// The strings are the command's name and the argument key the front-end sends, so they must change
// together with the caller; the compiler cannot notice a mismatch.
Result<CreateRecurringInvoicePayload> create_recurring_invoice_args(const nlohmann::json& args) {
    return records::command_arg<CreateRecurringInvoicePayload>(args, "create_recurring_invoice", "payload");
}
Result<IdAnd<UpdateRecurringInvoicePayload>> update_recurring_invoice_args(const nlohmann::json& args) {
    return id_and_arg<UpdateRecurringInvoicePayload>(args, "update_recurring_invoice", "id", "payload");
}
Result<IdAnd<CreateRecurringFromInvoiceParams>> create_recurring_from_invoice_args(const nlohmann::json& args) {
    // The key here is "invoiceId", not "id": the number names the source invoice, not a schedule,
    // although it travels in the same `IdAnd` type as the ids of the updates.
    return id_and_arg<CreateRecurringFromInvoiceParams>(args, "create_recurring_from_invoice", "invoiceId", "params");
}
Result<IdAnd<CreateRecurringFromInvoiceParams>> preview_recurring_from_invoice_args(const nlohmann::json& args) {
    // Keeps the keys and record type of the creating command, so the front-end can send the same
    // arguments to either; only the command name differs.
    return id_and_arg<CreateRecurringFromInvoiceParams>(args, "preview_recurring_from_invoice", "invoiceId", "params");
}
Result<CreateInvoiceTemplatePayload> create_invoice_template_args(const nlohmann::json& args) {
    return records::command_arg<CreateInvoiceTemplatePayload>(args, "create_invoice_template", "payload");
}
Result<IdAnd<UpdateInvoiceTemplatePayload>> update_invoice_template_args(const nlohmann::json& args) {
    return id_and_arg<UpdateInvoiceTemplatePayload>(args, "update_invoice_template", "id", "payload");
}
Result<IdAnd<ConvertProformaRequest>> convert_proforma_to_invoice_args(const nlohmann::json& args) {
    // The record sits under "request", unlike the "payload" of the template commands, and the id
    // is that of the pro-forma being converted.
    return id_and_arg<ConvertProformaRequest>(args, "convert_proforma_to_invoice", "id", "request");
}

} // namespace app_lib::db::models

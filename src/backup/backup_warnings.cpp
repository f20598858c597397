/*
 * Reads the JSON records of a backup field by field, puts a fallback where a value is missing or
 * unusable, and builds the Polish report of what was replaced. A caller makes a reader for one
 * record and passes it to the read functions. A value they can't use either adds a line to the
 * report and yields a fallback, or sets the reader's refusal, which concerns the whole record.
 * Because the read functions return a value even after a refusal, the refusal has to be looked at
 * once the last field is read. Equal field warnings are merged into one entry that gathers the
 * record labels, and the entries become text only at the end.
 */
#include "backup/backup_warnings.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "fa3/builder.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::commands::backup_warnings {

namespace {

constexpr std::string_view target = "app_lib::commands::backup_warnings";

// Both texts are Polish: the plural heads a report line, the accusative singular follows
// "aplikacja przywróciła" in describe_backup_fallback.
struct EntityText {
    std::string_view report_name;
    std::string_view accusative;
};

// The contractor's text stands after the switch, so a value without a case of its own would also
// be reported as "Kontrahenci". A new entity needs its case here.
EntityText entity_text(BackupEntity entity) {
    switch (entity) {
    case BackupEntity::Product: return {"Produkty", "produkt"};
    case BackupEntity::Template: return {"Szablony faktur", "szablon"};
    case BackupEntity::TemplateSubject: return {"Podmioty dodatkowe w szablonach", "podmiot"};
    case BackupEntity::RecurringInvoice: return {"Faktury cykliczne", "fakturę cykliczną"};
    case BackupEntity::Contractor: break;
    }
    return {"Kontrahenci", "kontrahenta"};
}

// These names go to the log alone; the report's Polish wording for a reason is chosen in
// format_backup_warning.
std::string_view reason_name(BackupWarningReason reason) {
    switch (reason) {
    case BackupWarningReason::Missing: return "Missing";
    case BackupWarningReason::Empty: return "Empty";
    case BackupWarningReason::Invalid: break;
    }
    return "Invalid";
}

// Only Money, Choice and List change how describe_backup_fallback words a default; Text, Number
// and Flag just describe the field.
enum class FieldKind { Text, Money, Number, Flag, Choice, List };

struct ChoiceOption {
    std::string_view value;
    std::string_view label;
};

// How a field is named and its default worded. `choices` is read for Choice fields and
// `empty_list` for List fields, where it must fit after the accusative of the entity: "produkt bez
// pozycji" is the pattern.
struct FieldInfo {
    std::string_view key;
    std::string_view label;
    FieldKind kind = FieldKind::Text;
    std::span<const ChoiceOption> choices{};
    std::string_view empty_list{};
};

// In these option lists the first text is the value as the JSON holds it and the second is what
// the report shows. A value not listed is shown as it stands, without quotes.
constexpr ChoiceOption calc_modes[] = {{"od_stu", "od stu"}, {"w_stu", "w stu"}};
constexpr ChoiceOption languages[] = {{"pl", "polski"}, {"en", "angielski"}, {"de", "niemiecki"}};
constexpr ChoiceOption modes[] = {{"draft", "Szkic"}, {"ready_to_send", "Gotowa do wysyłki"}};
constexpr ChoiceOption intervals[] = {
    {"weekly", "Tygodniowy"}, {"monthly", "Miesięczny"}, {"quarterly", "Kwartalny"}, {"yearly", "Roczny"}};
constexpr ChoiceOption statuses[] = {
    {"active", "Aktywna"}, {"paused", "Wstrzymana"}, {"completed", "Zakończona"}, {"cancelled", "Anulowana"}};

using enum FieldKind;
// One table serves every entity, since the lookup goes by key alone; a label therefore has to suit
// each kind of record that uses the key. With two rows of one key the first would win.
const FieldInfo field_table[] = {
    {"id", "identyfikator", Number},
    {"name", "nazwa", Text},
    {"notes", "uwagi", Text},
    {"description", "opis", Text},
    {"is_active", "aktywny", Flag},
    {"created_at", "data utworzenia", Text},
    {"updated_at", "data ostatniej zmiany", Text},
    {"currency_code", "waluta", Text},
    {"contractor_id", "kontrahent", Number},
    {"unit", "jednostka", Text},
    {"unit_net_price", "cena netto", Money},
    {"quantity", "ilość", Number},
    {"pkwiu", "PKWiU", Text},
    {"gtu_code", "kod GTU", Text},
    {"cn_code", "kod CN", Text},
    {"discount_percent", "rabat w procentach", Number},
    {"deposit_per_unit", "kaucja za sztukę", Number},
    {"vat_rate", "stawka VAT", Text},
    {"vat_exemption_reason_type", "typ podstawy zwolnienia z VAT", Text},
    {"vat_exemption_reason", "podstawa zwolnienia z VAT", Text},
    {"calc_mode", "sposób liczenia ceny", Choice, calc_modes},
    {"payment_method", "forma płatności", Text},
    {"payment_description", "opis płatności", Text},
    {"payment_days", "termin płatności (dni)", Number},
    {"is_split_payment", "podzielona płatność (MPP)", Flag},
    {"is_paid", "zapłacono", Flag},
    {"use_iban", "użyj IBAN", Flag},
    {"is_cash_accounting", "metoda kasowa", Flag},
    {"is_self_billing", "samofakturowanie", Flag},
    {"is_reverse_charge", "odwrotne obciążenie", Flag},
    {"invoice_type", "typ faktury", Text},
    {"margin_procedure_type", "procedura marży", Text},
    {"issue_place", "miejsce wystawienia", Text},
    {"line_items", "pozycje faktury", List, {}, "bez pozycji"},
    {"additional_subjects", "podmioty dodatkowe", List, {}, "bez podmiotów dodatkowych"},
    {"bank_accounts", "konta bankowe", List, {}, "bez kont bankowych"},
    {"bank_account_id", "konto bankowe", Number},
    {"opis_rachunku", "opis rachunku", Text},
    {"short_name", "nazwa skrócona", Text},
    {"nip", "NIP", Text},
    {"tax_id_type", "rodzaj identyfikatora podatkowego", Text},
    {"tax_id_value", "identyfikator podatkowy", Text},
    {"country_code", "kraj", Text},
    {"street", "ulica", Text},
    {"building_number", "numer budynku", Text},
    {"apartment_number", "numer lokalu", Text},
    {"postal_code", "kod pocztowy", Text},
    {"city", "miejscowość", Text},
    {"address_line1", "linia adresu 1", Text},
    {"address_line2", "linia adresu 2", Text},
    {"rola", "rola", Number},
    {"rola_inna", "inna rola", Text},
    {"opis_roli", "opis roli", Text},
    {"udzial", "udział", Text},
    {"nr_klienta", "numer klienta", Text},
    {"sort_order", "kolejność", Number},
    {"is_jst", "jednostka samorządu terytorialnego (JST)", Flag},
    {"is_gv", "członek grupy VAT (GV)", Flag},
    {"email_language", "język wiadomości e-mail", Choice, languages},
    {"mode", "tryb generowania", Choice, modes},
    {"interval_type", "interwał", Choice, intervals},
    {"interval_value", "co ile okresów", Number},
    {"day_of_month", "dzień miesiąca", Number},
    {"day_of_week", "dzień tygodnia", Number},
    {"prefer_business_day", "preferuj dzień roboczy", Flag},
    {"end_date", "data zakończenia", Text},
    {"max_occurrences", "maksymalna liczba faktur", Number},
    {"occurrences_generated", "liczba wygenerowanych faktur", Number},
    {"next_occurrence_date", "data następnej faktury", Text},
    {"last_generated_at", "data ostatniego generowania", Text},
    {"last_generated_invoice_id", "ostatnia wygenerowana faktura", Number},
    {"status", "status", Choice, statuses},
};

// The pointer leads into the static table, so it stays valid. An unknown key gives nullptr, and
// the callers then go on with the bare key or the plain wording.
const FieldInfo* find_field(std::string_view key) {
    for (const auto& f : field_table)
        if (f.key == key) return &f;
    return nullptr;
}

std::optional<std::string_view> field_label(std::string_view key) {
    if (const auto* f = find_field(key)) return f->label;
    return std::nullopt;
}

// The value is shown as JSON, so a text keeps its quotes and "14" can be told from 14. Cutting at
// 40 characters keeps a long text or a nested object from filling the line.
std::string shown_value(const nlohmann::json& value) { return truncate_text(value.dump(), 40); }

std::string value_label(const std::string& label, const nlohmann::json& value) {
    return fmt::format("{} (w kopii: {})", label, shown_value(value));
}

} // namespace

// A named record gives its trimmed name in quotes; one whose name is absent, blank or no text
// gives its id, as in "bez nazwy (id 12)". The id is dumped as JSON, so an id of any type works,
// and an absent one reads "null".
std::string backup_record_label(const nlohmann::json& record) {
    if (auto name = record.find("name"); name != record.end() && name->is_string()) {
        const auto trimmed = util::trim(name->get_ref<const std::string&>());
        if (!trimmed.empty()) return fmt::format("\"{}\"", trimmed);
    }
    const auto id = record.find("id");
    return fmt::format("bez nazwy (id {})", id == record.end() ? "null" : id->dump());
}

namespace {

// Into an equal field warning of the report, or appended.
void merge_field_warning(BackupReport& report, BackupWarning warning) {
    // The fallback text is part of the match, so two records that lack the same field but got
    // different defaults stay in separate entries. A merged entry keeps the place of its first
    // warning, and labels are added in order without removing repeats.
    for (auto& w : report)
        if (!w.note && w.entity == warning.entity && w.key == warning.key && w.reason == warning.reason &&
            w.fallback == warning.fallback) {
            for (auto& label : warning.labels) w.labels.push_back(std::move(label));
            return;
        }
    report.push_back(std::move(warning));
}

} // namespace

// The log gets a line for each record, while the report may fold the same warning into an existing
// entry.
void record_backup_field_warning(BackupReport& report, BackupEntity entity, std::string_view key,
                                 BackupWarningReason reason, std::string_view fallback, std::string label) {
    // Has to come before the merge, which moves the label away.
    log::warn(target, "Import kopii: {} — {}: pole \"{}\" ({}), {}", entity_text(entity).report_name, label, key,
              reason_name(reason), fallback);
    merge_field_warning(report,
                        BackupWarning{std::string(fallback), {std::move(label)}, std::string(key), reason, entity, {}});
}

// Merges the field warnings again, because `lines` may come from a single record whose warnings
// equal those of earlier records. Notes are appended as they are, each on its own.
void append_backup_report(BackupReport& report, BackupReport lines) {
    for (auto& w : lines) {
        if (w.note)
            report.push_back(std::move(w));
        else
            merge_field_warning(report, std::move(w));
    }
}

// Seven names give the first five and " i jeszcze 2"; five or fewer are all listed, and an empty
// list gives an empty text.
std::string first_five_names(const std::vector<std::string>& names) {
    const std::size_t n = names.size();
    const std::vector<std::string> shown(names.begin(),
                                         names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 5)));
    return fmt::format("{}{}", fmt::join(shown, ", "), n > 5 ? fmt::format(" i jeszcze {}", n - 5) : std::string());
}

// A note is the whole line. Otherwise the parts make one sentence, such as: Produkty: w kopii
// brakuje pola "jednostka" (unit), aplikacja przyjęła szt. Dotyczy: "Śruba". The fallback must
// thus be a clause without a full stop of its own.
std::string format_backup_warning(const BackupWarning& w) {
    if (w.note) return *w.note;
    const std::string field = backup_field_name(w.key);
    std::string phrase;
    switch (w.reason) {
    case BackupWarningReason::Missing: phrase = fmt::format("w kopii brakuje pola {}", field); break;
    case BackupWarningReason::Empty: phrase = fmt::format("pole {} w kopii jest puste", field); break;
    case BackupWarningReason::Invalid: phrase = fmt::format("pole {} w kopii ma nieprawidłową wartość", field); break;
    }
    // The count is given only when names are left out: seven labels read "Dotyczy (7): …", three
    // read "Dotyczy: …".
    const std::size_t n = w.labels.size();
    const std::string concerned = n <= 5 ? fmt::format("Dotyczy: {}", first_five_names(w.labels))
                                         : fmt::format("Dotyczy ({}): {}", n, first_five_names(w.labels));
    return fmt::format("{}: {}, {}. {}.", entity_text(w.entity).report_name, phrase, w.fallback, concerned);
}

std::vector<std::string> backup_report_lines(const BackupReport& report) {
    std::vector<std::string> out;
    for (const auto& w : report) out.push_back(format_backup_warning(w));
    return out;
}

namespace {

// A contractor's `email_language`: "pl" when absent; a text of another
// language than the program writes in, or none, takes "pl" with its line.
std::string read_language(const BackupRecordReader& reader) {
    // Worded exactly as describe_backup_fallback would put the default "pl" of this Choice field;
    // merging compares these texts.
    constexpr std::string_view fallback = "aplikacja przyjęła \"polski\"";
    const auto found = reader.record.find("email_language");
    if (found == reader.record.end()) return "pl";
    if (found->is_null()) {
        push_backup_value_warning(reader, "email_language", BackupWarningReason::Empty, fallback, nullptr);
    } else if (!found->is_string()) {
        // A number or an object here refuses the whole contractor, while an unknown text such as
        // "fr" costs only a report line. "pl" is returned in both cases.
        refuse_backup_value(reader, "email_language", *found);
    } else {
        const auto& text = found->get_ref<const std::string&>();
        // The match is exact, so "PL" or " pl" counts as invalid.
        if (text == "pl" || text == "en" || text == "de") return text;
        push_backup_value_warning(reader, "email_language", BackupWarningReason::Invalid, fallback, &*found);
    }
    return "pl";
}

} // namespace

// Rewrites `values` in place and returns one reading per element, in the same order. `values` must
// be an array, as it is indexed by number; null has size 0 and gives no readings. A refused
// contractor stays in `values` with its defaults filled in, so the caller has to heed the
// reading's refusal.
Result<std::vector<ContractorReading>> import_backup_contractors(nlohmann::json& values) {
    std::vector<ContractorReading> readings;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto& record = values[i];
        // The position in the text counts from 1. The elements before this one have been rewritten
        // already when the failure is returned.
        if (!record.is_object())
            return fail(fmt::format("Nieprawidłowe dane kontrahentów: element {} nie jest obiektem", i + 1));
        // This reference holds only until the next emplace_back, which may move the vector's
        // elements. The reader below writes into `reading.lines`, so neither may be kept beyond
        // this pass.
        ContractorReading& reading = readings.emplace_back();
        const auto r = backup_record_reader(record, reading.lines, BackupEntity::Contractor);
        const bool is_jst = backup_read_bool(r, "is_jst", SilentWhenAbsent::Yes, false);
        const bool is_gv = backup_read_bool(r, "is_gv", SilentWhenAbsent::Yes, false);
        std::string language = read_language(r);
        reading.label = r.label;
        // Taken only after the three reads above, as each of them may set the refusal.
        reading.refusal = std::move(r.refusal);
        // From here on the record holds a valid value for all three fields, whatever the backup
        // had: without "is_jst" it gets false silently, with a null it gets false and a report
        // line.
        record["is_jst"] = is_jst;
        record["is_gv"] = is_gv;
        record["email_language"] = std::move(language);
    }
    return readings;
}

// ---- lenient readers

namespace {

// Absent and Null are kept apart because the report words them differently: Missing for a key that
// isn't there, Empty for a null.
enum class Found { Absent, Null, Value };

// `value` is set for Null and Value and left alone for Absent. It points into the reader's record,
// so it must not be used after that record changes.
Found look(const BackupRecordReader& reader, std::string_view key, const nlohmann::json*& value) {
    const auto it = reader.record.find(key);
    if (it == reader.record.end()) return Found::Absent;
    value = &*it;
    return it->is_null() ? Found::Null : Found::Value;
}

// The found value is passed on only for Invalid; for a missing or empty field there is nothing
// worth showing.
void warn_default(const BackupRecordReader& reader, std::string_view key, BackupWarningReason reason,
                  const nlohmann::json& default_value, const nlohmann::json* found) {
    push_backup_value_warning(reader, key, reason,
                              describe_backup_fallback(reader.entity, reader.record, key, default_value),
                              reason == BackupWarningReason::Invalid ? found : nullptr);
}

// Used by the readers that return an optional and have no default to name. They take an absent or
// null field as empty without a warning.
constexpr std::string_view empty_fallback = "aplikacja zostawiła pole puste";

// nlohmann counts unsigned numbers as integers too, hence the split: an unsigned value above
// INT64_MAX would wrap to a negative one, so it gives nullopt. A float gives nullopt even when
// whole, so 5.0 is no integer here.
std::optional<std::int64_t> integer_of(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

} // namespace

// The label is worked out once, so every line about the record names it the same way.
BackupRecordReader backup_record_reader(const nlohmann::json& record, BackupReport& report, BackupEntity entity) {
    return BackupRecordReader{backup_record_label(record), record, report, entity};
}

// For a value of the wrong type in a field the record can't do without. Nothing goes to the report
// here; the text waits in the reader's refusal.
void refuse_backup_value(const BackupRecordReader& reader, std::string_view key, const nlohmann::json& found) {
    log::warn(target, "Import kopii: {} — {}: pole \"{}\" ma wartość innego typu ({}), wpis pominięty",
              entity_text(reader.entity).report_name, reader.label, key, shown_value(found));
    // The first refusal is kept, so the record gets one reason, while the log above names each
    // wrong field.
    if (reader.refusal) return;
    reader.refusal = fmt::format("pole {} w kopii ma nieprawidłową wartość (w kopii: {})", backup_field_name(key),
                                 shown_value(found));
}

// Takes integers as well as floats and checks no range.
std::optional<double> backup_read_optional_number(const BackupRecordReader& reader, std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (look(reader, key, value) != Found::Value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    push_backup_value_warning(reader, key, BackupWarningReason::Invalid, empty_fallback, value);
    return std::nullopt;
}

// Both bounds are included. With min 1 and max 31, 31 is returned, while 32, 5.5 and "5" each give
// nullopt and an Invalid line.
std::optional<std::int64_t> backup_read_int_in_range(const BackupRecordReader& reader, std::string_view key,
                                                     std::int64_t min, std::int64_t max) {
    const nlohmann::json* value = nullptr;
    if (look(reader, key, value) != Found::Value) return std::nullopt;
    if (const auto n = integer_of(*value); n && *n >= min && *n <= max) return n;
    push_backup_value_warning(reader, key, BackupWarningReason::Invalid, empty_fallback, value);
    return std::nullopt;
}

// A text is returned as it stands, even when blank; a value of another type is reported and the
// field left empty.
std::optional<std::string> backup_read_str(const BackupRecordReader& reader, std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (look(reader, key, value) != Found::Value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    push_backup_value_warning(reader, key, BackupWarningReason::Invalid, empty_fallback, value);
    return std::nullopt;
}

// Differs from backup_read_str in one point: a value that is no text refuses the record instead of
// leaving the field empty. An absent or null field is still nullopt with no refusal, so the caller
// must handle that case itself.
std::optional<std::string> backup_read_needed_str(const BackupRecordReader& reader, std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (look(reader, key, value) != Found::Value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    refuse_backup_value(reader, key, *value);
    return std::nullopt;
}

// Unlike backup_read_bool it keeps "not given" apart from false, and a value of another type is
// reported, not refused.
std::optional<bool> backup_read_use_iban(const BackupRecordReader& reader) {
    const nlohmann::json* value = nullptr;
    if (look(reader, "use_iban", value) != Found::Value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    push_backup_value_warning(reader, "use_iban", BackupWarningReason::Invalid, empty_fallback, value);
    return std::nullopt;
}

// The default is returned on every path but a good value, and is not itself checked against the
// range. With min 1 and max 12, the number 15 gives the default and an Invalid line, while the
// text "15" refuses the record.
std::int64_t backup_read_int_or_default(const BackupRecordReader& reader, std::string_view key,
                                        std::int64_t default_value, std::int64_t min, std::int64_t max) {
    const nlohmann::json* value = nullptr;
    switch (look(reader, key, value)) {
    case Found::Absent: warn_default(reader, key, BackupWarningReason::Missing, default_value, nullptr); break;
    case Found::Null: warn_default(reader, key, BackupWarningReason::Empty, default_value, nullptr); break;
    case Found::Value:
        if (!value->is_number()) {
            refuse_backup_value(reader, key, *value);
            break;
        }
        // Fractions, and integers too large for int64, fail here as out of range does: they are
        // numbers, so the default replaces them and the record is kept.
        if (const auto n = integer_of(*value); n && *n >= min && *n <= max) return *n;
        warn_default(reader, key, BackupWarningReason::Invalid, default_value, value);
        break;
    }
    return default_value;
}

// `silent` covers only an absent key; a null is reported even with SilentWhenAbsent::Yes.
bool backup_read_bool(const BackupRecordReader& reader, std::string_view key, SilentWhenAbsent silent,
                      bool default_value) {
    const nlohmann::json* value = nullptr;
    switch (look(reader, key, value)) {
    case Found::Absent:
        if (silent == SilentWhenAbsent::No)
            warn_default(reader, key, BackupWarningReason::Missing, default_value, nullptr);
        break;
    case Found::Null: warn_default(reader, key, BackupWarningReason::Empty, default_value, nullptr); break;
    case Found::Value:
        if (value->is_boolean()) return value->get<bool>();
        refuse_backup_value(reader, key, *value);
        break;
    }
    return default_value;
}

// A value that is no array is replaced by the empty list with a line, where the scalar readers
// with a default would refuse the record. The result refers either to the reader's record or to
// the static empty array, so it must not outlive the record.
const nlohmann::json& backup_read_array(const BackupRecordReader& reader, std::string_view key,
                                        SilentWhenAbsent silent) {
    // Static because the function returns a reference to it.
    static const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json* value = nullptr;
    switch (look(reader, key, value)) {
    case Found::Absent:
        if (silent == SilentWhenAbsent::No) warn_default(reader, key, BackupWarningReason::Missing, empty, nullptr);
        break;
    case Found::Null: warn_default(reader, key, BackupWarningReason::Empty, empty, nullptr); break;
    case Found::Value:
        if (value->is_array()) return *value;
        warn_default(reader, key, BackupWarningReason::Invalid, empty, value);
        break;
    }
    return empty;
}

// A blank text counts as empty and takes the default with an Empty line. A text that isn't blank
// is returned untrimmed.
std::string backup_read_text_or_default(const BackupRecordReader& reader, std::string_view key,
                                        std::string_view default_value) {
    const nlohmann::json* value = nullptr;
    // Held as JSON so that describe_backup_fallback can look up a Choice label: "od_stu" is
    // reported as "od stu".
    const nlohmann::json fallback = std::string(default_value);
    switch (look(reader, key, value)) {
    case Found::Absent: warn_default(reader, key, BackupWarningReason::Missing, fallback, nullptr); break;
    case Found::Null: warn_default(reader, key, BackupWarningReason::Empty, fallback, nullptr); break;
    case Found::Value:
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            if (!util::is_blank(text)) return text;
            warn_default(reader, key, BackupWarningReason::Empty, fallback, nullptr);
        } else {
            refuse_backup_value(reader, key, *value);
        }
        break;
    }
    return std::string(default_value);
}

// With `found` the label carries the backup's value, as in "Śruba" (w kopii: -5); with nullptr the
// label stands alone.
void push_backup_value_warning(const BackupRecordReader& reader, std::string_view key, BackupWarningReason reason,
                               std::string_view fallback, const nlohmann::json* found) {
    record_backup_field_warning(reader.report, reader.entity, key, reason, fallback,
                                found ? value_label(reader.label, *found) : reader.label);
}

// For a fault the caller describes in its own words: `detail` follows the label in brackets in
// place of the raw value, and the reason is always Invalid.
void push_backup_warning(const BackupRecordReader& reader, std::string_view key, std::string_view detail,
                         std::string_view fallback) {
    record_backup_field_warning(reader.report, reader.entity, key, BackupWarningReason::Invalid, fallback,
                                fmt::format("{} ({})", reader.label, detail));
}

// A note belongs to no field, so it is never merged and is shown word for word. The log line comes
// first because the text is then moved into the note.
void push_backup_note(BackupReport& report, std::string text) {
    log::warn(target, "Import kopii: {}", text);
    BackupWarning note;
    note.note = std::move(text);
    report.push_back(std::move(note));
}

// Gives the clause that goes into both the log and the report. The type of the default decides the
// wording, and the field's kind refines it; `record` is read only for the currency of a price.
std::string describe_backup_fallback(BackupEntity entity, const nlohmann::json& record, std::string_view key,
                                     const nlohmann::json& default_value) {
    const FieldInfo* field = find_field(key);
    // Tested first, so an empty invoice item list reads "aplikacja przywróciła szablon bez
    // pozycji" rather than "pusta lista", which is left for fields not marked as lists.
    if (field && field->kind == FieldKind::List && default_value.is_array() && default_value.empty())
        return fmt::format("aplikacja przywróciła {} {}", entity_text(entity).accusative, field->empty_list);
    std::string shown;
    if (default_value.is_null()) {
        shown = "brak";
    } else if (default_value.is_boolean()) {
        shown = default_value.get<bool>() ? "\"tak\"" : "\"nie\"";
    } else if (default_value.is_number()) {
        shown = format_backup_number(default_value);
        // A default price of 12.5 reads "12,50 EUR" in a record whose currency is EUR, and "12,50
        // zł" when the currency is PLN, blank, absent or no text. As the currency is part of the
        // fallback text, records in different currencies don't merge into one warning.
        if (field && field->kind == FieldKind::Money) {
            std::string currency = "zł";
            if (const auto code = record.find("currency_code"); code != record.end() && code->is_string()) {
                const auto trimmed = util::trim(code->get_ref<const std::string&>());
                if (!trimmed.empty() && trimmed != "PLN") currency = std::string(trimmed);
            }
            shown = fmt::format("{} {}", shown, currency);
        }
    } else if (default_value.is_string()) {
        shown = default_value.get<std::string>();
        if (field && field->kind == FieldKind::Choice)
            for (const auto& choice : field->choices)
                if (choice.value == shown) {
                    shown = fmt::format("\"{}\"", choice.label);
                    break;
                }
    } else if (default_value.is_array() && default_value.empty()) {
        shown = "pusta lista";
    } else {
        shown = truncate_text(default_value.dump(), 40);
    }
    return fmt::format("aplikacja przyjęła {}", shown);
}

// The length is taken in characters and not with size(), since Polish letters take more than one
// byte in UTF-8. The ellipsis comes on top of the `n` characters.
std::string truncate_text(std::string_view text, std::size_t n) {
    if (util::utf8_length(text) <= n) return std::string(text);
    return util::first_chars(text, n) + "…";
}

// Expects a JSON number. Integers are printed exactly, a whole float without decimals (12.0 gives
// "12"), and others rounded to two places with the Polish comma (12.5 gives "12,50").
std::string format_backup_number(const nlohmann::json& number) {
    if (number.is_number_integer()) return number.dump();
    const double value = number.get<double>();
    if (std::isfinite(value) && value == std::trunc(value)) return fmt::format("{:.0f}", value);
    std::string text = fmt::format("{:.2f}", value);
    if (const auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text;
}

// The key stays beside the label, as in "stawka VAT" (vat_rate), so the field can be found in the
// JSON; a key missing from the table is shown alone in quotes.
std::string backup_field_name(std::string_view key) {
    const auto label = field_label(key);
    return label ? fmt::format("\"{}\" ({})", *label, key) : fmt::format("\"{}\"", key);
}

// Three outcomes: nothing at all for an absent or blank value, the trimmed value when it is
// accepted, or no value together with a text that explains the omission.
IdwewCheck validate_backup_idwew(const std::optional<std::string>& idwew, std::string_view nip) {
    if (!idwew) return {};
    const std::string value(util::trim(*idwew));
    if (value.empty()) return {};
    // The value must also begin with the company's own NIP: for 1234567890 its first ten
    // characters must be those digits. A `nip` of any other length, such as one written with
    // dashes, makes each value count as invalid.
    if (invoice_xml::is_valid_idwew(value) && nip.size() == 10 && value.compare(0, 10, nip) == 0) return {value, {}};
    return {std::nullopt,
            fmt::format("Kontekst uwierzytelniania IDWew \"{}\" z kopii jest nieprawidłowy dla NIP {}, więc aplikacja "
                        "go pominęła i KSeF uwierzytelni się w kontekście NIP. Jeśli firma korzysta z IDWew, wpisz go "
                        "ponownie w ustawieniach firmy.",
                        value, nip)};
}

} // namespace app_lib::commands::backup_warnings

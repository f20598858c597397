/*
 * Replaces unusable contractor fields of a backup with fallback values and turns the problems it
 * met into lines for the user. The contractor pass labels a record, reads its three lenient fields
 * through helpers that return a usable value in every case, then writes the values back. The
 * helpers hand null and wrong values to one merging function, so the report grows by kind of
 * problem rather than by record. Formatting belongs after the pass, because a later record may
 * still join an earlier entry.
 */
#include "commands/backup_warnings.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::commands::backup_warnings {

namespace {

constexpr std::string_view target = "app_lib::commands::backup_warnings";

struct EntityText {
    std::string_view report_name;
    std::string_view accusative;
};

// Contractor takes the return after the switch, which also gives the function a value on every
// path. A new entity without its own case would be reported as "Kontrahenci".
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

std::string_view reason_name(BackupWarningReason reason) {
    switch (reason) {
    case BackupWarningReason::Missing: return "Missing";
    case BackupWarningReason::Empty: return "Empty";
    case BackupWarningReason::Invalid: break;
    }
    return "Invalid";
}

// The labels of the fields this pass reads; other keys have none.
std::optional<std::string_view> field_label(std::string_view key) {
    if (key == "is_jst") return "jednostka samorządu terytorialnego (JST)";
    if (key == "is_gv") return "członek grupy VAT (GV)";
    if (key == "email_language") return "język wiadomości e-mail";
    return std::nullopt;
}

std::string shown_value(const nlohmann::json& value) {
    // The value is shown as JSON text, so a string keeps its quotes and the text "true" can be
    // told from the boolean true.
    const std::string text = value.dump();
    // The limit counts characters, not bytes. A text of 40 stays whole; one of 41 becomes its
    // first 39 and the ellipsis, 40 again.
    if (util::utf8_length(text) <= 40) return text;
    return util::first_chars(text, 39) + "…";
}

std::string value_label(const std::string& label, const nlohmann::json& value) {
    return fmt::format("{} (w kopii: {})", label, shown_value(value));
}

// `backup_read_bool` with the key silent when absent and the default false.
bool read_flag(nlohmann::json& record, std::string_view key, const std::string& label, BackupReport& report) {
    const auto found = record.find(key);
    if (found == record.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    const std::string fallback = "aplikacja przyjęła \"nie\"";
    // A null has no content to quote, so the record's label goes in alone; a value of another type
    // is added to the label.
    if (found->is_null())
        record_backup_field_warning(report, BackupEntity::Contractor, key, BackupWarningReason::Empty, fallback, label);
    else
        record_backup_field_warning(report, BackupEntity::Contractor, key, BackupWarningReason::Invalid, fallback,
                                    value_label(label, *found));
    return false;
}

std::string read_language(nlohmann::json& record, const std::string& label, BackupReport& report) {
    // An absent key gives "pl" without a warning. The match is exact, so "EN" counts as invalid
    // and gives "pl" with a warning that quotes it.
    const auto found = record.find("email_language");
    if (found == record.end()) return "pl";
    if (found->is_string()) {
        const auto& text = found->get_ref<const std::string&>();
        if (text == "pl" || text == "en" || text == "de") return text;
    }
    const std::string fallback = "aplikacja przyjęła \"polski\"";
    if (found->is_null())
        record_backup_field_warning(report, BackupEntity::Contractor, "email_language", BackupWarningReason::Empty,
                                    fallback, label);
    else
        record_backup_field_warning(report, BackupEntity::Contractor, "email_language", BackupWarningReason::Invalid,
                                    fallback, value_label(label, *found));
    return "pl";
}

} // namespace

std::string backup_record_label(const nlohmann::json& record) {
    // A name that is absent, not a string or blank falls through to the id: name "  " with id 7
    // gives "bez nazwy (id 7)", and a record without an id shows null.
    if (auto name = record.find("name"); name != record.end() && name->is_string()) {
        const auto trimmed = util::trim(name->get_ref<const std::string&>());
        if (!trimmed.empty()) return fmt::format("\"{}\"", trimmed);
    }
    const auto id = record.find("id");
    return fmt::format("bez nazwy (id {})", id == record.end() ? "null" : id->dump());
}

void record_backup_field_warning(BackupReport& report, BackupEntity entity, std::string_view key,
                                 BackupWarningReason reason, std::string_view fallback, std::string label) {
    // Logging comes first because both paths below move the label away. It also gives the log a
    // line for each record, even where the report merges them.
    log::warn(target, "Import kopii: {} — {}: pole \"{}\" ({}), {}", entity_text(entity).report_name, label, key,
              reason_name(reason), fallback);
    // The label is left out of the comparison, since it is what a merge collects. Notes are
    // skipped because they print only their own text and an added label would not show.
    for (auto& w : report)
        if (!w.note && w.entity == entity && w.key == key && w.reason == reason && w.fallback == fallback) {
            w.labels.push_back(std::move(label));
            return;
        }
    report.push_back(BackupWarning{std::string(fallback), {std::move(label)}, std::string(key), reason, entity, {}});
}

std::string format_backup_warning(const BackupWarning& w) {
    if (w.note) return *w.note;
    const auto label = field_label(w.key);
    const std::string field = label ? fmt::format("\"{}\" ({})", *label, w.key) : fmt::format("\"{}\"", w.key);
    std::string phrase;
    switch (w.reason) {
    case BackupWarningReason::Missing: phrase = fmt::format("w kopii brakuje pola {}", field); break;
    case BackupWarningReason::Empty: phrase = fmt::format("pole {} w kopii jest puste", field); break;
    case BackupWarningReason::Invalid: phrase = fmt::format("pole {} w kopii ma nieprawidłową wartość", field); break;
    }
    // At most five labels are written out. With 7 the line ends "Dotyczy (7): a, b, c, d, e i
    // jeszcze 2"; with 5 it lists them all and gives no count.
    const std::size_t n = w.labels.size();
    const std::vector<std::string> shown(w.labels.begin(), w.labels.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 5)));
    const std::string concerned = n <= 5 ? fmt::format("Dotyczy: {}", fmt::join(shown, ", "))
                                         : fmt::format("Dotyczy ({}): {} i jeszcze {}", n, fmt::join(shown, ", "), n - 5);
    return fmt::format("{}: {}, {}. {}.", entity_text(w.entity).report_name, phrase, w.fallback, concerned);
}

std::vector<std::string> backup_report_lines(const BackupReport& report) {
    std::vector<std::string> out;
    for (const auto& w : report) out.push_back(format_backup_warning(w));
    return out;
}

Result<void> import_backup_contractors(nlohmann::json& values, BackupReport& report) {
    // The values have to be an array, as indexing a JSON object by number throws. An empty array
    // passes unchanged.
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto& record = values[i];
        // The position in the message counts from 1. Elements before the failing one are already
        // changed and their warnings stay in the report.
        if (!record.is_object())
            return fail(fmt::format("Nieprawidłowe dane kontrahentów: element {} nie jest obiektem", i + 1));
        const std::string label = backup_record_label(record);
        const bool is_jst = read_flag(record, "is_jst", label, report);
        const bool is_gv = read_flag(record, "is_gv", label, report);
        const std::string language = read_language(record, label, report);
        // Written only after all three reads, so the warnings describe the backup's own values.
        // Assignment also adds a key that was absent.
        record["is_jst"] = is_jst;
        record["is_gv"] = is_gv;
        record["email_language"] = language;
    }
    return {};
}

} // namespace app_lib::commands::backup_warnings

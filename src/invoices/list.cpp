/*
 * Answers a list request in two stages: a select that fetches the rows, then passes over them in
 * memory that mark number clashes on issued invoices and white-list states on received ones. A
 * failed look-up is logged and the list still goes out without those marks, except when the caller
 * wants alerts alone. list_invoices_core does not call check_list_window or check_amount_bound
 * itself, so its callers run them beforehand.
 */
#include "invoices/list.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "companies/config.hpp"
#include "companies/store_numbering.hpp"
#include "db/app_preferences.hpp"
#include "db/enum_columns.hpp"
#include "db/enum_sql.hpp"
#include "db/validation.hpp"
#include "identifiers/nip.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/store_list.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

// A stored direction that is not recognised matches neither value, so such a row stays listed but
// gets no marks. The first test also guards the call to known().
bool is_known(const db::LenientDirection& direction, db::Direction value) {
    return direction.is_known() && direction.known() == value;
}

} // namespace

// A read failure is logged and answered as no filter, so it does not reach the caller as an error.
std::optional<std::string> read_podmiot3_filter(const db::Pool& pool, std::int64_t company_id) {
    // The lambda gives TRY a Result to return into, which the plain optional of the outer function
    // could not be.
    auto value = [&]() -> Result<std::optional<std::optional<std::string>>> {
        auto connection = TRY(pool->acquire());
        return companies::read_podmiot3_filter(*connection, company_id);
    }();
    if (!value) {
        log::error(list_log_target, "Nie udało się odczytać filtra Podmiot3 dla firmy {}: {}", company_id,
                   value.error().text());
        return std::nullopt;
    }
    // Each test makes the next dereference valid, so their order matters. Blankness is only
    // tested: a value with spaces around it is returned with them.
    if (!*value || !**value || util::is_blank(***value)) return std::nullopt;
    return ***value;
}

// A limit of 0 is refused, a limit of 50 with offset 0 passes, and an offset of 20 alone is
// refused for lacking a page size.
Result<void> check_list_window(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                               const std::optional<std::vector<std::int64_t>>& invoice_ids) {
    if (limit && *limit < 1)
        return fail_field("limit", fmt::format("Liczba faktur na stronie listy musi być dodatnia: {}", *limit));
    if (offset && !limit) return fail_field("offset", "Przesunięcie strony listy wymaga liczby faktur na stronie");
    if (offset && *offset < 0)
        return fail_field("offset", fmt::format("Przesunięcie strony listy nie może być ujemne: {}", *offset));
    // Exactly 1000 ids pass and 1001 do not; repeated ids count each time.
    if (invoice_ids && invoice_ids->size() > max_listed_ids)
        return fail_field("invoiceIds", fmt::format("Lista może wskazać najwyżej {} faktur naraz", max_listed_ids));
    return {};
}

// A missing bound passes, and so does a negative one, since only NaN and the infinities fail the
// test.
Result<void> check_amount_bound(std::string_view field, std::string_view named, std::optional<double> bound) {
    if (!bound || std::isfinite(*bound)) return {};
    return fail_field(std::string(field),
                      fmt::format("{}: kwota musi być liczbą skończoną (jest {}).", named, db::plain_decimal(*bound)));
}

Result<std::vector<db::models::InvoiceListItem>> list_invoices_core(const db::Pool& pool, std::int64_t company_id,
                                                                    const InvoiceListFilter& filter,
                                                                    const WhitelistStateLookup& whitelist_states) {
    // The pairs hold pointers, so the optional texts are not copied. The first refused text ends
    // the call, before any query, with its field named.
    for (const auto& [text, field] : {std::pair{&filter.invoice_number_search, "invoice_number_search"},
                                      {&filter.contractor_search, "contractor_search"},
                                      {&filter.subject_search, "subject_search"},
                                      {&filter.free_text, "free_text"}})
        if (auto refused = util::search_text_refusal(*text, field)) return fail_field(field, std::move(*refused));
    // The "i." prefix has to match the table alias used by the select that receives this
    // expression.
    const std::string d = companies::config::invoice_month_date_expression(
        TRY(companies::config::read_invoice_month_date_mode(pool)), "i.");
    // True only when the filter asks for pro-formas; an unset kind compares unequal.
    const bool proformas = filter.document_kind == db::DocumentKind::Proforma;

    auto listed = store::select_invoice_list(pool, company_id, filter, d);
    if (!listed) return fail(util::logged_error(listed.error().context("Nie udało się pobrać listy faktur")));
    auto items = std::move(*listed);

    const bool any_issued = std::any_of(
        items.begin(), items.end(), [](const auto& item) { return is_known(item.direction, db::Direction::Issued); });
    // Skips the clash query for pro-forma lists and for lists with no issued row.
    if (!proformas && any_issued) {
        // The list asks only about its own numbers (against the whole company
        // still): a page or a chunk costs its rows, not the company's history.
        std::vector<std::string> listed_numbers;
        for (const auto& item : items)
            if (is_known(item.direction, db::Direction::Issued)) listed_numbers.push_back(item.invoice_number);
        auto repeated = find_duplicate_invoice_numbers(pool, company_id, &listed_numbers);
        if (!repeated) {
            log::error(list_log_target, "Nie udało się oznaczyć powtórzonych numerów na liście faktur firmy {}: {}",
                       company_id, repeated.error().text());
        } else {
            for (auto& item : items) {
                if (!is_known(item.direction, db::Direction::Issued)) continue;
                // The key is number plus year: an issue date of 2024-03-15 gives "2024", so the
                // same number issued in 2025 is a different key.
                std::pair<std::string, std::string> key{item.invoice_number, item.issue_date.substr(0, 4)};
                item.has_number_clash = repeated->contains(key);
            }
        }
    }

    std::vector<std::int64_t> received;
    if (filter.whitelist_available)
        for (const auto& item : items)
            if (is_known(item.direction, db::Direction::Received)) received.push_back(item.id);
    // With the white list unavailable, or no received row, this stays empty and no look-up is
    // made.
    if (!received.empty()) {
        auto states = whitelist_states(pool, received, company_id);
        if (!states) {
            log::error(list_log_target, "Biała lista: nie udało się wyliczyć oznaczeń listy faktur: {}",
                       states.error().text());
            // Without the states the filter below could not tell alerts from other rows, and an
            // empty list would read as "no alerts".
            if (filter.only_whitelist_alerts)
                return fail("Nie udało się sprawdzić, które faktury mają rachunek spoza białej listy VAT");
        } else {
            for (auto& item : items) {
                const auto found = states->find(item.id);
                // Rows without a state keep their fields untouched.
                if (found == states->end()) continue;
                item.whitelist_state = std::string(records::enum_text(found->second));
                // NotListed alone raises the alert; other states are shown as text only.
                item.has_whitelist_alert = found->second == whitelist::WhitelistCheckState::NotListed;
            }
        }
    }
    // Has to follow the marking, because it reads the flag set there.
    if (filter.only_whitelist_alerts) std::erase_if(items, [](const auto& item) { return !item.has_whitelist_alert; });
    return items;
}

} // namespace app_lib::invoices

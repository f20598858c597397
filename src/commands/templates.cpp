/*
 * Loads, checks and writes a company's invoice templates, each made of one row plus two lists:
 * additional parties and bank accounts. Each command handler resolves the active company id before
 * it takes the pool guard, and that id goes into the template queries. Create and update run their
 * checks before opening a transaction, write the row and then the lists inside it, and reload the
 * template after the commit to answer with what was stored. Update first merges the given fields
 * over the stored row, so the text, line and payment checks see the template as it will be.
 */
#include "commands/templates.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/config.hpp"
#include "db/models/invoice_mappings.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "invoices/create.hpp"
#include "recurring/recurring_rules.hpp"
#include "recurring/source_templates.hpp"
#include "recurring/store_subjects.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::commands::templates {

using db::InvoiceType;
using db::models::TemplateBankAccountRow;
namespace subjects = invoices::additional_subjects;

namespace {

// Fills both lists in place with one query each. If the second query fails, the template already
// has its new parties but not its accounts, so a caller must drop it on error, as the callers here
// do by returning through TRY.
Result<void> load_lists(db::Connection& connection, InvoiceTemplate& t) {
    t.additional_subjects = TRY(recurring::load_template_additional_subjects(connection, t.id));
    t.bank_accounts = TRY(load_template_bank_accounts(connection, t.id));
    return {};
}

} // namespace

// A failed query and an empty answer are kept apart: the first passes through TRY with its own
// error, the second becomes NotFound. The lists are read only after the row has been found for
// this company, which matters because their queries take the template id alone.
Result<InvoiceTemplate> load_invoice_template(db::Connection& connection, std::int64_t template_id,
                                              std::int64_t company_id) {
    auto t = TRY(recurring::select_template(connection, template_id, company_id));
    if (!t) return fail(ErrorKind::NotFound, template_missing_text);
    TRY(load_lists(connection, *t));
    return std::move(*t);
}

// ---- bank-account pointers

Result<std::vector<TemplateBankAccountRow>> load_template_bank_accounts(db::Connection& connection,
                                                                        std::int64_t template_id) {
    return recurring::select_template_bank_accounts(connection, template_id);
}

// Deletes the whole list and inserts the given rows again, so no comparison of old and new rows is
// needed. An empty vector simply clears the list. Each early return leaves the savepoint
// unreleased, which is what brings the deleted rows back.
Result<void> replace_template_bank_accounts(db::Connection& connection, std::int64_t template_id,
                                            const std::vector<TemplateBankAccountRow>& rows) {
    // Puts the template id and the failed step in front of the cause. Only the text of the cause
    // is carried over into the new error.
    const auto step = [&](std::string_view what, Error error) {
        return fail(
            fmt::format("replace_template_bank_accounts(template_id={}) {}: {}", template_id, what, error.text()));
    };
    // A savepoint and not a transaction, because create and update call this with a transaction
    // already open on the same connection. SQLite refuses a BEGIN inside a transaction, while
    // savepoints nest.
    auto scope = db::Savepoint::begin(connection);
    if (!scope) return step("begin tx", std::move(scope.error()));
    if (auto deleted = recurring::delete_template_bank_accounts(connection, template_id); !deleted)
        return step("DELETE", std::move(deleted.error()));
    // The place in the vector is passed on as the row's index, so three accounts are inserted with
    // 0, 1 and 2. Reordering the vector therefore changes what is stored.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto inserted =
            recurring::insert_template_bank_account(connection, template_id, static_cast<std::int64_t>(i), rows[i]);
        if (!inserted)
            return fail(fmt::format("replace_template_bank_accounts(template_id={}, idx={}) INSERT: {}", template_id, i,
                                    inserted.error().text()));
    }
    // Inside a caller's transaction the release only folds these changes into it; they become
    // permanent with the caller's own commit.
    if (auto committed = scope->release(); !committed) return step("commit", std::move(committed.error()));
    return {};
}

// ---- rules

Result<void> check_template_invoice_type(InvoiceType type) {
    // The namespace must be spelled out: the plain name would find this function and recurse. The
    // verdict goes back unchanged, with its own error.
    auto checked = recurring::check_template_invoice_type(type);
    if (!checked)
        log::warn(templates_target, "Zapis szablonu odrzucony: typ faktury {} poza szablonem", db::to_text(type));
    return checked;
}

// No value passes, since a template may leave the term open. Both ends are included: with a
// maximum of 60, the values 0 and 60 pass while -1 and 61 are refused. The caller supplies the
// maximum, so no database access is needed here.
Result<void> check_template_payment_days(std::optional<std::int32_t> days, std::int32_t maximum) {
    if (!days || (*days >= 0 && *days <= maximum)) return {};
    log::warn(templates_target, "Zapis szablonu odrzucony: termin płatności {} dni poza zakresem 0–{}", *days, maximum);
    return fail_field("payment_days",
                      fmt::format("Termin płatności w szablonie musi mieścić się w zakresie 0–{} dni, podano: {}. "
                                  "Granicę zmienisz w Ustawienia → Faktury.",
                                  maximum, *days));
}

// Works in three steps: trims the description, collects the register entries behind the account
// rows, and has the method and description judged against those entries. It writes nothing; the
// caller must store the returned description in place of the one it was given.
Result<std::optional<std::string>> check_template_payment_method(db::Connection& connection,
                                                                 const std::vector<TemplateBankAccountRow>& rows,
                                                                 std::int64_t company_id,
                                                                 const std::optional<std::string>& method,
                                                                 const std::optional<std::string>& description) {
    std::optional<std::string> kept_description;
    // Text such as "  do 14 dni " is kept as "do 14 dni", and text of blanks alone becomes none,
    // so the check below and the stored row see the same value.
    if (description && !util::is_blank(*description)) kept_description = std::string(util::trim(*description));
    // Without a method there is nothing to judge the description against, so it is returned
    // trimmed and the account rows are not looked up.
    if (!method) return kept_description;
    std::vector<ksef::xml_parser::PaymentAccountEntry> entries;
    for (const auto& row : rows) {
        // A row may carry no register id; it then adds no entry to the check.
        if (!row.bank_account_id) continue;
        // The company id is part of the lookup, so an id that belongs to another company comes
        // back empty just like an unknown one.
        auto entry = registers::select_payment_entry(
            connection, *row.bank_account_id, company_id,
            [](const db::Row& r) -> Result<ksef::xml_parser::PaymentAccountEntry> {
                // Each TRY here returns from the lambda, so a column that cannot be read surfaces
                // as the failure of the lookup. The identifier may be NULL, the other two columns
                // may not.
                return ksef::xml_parser::PaymentAccountEntry{TRY(r.get<std::string>("kind")),
                                                             TRY(r.get<std::string>("account_name")),
                                                             TRY(r.get<std::optional<std::string>>("identifier"))};
            });
        // The answer has two layers: a failed Result means the lookup itself broke and stops the
        // save, while an empty optional inside a good Result means there is no such entry.
        if (!entry)
            return fail(fmt::format("Nie udało się sprawdzić rodzaju pozycji {}: {}", *row.bank_account_id,
                                    entry.error().text()));
        // A pointer to a missing entry does not block the save. It is logged and left out, so the
        // description is judged by the remaining entries.
        if (!*entry) {
            log::warn(templates_target,
                      "Szablon wskazuje pozycję bank_accounts id={}, której nie ma w firmie {} — pominięta przy "
                      "walidacji opisu płatności",
                      *row.bank_account_id, company_id);
            continue;
        }
        entries.push_back(std::move(**entry));
    }
    // Just the verdict is used from this call; on success the value to store is the trimmed
    // description from above.
    auto checked = ksef::xml_parser::normalize_template_payment_method(*method, kept_description, entries);
    if (!checked) {
        // Log before the return, because the next line moves the error away.
        log::warn(templates_target, "Zapis szablonu odrzucony: {}", checked.error().text());
        return fail(std::move(checked.error()));
    }
    return kept_description;
}

// ---- commands

Result<std::vector<InvoiceTemplate>> list_invoice_templates_for_company(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    auto list = TRY(recurring::select_company_templates(*connection, company_id));
    // Runs the two list queries once per template on the same connection. The first failure fails
    // the whole listing, so a caller gets no template with half-filled lists.
    for (auto& t : list) TRY(load_lists(*connection, t));
    return list;
}

namespace {

using db::models::CreateInvoiceTemplatePayload;
using db::models::UpdateInvoiceTemplatePayload;

// The guard is declared before the connection and so is destroyed after it, which keeps the pool
// held for as long as the connection is in use. The other handlers rely on the same order.
Result<InvoiceTemplate> get_invoice_template(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    return load_invoice_template(*connection, id, company_id);
}

// The invoice the template makes on the editor's issue date, for the editor to start from.
Result<nlohmann::ordered_json> get_invoice_template_payload(const CommandContext& context, std::int64_t id,
                                                            std::string issue_date) {
    // The date is parsed before the company or the database is touched, so a bad one is refused
    // cheaply. The error names the field "issueDate", the spelling the command table uses for this
    // parameter.
    const auto day = util::parse_date(issue_date);
    if (!day) return fail_field("issueDate", fmt::format("Nieprawidłowa data wystawienia: '{}'", issue_date));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    return records::to_value(
        recurring::invoice_payload_from_template(TRY(load_invoice_template(*connection, id, company_id)), *day));
}

// Hands over the pool instead of a connection, because the shared function acquires its own.
Result<std::vector<InvoiceTemplate>> list_invoice_templates(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return list_invoice_templates_for_company(*guard, company_id);
}

// There is no read beforehand: the count of changed rows tells whether the id matched a template
// of this company, and zero is reported as NotFound.
Result<void> delete_invoice_template(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    const auto changed = TRY(recurring::deactivate_template(*connection, id, company_id));
    if (changed == 0) return fail(ErrorKind::NotFound, template_missing_text);
    return {};
}

// The template's texts by the invoice's rules, the parties and the account
// descriptions it carries included.
template <class Template>
Result<void> check_template_texts(const Template& t, const std::vector<db::models::AdditionalSubjectPayload>& parties,
                                  const std::vector<TemplateBankAccountRow>& accounts) {
    // Being a function template, this takes both the create payload and the merged template of an
    // update. The two lists come as separate arguments because an update passes just the ones it
    // was given.
    TRY(recurring::check_template_plan_texts(t));
    TRY(db::check_party_texts(parties, "additional_subjects"));
    // Accounts are counted from 1 in both the label and the field path: the row at index 0 is
    // reported as "Rachunek 1" and "bank_accounts.1.opis_rachunku".
    for (std::size_t i = 0; i < accounts.size(); ++i)
        TRY(db::check_text(fmt::format("Rachunek {}, opis rachunku", i + 1),
                           fmt::format("bank_accounts.{}.opis_rachunku", i + 1), accounts[i].opis_rachunku,
                           db::fa3_text_chars));
    return {};
}

// The source invoice's party codes as a map of names.
Result<subjects::CountryCodePolicy> source_policy(const db::Pool& pool, std::int64_t company_id,
                                                  std::optional<std::int64_t> source_invoice_id) {
    // Without a source invoice the strict policy applies. With one, the invoice is checked against
    // the company first, and only then are its party countries read, since that query takes the
    // invoice id alone.
    if (!source_invoice_id) return subjects::CountryCodePolicy::strict();
    TRY(invoices::check_source_document(pool, company_id, *source_invoice_id));
    auto connection = TRY(pool->acquire());
    return subjects::CountryCodePolicy::previous_codes(
        TRY(subjects::invoice_podmiot3_countries(*connection, *source_invoice_id)));
}

// Absent fields get their defaults here: currency "PLN", type "VAT" and false for the flags,
// except use_iban, which is handed on as an optional. The default type skips the type check, which
// is meant for a type the caller chose.
Result<InvoiceTemplate> create_invoice_template(const CommandContext& context, CreateInvoiceTemplatePayload p) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    TRY(check_template_texts(p, p.additional_subjects, p.bank_accounts));
    const std::string currency = p.currency_code.value_or("PLN");
    std::string type_text = "VAT";
    if (p.invoice_type) {
        TRY(check_template_invoice_type(*p.invoice_type));
        type_text = std::string(db::to_text(*p.invoice_type));
    }
    TRY(recurring::check_plan_lines(p.line_items));
    const std::string lines_json = db::models::template_line_items_to_text(p.line_items);
    const auto policy = TRY(source_policy(pool, company_id, p.derived_from_invoice_id));
    TRY(subjects::validate_additional_subjects(p.additional_subjects, policy));
    // The configured maximum is read only when a term was given, so a template without one costs
    // no extra query.
    if (p.payment_days)
        TRY(check_template_payment_days(p.payment_days, TRY(companies::config::read_max_template_payment_days(pool))));
    // Acquired after the checks that work on the pool, so this function holds no connection of its
    // own while they run.
    auto connection = TRY(pool->acquire());
    const auto description = TRY(check_template_payment_method(*connection, p.bank_accounts, company_id,
                                                               p.payment_method, p.payment_description));

    // The row, its parties and its account list stand or fall together, so a
    // failed step never leaves a template whose name blocks a retry.
    auto scope = TRY(db::Transaction::begin(*connection, db::Begin::Immediate));
    // The values are matched by position. Several neighbours are flags of the same type, so two
    // swapped ones would still compile and be stored under each other's name; keep the order in
    // step with the receiving struct, here and in the update.
    const std::int64_t id = TRY(recurring::insert_template(
        *connection, company_id,
        {p.name, currency, p.contractor_id, p.payment_method, description, p.payment_days,
         p.is_split_payment.value_or(false), p.is_paid.value_or(false), p.use_iban,
         p.is_cash_accounting.value_or(false), p.is_self_billing.value_or(false), p.is_reverse_charge.value_or(false),
         type_text, p.margin_procedure_type, p.issue_place, p.notes, lines_json}));
    // Uses the same policy the parties were validated with, so that writing them follows the rules
    // they have just passed.
    if (!p.additional_subjects.empty())
        TRY(subjects::insert_additional_subjects(*connection, recurring::template_subjects, id, p.additional_subjects,
                                                 policy));
    if (!p.bank_accounts.empty()) TRY(replace_template_bank_accounts(*connection, id, p.bank_accounts));
    TRY(scope.commit());
    return load_invoice_template(*connection, id, company_id);
}

// For fields that an update cannot clear: absent and null both leave the stored value alone.
template <class T> void keep_or_set(std::optional<T>& stored, const records::ThreeState<T>& given) {
    if (given.has_value()) stored = given.value();
}
// For fields that an update can clear. With 14 stored, an absent value keeps 14, null leaves none,
// and 30 stores 30.
template <class T> void keep_clear_or_set(std::optional<T>& stored, const records::ThreeState<T>& given) {
    if (given.has_value())
        stored = given.value();
    else if (given.is_null())
        stored.reset();
}

// Merges the payload into a copy of the stored row and writes that copy back in full, so every
// column is rewritten even when one field changed. A list missing from the payload stays as
// stored.
Result<InvoiceTemplate> update_invoice_template(const CommandContext& context,
                                                db::models::IdAnd<UpdateInvoiceTemplatePayload> args) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    const std::int64_t id = args.id;
    const UpdateInvoiceTemplatePayload& p = args.record;
    auto connection = TRY(pool->acquire());
    auto loaded = TRY(recurring::select_template(*connection, id, company_id));
    if (!loaded) return fail(ErrorKind::NotFound, template_missing_text);
    InvoiceTemplate t = std::move(*loaded);
    // The policy is built from the template's own stored parties, not from a source invoice. It
    // has to be read before the save below replaces those parties.
    const auto policy =
        subjects::CountryCodePolicy::previous_codes(TRY(recurring::template_podmiot3_countries(*connection, id)));
    if (p.additional_subjects) TRY(subjects::validate_additional_subjects(*p.additional_subjects, policy));

    // The new term is worked out in a copy, so it can be compared with the stored one. Only a
    // change is measured against the maximum: if 90 is stored and the maximum is now 60, the
    // template can still be renamed, but changing 90 to 80 is refused.
    std::optional<std::int32_t> days = t.payment_days;
    keep_clear_or_set(days, p.payment_days);
    if (days != t.payment_days)
        TRY(check_template_payment_days(days, TRY(companies::config::read_max_template_payment_days(pool))));
    // Likewise, a type equal to the stored one is not checked again.
    if (p.invoice_type && *p.invoice_type != t.invoice_type) TRY(check_template_invoice_type(*p.invoice_type));

    if (p.name) t.name = *p.name;
    if (p.currency_code) t.currency_code = *p.currency_code;
    keep_clear_or_set(t.contractor_id, p.contractor_id);
    keep_or_set(t.payment_method, p.payment_method);
    keep_clear_or_set(t.payment_description, p.payment_description);
    t.payment_days = days;
    if (p.is_split_payment) t.is_split_payment = *p.is_split_payment;
    if (p.is_paid) t.is_paid = *p.is_paid;
    keep_or_set(t.use_iban, p.use_iban);
    if (p.is_cash_accounting) t.is_cash_accounting = *p.is_cash_accounting;
    if (p.is_self_billing) t.is_self_billing = *p.is_self_billing;
    if (p.is_reverse_charge) t.is_reverse_charge = *p.is_reverse_charge;
    if (p.invoice_type) t.invoice_type = *p.invoice_type;
    keep_or_set(t.margin_procedure_type, p.margin_procedure_type);
    keep_or_set(t.issue_place, p.issue_place);
    keep_or_set(t.notes, p.notes);
    // Method, description and accounts are judged together, so touching one of them repeats the
    // check with the current values of the others. A null method does not count, as it changes
    // nothing above; a null description does, as it clears the stored one.
    if (p.payment_method.has_value() || !p.payment_description.is_absent() || p.bank_accounts) {
        // A given list is not written yet, so it is taken from the payload; otherwise the stored
        // list is loaded.
        const auto rows = p.bank_accounts ? *p.bank_accounts : TRY(load_template_bank_accounts(*connection, id));
        t.payment_description =
            TRY(check_template_payment_method(*connection, rows, company_id, t.payment_method, t.payment_description));
    }
    if (p.line_items) t.line_items = *p.line_items;
    // Runs on the merged template, so unchanged texts are checked again too. A list that was not
    // given is passed as empty and has nothing to check.
    TRY(check_template_texts(t, p.additional_subjects.value_or(std::vector<db::models::AdditionalSubjectPayload>{}),
                             p.bank_accounts.value_or(std::vector<TemplateBankAccountRow>{})));
    TRY(recurring::check_plan_lines(t.line_items));

    auto scope = TRY(db::Transaction::begin(*connection, db::Begin::Immediate));
    const auto changed = TRY(recurring::update_template(
        *connection, id, company_id,
        {t.name, t.currency_code, t.contractor_id, t.payment_method, t.payment_description, t.payment_days,
         t.is_split_payment, t.is_paid, t.use_iban, t.is_cash_accounting, t.is_self_billing, t.is_reverse_charge,
         std::string(db::to_text(t.invoice_type)), t.margin_procedure_type, t.issue_place, t.notes,
         db::models::template_line_items_to_text(t.line_items)}));
    // The row was found before this transaction began, so it may have stopped matching since.
    // Returning here leaves the transaction uncommitted.
    if (changed == 0) return fail(ErrorKind::NotFound, template_missing_text);
    // An absent list skips this step, while a given but empty one is still saved, as the caller
    // asked for no parties.
    if (p.additional_subjects)
        TRY(subjects::save_additional_subjects(*connection, recurring::template_subjects, id, *p.additional_subjects,
                                               policy));
    if (p.bank_accounts) TRY(replace_template_bank_accounts(*connection, id, *p.bank_accounts));
    TRY(scope.commit());
    return load_invoice_template(*connection, id, company_id);
}

} // namespace

// Binds command names to handlers. The params are listed in the order of the handler's arguments
// after the context; create and update take a whole record and use their own argument readers
// instead.
std::vector<CommandRow> template_command_rows() {
    return {
        command("get_invoice_template", RunMode::Task, ErrorForm::Text, &get_invoice_template,
                param<std::int64_t>("id")),
        command("get_invoice_template_payload", RunMode::Task, ErrorForm::Text, &get_invoice_template_payload,
                param<std::int64_t>("id"), param<std::string>("issueDate")),
        command("list_invoice_templates", RunMode::Task, ErrorForm::Text, &list_invoice_templates),
        command("delete_invoice_template", RunMode::Task, ErrorForm::Text, &delete_invoice_template,
                param<std::int64_t>("id")),
        command_with("create_invoice_template", RunMode::Task, ErrorForm::Text, &create_invoice_template,
                     &db::models::create_invoice_template_args),
        command_with("update_invoice_template", RunMode::Task, ErrorForm::Text, &update_invoice_template,
                     &db::models::update_invoice_template_args),
    };
}

} // namespace app_lib::commands::templates

/*
 * Works out an account's white-list state from stored check rows. account_whitelist_check narrows
 * the account rows to one number, has subject_whitelist_check draw a decision from the successful
 * rows, then weighs the newest failures against that decision. subject_whitelist_check starts from
 * the newest successful subject row and, where virtual accounts leave the answer open, calls
 * itself on the older rows. The small helpers choose rows and build results; between calls nothing
 * is kept but the constant texts and descriptors.
 */
#include "whitelist/account_status.hpp"

#include <array>

namespace app_lib::whitelist {

namespace {

// In the order of the WhitelistCheckState enumerators, Unchecked first and Failed last; a new
// state needs its text at the same position.
constexpr std::array<std::string_view, 5> state_texts{"unchecked", "listed", "not_listed", "not_applicable", "failed"};

bool successful(const SubjectCheckRow& row) { return !row.error_kind; }
// A row with neither an error nor an answer is no success; account_whitelist_check counts it as a
// failure.
bool successful_with_result(const AccountCheckRow& row) { return !row.error_kind && row.account_assigned; }

// The row with the greatest instant among those that pass; ties go to the later row.
template <class Row, class Pass> const Row* latest(std::span<const Row> rows, Pass&& pass) {
    // Stays null when no row passes. The result points into the caller's rows, so it is valid only
    // as long as they are.
    const Row* best = nullptr;
    for (const Row& row : rows)
        if (pass(row) && (!best || row.checked_at >= best->checked_at)) best = &row;
    return best;
}

// For a registered subject whose VAT status is missing or not one of the three known texts. The
// row had no error of its own, so one is made up here, while its date, request and raw status are
// kept.
AccountWhitelistCheck unknown_status(const SubjectCheckRow& row) {
    AccountWhitelistCheck check = whitelist_check_from_subject(WhitelistCheckState::Failed, row);
    check.error_kind = "temporary";
    check.error = "Nieznany status VAT w odpowiedzi MF: " + row.status_vat.value_or("brak");
    return check;
}

// Date and request come from the account's check, the VAT status from the subject's, since an
// account row is not asked for one. The row must have passed successful_with_result:
// account_assigned is dereferenced unchecked.
AccountWhitelistCheck from_account(const AccountCheckRow& row, const SubjectCheckRow& subject) {
    AccountWhitelistCheck check;
    check.state = *row.account_assigned ? WhitelistCheckState::Listed : WhitelistCheckState::NotListed;
    check.check_date = row.check_date;
    check.request_id = row.request_id;
    check.request_date_time = row.request_date_time;
    check.status_vat = subject.status_vat;
    return check;
}

// A failed check of either kind.
struct Failure {
    // Borrowed from the row, so that subject and account failures can be compared as one type
    // without copying; the row must outlive the Failure.
    const std::string* check_date;
    const std::string* checked_at;
    const std::optional<std::string>* error_kind;
    const std::optional<std::string>* error;
};
template <class Row> Failure failure_of(const Row& row) {
    return Failure{&row.check_date, &row.checked_at, &row.error_kind, &row.error};
}

// Request and VAT status stay empty. The error kind may be empty too, when the row failed only by
// lacking an answer.
AccountWhitelistCheck from_failure(const Failure& failure) {
    AccountWhitelistCheck check;
    check.state = WhitelistCheckState::Failed;
    check.check_date = *failure.check_date;
    check.error_kind = *failure.error_kind;
    check.error = *failure.error;
    return check;
}

} // namespace

const records::EnumDesc& describe_enum(const WhitelistCheckState*) {
    static const records::EnumDesc desc{"WhitelistCheckState", state_texts};
    return desc;
}

const records::RecordDesc& describe(const AccountWhitelistCheck*) {
    using records::field;
    using records::optional;
    // Only state is unmarked: a default result, meaning unchecked, has no other field set.
    static const records::RecordDesc desc(
        "AccountWhitelistCheck", {
                                     field<&AccountWhitelistCheck::state>("state"),
                                     field<&AccountWhitelistCheck::check_date>("check_date", optional),
                                     field<&AccountWhitelistCheck::request_id>("request_id", optional),
                                     field<&AccountWhitelistCheck::request_date_time>("request_date_time", optional),
                                     field<&AccountWhitelistCheck::status_vat>("status_vat", optional),
                                     field<&AccountWhitelistCheck::error_kind>("error_kind", optional),
                                     field<&AccountWhitelistCheck::error>("error", optional),
                                 });
    return desc;
}

AccountWhitelistCheck whitelist_check_from_subject(WhitelistCheckState state, const SubjectCheckRow& subject) {
    AccountWhitelistCheck check;
    check.state = state;
    check.check_date = subject.check_date;
    check.request_id = subject.request_id;
    check.request_date_time = subject.request_date_time;
    check.status_vat = subject.status_vat;
    return check;
}

// Does not compare the numbers of the account rows with `nrb`, so they must already be filtered to
// that account.
AccountWhitelistCheck subject_whitelist_check(std::span<const SubjectCheckRow> subjects,
                                              std::span<const AccountCheckRow> account_checks, std::string_view nrb) {
    const SubjectCheckRow* row = latest(subjects, successful);
    // No successful subject check means Unchecked, even if the account has a successful check of
    // its own.
    if (!row) return {};
    if (!row->found) return whitelist_check_from_subject(WhitelistCheckState::NotApplicable, *row);
    if (!row->status_vat) return unknown_status(*row);
    if (*row->status_vat == "Zwolniony" || *row->status_vat == "Niezarejestrowany")
        return whitelist_check_from_subject(WhitelistCheckState::NotApplicable, *row);
    if (*row->status_vat != "Czynny") return unknown_status(*row);

    for (const auto& number : row->account_numbers)
        if (number == nrb) return whitelist_check_from_subject(WhitelistCheckState::Listed, *row);
    // The account's own check counts from the subject check's day on.
    const AccountCheckRow* own = latest(account_checks, [&](const AccountCheckRow& account) {
        // The same day counts: with a subject check of 2024-05-10, an account check of 2024-05-10
        // is used and one of 2024-05-09 is not.
        return successful_with_result(account) && account.check_date >= row->check_date;
    });
    if (own) return from_account(*own, *row);
    // Without virtual accounts the list of numbers is complete, so absence from it is a final no.
    if (!row->has_virtual_accounts) return whitelist_check_from_subject(WhitelistCheckState::NotListed, *row);

    // Virtual accounts: an older subject check may still decide, but its
    // listing stands only when an own check of the account confirms its request;
    // a missing request id confirms nothing, not even another missing one.
    std::vector<SubjectCheckRow> earlier;
    // Strictly older, which leaves out the current row too; each recursive call gets fewer rows,
    // so the recursion ends.
    for (const auto& subject : subjects)
        if (subject.checked_at < row->checked_at) earlier.push_back(subject);
    AccountWhitelistCheck older = subject_whitelist_check(earlier, account_checks, nrb);
    if (older.state == WhitelistCheckState::NotListed) return older;
    if (older.state == WhitelistCheckState::Listed)
        for (const auto& account : account_checks)
            if (successful_with_result(account) && account.request_id && account.request_id == older.request_id)
                return older;
    // An older state that is neither a listing nor a refusal decides nothing here, and the account
    // comes out Unchecked.
    return {};
}

AccountWhitelistCheck account_whitelist_check(std::span<const SubjectCheckRow> subjects,
                                              std::span<const AccountCheckRow> accounts, std::string_view nrb) {
    std::vector<AccountCheckRow> kept;
    for (const auto& account : accounts)
        if (account.nrb == nrb) kept.push_back(account);
    // Pointers taken through this span lead into `kept`, which must not change from here on.
    const std::span<const AccountCheckRow> own(kept);
    AccountWhitelistCheck decision = subject_whitelist_check(subjects, own, nrb);

    const SubjectCheckRow* subject_success = latest(subjects, successful);
    const AccountCheckRow* account_success = latest(own, successful_with_result);
    // The later of the two successes. A subject failure must be newer than this, so a later
    // success of either kind cancels it.
    std::optional<std::string_view> latest_success;
    if (subject_success) latest_success = subject_success->checked_at;
    if (account_success && (!latest_success || account_success->checked_at > *latest_success))
        latest_success = account_success->checked_at;

    std::optional<Failure> subject_failure;
    if (const auto* row = latest(subjects, [](const SubjectCheckRow& r) { return r.error_kind.has_value(); });
        row && (!latest_success || row->checked_at > *latest_success))
        subject_failure = failure_of(*row);
    std::optional<Failure> account_failure;
    // Measured against the account's own successes only: an account failure at 10:00 survives a
    // subject success at 12:00, because the latter did not repeat the account query.
    if (const auto* row = latest(own, [](const AccountCheckRow& r) { return r.error_kind || !r.account_assigned; });
        row && (!account_success || row->checked_at > account_success->checked_at))
        account_failure = failure_of(*row);

    // The later of the two; on equal instants the account's own failure.
    std::optional<Failure> failure = account_failure;
    if (subject_failure && (!failure || *subject_failure->checked_at > *failure->checked_at)) failure = subject_failure;
    if (!failure) return decision;

    if (decision.state == WhitelistCheckState::Unchecked) return from_failure(*failure);
    // A negative answer is never overturned by a failure.
    if (decision.state == WhitelistCheckState::NotListed) return decision;
    // Compared by day, not instant: a decision dated 2024-05-10 outlasts a failure later that day,
    // but gives way to one dated 2024-05-11.
    if (*failure->check_date > decision.check_date.value_or("")) return from_failure(*failure);
    return decision;
}

bool has_recent_account_check(const std::map<std::string, std::vector<AccountCheckRow>, std::less<>>& checks_by_nip,
                              std::string_view nip, std::string_view nrb, std::string_view day) {
    // The map's transparent comparator allows a lookup by string_view without building a string.
    auto it = checks_by_nip.find(nip);
    if (it == checks_by_nip.end()) return false;
    // An empty error_kind differs from "rate_limited", so successful checks count, as do those
    // that failed for another reason.
    for (const auto& check : it->second)
        if (check.nrb == nrb && check.check_date >= day && check.error_kind != "rate_limited") return true;
    return false;
}

} // namespace app_lib::whitelist

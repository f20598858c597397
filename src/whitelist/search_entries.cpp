/*
 * Turns the parsed entries of a search reply into outcomes, emptying the records it is given by
 * moving their texts out.
 */
#include "whitelist/search_entries.hpp"

namespace app_lib::whitelist {

SubjectData first_whitelist_subject(std::vector<SubjectJson> subjects) {
    if (subjects.empty()) return SubjectData{};
    // Later subjects are dropped; an unset virtual-accounts flag becomes false and an unset
    // account list becomes empty.
    auto& subject = subjects.front();
    return SubjectData{true,
                       std::move(subject.status_vat),
                       std::move(subject.removal_date),
                       std::move(subject.restoration_date),
                       subject.has_virtual_accounts.value_or(false),
                       subject.account_numbers.value_or(std::vector<std::string>{})};
}

std::vector<SearchEntry> map_whitelist_search_entries(std::vector<EntryJson> entries) {
    std::vector<SearchEntry> out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        SearchEntry mapped{std::move(entry.identifier), SubjectData{}};
        // The error is tested first, so an entry carrying both parts never reads as found, and one
        // bad entry leaves the others' outcomes intact.
        if (entry.error)
            mapped.outcome = classify_whitelist_error(*entry.error, 400);
        else if (entry.subjects)
            mapped.outcome = first_whitelist_subject(std::move(*entry.subjects));
        else
            mapped.outcome = Error(ErrorKind::Http, "Nieoczekiwany format odpowiedzi MF");
        out.push_back(std::move(mapped));
    }
    return out;
}

} // namespace app_lib::whitelist

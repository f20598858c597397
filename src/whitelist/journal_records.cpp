/*
 * Lists the keys of subject rows, account rows and the whole journal, from which the generic
 * record code reads and writes the backup text. The journal's two vectors hold the row types, so
 * their descriptions work together with its own. Reading and writing share these lists, so a field
 * added to a row struct reaches the archive only once it is listed here too.
 */
#include "whitelist/journal_records.hpp"

namespace app_lib::whitelist {

using records::field;
using records::optional;
using records::RecordDesc;
using records::with_default;

const RecordDesc& describe(const SubjectCheckRow*) {
    using R = SubjectCheckRow;
    // The keys marked optional are the std::optional members of the row. The flag for virtual
    // accounts, `found` and the account list are unmarked: a row of a failed check carries them as
    // well, with the struct's false and empty list unless they were set.
    static const RecordDesc desc("SubjectCheckRow", {
                                                        field<&R::nip>("nip"),
                                                        field<&R::check_date>("check_date"),
                                                        field<&R::checked_at>("checked_at"),
                                                        field<&R::source>("source"),
                                                        field<&R::found>("found"),
                                                        field<&R::status_vat>("status_vat", optional),
                                                        field<&R::removal_date>("removal_date", optional),
                                                        field<&R::restoration_date>("restoration_date", optional),
                                                        field<&R::has_virtual_accounts>("has_virtual_accounts"),
                                                        field<&R::account_numbers>("account_numbers"),
                                                        field<&R::request_id>("request_id", optional),
                                                        field<&R::request_date_time>("request_date_time", optional),
                                                        field<&R::error_kind>("error_kind", optional),
                                                        field<&R::error>("error", optional),
                                                    });
    return desc;
}

const RecordDesc& describe(const AccountCheckRow*) {
    using R = AccountCheckRow;
    // The assignment has three states: true, false and absent. A false is a full answer, and
    // needs_account_check in recheck.cpp tests only for presence, so reading an absent value as
    // false would make a failed check look answered.
    static const RecordDesc desc("AccountCheckRow", {
                                                        field<&R::nip>("nip"),
                                                        field<&R::nrb>("nrb"),
                                                        field<&R::check_date>("check_date"),
                                                        field<&R::checked_at>("checked_at"),
                                                        field<&R::source>("source"),
                                                        field<&R::account_assigned>("account_assigned", optional),
                                                        field<&R::request_id>("request_id", optional),
                                                        field<&R::request_date_time>("request_date_time", optional),
                                                        field<&R::error_kind>("error_kind", optional),
                                                        field<&R::error>("error", optional),
                                                    });
    return desc;
}

const RecordDesc& describe(const JournalExport*) {
    using R = JournalExport;
    // Both lists may be missing, so an empty object reads as an empty journal, and a text with
    // only "subjects" gives a journal without account rows.
    static const RecordDesc desc("JournalExport", {
                                                      field<&R::subjects>("subjects", with_default),
                                                      field<&R::accounts>("accounts", with_default),
                                                  });
    return desc;
}

Result<JournalExport> read_journal_export(std::string_view bytes) { return records::from_text<JournalExport>(bytes); }

std::string write_journal_export(const JournalExport& journal) { return records::to_pretty(journal); }

} // namespace app_lib::whitelist

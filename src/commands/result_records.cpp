/*
 * Supplies the written form of each small reply record: one `describe` overload per struct,
 * pairing members with the keys the front-end reads. The pointer argument has no name and is not
 * read; its type alone picks the overload, so a null pointer of the right type is enough. The
 * order of the rows is the order of the keys, and a row marked `optional` belongs to a
 * `std::optional` member. Records that sit inside others, such as a currency's totals inside the
 * monthly summary, have their own overload here, so a changed key also shows in the records that
 * hold them.
 */
#include "commands/result_records.hpp"

namespace app_lib::commands {

using records::field;
using records::optional;

// The four dates are independent of each other. With only the two issued dates set, the reply
// still carries four keys, and the two received ones are null.
const records::RecordDesc& describe(const KsefSyncStateSummary*) {
    // Built on the first call and then reused. The language runs this initialisation once even if
    // several threads arrive together, and the object lives until the program ends, so the
    // returned reference stays valid. The other overloads work the same way.
    static const records::RecordDesc desc(
        "KsefSyncStateSummary",
        {
            field<&KsefSyncStateSummary::issued_oldest_date>("issued_oldest_date", optional),
            field<&KsefSyncStateSummary::issued_hwm_date>("issued_hwm_date", optional),
            field<&KsefSyncStateSummary::received_oldest_date>("received_oldest_date", optional),
            field<&KsefSyncStateSummary::received_hwm_date>("received_hwm_date", optional),
        });
    return desc;
}

// No row is optional: the counters start at 0 and the two id lists are plain vectors, so a run
// that skipped nothing gives an empty list and not an absent value.
const records::RecordDesc& describe(const ZipExportReport*) {
    static const records::RecordDesc desc(
        "ZipExportReport", {
                               field<&ZipExportReport::pdfs_written>("pdfs_written"),
                               field<&ZipExportReport::xmls_written>("xmls_written"),
                               field<&ZipExportReport::attachments_written>("attachments_written"),
                               field<&ZipExportReport::invoices_processed>("invoices_processed"),
                               field<&ZipExportReport::skipped_invoice_ids>("skipped_invoice_ids"),
                               field<&ZipExportReport::missing_xml_invoice_ids>("missing_xml_invoice_ids"),
                           });
    return desc;
}

// This is the element type of `DuplicateBackfillReport::unmapped_names`, so a key changed here
// changes within that report too.
const records::RecordDesc& describe(const UnmappedNameCount*) {
    static const records::RecordDesc desc("UnmappedNameCount", {
                                                                   field<&UnmappedNameCount::nip>("nip"),
                                                                   field<&UnmappedNameCount::party_name>("party_name"),
                                                                   field<&UnmappedNameCount::count>("count"),
                                                               });
    return desc;
}

// The counters are written as they were filled in. Nothing here checks that resolved and
// unresolved sets add up to `duplicate_sets`; whoever fills the record keeps them consistent.
const records::RecordDesc& describe(const DuplicateBackfillReport*) {
    static const records::RecordDesc desc(
        "DuplicateBackfillReport", {
                                       field<&DuplicateBackfillReport::duplicate_sets>("duplicate_sets"),
                                       field<&DuplicateBackfillReport::resolved_sets>("resolved_sets"),
                                       field<&DuplicateBackfillReport::unresolved_sets>("unresolved_sets"),
                                       field<&DuplicateBackfillReport::removable_duplicates>("removable_duplicates"),
                                       field<&DuplicateBackfillReport::unmapped_names>("unmapped_names"),
                                   });
    return desc;
}

// Only the warning can be absent. The timestamp is a plain string, so a reader gets text for it,
// which would be empty if it was never set.
const records::RecordDesc& describe(const FetchMissingUpoResult*) {
    static const records::RecordDesc desc("FetchMissingUpoResult",
                                          {
                                              field<&FetchMissingUpoResult::upo_timestamp>("upo_timestamp"),
                                              field<&FetchMissingUpoResult::warning>("warning", optional),
                                          });
    return desc;
}

const records::RecordDesc& describe(const BackgroundPromptStatus*) {
    static const records::RecordDesc desc("BackgroundPromptStatus",
                                          {
                                              field<&BackgroundPromptStatus::show>("show"),
                                              field<&BackgroundPromptStatus::repeat>("repeat"),
                                          });
    return desc;
}

// A single flag is still written as a record with a named key, so a reader looks up the key and
// does not expect a bare boolean.
const records::RecordDesc& describe(const McpWriteSettings*) {
    static const records::RecordDesc desc(
        "McpWriteSettings", {field<&McpWriteSettings::production_writes_enabled>("production_writes_enabled")});
    return desc;
}

// `path` and `enabled` are separate facts: a null path says nothing about the flag, and this
// description accepts either combination.
const records::RecordDesc& describe(const EventLogConfig*) {
    static const records::RecordDesc desc("EventLogConfig", {
                                                                field<&EventLogConfig::path>("path", optional),
                                                                field<&EventLogConfig::enabled>("enabled"),
                                                            });
    return desc;
}

// `flatten` puts the keys of `check` at the same level as `nrb`, so there is no "check" key in the
// reply. The status type therefore must not bring a key named "nrb" of its own.
const records::RecordDesc& describe(const AccountStatusEntry*) {
    static const records::RecordDesc desc("AccountStatusEntry", {
                                                                    field<&AccountStatusEntry::nrb>("nrb"),
                                                                    records::flatten<&AccountStatusEntry::check>(),
                                                                });
    return desc;
}

// Here the account is an ordinary field, so its number and status keys sit together under
// "account", unlike the flattened status within the entry itself. `amount` is a floating-point
// number, while the QR reply counts whole grosze.
const records::RecordDesc& describe(const FlaggedPayment*) {
    static const records::RecordDesc desc("FlaggedPayment",
                                          {
                                              field<&FlaggedPayment::invoice_id>("invoice_id"),
                                              field<&FlaggedPayment::invoice_number>("invoice_number"),
                                              field<&FlaggedPayment::seller_name>("seller_name"),
                                              field<&FlaggedPayment::amount>("amount"),
                                              field<&FlaggedPayment::mpp_possible>("mpp_possible"),
                                              field<&FlaggedPayment::account>("account"),
                                          });
    return desc;
}

// ---- Payment QR code and dashboard figures

const records::RecordDesc& describe(const PaymentQrCode*) {
    // Used both on its own and as the `qr` part of `PaymentQrReply`. No row is optional: when
    // there is no code, the whole record is absent in the reply, not its single fields.
    static const records::RecordDesc desc("PaymentQrCode", {
                                                               field<&PaymentQrCode::png_base64>("png_base64"),
                                                               field<&PaymentQrCode::payload>("payload"),
                                                               field<&PaymentQrCode::manual_amount>("manual_amount"),
                                                           });
    return desc;
}

// Only the code can be missing; the account, amount, recipient and title are written either way,
// so the transfer details remain readable when `qr` is null. The amount is an integer in grosze:
// 12.34 PLN is written as 1234.
const records::RecordDesc& describe(const PaymentQrReply*) {
    static const records::RecordDesc desc("PaymentQrReply", {
                                                                field<&PaymentQrReply::qr>("qr", optional),
                                                                field<&PaymentQrReply::nrb>("nrb"),
                                                                field<&PaymentQrReply::amount_grosze>("amount_grosze"),
                                                                field<&PaymentQrReply::recipient>("recipient"),
                                                                field<&PaymentQrReply::title>("title"),
                                                            });
    return desc;
}

const records::RecordDesc& describe(const DashboardStats*) {
    static const records::RecordDesc desc("DashboardStats",
                                          {
                                              field<&DashboardStats::issued_this_month>("issued_this_month"),
                                              field<&DashboardStats::received_this_month>("received_this_month"),
                                              field<&DashboardStats::drafts>("drafts"),
                                              field<&DashboardStats::ready_to_send>("ready_to_send"),
                                          });
    return desc;
}

// `gross_pln` is optional so that an unknown total differs from a total of zero. With three
// invoices in a currency and a rate for only two, it is null and not the sum of the two; the
// totals in the currency itself are plain numbers and are still written.
const records::RecordDesc& describe(const CurrencyBreakdown*) {
    static const records::RecordDesc desc("CurrencyBreakdown",
                                          {
                                              field<&CurrencyBreakdown::currency_code>("currency_code"),
                                              field<&CurrencyBreakdown::net_total>("net_total"),
                                              field<&CurrencyBreakdown::vat_total>("vat_total"),
                                              field<&CurrencyBreakdown::gross_total>("gross_total"),
                                              field<&CurrencyBreakdown::gross_pln>("gross_pln", optional),
                                              field<&CurrencyBreakdown::missing_rate_count>("missing_rate_count"),
                                          });
    return desc;
}

// The two PLN totals are plain numbers and cannot be null, unlike `gross_pln` of a single
// currency, so a reader has to look at the missing-rate counts beside them. Each element of the
// two lists takes the form of `CurrencyBreakdown`, and a month without invoices on one side can be
// an empty list.
const records::RecordDesc& describe(const MonthlyAmountSummary*) {
    using R = MonthlyAmountSummary;
    static const records::RecordDesc desc("MonthlyAmountSummary",
                                          {
                                              field<&R::issued_gross_pln>("issued_gross_pln"),
                                              field<&R::received_gross_pln>("received_gross_pln"),
                                              field<&R::issued_missing_rate_count>("issued_missing_rate_count"),
                                              field<&R::received_missing_rate_count>("received_missing_rate_count"),
                                              field<&R::issued_by_currency>("issued_by_currency"),
                                              field<&R::received_by_currency>("received_by_currency"),
                                          });
    return desc;
}

} // namespace app_lib::commands

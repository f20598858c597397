/*
 * Maps the session, invoice and export records to their JSON keys, one descriptor per type. The
 * describe overloads are chosen by pointer type alone: the parameter is unnamed and not read, so
 * its value does not matter. Each descriptor is a function-local static, built on the first call,
 * with thread-safe initialisation, and returned by reference for the rest of the program. Nested
 * records are listed as plain fields and have descriptors of their own. A key missing from a list
 * is not covered by the mapping even if the struct has the member.
 */
#include "ksef/session_records.hpp"

namespace app_lib::ksef {

using records::field;
using records::optional;
using records::RecordDesc;
using records::three_state;
using records::with_default;

// Both members are strings, so swapped keys would still compile; the pairing of member and key is
// kept right by hand. The date stays text and is not parsed here.
const RecordDesc& describe(const SessionOpenResponse*) {
    using R = SessionOpenResponse;
    static const RecordDesc desc("SessionOpenResponse", {
                                                            field<&R::reference_number>("referenceNumber"),
                                                            field<&R::valid_until>("validUntil"),
                                                        });
    return desc;
}

const RecordDesc& describe(const InvoiceSendResponse*) {
    using R = InvoiceSendResponse;
    static const RecordDesc desc("InvoiceSendResponse", {field<&R::reference_number>("referenceNumber")});
    return desc;
}

// Serves two replies: the status of a single invoice and the elements of SessionInvoicesResponse.
// The number and the hash are optional because a reply may lack them, the number for instance
// until the service has assigned one.
const RecordDesc& describe(const InvoiceStatusResponse*) {
    using R = InvoiceStatusResponse;
    static const RecordDesc desc("InvoiceStatusResponse", {
                                                              field<&R::reference_number>("referenceNumber"),
                                                              field<&R::ksef_number>("ksefNumber", optional),
                                                              field<&R::status>("status"),
                                                              field<&R::invoice_hash>("invoiceHash", optional),
                                                          });
    return desc;
}

// The two counts have the same type, so the compiler would not notice if their keys were
// exchanged.
const RecordDesc& describe(const SessionListItem*) {
    using R = SessionListItem;
    static const RecordDesc desc("SessionListItem", {
                                                        field<&R::reference_number>("referenceNumber"),
                                                        field<&R::status>("status"),
                                                        field<&R::date_created>("dateCreated"),
                                                        field<&R::total_invoice_count>("totalInvoiceCount"),
                                                        field<&R::successful_invoice_count>("successfulInvoiceCount"),
                                                    });
    return desc;
}

// The token is optional because the last page has none; its absence is what tells a paging caller
// to stop. The list itself carries no such mark.
const RecordDesc& describe(const SessionsQueryResponse*) {
    using R = SessionsQueryResponse;
    static const RecordDesc desc("SessionsQueryResponse",
                                 {
                                     field<&R::continuation_token>("continuationToken", optional),
                                     field<&R::sessions>("sessions"),
                                 });
    return desc;
}

// Has the same paging shape as SessionsQueryResponse, but its elements are read through the
// InvoiceStatusResponse descriptor, so a change there affects this list too.
const RecordDesc& describe(const SessionInvoicesResponse*) {
    using R = SessionInvoicesResponse;
    static const RecordDesc desc("SessionInvoicesResponse",
                                 {
                                     field<&R::continuation_token>("continuationToken", optional),
                                     field<&R::invoices>("invoices"),
                                 });
    return desc;
}

// A block that is written, not read. Both values are Base64 strings and the descriptor does not
// encode them, so the caller has to fill them in already encoded.
const RecordDesc& describe(const EncryptionInfo*) {
    using R = EncryptionInfo;
    static const RecordDesc desc("EncryptionInfo", {
                                                       field<&R::encrypted_symmetric_key>("encryptedSymmetricKey"),
                                                       field<&R::initialization_vector>("initializationVector"),
                                                   });
    return desc;
}

// The texts are matched to the enumerators by position, as nothing else links them:
// PermanentStorage is 0 and takes the first text, Invoicing is 1 and takes the second. A new
// enumerator needs its text at the same place. The array is static so that it lives as long as the
// descriptor that refers to it.
const records::EnumDesc& describe_enum(const ExportDateType*) {
    static constexpr std::string_view texts[] = {"PermanentStorage", "Invoicing"};
    static const records::EnumDesc desc{"ExportDateType", texts};
    return desc;
}

// The end of the range and the restriction are three-state, not optional, so an unset value is
// left out of the order and stays distinct from an explicit null.
const RecordDesc& describe(const ExportDateRange*) {
    using R = ExportDateRange;
    static const RecordDesc desc("ExportDateRange", {
                                                        field<&R::date_type>("dateType"),
                                                        field<&R::from>("from"),
                                                        field<&R::to>("to", three_state),
                                                        field<&R::restrict_to_permanent_storage_hwm_date>(
                                                            "restrictToPermanentStorageHwmDate", three_state),
                                                    });
    return desc;
}

// The date range is a nested object under its own key, so the keys of ExportDateRange do not
// appear at this level.
const RecordDesc& describe(const ExportFilters*) {
    using R = ExportFilters;
    static const RecordDesc desc("ExportFilters", {
                                                      field<&R::subject_type>("subjectType"),
                                                      field<&R::date_range>("dateRange"),
                                                  });
    return desc;
}

// The top level of the order, holding two nested objects. Together with the records below it this
// is written out, so the order of the fields matters: the keys are to follow the service's order.
const RecordDesc& describe(const ExportRequest*) {
    using R = ExportRequest;
    static const RecordDesc desc("ExportRequest", {
                                                      field<&R::filters>("filters"),
                                                      field<&R::encryption>("encryption"),
                                                  });
    return desc;
}

// The reference number is the whole reply that is kept; it identifies the export in later status
// queries.
const RecordDesc& describe(const ExportStartResponse*) {
    using R = ExportStartResponse;
    static const RecordDesc desc("ExportStartResponse", {field<&R::reference_number>("referenceNumber")});
    return desc;
}

// Sizes and hashes come in two pairs, one for the decrypted part and one for the bytes as
// downloaded. The members of both pairs have matching types, so a mix-up would compile and show up
// only when a part is verified. All four are optional, so code that verifies a part must first
// test that the value is there.
const RecordDesc& describe(const ExportPart*) {
    using R = ExportPart;
    static const RecordDesc desc("ExportPart", {
                                                   field<&R::url>("url"),
                                                   field<&R::ordinal_number>("ordinalNumber"),
                                                   field<&R::method>("method", optional),
                                                   field<&R::part_size>("partSize", optional),
                                                   field<&R::part_hash>("partHash", optional),
                                                   field<&R::encrypted_part_size>("encryptedPartSize", optional),
                                                   field<&R::encrypted_part_hash>("encryptedPartHash", optional),
                                               });
    return desc;
}

// `parts` is marked with_default, not optional: a package without the key reads as an empty list,
// so callers can loop over it without a test, while null is still an error. The other members keep
// absence visible, so a missing isTruncated is not the same as false.
const RecordDesc& describe(const ExportPackage*) {
    using R = ExportPackage;
    static const RecordDesc desc("ExportPackage",
                                 {
                                     field<&R::parts>("parts", with_default),
                                     field<&R::is_truncated>("isTruncated", optional),
                                     field<&R::last_permanent_storage_date>("lastPermanentStorageDate", optional),
                                     field<&R::invoice_count>("invoiceCount", optional),
                                     field<&R::permanent_storage_hwm_date>("permanentStorageHwmDate", optional),
                                 });
    return desc;
}

// The package is absent while the export is still running, so a reader has to look at the status
// and test the package before going on to its parts.
const RecordDesc& describe(const ExportStatusResponse*) {
    using R = ExportStatusResponse;
    static const RecordDesc desc("ExportStatusResponse", {
                                                             field<&R::status>("status"),
                                                             field<&R::package>("package", optional),
                                                         });
    return desc;
}

} // namespace app_lib::ksef

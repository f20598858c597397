/*
 * Ties the members of two receipt structs to the field names of their records. An overload is
 * chosen by the pointer's type alone, and its description is built on the first call and shared by
 * later ones.
 */
#include "db/models/upo.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;

// The pointer is unnamed and never read, so a null one cast to the row type is enough.
const records::RecordDesc& describe(const UpoRow*) {
    using R = UpoRow;
    // A function-local static: the language guards its first construction against concurrent
    // callers, and the returned reference outlives the call.
    static const records::RecordDesc desc("UpoRow", {
                                                        field<&R::id>("id"),
                                                        field<&R::invoice_id>("invoice_id"),
                                                        field<&R::ksef_reference_number>("ksef_reference_number"),
                                                        field<&R::upo_xml>("upo_xml", optional),
                                                        field<&R::downloaded_at>("downloaded_at"),
                                                    });
    return desc;
}

const records::RecordDesc& describe(const InvoiceUpoExport*) {
    using R = InvoiceUpoExport;
    // `optional` marks just the members held as std::optional.
    static const records::RecordDesc desc("InvoiceUpoExport",
                                          {
                                              field<&R::ksef_number>("ksef_number"),
                                              field<&R::ksef_reference_number>("ksef_reference_number", optional),
                                              field<&R::verification_code>("verification_code"),
                                              field<&R::upo_timestamp>("upo_timestamp"),
                                              field<&R::qr_code_url>("qr_code_url", optional),
                                          });
    return desc;
}

} // namespace app_lib::db::models

#include "cli/registry/proformas.hpp"

namespace tolvka_cli::cli::registry::proformas {

using records::defaulted;
using records::field;
using records::optional;

const records::RecordDesc& describe(const GetProformaParams*) {
    using R = GetProformaParams;
    static const records::RecordDesc desc("GetProformaParams",
                                          {
                                              field<&R::id>("id").doc("Pro-forma ID (ID pro-formy)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const CancelProformaParams*) {
    using R = CancelProformaParams;
    static const records::RecordDesc desc(
        "CancelProformaParams", {
                                    field<&R::id>("id").doc("Pro-forma ID to cancel (ID pro-formy do anulowania)"),
                                });
    return desc;
}

const records::RecordDesc& describe(const ListProformasParams*) {
    using R = ListProformasParams;
    static const records::RecordDesc desc(
        "ListProformasParams",
        {
            field<&R::status>("status", optional)
                .doc("Filter by pro-forma status: \"pending\", \"realized\", \"cancelled\" (Filtruj po statusie "
                     "pro-formy)"),
            field<&R::limit>("limit", optional).doc("Maximum number of results (Maksymalna liczba wynikow)"),
        });
    return desc;
}

const records::RecordDesc& describe(const CreateProformaParams*) {
    using R = CreateProformaParams;
    static const records::RecordDesc desc(
        "CreateProformaParams",
        {
            field<&R::proforma>("proforma")
                .doc("A single JSON object with the pro-forma data. Same shape as `create_invoice`'s\n"
                     "`invoice` param (issue_date, line_items, contractor fields, currency, etc.), EXCEPT\n"
                     "that `direction`, `invoice_type` and `document_kind` are ignored — the server forces\n"
                     "the pro-forma sentinels and allocates a `PF/<seq>/<year>` number itself. A pro-forma\n"
                     "is NOT a tax document: it never reaches KSeF, JPK, or reports."),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Allow creating a duplicate pro-forma (domyslnie false)."),
        });
    return desc;
}

const records::RecordDesc& describe(const ConvertProformaParams*) {
    using R = ConvertProformaParams;
    static const records::RecordDesc desc(
        "ConvertProformaParams",
        {
            field<&R::id>("id").doc("Pro-forma ID to convert (ID pro-formy do przeksztalcenia)"),
            field<&R::target_type>("target_type")
                .doc("Target invoice type: \"vat\" (standard) or \"advance\" (zaliczkowa) (Typ docelowy)"),
            field<&R::payment_date>("payment_date", optional)
                .doc("Payment date YYYY-MM-DD; when omitted the new invoice is left unpaid (Data otrzymania "
                     "wplaty)"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::proformas

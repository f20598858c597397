#include "cli/registry/invoices_read.hpp"

namespace tolvka_cli::cli::registry::invoices_read {

using records::defaulted;
using records::field;
using records::optional;

const records::RecordDesc& describe(const ListInvoicesParams*) {
    using R = ListInvoicesParams;
    static const records::RecordDesc desc(
        "ListInvoicesParams",
        {
            field<&R::direction>("direction", optional)
                .doc("Direction: \"issued\" or \"received\" (Kierunek: wystawione/otrzymane)"),
            field<&R::month>("month", optional).doc("Month in YYYY-MM format, e.g. \"2026-03\" (Miesiac)"),
            field<&R::status>("status", optional)
                .doc("KSeF status: draft, sending, pending, accepted, rejected, synced"),
            field<&R::limit>("limit", optional).doc("Maximum number of results (Maksymalna liczba wynikow)"),
            field<&R::contractor_id>("contractor_id", optional).doc("Contractor ID (ID kontrahenta)"),
            field<&R::invoice_number>("invoice_number", optional)
                .doc("Filter by invoice number, partial match (Filtruj po numerze faktury)"),
            field<&R::contractor_search>("contractor_search", optional)
                .doc("Search contractor by name or NIP (Szukaj kontrahenta po nazwie lub NIP)"),
            field<&R::value_from>("value_from", optional).doc("Minimum gross amount (Kwota brutto od)"),
            field<&R::value_to>("value_to", optional).doc("Maximum gross amount (Kwota brutto do)"),
        });
    return desc;
}

const records::RecordDesc& describe(const GetInvoiceParams*) {
    using R = GetInvoiceParams;
    static const records::RecordDesc desc("GetInvoiceParams", {
                                                                  field<&R::id>("id").doc("Invoice ID (ID faktury)"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const OpenInvoiceParams*) {
    using R = OpenInvoiceParams;
    static const records::RecordDesc desc(
        "OpenInvoiceParams", {
                                 field<&R::id>("id").doc("Invoice ID to open in the editor (ID faktury do otwarcia)"),
                             });
    return desc;
}

const records::RecordDesc& describe(const ExportInvoiceParams*) {
    using R = ExportInvoiceParams;
    static const records::RecordDesc desc(
        "ExportInvoiceParams",
        {
            field<&R::id>("id").doc("Invoice ID (ID faktury)"),
            field<&R::format>("format", defaulted)
                .doc("Export formats: \"pdf\", \"xml\", or both (Formaty eksportu). Default: [\"pdf\"]"),
            field<&R::language>("language", defaulted)
                .doc("PDF language: \"pl\", \"en\", or \"de\" (Jezyk PDF). Default: \"pl\""),
            field<&R::output_dir>("output_dir", optional)
                .doc("Output directory (Katalog docelowy). Default: system temp dir"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoices_read

#include "cli/registry/invoices_write.hpp"

namespace tolvka_cli::cli::registry::invoices_write {

using records::defaulted;
using records::field;
using records::omissible;
using records::optional;

const records::RecordDesc& describe(const CopyInvoiceParams*) {
    using R = CopyInvoiceParams;
    static const records::RecordDesc desc(
        "CopyInvoiceParams",
        {
            field<&R::id>("id").doc(
                "Invoice ID to copy (ID faktury do skopiowania). Use list_invoices to find the ID."),
            field<&R::issue_date>("issue_date", optional)
                .doc("New issue date YYYY-MM-DD (Data wystawienia, domyslnie dzis)"),
            field<&R::sale_date>("sale_date", optional)
                .doc("New sale date YYYY-MM-DD (Data sprzedazy, domyslnie dzis)"),
            field<&R::due_date>("due_date", optional).doc("New due date YYYY-MM-DD (Termin platnosci, domyslnie brak)"),
        });
    return desc;
}

const records::RecordDesc& describe(const KsefAuthorizeParams*) {
    using R = KsefAuthorizeParams;
    static const records::RecordDesc desc(
        "KsefAuthorizeParams",
        {
            field<&R::token>("token").doc("KSeF authorization token (Token autoryzacyjny KSeF z portalu)"),
        });
    return desc;
}

const records::RecordDesc& describe(const FinalizeInvoiceParams*) {
    using R = FinalizeInvoiceParams;
    static const records::RecordDesc desc(
        "FinalizeInvoiceParams",
        {
            field<&R::id>("id").doc("Invoice ID to finalize (ID faktury do zatwierdzenia)"),
            field<&R::confirmation_token>("confirmation_token", omissible)
                .doc("Confirmation token from the previous `finalize_invoice` call (Token potwierdzenia z poprzedniego "
                     "wywolania). Required only in the `production` environment: the first call without it returns a "
                     "preview and a token valid for 300 s; the second call with the token finalizes. Ignored in `test` "
                     "and `demo`."),
            field<&R::send_now>("send_now", defaulted)
                .doc("Send to KSeF right after finalizing (Wyslij od razu do KSeF) through the background daemon, "
                     "waiting up to 120 s; the reply then carries `send` with the final KSeF status. In `production` "
                     "pass the same value on both calls: it is part of what the user confirms, and it takes effect "
                     "on the call that finalizes (the one with `confirmation_token`)."),
        });
    return desc;
}

const records::RecordDesc& describe(const UnfinalizeInvoiceParams*) {
    using R = UnfinalizeInvoiceParams;
    static const records::RecordDesc desc(
        "UnfinalizeInvoiceParams", {
                                       field<&R::id>("id").doc("Invoice ID to unfinalize (ID faktury do cofniecia)"),
                                   });
    return desc;
}

const records::RecordDesc& describe(const MarkInvoicePaidParams*) {
    using R = MarkInvoicePaidParams;
    static const records::RecordDesc desc(
        "MarkInvoicePaidParams",
        {
            field<&R::id>("id").doc("Invoice ID (ID faktury)"),
            field<&R::is_paid>("is_paid").doc(
                "true = mark as paid, false = mark as unpaid (Oznacz jako zaplacona/niezaplacona)"),
        });
    return desc;
}

const records::RecordDesc& describe(const MarkByNumberParams*) {
    using R = MarkByNumberParams;
    static const records::RecordDesc desc("MarkByNumberParams", {
                                                                    field<&R::id>("id").doc("ID lub numer faktury"),
                                                                });
    return desc;
}

const records::RecordDesc& describe(const GeneratePaymentFileParams*) {
    using R = GeneratePaymentFileParams;
    static const records::RecordDesc desc(
        "GeneratePaymentFileParams",
        {
            field<&R::invoice_ids>("invoice_ids").doc("Received invoice IDs to pay (ID faktur otrzymanych do zaplaty)"),
            field<&R::format>("format", defaulted)
                .doc("Payment file format: \"elixir\" (zwykly), \"elixir-mpp\" (split payment / MPP) or \"sepa\" "
                     "(EUR) (Format pliku platnosci). Default: \"elixir\""),
            field<&R::output_dir>("output_dir", optional)
                .doc("Output directory (Katalog docelowy). Default: system temp dir"),
            field<&R::confirmation_token>("confirmation_token", omissible)
                .doc("Confirmation token from the previous `generate_payment_file` call (Token potwierdzenia z "
                     "poprzedniego wywolania). Required only in the `production` environment when at least one "
                     "transfer would be written: the first call without it returns a preview and a token valid for "
                     "300 s; the second call with the token writes the file. With no eligible invoices the call "
                     "returns `no_eligible_invoices` without a token. Ignored in `test` and `demo`."),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoices_write

/*
 * Gathers everything the invoice layout needs, runs it and turns its outcome into PDF bytes or one
 * error. The QR codes are made before the document data, because the data builder is told which
 * codes and which logo format there are; the same values then select the image files, which keeps
 * data and files in step. Compilation wraps this with a logo check in front and the logging of
 * layout warnings behind.
 */
#include "invoice_pdf/generator.hpp"

#include <fmt/format.h>

#include "invoice_pdf/logo_check.hpp"
#include "util/log.hpp"

namespace app_lib::invoice_pdf {

Result<PdfSources> prepare_pdf_sources(const db::models::InvoiceWithDetails& details,
                                       const db::models::CompanyConfig& company, const PdfRequest& request) {
    // A failure here ends the rendering, whereas an absent payment code only leaves out its image.
    auto ksef = TRY(make_ksef_qr(details, company, request.environment, request.certificate));
    auto payment = make_payment_qr(details.invoice, details.bank_accounts, company, request.payment_qr);

    PdfRenderOptions options;
    options.qr_mode = ksef.mode;
    if (request.logo) options.logo = request.logo->format;
    if (payment) options.payment_qr_amount_overflow = payment->amount_overflow;
    options.language = request.language;
    PdfSources sources{TRY(build_pdf_data(details, company, options)), {}};

    std::string serialized;
    // The JSON library throws when a string is not valid UTF-8; the catch turns that into an
    // ordinary failure, so bad stored text does not escape as an exception.
    try {
        serialized = sources.data.dump();
    } catch (const std::exception& error) {
        return fail(fmt::format("Błąd serializacji JSON: {}", error.what()));
    }
    auto& files = sources.files;
    files.push_back({"data.json", std::move(serialized)});
    // The file names depend on the mode. A single code, accepted or offline, is "qr.png"; with a
    // certificate there are two images under names of their own.
    switch (ksef.mode) {
    case KsefQrMode::None: break;
    case KsefQrMode::Accepted:
    case KsefQrMode::Offline: files.push_back({"qr.png", std::move(ksef.png)}); break;
    case KsefQrMode::OfflineWithCertificate:
        files.push_back({"qr_offline.png", std::move(ksef.png)});
        files.push_back({"qr_certificate.png", std::move(ksef.certificate_png)});
        break;
    }
    if (payment) files.push_back({"qr_payment.png", std::move(payment->png)});
    if (request.logo)
        files.push_back({request.logo->format == LogoFormat::Svg ? "logo.svg" : "logo.png", request.logo->bytes});
    return sources;
}

Result<std::string> compile_pdf_template(const db::models::InvoiceWithDetails& details,
                                         const db::models::CompanyConfig& company, const PdfRequest& request) {
    // A logo that does not draw (stored before the upload checked it, or
    // damaged since) is left out: the invoice is still printed.
    const PdfRequest* checked = &request;
    // Declared outside the block because `checked` may point to it until the sources are prepared.
    // The request is copied only when its logo fails, and the caller's own request stays as it
    // was.
    PdfRequest without_logo;
    if (request.logo) {
        if (auto drawn = check_logo(request.logo->bytes, request.logo->format, rendering_wait); !drawn) {
            log::warn(generator_log_target, "Invoice {}: company {} logo is left out of the PDF: {}",
                      details.invoice.id, company.id, drawn.error().text());
            without_logo = request;
            without_logo.logo.reset();
            checked = &without_logo;
        }
    }
    const auto sources = TRY(prepare_pdf_sources(details, company, *checked));
    auto outcome = render_invoice_layout(sources.data, sources.files);
    for (const auto& warning : outcome.warnings)
        log::warn(generator_log_target, "{} compilation warning for invoice {}: {}", layout_engine_name,
                  details.invoice.id, warning);
    // The move is explicit because returning a member of a local object would otherwise copy the
    // PDF bytes. Export leaves the switch and shares the final error with any value not listed.
    switch (outcome.stage) {
    case LayoutOutcome::Stage::Done: return std::move(outcome.pdf);
    case LayoutOutcome::Stage::Compilation:
        return fail(fmt::format("Błąd kompilacji szablonu {}: {}", layout_engine_name, outcome.error));
    case LayoutOutcome::Stage::Export: break;
    }
    return fail(fmt::format("Błąd generowania PDF: {}", outcome.error));
}

} // namespace app_lib::invoice_pdf

#include "cli/mcp/session.hpp"

namespace tolvka_cli::cli::mcp::session {

using records::field;
using records::three_state;

const records::RecordDesc& describe(const SwitchCompanyParams*) {
    using R = SwitchCompanyParams;
    static const records::RecordDesc desc(
        "SwitchCompanyParams", {
                                   field<&R::company_id>("company_id")
                                       .doc("Database ID of the company to activate in the current environment.\n"
                                            "Use `list_companies` to discover available IDs."),
                               });
    return desc;
}

const records::RecordDesc& describe(const SwitchEnvironmentParams*) {
    using R = SwitchEnvironmentParams;
    static const records::RecordDesc desc(
        "SwitchEnvironmentParams",
        {
            field<&R::env>("env").doc("Target environment: \"test\", \"demo\", or \"production\""),
        });
    return desc;
}

const records::RecordDesc& describe(const EnvironmentInfo*) {
    using R = EnvironmentInfo;
    static const records::RecordDesc desc("EnvironmentInfo", {
                                                                 field<&R::env>("env"),
                                                                 field<&R::company_id>("company_id"),
                                                                 field<&R::company_name>("company_name"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const CompanyCredentialError*) {
    using R = CompanyCredentialError;
    static const records::RecordDesc desc("CompanyCredentialError", {
                                                                        field<&R::kind>("kind"),
                                                                        field<&R::message>("message"),
                                                                        field<&R::occurred_at>("occurred_at"),
                                                                    });
    return desc;
}

const records::RecordDesc& describe(const CompanyListItem*) {
    using R = CompanyListItem;
    static const records::RecordDesc desc("CompanyListItem",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::company_name>("company_name"),
                                              field<&R::nip>("nip"),
                                              field<&R::is_session_active>("is_session_active"),
                                              field<&R::background_enabled>("background_enabled"),
                                              field<&R::credential_error>("credential_error", three_state),
                                          });
    return desc;
}

const records::RecordDesc& describe(const EnvironmentSnapshot*) {
    using R = EnvironmentSnapshot;
    static const records::RecordDesc desc("EnvironmentSnapshot", {
                                                                     field<&R::env>("env"),
                                                                     field<&R::active_company_id>("active_company_id"),
                                                                     field<&R::warning>("warning", three_state),
                                                                     field<&R::companies>("companies"),
                                                                 });
    return desc;
}

const records::RecordDesc& describe(const SwitchCompanyResult*) {
    using R = SwitchCompanyResult;
    static const records::RecordDesc desc("SwitchCompanyResult",
                                          {
                                              field<&R::env>("env"),
                                              field<&R::previous_company_id>("previous_company_id"),
                                              field<&R::current_company_id>("current_company_id"),
                                              field<&R::current_company_name>("current_company_name"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const SwitchEnvironmentResult*) {
    using R = SwitchEnvironmentResult;
    static const records::RecordDesc desc("SwitchEnvironmentResult", {
                                                                         field<&R::previous>("previous"),
                                                                         field<&R::current>("current"),
                                                                         field<&R::company_id>("company_id"),
                                                                         field<&R::company_name>("company_name"),
                                                                     });
    return desc;
}

} // namespace tolvka_cli::cli::mcp::session

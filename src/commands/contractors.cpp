#include "commands/contractors.hpp"

#include "commands/active_company.hpp"
#include "registers/contractors.hpp"

namespace app_lib::commands::contractors {

namespace {

using db::models::Contractor;
using db::models::CreateContractorPayload;

Result<std::vector<Contractor>> list_contractors(const CommandContext& context, std::optional<std::string> search,
                                                 std::optional<bool> active_only) {
    return on_active_company<std::vector<Contractor>>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::contractors::list_contractors_for_company(pool, company, search, active_only.value_or(true));
    });
}

Result<Contractor> get_contractor(const CommandContext& context, std::int64_t id) {
    return on_active_company<Contractor>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::contractors::fetch_active_contractor(pool, company, id);
    });
}

Result<Contractor> create_contractor(const CommandContext& context, CreateContractorPayload payload) {
    return on_active_company<Contractor>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::contractors::create_contractor_for_company(pool, company, payload);
    });
}

Result<Contractor> update_contractor(const CommandContext& context, std::int64_t id, CreateContractorPayload payload) {
    return on_active_company<Contractor>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::contractors::update_contractor_for_company(pool, company, id, payload);
    });
}

Result<void> delete_contractor(const CommandContext& context, std::int64_t id) {
    return on_active_company<void>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::contractors::delete_contractor_for_company(pool, company, id);
    });
}

Result<std::optional<registers::contractors::ContractorDuplicateMatch>>
check_contractor_duplicate(const CommandContext& context, std::optional<std::string> nip, std::string name) {
    return on_active_company<std::optional<registers::contractors::ContractorDuplicateMatch>>(
        context, [&](const db::Pool& pool, std::int64_t company) {
            return registers::contractors::check_contractor_duplicate_for_company(pool, company, nip, name);
        });
}

} // namespace

std::vector<CommandRow> contractor_command_rows() {
    return {
        command("list_contractors", RunMode::Task, ErrorForm::Text, &list_contractors,
                param<std::optional<std::string>>("search"), param<std::optional<bool>>("activeOnly")),
        command("get_contractor", RunMode::Task, ErrorForm::Text, &get_contractor, param<std::int64_t>("id")),
        command("create_contractor", RunMode::Task, ErrorForm::Text, &create_contractor,
                param<CreateContractorPayload>("payload")),
        command("update_contractor", RunMode::Task, ErrorForm::Text, &update_contractor, param<std::int64_t>("id"),
                param<CreateContractorPayload>("payload")),
        command("delete_contractor", RunMode::Task, ErrorForm::Text, &delete_contractor, param<std::int64_t>("id")),
        command("check_contractor_duplicate", RunMode::Task, ErrorForm::Text, &check_contractor_duplicate,
                param<std::optional<std::string>>("nip"), param<std::string>("name")),
    };
}

} // namespace app_lib::commands::contractors

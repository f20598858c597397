/*
 * Binds the front-end's bank account commands to the register functions. Each handler goes through
 * on_active_company, which supplies the pool and the company id, so the front-end sends at most a
 * row id and a payload and never names the company. The table at the end ties command names and
 * argument names to the handlers.
 */
#include "commands/bank_accounts.hpp"

#include "commands/active_company.hpp"
#include "registers/bank_accounts.hpp"

namespace app_lib::commands::bank_accounts {

namespace {

using db::models::BankAccount;
using db::models::CreateBankAccountPayload;

// The register function already takes just what on_active_company supplies, so it is passed
// without a lambda.
Result<std::vector<BankAccount>> list_bank_accounts(const CommandContext& context) {
    return on_active_company<std::vector<BankAccount>>(context,
                                                       registers::bank_accounts::list_bank_accounts_for_company);
}

// The lambda captures the payload by reference, so it may run only while this call lasts.
Result<BankAccount> create_bank_account(const CommandContext& context, CreateBankAccountPayload payload) {
    return on_active_company<BankAccount>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::bank_accounts::create_bank_account_for_company(pool, company, payload);
    });
}

Result<BankAccount> update_bank_account(const CommandContext& context, std::int64_t id,
                                        CreateBankAccountPayload payload) {
    // The company id and the row id have the same type, so the compiler would not notice if the
    // two were swapped; the register expects the company first.
    return on_active_company<BankAccount>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::bank_accounts::update_bank_account_for_company(pool, company, id, payload);
    });
}

Result<void> delete_bank_account(const CommandContext& context, std::int64_t id) {
    return on_active_company<void>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::bank_accounts::delete_bank_account_for_company(pool, company, id);
    });
}

Result<BankAccount> set_default_bank_account(const CommandContext& context, std::int64_t id) {
    return on_active_company<BankAccount>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::bank_accounts::set_default_bank_account_for_company(pool, company, id);
    });
}

Result<BankAccount> unset_default_bank_account(const CommandContext& context, std::int64_t id) {
    return on_active_company<BankAccount>(context, [&](const db::Pool& pool, std::int64_t company) {
        return registers::bank_accounts::unset_default_bank_account_for_company(pool, company, id);
    });
}

} // namespace

// The params of a row stand in the order of the handler's parameters after the context. Their
// names are the keys the front-end sends, so renaming one has to be done on both sides.
std::vector<CommandRow> bank_account_command_rows() {
    return {
        command("list_bank_accounts", RunMode::Task, ErrorForm::Text, &list_bank_accounts),
        command("create_bank_account", RunMode::Task, ErrorForm::Text, &create_bank_account,
                param<CreateBankAccountPayload>("payload")),
        command("update_bank_account", RunMode::Task, ErrorForm::Text, &update_bank_account, param<std::int64_t>("id"),
                param<CreateBankAccountPayload>("payload")),
        command("delete_bank_account", RunMode::Task, ErrorForm::Text, &delete_bank_account, param<std::int64_t>("id")),
        command("set_default_bank_account", RunMode::Task, ErrorForm::Text, &set_default_bank_account,
                param<std::int64_t>("id")),
        command("unset_default_bank_account", RunMode::Task, ErrorForm::Text, &unset_default_bank_account,
                param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands::bank_accounts

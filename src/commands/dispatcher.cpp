#include "commands/dispatcher.hpp"

#include <future>

#include "util/text.hpp"

namespace app_lib::commands {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    std::stable_sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < rows_.size(); ++i)
        if (rows_[i].name == rows_[i - 1].name) duplicates_.push_back(rows_[i].name);
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                               [](const CommandRow& row, std::string_view key) { return row.name < key; });
    if (it == rows_.end() || it->name != name) return nullptr;
    return &*it;
}

nlohmann::ordered_json app_error_value(const Error& error) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["code"] = error_code_text(error.kind);
    value["message"] = util::bounded_error_text(error.text());
    return value;
}

// A refused value is quoted short, whatever its size.
CommandFailure::CommandFailure(const Error& error, ErrorForm form)
    : value(form == ErrorForm::AppError ? app_error_value(error)
                                        : nlohmann::ordered_json(util::bounded_error_text(error.text()))),
      kind(error.kind), field(error.field), http_status(error.http_status), retry_after(error.retry_after) {}

CommandFailure CommandFailure::of_argument(const Error& error) {
    CommandFailure failure(error, ErrorForm::Text);
    failure.argument = true;
    return failure;
}

CommandReply outcome_of(CommandAnswer answer) {
    if (answer) return std::move(*answer);
    return std::unexpected(std::move(answer.error().value));
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Every call gets its one answer, even from a handler that throws.
CommandAnswer run_row(const CommandRow& row, const CommandContext& context, const nlohmann::json& args) {
    try {
        return row.handler(context, args);
    } catch (const std::exception& e) {
        return std::unexpected(nlohmann::ordered_json(e.what()));
    }
}

} // namespace

bool invoke_handler(const CommandTable& table, const CommandContext& context, TaskPool& tasks, CommandCall call) {
    const CommandRow* row = table.find(call.name);
    if (row == nullptr) return false;
    if (row->mode == RunMode::Inline) {
        call.answer(run_row(*row, context, call.args));
        return true;
    }
    // The task owns everything it needs; the row lives as long as the table.
    tasks.post([row, context, call = std::move(call)]() mutable { call.answer(run_row(*row, context, call.args)); });
    return true;
}

CommandReply call_command(const CommandTable& table, const CommandContext& context, TaskPool& tasks,
                          std::string_view name, nlohmann::json args) {
    // On a worker, waiting for another worker could wait forever: every worker
    // may be doing the same. The call runs here instead.
    if (tasks.runs_on_current_thread()) {
        const CommandRow* row = table.find(name);
        if (row == nullptr) return std::unexpected(nlohmann::ordered_json(not_found_text(name)));
        return outcome_of(run_row(*row, context, args));
    }
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandCall call{std::string(name), std::move(args),
                     [answer](CommandAnswer outcome) { answer->set_value(outcome_of(std::move(outcome))); }};
    if (!invoke_handler(table, context, tasks, std::move(call)))
        return std::unexpected(nlohmann::ordered_json(not_found_text(name)));
    return future.get();
}

} // namespace app_lib::commands

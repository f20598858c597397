// The command dispatcher: one table from a front-end command name to the way
// it runs and its handler, and the entry that answers a call by name.
//
// A name matches only byte for byte, whole text. A handler reads its
// parameters from the call's JSON object in its parameter order and stops at
// the first that cannot be read, answering with the shell's argument text; the
// shell handles (the state, the application handle, the usage record) come
// from the CommandContext and are never read from JSON. A body's failure
// answers as a JSON string, or as the object {code, message} for the commands
// that fail with AppError (code "UNKNOWN" where the failure has none). Beside
// that value every failure keeps the error's kind and the input at fault
// (CommandFailure), so that the window chooses its words by them and never by
// the text; an argument that cannot be read is kind Invalid with its key. Task
// commands run on the TaskPool, inline ones on the calling thread; the
// dispatcher serialises nothing and keeps no state.
//
// Adding a command is one row: `command("name", RunMode::Task, ErrorForm::Text,
// &body, param<std::int64_t>("invoiceId"))` in its area's rows function,
// which registry.cpp collects.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_state_fwd.hpp"
#include "commands/args.hpp"
#include "commands/frontend_emitter.hpp"
#include "commands/task_pool.hpp"
#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"

namespace app_lib::usage {
struct UsageRun;
}
namespace app_lib::platform {
class Opener;
}

namespace app_lib::commands {

// The application handle that commands receive as `app` / `appHandle`.
struct AppHandle {
    std::shared_ptr<startup::FrontendEmitter> frontend;
    core_events::EventSinkPtr events;
    // Told of a new environment while the switch still holds the state's
    // locks; it may use only the pool it is given.
    std::function<void(db::KsefEnvironment, const db::Pool&)> environment_published;
    // Opens files in the desktop's default application; none means the system's.
    std::shared_ptr<platform::Opener> opener;
};

struct CommandContext {
    app_state::SharedAppState state;
    AppHandle app;
    std::shared_ptr<usage::UsageRun> usage;
};

// Success: the result as JSON; failure: the error value (a string or {code, message}).
using CommandReply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

enum class RunMode { Task, Inline };
enum class ErrorForm { Text, AppError };

// A failed call: the error value its callers read (a string or {code,
// message}), and what the error said of itself. A value given alone (a
// failure of the shell, not of a command's body) has kind Unknown.
struct CommandFailure {
    nlohmann::ordered_json value;
    ErrorKind kind = ErrorKind::Unknown;
    std::optional<std::string> field;
    std::optional<int> http_status;
    std::optional<std::chrono::seconds> retry_after;
    // The call's arguments could not be read: a fault of the caller, not of the input the user typed.
    bool argument = false;

    CommandFailure(nlohmann::ordered_json error_value) : value(std::move(error_value)) {}
    CommandFailure(const Error& error, ErrorForm form);
    static CommandFailure of_argument(const Error& error);
};

// What a row's handler answers; call_command gives its CommandReply.
using CommandAnswer = std::expected<nlohmann::ordered_json, CommandFailure>;
CommandReply outcome_of(CommandAnswer answer);

// One parameter of a row: its key, whether it may be left out, and the
// reader of its type (the source of its input schema).
struct ParamInfo {
    std::string_view key;
    bool optional = false;
    const records::TypeOps* type = nullptr;
    bool path = false; // names a file or folder (`path_param`)
};

struct CommandRow {
    std::string_view name;
    RunMode mode;
    std::function<CommandAnswer(const CommandContext&, const nlohmann::json& args)> handler;
    // The parameters in reading order; a row whose arguments are read whole
    // (by a record's own reader, or by hand) lists none.
    std::vector<ParamInfo> params{};
    bool whole_args = true;
};

// Rows sorted by name; a name given twice is a build fault (the first row wins).
class CommandTable {
  public:
    explicit CommandTable(std::vector<CommandRow> rows);
    const CommandRow* find(std::string_view name) const noexcept;
    std::span<const CommandRow> rows() const noexcept { return rows_; }
    std::vector<std::string_view> duplicate_names() const { return duplicates_; }

  private:
    std::vector<CommandRow> rows_;
    std::vector<std::string_view> duplicates_;
};

// The AppError object {code, message}: the code of the error's kind ("UNKNOWN"
// for a kind that is no code of its own).
nlohmann::ordered_json app_error_value(const Error& error);
// "Command {name} not found"
std::string not_found_text(std::string_view name);

template <class T> struct Param {
    std::string_view key;
    bool path = false;
};
template <class T> Param<T> param(std::string_view key) { return {key}; }
// A parameter that names a file or folder: a text holding a control character
// is refused (records::refuse_path_text) before the body opens or writes anything.
template <class T> Param<T> path_param(std::string_view key) { return {key, true}; }

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> ParamInfo param_info(const Param<T>& param) {
    if constexpr (IsOptional<T>::value)
        return {param.key, true, records::OpsOf<typename T::value_type>::get(), param.path};
    else
        return {param.key, false, records::OpsOf<T>::get(), param.path};
}

// The check of a path parameter; a path is a text.
inline Result<void> refuse_path_arg(const std::string& text, std::string_view key) {
    return records::refuse_path_text(text, key);
}
inline Result<void> refuse_path_arg(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return {};
    return records::refuse_path_text(*text, key);
}

// Records and enumerations of the engine, and lists or optionals of them.
template <class T> struct IsEngineValue : std::bool_constant < requires(const T* p) {
    describe(p);
} || requires(const T* p) {
    describe_enum(p);
}
> {};
template <class T> struct IsEngineValue<std::vector<T>> : IsEngineValue<T> {};
template <class T> struct IsEngineValue<std::optional<T>> : IsEngineValue<T> {};

template <class R> CommandAnswer result_value(R&& value) {
    try {
        if constexpr (IsEngineValue<std::remove_cvref_t<R>>::value)
            return records::to_value(value);
        else
            return nlohmann::ordered_json(std::forward<R>(value));
    } catch (const std::exception& e) {
        return std::unexpected(nlohmann::ordered_json(e.what()));
    }
}

template <class R> CommandAnswer finish(Result<R>&& result, ErrorForm form) {
    if (!result) return std::unexpected(CommandFailure(result.error(), form));
    if constexpr (std::is_void_v<R>)
        return nlohmann::ordered_json(nullptr);
    else
        return result_value(std::move(*result));
}

} // namespace detail

template <class R, class... Args>
CommandRow command(std::string_view name, RunMode mode, ErrorForm form,
                   Result<R> (*body)(const CommandContext&, Args...), Param<std::remove_cvref_t<Args>>... params) {
    std::array<std::string_view, sizeof...(Args)> keys{params.key...};
    std::array<bool, sizeof...(Args)> paths{params.path...};
    auto handler = [name, form, body, keys, paths](const CommandContext& context,
                                                   const nlohmann::json& args) -> CommandAnswer {
        std::tuple<std::optional<std::remove_cvref_t<Args>>...> values;
        std::optional<Error> failure;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            // In parameter order; the first failure stops the reading.
            (([&] {
                 if (failure) return;
                 using T = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Args...>>>;
                 auto read = command_arg<T>(args, keys[I], name);
                 if (read && paths[I]) {
                     if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
                         if (auto refused = detail::refuse_path_arg(*read, keys[I]); !refused)
                             read = std::unexpected(std::move(refused.error()));
                     }
                 }
                 if (read)
                     std::get<I>(values).emplace(std::move(*read));
                 else
                     failure = std::move(read.error());
             }()),
             ...);
        }
        (std::index_sequence_for<Args...>{});
        if (failure) return std::unexpected(CommandFailure::of_argument(*failure));
        auto result = std::apply([&](auto&... value) { return body(context, std::move(*value)...); }, values);
        return detail::finish(std::move(result), form);
    };
    return CommandRow{name, mode, std::move(handler), {detail::param_info(params)...}, false};
}

// A row whose arguments are read whole by the record's own reader (a payload
// holding a secret, an id taken before its record).
template <class R, class A>
CommandRow command_with(std::string_view name, RunMode mode, ErrorForm form,
                        Result<R> (*body)(const CommandContext&, A), Result<A> (*reader)(const nlohmann::json&)) {
    auto handler = [form, body, reader](const CommandContext& context, const nlohmann::json& args) -> CommandAnswer {
        auto read = reader(args);
        if (!read) return std::unexpected(CommandFailure::of_argument(read.error()));
        return detail::finish(body(context, std::move(*read)), form);
    };
    return CommandRow{name, mode, std::move(handler)};
}

struct CommandCall {
    std::string name;
    nlohmann::json args;
    std::function<void(CommandAnswer)> answer; // called exactly once
};

// Starts the command named by the call and returns true, or returns false
// for an unknown name without touching the call's answer.
bool invoke_handler(const CommandTable& table, const CommandContext& context, TaskPool& tasks, CommandCall call);

// Runs one call to its answer (waiting for a task command); an unknown name
// answers with not_found_text. The way tests and a window-less caller use the
// table. Called from a worker of `tasks`, it runs the command on that worker.
CommandReply call_command(const CommandTable& table, const CommandContext& context, TaskPool& tasks,
                          std::string_view name, nlohmann::json args);

} // namespace app_lib::commands

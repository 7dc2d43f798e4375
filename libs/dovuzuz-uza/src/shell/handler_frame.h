// What every invoke handler shares: the context a handler runs in, the answer helpers and the tables
// the dispatcher looks a command's handler up in. Each command family keeps its handlers in a source
// file of its own and hands the dispatcher one table of them.
//
// Threads: a handler runs on the window's thread (commands answered on the spot) or on one of the
// dispatcher's task threads; task handlers may block on disk, git and the registry. Nothing here
// keeps state between calls.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"
#include "dovuzuz_uza/shell/invoke_dispatch.h"

#include <vudivir_iduz/live_event.h>
#include <vudivir_iduz/views/view_codec.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovuzuz_uza::shell {

[[nodiscard]] std::string json_text(std::string text);
[[nodiscard]] inline CallOutcome resolved(std::string json) { return CallOutcome {.ok = true, .json = std::move(json)}; }
[[nodiscard]] CallOutcome rejected_text(std::string text);
// The trimmed title (non-empty, at most 60 user-perceived characters), or the text saying why it
// cannot be one; `kind` names what is titled ("session", "conversation").
[[nodiscard]] std::expected<std::string, std::string> check_title(std::string_view title, std::string_view kind);
[[nodiscard]] inline CallOutcome rejected(const args::ArgumentError& error) { return rejected_text(error.message()); }

struct HandlerContext {
    const ManagedState& managed;
    const ChannelSinkFactory& channels;
    std::string_view command;
    const args::CommandArguments& arguments;

    // The host state, or the rejection that names the parameter `state`.
    [[nodiscard]] std::expected<std::shared_ptr<vudivir_iduz::state::AppState>, CallOutcome> state() const
    {
        auto state = managed.host_state();
        if (!state)
            return std::unexpected(rejected_text(unregistered_state_text("state", command)));
        return state;
    }
};

using Handler = CallOutcome (*)(const HandlerContext&);

struct Implemented {
    std::string_view name;
    Handler handler;
};

// The handler tables of the command families, one per source file.
[[nodiscard]] std::span<const Implemented> session_view_handlers();
[[nodiscard]] std::span<const Implemented> permission_rule_handlers();
[[nodiscard]] std::span<const Implemented> rewind_handlers();
[[nodiscard]] std::span<const Implemented> settings_handlers();
[[nodiscard]] std::span<const Implemented> budget_handlers();
[[nodiscard]] std::span<const Implemented> project_handlers();
[[nodiscard]] std::span<const Implemented> session_lifecycle_handlers();
[[nodiscard]] std::span<const Implemented> view_state_handlers();
[[nodiscard]] std::span<const Implemented> project_file_handlers();

// Answers a list through the interface records' encoder; an encoding failure is the reply's failure.
template <typename Record>
CallOutcome list_reply(const std::vector<Record>& records)
{
    auto text = vudivir_iduz::views::encode_view_list(records);
    if (!text)
        return rejected_text(text.error().to_string());
    return resolved(std::move(*text));
}
template <typename Record>
CallOutcome record_reply(const Record& record)
{
    auto text = vudivir_iduz::views::encode_view(record);
    if (!text)
        return rejected_text(text.error().to_string());
    return resolved(std::move(*text));
}

// The origin channel every desktop handler passes to a body that records where the operator acted.
inline constexpr std::string_view kDesktopChannel = "desktop";

} // namespace dovuzuz_uza::shell

// Yields the host state or returns the handler's rejection.
#define KV_STATE(context)                        \
    ({                                           \
        auto kv_state_ = (context).state();      \
        if (!kv_state_) [[unlikely]]             \
            return std::move(kv_state_).error(); \
        std::move(*kv_state_);                   \
    })

// Yields a decoded argument or returns the handler's argument rejection.
#define KV_ARG(expr)                                  \
    ({                                                \
        auto kv_arg_ = (expr);                        \
        if (!kv_arg_) [[unlikely]]                    \
            return ::dovuzuz_uza::shell::rejected(kv_arg_.error()); \
        std::move(*kv_arg_);                          \
    })

// Named host steps: how every fallible host operation reports a failure.
//
// Each call that can fail carries a short lower-case label saying what was being attempted ("create
// data dir", "read budget.json", "commit project id"). When it fails, `step_failed` logs the failure
// once (warning, target `vudivir_iduz`, message "operation failed", fields `context` = the label and
// `error` = the error's one-line cause chain) and turns the error into the host error text that the
// caller hands on: the cause chain alone, without the label, which lives only in the log record.
//
//     auto bytes = KV_TRY_MAP(read_file(path), at_step("read budget.json"));
//
// Safe from any thread; never fails.
#pragma once

#include "platform/cause.h"
#include "platform/try.h"

#include <concepts>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vudivir_iduz::state {

// The text a failed host step yields to its caller (ultimately the interface or a log).
using HostErrorText = std::string;

template <typename T>
using HostResult = std::expected<T, HostErrorText>;

// An error of any library: a rendered message and the chain of causes below it.
template <typename E>
concept ChainedError = requires(const E& error) {
    { error.to_string() } -> std::convertible_to<std::string>;
    { error.cause } -> std::convertible_to<platform::Cause>;
};

// Logs the failed step and returns `render_chain(message, cause)`.
[[nodiscard]] HostErrorText step_failed(std::string_view label, std::string_view message, const platform::Cause& cause = nullptr);

template <ChainedError E>
[[nodiscard]] HostErrorText step_failed(std::string_view label, const E& error)
{
    return step_failed(label, error.to_string(), error.cause);
}

// Errors that arrive as exceptions (the JSON reader and writer): the exception's text.
[[nodiscard]] HostErrorText step_failed(std::string_view label, const std::exception& error);

// The error converter for `KV_TRY_MAP`: the label is copied, so a label built from a pattern
// ("commit {}" filled with a name) may be a temporary.
[[nodiscard]] inline auto at_step(std::string label)
{
    return [label = std::move(label)](const auto& error) { return step_failed(label, error); };
}

} // namespace vudivir_iduz::state

// The cause chain carried by every library's error type.
//
// An error is plain data (kind, detail) plus an optional cause: the lower-level error that led to it,
// already rendered to text so it can cross threads and library boundaries. `render_chain` turns an
// error and its causes into the one line that logs and operator texts show, skipping a cause whose
// text the message already contains.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct CauseNode;
// Shared because a cause is immutable once made and may be held by several errors at once.
using Cause = std::shared_ptr<const CauseNode>;

struct CauseNode {
    std::string text;
    Cause next;
};

// Makes a cause from a rendered error text and that error's own cause.
[[nodiscard]] Cause make_cause(std::string text, Cause next = nullptr);

// "message: cause: cause's cause", dropping any cause already contained in the text before it.
[[nodiscard]] std::string render_chain(std::string_view message, const Cause& cause);

// An error type E with `std::string to_string() const` and a `Cause cause` member becomes a cause.
template <typename E>
[[nodiscard]] Cause as_cause(const E& error)
{
    return make_cause(error.to_string(), error.cause);
}

} // namespace platform

// Early return for std::expected, and `must` for results that cannot fail by construction.
//
// KV_TRY(expr) yields the value of a std::expected or returns its error from the enclosing function;
// KV_TRY_MAP(expr, wrap) returns wrap(error) instead, which is how a lower layer's error becomes the
// cause of the caller's. Both are GNU statement expressions (g++ and clang accept them), work only
// inside function bodies, and yield a moved value, never a reference.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#define KV_TRY(expr)                                                   \
    ({                                                                 \
        auto&& kv_try_result_ = (expr);                                \
        if (!kv_try_result_.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(kv_try_result_).error()); \
        std::move(kv_try_result_).value();                             \
    })

#define KV_TRY_MAP(expr, wrap)                                               \
    ({                                                                       \
        auto&& kv_try_result_ = (expr);                                      \
        if (!kv_try_result_.has_value()) [[unlikely]]                        \
            return std::unexpected((wrap)(std::move(kv_try_result_).error())); \
        std::move(kv_try_result_).value();                                   \
    })

namespace platform {

// Thrown by `must` when a result that cannot fail did fail: a broken invariant, reported as the
// panic of the task that hit it.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

template <typename T, typename E>
T must(std::expected<T, E>&& result, std::source_location where = std::source_location::current())
{
    if (!result.has_value())
        panic("must() on a failed result", where);
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

} // namespace platform

#include "zerudur_router/call/chat_call.h"

#include "platform/ascii.h"
#include "platform/uuid.h"

#include <algorithm>
#include <array>

namespace zerudur_router::call {

using zerudur_core::model::RouterError;

namespace {

// The name space of ISO object identifiers (RFC 9562, appendix).
constexpr platform::Uuid kUuidNamespaceOid {{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

constexpr std::array<std::string_view, 9> kContextOverflowPatterns {
    "prompt is too long",
    "exceeds the context window",
    "request entity too large",
    "context length exceeded",
    "context_length_exceeded",
    "maximum context length",
    "context window exceeded",
    "too many tokens",
    "input is too long",
};

} // namespace

bool is_context_overflow(const RouterError& error)
{
    const auto text = platform::ascii_lowered(error.to_string());
    return std::ranges::any_of(kContextOverflowPatterns, [&](std::string_view pattern) { return text.find(pattern) != std::string::npos; });
}

std::string session_identifier(std::string_view session_key) { return platform::uuid_v5(kUuidNamespaceOid, session_key).to_string(); }

} // namespace zerudur_router::call

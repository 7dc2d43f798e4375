// Records and enumerations shared by events of several groups: endpoint kinds, permission modes,
// 32-byte digests and references into a log's offload store.
//
// Every enumeration here reaches stored payloads by its JSON name (see the codec), and its order is
// the order of the names in decode errors: never renumber, never reorder, never reuse a value.
#pragma once

#include "zerudur_events/schema/json_value.h"

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace zerudur_events::schema {

// A BLAKE3 or other 32-byte digest; written as 64 lower-case hex digits, read in either case.
using Digest32 = std::array<std::uint8_t, 32>;

// The provider endpoint of a model binding. JSON: "openrouter", "openai_plan", "xai_plan",
// "kimi_plan", "minimax_plan". Where an event carries it, "openrouter" is the default and its key is
// left out when writing.
enum class EndpointKind : std::uint8_t { OpenRouter, OpenAiPlan, XaiPlan, KimiPlan, MiniMaxPlan };

// The standing tool-permission mode. JSON: "auto", "rules_only", "accept_all".
enum class PermissionMode : std::uint8_t { Auto, RulesOnly, AcceptAll };

// A reference to content in a log's offload store: "blake3-" and 64 lower-case hex digits, the
// content's size and a preview. The codec carries any texts; the offload store checks the form.
struct OffloadRef {
    std::string offload_ref;
    std::uint64_t size_bytes = 0;
    std::string preview;

    friend bool operator==(const OffloadRef&, const OffloadRef&) = default;
};

// Material an escalation or a bus message points to: offloaded content or a path.
// JSON: {"Offload":{…}} or {"Path":"…"}; a bare name is refused.
struct ArtifactRef {
    struct Offload {
        OffloadRef offload;
        friend bool operator==(const Offload&, const Offload&) = default;
    };
    struct Path {
        std::string path;
        friend bool operator==(const Path&, const Path&) = default;
    };
    std::variant<Offload, Path> value;

    friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

} // namespace zerudur_events::schema

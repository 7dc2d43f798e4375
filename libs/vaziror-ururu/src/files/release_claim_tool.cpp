#include "vaziror_ururu/files/release_claim_tool.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::files {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "ReleaseClaim";

constexpr std::string_view kDescription
    = "Hand back the file claims you hold, so peers waiting on those files get them now instead of waiting for your claim to "
      "expire. Call it when you are done editing — after finishing a file, or when you finish your task. With no arguments it "
      "releases every claim you hold; pass `paths` to release only specific files. Releasing a file a peer is blocked on hands "
      "it to them immediately and wakes them. Releasing a file you were only WAITING for withdraws your place in its queue, so "
      "you will not be handed it later — release those only if you no longer intend to edit them. Releasing a file you do not "
      "hold is harmless and does nothing. You never need this to keep working: your own writes re-take a claim automatically, "
      "so releasing a file you turn out to need again simply re-claims it on the next write.";

json build_schema()
{
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"paths",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Specific files to release, repo-relative. Omit to release every claim you hold."}}}}},
    };
}

// The path list, or the message of the rejection.
std::expected<std::vector<std::string>, std::string> read_paths(const json& arguments)
{
    if (!arguments.is_object())
        return std::vector<std::string> {};
    const auto found = arguments.find("paths");
    if (found == arguments.end() || found->is_null())
        return std::vector<std::string> {};
    if (!found->is_array())
        return std::unexpected(std::string("`paths` must be an array of repo-relative path strings."));
    if (found->empty())
        return std::unexpected(std::string("`paths` must contain at least one path; omit `paths` to release every claim."));
    std::vector<std::string> paths;
    for (const auto& entry : *found) {
        if (!entry.is_string())
            return std::unexpected(std::string("every entry in `paths` must be a string."));
        paths.push_back(entry.get<std::string>());
    }
    return paths;
}

struct Line {
    std::string text;
    bool released = false;
};

Line line_of(const ReleaseOutcome& outcome)
{
    return std::visit(
        [](const auto& row) -> Line {
            using Row = std::decay_t<decltype(row)>;
            if constexpr (std::is_same_v<Row, release::Freed>)
                return {fmt::format("{} — freed", row.key), true};
            else if constexpr (std::is_same_v<Row, release::HandedOver>)
                return {fmt::format("{} — handed to {} (they were waiting)", row.key, row.to), true};
            else if constexpr (std::is_same_v<Row, release::NotYours>)
                return {fmt::format("Not yours: {} (held by {})", row.key, row.holder), false};
            else if constexpr (std::is_same_v<Row, release::Unheld>)
                return {fmt::format("{} (unheld)", row.key), false};
            else
                return {fmt::format("{} (outside the project worktree)", row.path), false};
        },
        outcome);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

} // namespace

std::string render_release_report(const std::vector<ReleaseOutcome>& outcomes)
{
    std::vector<std::string> released;
    std::vector<std::string> kept;
    for (const auto& outcome : outcomes) {
        auto line = line_of(outcome);
        (line.released ? released : kept).push_back(std::move(line.text));
    }
    if (released.empty() && kept.empty())
        return "You hold no file claims — nothing to release.";
    if (released.empty())
        return "Released no claims.\n\n" + joined(kept);
    std::string text = fmt::format("Released {} claim(s):\n{}", released.size(), joined(released));
    if (!kept.empty())
        text += "\n\n" + joined(kept);
    return text;
}

std::shared_ptr<const ReleaseClaimTool> ReleaseClaimTool::create(std::shared_ptr<const ClaimReleaser> releaser)
{
    return std::make_shared<const ReleaseClaimTool>(std::move(releaser));
}

ReleaseClaimTool::ReleaseClaimTool(std::shared_ptr<const ClaimReleaser> releaser)
    : m_schema(std::make_unique<const json>(build_schema()))
    , m_releaser(std::move(releaser))
{
}

ReleaseClaimTool::~ReleaseClaimTool() = default;

std::string_view ReleaseClaimTool::name() const { return kToolName; }

std::string_view ReleaseClaimTool::description() const { return kDescription; }

PermissionSubject ReleaseClaimTool::permission_subject(const json&) const { return subject::SessionControl {}; }

ToolResult ReleaseClaimTool::execute(const json& arguments, const ToolContext& context, const platform::CancellationToken&) const
{
    // A release, once begun, runs to its end: the token is not watched.
    auto paths = read_paths(arguments);
    if (!paths)
        return ToolOutput::failure("ReleaseClaim rejected: " + paths.error());
    if (!m_releaser)
        return ToolOutput::plain(render_release_report({}));
    return ToolOutput::plain(render_release_report(m_releaser->release(context, *paths)));
}

} // namespace vaziror_ururu::files

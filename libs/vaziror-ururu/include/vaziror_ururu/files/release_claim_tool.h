// `ReleaseClaim`: hands the caller's file claims back early, so a peer queued on a file gets it at
// once instead of waiting for the lease to lapse.
//
// The tool is a thin front: it checks `paths`, hands them with the call's context to the session's
// `ClaimReleaser` (the claims subsystem above this crate implements it over the workspace's claim
// table) and renders the releaser's per-file outcomes. Path resolution, the release itself and the
// notices to the sessions that receive a file are the releaser's. Stateless beyond its shared
// releaser; any thread.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu::files {

// One file a release concerned. Every key is a workspace-relative path joined with "/"; an
// `OutsideWorktree` row keeps the path text exactly as the model gave it.
namespace release {
struct Freed {
    std::string key {};
    bool operator==(const Freed&) const = default;
};
struct HandedOver {
    std::string key {};
    std::string to {}; // the waiter that now holds the file
    bool operator==(const HandedOver&) const = default;
};
struct NotYours {
    std::string key {};
    std::string holder {};
    bool operator==(const NotYours&) const = default;
};
struct Unheld {
    std::string key {};
    bool operator==(const Unheld&) const = default;
};
struct OutsideWorktree {
    std::string path {};
    bool operator==(const OutsideWorktree&) const = default;
};
} // namespace release

using ReleaseOutcome = std::variant<release::Freed, release::HandedOver, release::NotYours, release::Unheld, release::OutsideWorktree>;

class ClaimReleaser {
public:
    virtual ~ClaimReleaser() = default;
    // Releases the caller's claims on `paths` (every claim it holds or waits for when empty) in the
    // table of `context.workspace_root`, delivers the resulting notices and answers one row per file:
    // the `OutsideWorktree` rows in input order, then one row per key in key order. Blocks while the
    // notices are delivered; never fails. No workspace root: no rows.
    [[nodiscard]] virtual std::vector<ReleaseOutcome> release(const ToolContext& context, const std::vector<std::string>& paths) const = 0;
};

// The report the model reads for a release's outcomes, in the releaser's order.
[[nodiscard]] std::string render_release_report(const std::vector<ReleaseOutcome>& outcomes);

class ReleaseClaimTool final : public Tool {
public:
    [[nodiscard]] static std::shared_ptr<const ReleaseClaimTool> create(std::shared_ptr<const ClaimReleaser> releaser);
    explicit ReleaseClaimTool(std::shared_ptr<const ClaimReleaser> releaser);
    ~ReleaseClaimTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<const ClaimReleaser> m_releaser;
};

} // namespace vaziror_ururu::files

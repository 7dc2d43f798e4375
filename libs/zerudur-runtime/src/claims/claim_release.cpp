#include "zerudur_runtime/claims/claim_release.h"

#include "platform/blocking_pool.h"
#include "vaziror_ururu/files/path_resolution.h"

#include <algorithm>
#include <map>

namespace zerudur_runtime::claims {

namespace release = vaziror_ururu::files::release;
using vaziror_ururu::files::ReleaseOutcome;

std::vector<ReleaseOutcome> ClaimReleaseService::release(const vaziror_ururu::ToolContext& context, const std::vector<std::string>& paths) const
{
    if (!context.workspace_root || !m_claims)
        return {};
    std::error_code error;
    std::filesystem::path root = std::filesystem::canonical(*context.workspace_root, error);
    if (error)
        root = *context.workspace_root;
    auto table = ClaimTable::for_workspace(*m_claims, root);
    const std::string& caller = context.session_handle;

    std::vector<ReleaseOutcome> outcomes;
    std::vector<std::string> keys;
    if (paths.empty()) {
        keys = table->keys_of(caller);
    } else {
        for (const auto& path : paths) {
            auto resolved = vaziror_ururu::files::resolve_tool_path(context.cwd, root, path, vaziror_ururu::files::AllowMissing::Yes);
            std::optional<std::string> key;
            if (resolved)
                key = vaziror_ururu::files::relative_slash_path(*resolved, root);
            // The root itself names no file: a claim key is always below it.
            if (!key || key->empty() || *key == ".") {
                outcomes.emplace_back(release::OutsideWorktree {.path = path});
                continue;
            }
            keys.push_back(std::move(*key));
        }
        std::ranges::sort(keys);
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }

    std::map<std::string, std::optional<std::string>> prior;
    for (const auto& key : keys)
        prior[key] = table->holder_of(key);
    const ClaimChanges changes = table->release(keys, caller);

    for (const auto& key : keys) {
        const auto& holder = prior[key];
        if (!holder) {
            outcomes.emplace_back(release::Unheld {.key = key});
        } else if (*holder != caller) {
            outcomes.emplace_back(release::NotYours {.key = key, .holder = *holder});
        } else {
            const auto handover = std::ranges::find(changes.handovers, key, &ClaimHandover::key);
            if (handover != changes.handovers.end())
                outcomes.emplace_back(release::HandedOver {.key = key, .to = handover->new_holder});
            else
                outcomes.emplace_back(release::Freed {.key = key});
        }
    }

    // The table's lock is released: the new holders hear that the file is theirs, then the holders
    // that still keep a file a peer waits for hear of the peer.
    if (m_notices)
        deliver_claim_changes(*m_notices, m_project, changes);
    return outcomes;
}

void ClaimContentionNotifier::notify(std::string_view holder, std::string_view key, std::string_view waiter) const
{
    if (!m_notices || !m_pool)
        return;
    // The receiver is dropped at once: nobody waits for the delivery, and its outcome is the log's.
    static_cast<void>(m_pool->submit("claim-contention-notice",
                                     [notices = m_notices, project = m_project, holder = std::string(holder), key = std::string(key),
                                      waiter = std::string(waiter)]() mutable {
                                         notices->notify_claim_contended(project, std::move(holder), std::move(key), std::move(waiter)).wait();
                                     }));
}

} // namespace zerudur_runtime::claims

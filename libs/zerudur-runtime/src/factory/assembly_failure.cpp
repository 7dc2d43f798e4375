#include "zerudur_runtime/factory/assembly_failure.h"

#include "platform/log.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <type_traits>

namespace zerudur_runtime::factory {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::factory::assembly_failure";

// The folder as a debug rendering shows a path: quoted.
std::string debug_path(const std::filesystem::path& path)
{
    return fmt::format("\"{}\"", path.string());
}

} // namespace

std::string SessionEnd::text() const
{
    return std::visit(
        [](const auto& variant) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, Ended>)
                return {};
            else
                return variant.text;
        },
        value);
}

registry::SessionExit session_exit_of(const SessionEnd& end)
{
    namespace exit = registry::session_exit;
    using registry::ParkCause;
    using zerudur_core::run::RunEnd;
    if (const auto* ended = std::get_if<SessionEnd::Ended>(&end.value)) {
        const auto& outcome = ended->outcome;
        if (outcome.is<RunEnd::Completed>())
            return exit::Finished {};
        if (outcome.is<RunEnd::AwaitingHuman>())
            return exit::Parked {ParkCause {ParkCause::Kind::AwaitingRuling}};
        if (outcome.is<RunEnd::Failed>())
            return exit::Faulted {zerudur_core::run::describe_run_end(outcome)};
        return exit::Parked {ParkCause {ParkCause::Kind::Other}};
    }
    if (const auto* failed = std::get_if<SessionEnd::Failed>(&end.value))
        return exit::Faulted {failed->text};
    return exit::Failed {end.text()};
}

std::string report_failed_assembly(FailedAssemblyReport report, platform::BlockingPool& pool)
{
    auto text = report.end.text();
    if (auto registry = report.registry.lock()) {
        registry->on_session_exit(report.handle, report.task, session_exit_of(report.end));
        registry.reset();
    }
    if (report.fresh == FreshSession::Yes)
        discard_fresh_residue(report.task_dir, pool);
    return text;
}

void discard_fresh_residue(const std::filesystem::path& task_dir, platform::BlockingPool& pool)
{
    auto outcome = pool.submit("discard fresh session residue",
                               [folder = task_dir] { return zerudur_events::store::remove_dir_all_retrying(folder); })
                       .recv(std::stop_token {});
    if (!outcome) {
        platform::log::error(kLogTarget, "fresh session assembly-residue cleanup task failed",
                             {{"path", debug_path(task_dir)},
                              {"join_error", "the blocking pool closed before the clean-up ran"}});
        return;
    }
    if (!outcome->has_value()) {
        platform::log::error(kLogTarget, "fresh session assembly-residue cleanup task failed",
                             {{"path", debug_path(task_dir)}, {"join_error", outcome->error().to_string()}});
        return;
    }
    if (const auto& removed = outcome->value(); !removed) {
        platform::log::error(kLogTarget, "failed to discard fresh session assembly residue",
                             {{"path", debug_path(task_dir)}, {"cleanup_error", removed.error().to_string()}});
    }
}

} // namespace zerudur_runtime::factory

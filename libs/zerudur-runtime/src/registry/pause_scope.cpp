#include "zerudur_runtime/registry/pause_scope.h"

namespace zerudur_runtime::registry {

std::vector<PauseScope> base_chain(const PauseScope& scope)
{
    switch (scope.kind) {
    case PauseScope::Kind::Global:
        return {PauseScope::global()};
    case PauseScope::Kind::Project:
        return {scope, PauseScope::global()};
    case PauseScope::Kind::Workflow:
        return {scope, PauseScope::of_project(*scope.project), PauseScope::global()};
    case PauseScope::Kind::Session:
        return {scope};
    }
    return {};
}

} // namespace zerudur_runtime::registry

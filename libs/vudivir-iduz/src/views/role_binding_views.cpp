#include "vudivir_iduz/views/role_binding_views.h"

namespace vudivir_iduz::views {

SessionPermissionModeView session_permission_mode_view(const std::optional<ChatPermissionPosture>& own,
                                                       const std::optional<ChatPermissionPosture>& enclosing_subtree,
                                                       live_event::PermissionMode standing)
{
    SessionPermissionModeView view {.effective = standing, .own = own, .standing = standing, .inherited = false};
    if (own) {
        view.effective = own->mode;
    } else if (enclosing_subtree && enclosing_subtree->subtree) {
        view.effective = enclosing_subtree->mode;
        view.inherited = true;
    }
    return view;
}

} // namespace vudivir_iduz::views

// The handlers of the window's view state: the panel sizes the page restores at start and the size
// it reports when the operator drags a panel edge. Both run on the window's thread; the store's
// write is short and takes no lock across the disk.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/view_state/view_state.h"

#include <platform/codec/field_table.h>

namespace dovuzuz_uza::shell {

namespace {

CallOutcome handle_view_state_get(const HandlerContext& context)
{
    auto store = context.managed.view_state();
    if (!store)
        return rejected_text(unregistered_state_text("store", context.command));
    return resolved(view_state::encode_view_state(store->get()));
}

CallOutcome handle_view_state_panel_size(const HandlerContext& context)
{
    auto store = context.managed.view_state();
    if (!store)
        return rejected_text(unregistered_state_text("store", context.command));
    auto panel = KV_ARG(context.arguments.required("panel", platform::codec::kString));
    const auto size = KV_ARG(context.arguments.required("size", platform::codec::kU32));
    auto written = store->set_panel_size(std::move(panel), size);
    if (!written)
        return rejected_text(std::move(written.error()));
    return resolved("null");
}

constexpr Implemented kHandlers[] = {
    {"view_state_get", handle_view_state_get},
    {"view_state_panel_size", handle_view_state_panel_size},
};

} // namespace

std::span<const Implemented> view_state_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell

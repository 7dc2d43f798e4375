#include "zerudur_router/router/hooks.h"

namespace zerudur_router::router {

bool plan_is_metered_per_call(PlanProvider plan) { return plan == PlanProvider::ChatGpt || plan == PlanProvider::Xai; }

} // namespace zerudur_router::router

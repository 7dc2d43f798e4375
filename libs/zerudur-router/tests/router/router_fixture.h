// A router over a real journal, with settings built per test.
#pragma once

#include "zerudur_router/router/router.h"

#include "../journal/journal_log.h"

#include <gtest/gtest.h>

#include <memory>

namespace zerudur_router::test {

inline redozuv_ivadidad::ModelBinding openrouter_binding(std::string model, std::string upstream = "novita/fp8")
{
    return redozuv_ivadidad::make_model_binding(std::move(model), std::move(upstream));
}

inline std::shared_ptr<const redozuv_ivadidad::Settings> settings_with(redozuv_ivadidad::RoleBindings bindings, bool allow_fallback = false)
{
    auto settings = redozuv_ivadidad::Settings::defaults();
    settings.bindings = std::move(bindings);
    settings.allow_provider_fallback = allow_fallback;
    return std::make_shared<const redozuv_ivadidad::Settings>(std::move(settings));
}

inline std::shared_ptr<router::Router> make_router(router::RouterConfig config)
{
    auto router = router::Router::create(std::move(config));
    EXPECT_TRUE(router.has_value());
    return std::shared_ptr<router::Router>(std::move(*router));
}

inline router::RouterConfig config_for(const JournalLog& log, std::shared_ptr<const redozuv_ivadidad::Settings> settings)
{
    return router::RouterConfig {.settings = std::move(settings), .journal_writer = log.writer()};
}

} // namespace zerudur_router::test

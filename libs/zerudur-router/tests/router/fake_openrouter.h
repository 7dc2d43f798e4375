// A stand-in for OpenRouter on 127.0.0.1: HTTPS with a throwaway certificate that only the router
// built here trusts, so the router runs exactly its production path against it.
#pragma once

#include "router_fixture.h"

#include "platform_test/http_server.h"

#include <memory>

namespace zerudur_router::test {

struct FakeOpenRouter {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};

    [[nodiscard]] router::RouterConfig router_config(const JournalLog& log, std::shared_ptr<const redozuv_ivadidad::Settings> settings) const
    {
        auto config = config_for(log, std::move(settings));
        config.api_base_url = server.url("");
        config.openrouter_key = redozuv_ivadidad::SecretString::copy_of("sk-test-key");
        config.client_options.ca_bundle_path = server.ca_bundle_path();
        return config;
    }

    [[nodiscard]] std::size_t requests_to(std::string_view path) const
    {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            if (request.path == path)
                ++count;
        }
        return count;
    }
};

} // namespace zerudur_router::test

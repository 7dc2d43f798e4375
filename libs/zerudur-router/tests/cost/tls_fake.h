// A stand-in provider on 127.0.0.1 that speaks TLS with a throwaway certificate, and a client that
// trusts exactly that certificate: the production request code runs unchanged against it.
#pragma once

#include "platform/http_client.h"
#include "platform_test/http_server.h"

#include <string>
#include <string_view>

namespace zerudur_router::test {

struct TlsFake {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};

    [[nodiscard]] platform::HttpClient client() const
    {
        auto options = platform::general_client_options();
        options.ca_bundle_path = server.ca_bundle_path();
        return platform::HttpClient(options);
    }
    // "https://127.0.0.1:<port>" with `path` appended.
    [[nodiscard]] std::string base(std::string_view path = "") const { return server.url(path); }
};

} // namespace zerudur_router::test

// Runs keychain operations in a process of its own, for the tests that need a session bus other than
// the one their own process already talks to (GLib keeps one session-bus connection per process).
//
// Usage: keyring_probe <account>
// Stores, reads back and deletes an MCP secret under the given account name, printing each step's
// outcome on a line of its own ("ok" or the keychain error's display text). Exit status 0 either way.
#include "redozuv_ivadidad/keyring/items.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace redozuv_ivadidad::keyring;
    if (argc != 2) {
        std::fputs("usage: keyring_probe <account>\n", stderr);
        return 2;
    }
    std::string name = argv[1];
    auto report = [](const auto& result) {
        std::puts(result ? "ok" : result.error().to_string().c_str());
        std::fflush(stdout);
    };
    report(store_mcp_secret(name, "token", "probe-value"));
    report(read_mcp_secret(name, "token"));
    report(delete_mcp_secret(name, "token"));
    return 0;
}

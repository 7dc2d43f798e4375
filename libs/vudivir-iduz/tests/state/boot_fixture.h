// A temporary home for the host's boot: a data folder and a home folder the boot finds through its
// environment lookup, never through the process environment.
#pragma once

#include "vudivir_iduz/state/app_state.h"

#include "platform_test/temp_dir.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::state::test {

struct BootFolder {
    platform_test::TempDir root {};
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path home = root.path() / "home";

    // The environment the boot reads: the data folder named outright, and a home.
    [[nodiscard]] HostBootOptions options() const { return options_with({{"ZODOROR_EVOR_ODE", data.string()}, {"HOME", home.string()}}); }

    [[nodiscard]] static HostBootOptions options_with(std::map<std::string, std::string> variables)
    {
        HostBootOptions options;
        options.environment = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(std::string(name));
            if (found == variables.end())
                return std::nullopt;
            return found->second;
        };
        return options;
    }
};

} // namespace vudivir_iduz::state::test

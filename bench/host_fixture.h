// The folders a benchmark of the whole host boots over: one private folder per bench and process
// under the temporary directory, holding the host's data folder and its home, and the boot options
// that point the host at them (nothing of the real environment leaks in).
#pragma once

#include "vudivir_iduz/state/app_state.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovin_bench {

// The bench's own folder, named after it and the process; main removes it when the runs are done.
inline std::filesystem::path bench_root(std::string_view bench_name)
{
    return std::filesystem::temp_directory_path() / ("kestrovin-bench-" + std::string(bench_name) + "-" + std::to_string(::getpid()));
}

// The host's data folder inside the bench's folder.
inline std::filesystem::path host_data_dir(const std::filesystem::path& root) { return root / "data"; }

// Boot options whose environment names only the data folder and the home inside `root`.
inline vudivir_iduz::state::HostBootOptions host_boot_options(const std::filesystem::path& root)
{
    vudivir_iduz::state::HostBootOptions options;
    const auto data = host_data_dir(root).string();
    const auto home = (root / "home").string();
    options.environment = [data, home](std::string_view name) -> std::optional<std::string> {
        if (name == "ZODOROR_EVOR_ODE")
            return data;
        if (name == "HOME")
            return home;
        return std::nullopt;
    };
    return options;
}

} // namespace kestrovin_bench

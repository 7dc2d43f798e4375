// The command-error records of the account and settings command families, as far as this store
// builds them: a keychain failure becomes one of these with the code `keychain`. The interface layer
// owns the full code sets and the JSON form; the codes are sent to the interface by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace redozuv_ivadidad {

enum class AccountIpcCode : std::uint8_t { Keychain };

struct AccountIpcError {
    AccountIpcCode code;
    std::string message;
    bool operator==(const AccountIpcError&) const = default;
};

enum class SettingsIpcCode : std::uint8_t { Validation, Keychain, Normalize, Catalog, Persistence, Internal, Cancelled };

struct SettingsIpcError {
    SettingsIpcCode code;
    std::string message;
    std::optional<std::string> role {};
    std::optional<std::string> binding_code {}; // the binding issue's code name
    std::optional<std::string> provider {};  // the plan provider's name
    bool operator==(const SettingsIpcError&) const = default;
};

} // namespace redozuv_ivadidad

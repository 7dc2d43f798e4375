// Lower-case hexadecimal text of raw bytes, as digests and keys are shown and stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

} // namespace platform

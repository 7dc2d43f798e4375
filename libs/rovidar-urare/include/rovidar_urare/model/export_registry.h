// The registry of exports in progress (`cloud-export-local-v1.json`): one compact JSON array of
// destination entries, read from the file's text only.
#pragma once

#include "rovidar_urare/model/scalars.h"

#include <filesystem>
#include <vector>

namespace rovidar_urare::model {

struct ExportDestinationV1 {
    platform::Uuid export_id;      // canonical
    LogicalBoxId logical_box_id;   // canonical
    std::filesystem::path partial_path;
    std::filesystem::path final_path;
    friend bool operator==(const ExportDestinationV1&, const ExportDestinationV1&) = default;
};

// Fails with "path contains invalid UTF-8 characters" when a path is not UTF-8 text; nothing is
// written then.
[[nodiscard]] std::expected<std::string, CodecError> export_registry_to_text(const std::vector<ExportDestinationV1>& entries);
[[nodiscard]] std::expected<std::vector<ExportDestinationV1>, CodecError> export_registry_from_text(std::string_view text);

} // namespace rovidar_urare::model

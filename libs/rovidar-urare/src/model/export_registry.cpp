#include "rovidar_urare/model/export_registry.h"

#include "platform/codec/field_table.h"
#include "platform/utf8.h"

namespace rovidar_urare::model {

namespace {

using namespace platform::codec;

struct PathCodec {
    using Value = std::filesystem::path;
    [[nodiscard]] Status read(JsonReader& reader, std::filesystem::path& out) const
    {
        if (reader.peek_token() != '"')
            return std::unexpected(reader.unexpected_value("path string"));
        std::string_view text = KV_TRY(reader.parse_string());
        out = std::filesystem::path(std::string(text));
        return {};
    }
    // Callers check every path is UTF-8 first (see export_registry_to_text).
    void write(JsonWriter& writer, const std::filesystem::path& value) const { writer.string(value.native()); }
};

constexpr PathCodec kPath {};

constexpr auto kEntryTable = record<ExportDestinationV1>("struct ExportDestinationV1",
    required("exportId", &ExportDestinationV1::export_id, kCanonicalId),
    required("logicalBoxId", &ExportDestinationV1::logical_box_id, kCanonicalId),
    required("partialPath", &ExportDestinationV1::partial_path, kPath),
    required("finalPath", &ExportDestinationV1::final_path, kPath));
constexpr RecordCodec kEntry { &kEntryTable };
constexpr auto kRegistry = list(kEntry);

} // namespace

std::expected<std::string, CodecError> export_registry_to_text(const std::vector<ExportDestinationV1>& entries)
{
    for (const auto& entry : entries) {
        if (!platform::is_valid_utf8(entry.partial_path.native()) || !platform::is_valid_utf8(entry.final_path.native())) {
            CodecError error;
            error.kind = CodecErrorKind::Unserializable;
            error.detail = "path contains invalid UTF-8 characters";
            return std::unexpected(std::move(error));
        }
    }
    return encode_to_text(entries, kRegistry);
}

std::expected<std::vector<ExportDestinationV1>, CodecError> export_registry_from_text(std::string_view text)
{
    return decode_whole_text(text, kRegistry);
}

} // namespace rovidar_urare::model

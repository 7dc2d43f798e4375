#include "model/tables.h"

namespace rovidar_urare::model {

namespace tables {

namespace {

Status u16_of(const JsonValue& value, std::uint16_t& out)
{
    if (const auto* number = std::get_if<std::uint64_t>(&value.value)) {
        if (*number <= 0xFFFF) {
            out = static_cast<std::uint16_t>(*number);
            return {};
        }
    }
    if (std::holds_alternative<std::uint64_t>(value.value) || std::holds_alternative<std::int64_t>(value.value)) {
        CodecError error;
        error.kind = CodecErrorKind::InvalidValue;
        error.detail = "invalid value: " + describe_value(value) + ", expected u16";
        return std::unexpected(std::move(error));
    }
    return std::unexpected(value_invalid_type(value, "u16"));
}

} // namespace

Status U16Codec::read(JsonReader& reader, std::uint16_t& out) const
{
    JsonValue value;
    KV_TRY(kJsonValue.read(reader, value));
    auto status = u16_of(value, out);
    if (!status)
        return std::unexpected(reader.error(status.error().kind, std::move(status.error().detail)));
    return {};
}

Status U16Codec::read_value(const JsonValue& value, std::uint16_t& out) const { return u16_of(value, out); }

} // namespace tables

std::string debug_text(const ExportFileErrorV1& error)
{
    static constexpr std::array<std::string_view, 13> kUpper = { "DownloadsUnavailable", "InvalidPath", "PathEscape", "AlreadyExists",
        "CollisionExhausted", "RegistryFailed", "CreateFailed", "WriteFailed", "SyncFailed", "RenameFailed", "CleanupFailed",
        "FramingMismatch", "NotFound" };
    std::string detail;
    platform::codec::JsonWriter writer(detail);
    writer.string(error.redacted_detail);
    return "ExportFileErrorV1 { code: " + std::string(kUpper[static_cast<std::size_t>(error.code)]) + ", redacted_detail: " + detail + " }";
}

template struct CloudCodec<Revision>;
template struct CloudCodec<ProviderResourceRef>;
template struct CloudCodec<ResizeReadinessRecorded>;
template struct CloudCodec<ProviderFailureDetailV1>;
template struct CloudCodec<ExportFileErrorV1>;
template struct CloudCodec<PersistedCloudIntentV1>;
template struct CloudCodec<CloudOperationOutcomeV1>;
template struct CloudCodec<BoxControlErrorV1>;
template struct CloudCodec<CloudOperationErrorV1>;
template struct CloudCodec<CloudOperationBodyV1>;
template struct CloudCodec<CloudOperationEvent>;

} // namespace rovidar_urare::model

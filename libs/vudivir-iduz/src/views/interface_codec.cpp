#include "vudivir_iduz/views/interface_codec.h"

#include "platform/json.h"

#include <nlohmann/json.hpp>

namespace vudivir_iduz::views {

namespace {

codec::CodecError out_of_range(const codec::JsonReader& reader, const codec::JsonNumber& number)
{
    return reader.error(codec::CodecErrorKind::InvalidValue,
        "invalid value: " + codec::describe_number(number) + ", expected " + std::string(kInterfaceIntegerExpecting));
}

} // namespace

codec::Status InterfaceU64Codec::read(codec::JsonReader& reader, std::uint64_t& out) const
{
    std::uint64_t value = 0;
    KV_TRY(codec::kU64.read(reader, value));
    if (!exact(value))
        return std::unexpected(out_of_range(reader, codec::JsonNumber {value}));
    out = value;
    return {};
}

codec::Status InterfaceI64Codec::read(codec::JsonReader& reader, std::int64_t& out) const
{
    std::int64_t value = 0;
    KV_TRY(codec::kI64.read(reader, value));
    if (!exact(value))
        return std::unexpected(out_of_range(reader, value < 0 ? codec::JsonNumber {value} : codec::JsonNumber {static_cast<std::uint64_t>(value)}));
    out = value;
    return {};
}

codec::Status FiniteDoubleCodec::read(codec::JsonReader& reader, double& out) const
{
    auto next = reader.peek_token();
    if (next == 'n') {
        reader.advance();
        KV_TRY(reader.parse_ident("ull"));
        out = std::nan("");
        return {};
    }
    if (!next || !(*next == '-' || (*next >= '0' && *next <= '9')))
        return std::unexpected(reader.unexpected_value("f64"));
    codec::JsonNumber number = KV_TRY(reader.parse_number());
    out = std::visit([](auto figure) { return static_cast<double>(figure); }, number);
    return {};
}

codec::Status EncodedJsonCodec::read(codec::JsonReader& reader, live_event::EncodedJson& out) const
{
    codec::JsonValue value;
    KV_TRY(codec::kJsonValue.read(reader, value));
    out.text = codec::to_json_text(value);
    return {};
}

bool EncodedJsonCodec::well_formed(const live_event::EncodedJson& value)
{
    return platform::check_json_nesting(value.text).has_value() && nlohmann::json::accept(value.text);
}

namespace detail {

std::string held_members_text(const std::vector<std::pair<std::string, codec::JsonValue>>& held)
{
    std::string text;
    codec::JsonWriter writer(text);
    writer.raw('{');
    bool first = true;
    for (const auto& [key, value] : held) {
        if (!first)
            writer.raw(',');
        first = false;
        writer.key(key);
        codec::kJsonValue.write(writer, value);
    }
    writer.raw('}');
    return text;
}

codec::CodecError relocate(const codec::JsonReader& outer, codec::CodecError inner)
{
    return outer.error(inner.kind, std::move(inner.detail), std::move(inner.name));
}

} // namespace detail

} // namespace vudivir_iduz::views

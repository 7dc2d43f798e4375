#include "zerudur_router/embeddings/embed_request.h"
#include "platform/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace zerudur_router::embeddings {

using nlohmann::json;

namespace {

// Token counts are read as non-negative integers and saturate at 2^32 − 1.
std::uint32_t read_token_count(const json& usage, std::string_view key)
{
    const auto found = usage.find(key);
    if (found == usage.end() || !found->is_number_unsigned())
        return 0;
    const auto value = found->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

RouterError json_error(std::string_view what) { return RouterError::parse_error(fmt::format("embed response JSON: {}", what)); }

} // namespace

std::expected<void, RouterError> validate_embed_request(const std::vector<std::string>& inputs)
{
    if (inputs.empty())
        return std::unexpected(RouterError::config_error("embed request requires at least one input"));
    if (inputs.size() > kMaxEmbedInputs)
        return std::unexpected(RouterError::config_error(fmt::format("embed batch exceeds max {} inputs", kMaxEmbedInputs)));
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        if (inputs[position].size() > kMaxEmbedInputBytes)
            return std::unexpected(RouterError::config_error(
                fmt::format("embed input {} is {} bytes, exceeds max {}", position, inputs[position].size(), kMaxEmbedInputBytes)));
    }
    return {};
}

platform::Blake3Digest embed_request_canonical_hash(const std::vector<std::string>& inputs)
{
    // Written by hand so that "model" stays first: the digest names the request across builds.
    std::string text = "{\"model\":";
    text += json(std::string(kEmbedModel)).dump(-1, ' ', false, json::error_handler_t::replace);
    text += ",\"inputs\":";
    text += json(inputs).dump(-1, ' ', false, json::error_handler_t::replace);
    text += '}';
    return platform::blake3_hash(text);
}

std::string embed_request_body(const std::vector<std::string>& inputs)
{
    json body = json::object();
    body["input"] = inputs;
    body["model"] = std::string(kEmbedModel);
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<DecodedEmbedResponse, RouterError> decode_embed_response(std::string_view body, std::size_t expected_count)
{
    auto parsed = platform::parse_json(body);
    if (!parsed.has_value())
        return std::unexpected(json_error(parsed.error().to_string()));
    const json document = std::move(*parsed);
    if (!document.is_object())
        return std::unexpected(json_error("expected an object"));
    const auto data = document.find("data");
    if (data == document.end() || !data->is_array())
        return std::unexpected(json_error("missing field `data`"));

    struct Row {
        std::uint64_t index;
        const json* embedding;
    };
    std::vector<Row> rows;
    rows.reserve(data->size());
    for (const auto& row : *data) {
        if (!row.is_object())
            return std::unexpected(json_error("a data row is not an object"));
        const auto index = row.find("index");
        const auto embedding = row.find("embedding");
        if (index == row.end() || !index->is_number_unsigned())
            return std::unexpected(json_error("a data row has no valid `index`"));
        if (embedding == row.end() || !embedding->is_array())
            return std::unexpected(json_error("a data row has no valid `embedding`"));
        rows.push_back({index->get<std::uint64_t>(), &*embedding});
    }
    if (rows.size() != expected_count)
        return std::unexpected(RouterError::parse_error(fmt::format("embed data length {} != input count {}", rows.size(), expected_count)));
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });

    DecodedEmbedResponse decoded;
    decoded.vectors.reserve(rows.size());
    for (std::size_t position = 0; position < rows.size(); ++position) {
        if (rows[position].index != position)
            return std::unexpected(
                RouterError::parse_error(fmt::format("embed row index {} out of order at position {}", rows[position].index, position)));
        const auto& embedding = *rows[position].embedding;
        if (embedding.empty())
            return std::unexpected(RouterError::parse_error("embed vector must not be empty"));
        if (embedding.size() > kMaxEmbedVectorLength)
            return std::unexpected(
                RouterError::parse_error(fmt::format("embed vector length {} exceeds max {}", embedding.size(), kMaxEmbedVectorLength)));
        std::vector<float> vector;
        vector.reserve(embedding.size());
        for (const auto& value : embedding) {
            if (!value.is_number())
                return std::unexpected(json_error("an embedding value is not a number"));
            vector.push_back(value.get<float>());
        }
        decoded.vectors.push_back(std::move(vector));
    }

    if (const auto usage = document.find("usage"); usage != document.end() && usage->is_object()) {
        decoded.prompt_tokens = read_token_count(*usage, "prompt_tokens");
        decoded.total_tokens = read_token_count(*usage, "total_tokens");
        if (const auto cost = usage->find("cost"); cost != usage->end() && cost->is_number())
            decoded.cost = cost->get<double>();
    }
    if (const auto id = document.find("id"); id != document.end() && id->is_string())
        decoded.generation_id = id->get<std::string>();
    return decoded;
}

} // namespace zerudur_router::embeddings

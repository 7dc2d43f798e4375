#include "wire_dialect.h"

#include "dialect/chat_completions.h"
#include "zerudur_router/sse/openrouter_decoder.h"

#include <nlohmann/json.hpp>

#include <array>

namespace zerudur_router::call {

namespace {

std::expected<std::string, zerudur_core::model::RouterError> encode_openrouter(const router::ChatCall& call)
{
    auto body = dialect::encode_chat_completions(call.binding, call.request, call.request.allow_provider_fallback);
    if (!body)
        return std::unexpected(std::move(body.error()));
    return body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string openrouter_url(std::string_view base_url) { return std::string(base_url) + "/api/v1/chat/completions"; }

std::unique_ptr<sse::DecodedStream> openrouter_decoder(sse::ChunkSource body, platform::CancellationToken token)
{
    return std::make_unique<sse::OpenRouterDecoder>(std::move(body), std::move(token));
}

constexpr std::array<WireDialect, 1> kWireDialects {{
    {redozuv_ivadidad::EndpointKind::Openrouter, &encode_openrouter, &openrouter_url, &openrouter_decoder},
}};

} // namespace

const WireDialect* wire_dialect_for(redozuv_ivadidad::EndpointKind kind)
{
    for (const auto& dialect : kWireDialects) {
        if (dialect.kind == kind)
            return &dialect;
    }
    return nullptr;
}

} // namespace zerudur_router::call

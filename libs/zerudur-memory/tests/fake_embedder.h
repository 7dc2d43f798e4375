// The fake OpenRouter of the router's tests (TLS on 127.0.0.1) answering embeddings the way the
// memory tests need: deterministic hashed-word vectors on the 1/128 int8 grid, so texts that share
// words lie near each other. It can also answer off the grid, with one vector short, with a server
// error, or with all zeros, to drive the writers' failure paths.
#pragma once

#include "../../zerudur-router/tests/router/fake_openrouter.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace zerudur_memory::test {

enum class EmbedMode : int { Hashed, OffGrid, Short, ServerError, Zero };

// Word counts hashed into 1024 slots (FNV-1a), each word adding 16/128, capped at 127/128.
inline std::vector<float> hashed_word_vector(std::string_view text)
{
    std::vector<int> slots(1024, 0);
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        std::uint64_t hash = 1469598103934665603ULL;
        for (unsigned char c : word)
            hash = (hash ^ c) * 1099511628211ULL;
        auto& slot = slots[hash % 1024];
        slot = std::min(slot + 16, 127);
        word.clear();
    };
    for (unsigned char c : text) {
        if (std::isalnum(c))
            word.push_back(static_cast<char>(std::tolower(c)));
        else
            flush();
    }
    flush();
    std::vector<float> vector(1024);
    for (std::size_t index = 0; index < 1024; ++index)
        vector[index] = static_cast<float>(slots[index]) / 128.0F;
    return vector;
}

struct FakeEmbedder {
    zerudur_router::test::JournalLog journal;
    zerudur_router::test::FakeOpenRouter fake;
    std::shared_ptr<std::atomic<int>> mode = std::make_shared<std::atomic<int>>(static_cast<int>(EmbedMode::Hashed));
    std::shared_ptr<zerudur_router::router::Router> router;

    FakeEmbedder()
    {
        fake.server.handle("POST", "/api/v1/embeddings", [mode = mode](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            const auto current = static_cast<EmbedMode>(mode->load());
            if (current == EmbedMode::ServerError)
                return platform_test::Reply {.status = 400, .headers = {}, .body = R"({"error":{"message":"no"}})",
                                             .content_type = "application/json"};
            nlohmann::json data = nlohmann::json::array();
            const auto& inputs = body.at("input");
            std::size_t count = inputs.size();
            if (current == EmbedMode::Short && count > 0)
                --count;
            for (std::size_t index = 0; index < count; ++index) {
                auto vector = hashed_word_vector(inputs[index].get<std::string>());
                if (current == EmbedMode::OffGrid)
                    vector[0] = 0.001F;
                if (current == EmbedMode::Zero)
                    std::fill(vector.begin(), vector.end(), 0.0F);
                data.push_back({{"index", index}, {"embedding", vector}});
            }
            nlohmann::json answer = {{"data", data}, {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}, {"cost", 0.000001}}}};
            return platform_test::Reply {.status = 200, .headers = {}, .body = answer.dump(), .content_type = "application/json"};
        });
        router = zerudur_router::test::make_router(fake.router_config(journal, zerudur_router::test::settings_with({})));
    }

    void set_mode(EmbedMode next) { mode->store(static_cast<int>(next)); }
    [[nodiscard]] std::size_t requests() const { return fake.requests_to("/api/v1/embeddings"); }
    // The input lists of every embeddings request, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> request_inputs() const
    {
        std::vector<std::vector<std::string>> all;
        for (const auto& request : fake.server.requests()) {
            if (request.path == "/api/v1/embeddings")
                all.push_back(nlohmann::json::parse(request.body).at("input").get<std::vector<std::string>>());
        }
        return all;
    }
};

} // namespace zerudur_memory::test

// One turn of the root assistant through the whole host (the operator's message delivered to the
// canonical conversation the boot stood up, the run loop, the gate, the prompt, the log and the
// firehose) against the bare router streaming the same reply from the same local server in the
// same run. The ratio is what the loop and the host cost on top of the model call itself.
#include "vudivir_iduz/state/app_state.h"

#include "platform/oneshot.h"
#include "platform_test/http_server.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_router/router/router_model.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "host_fixture.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;

constexpr std::string_view kAnswer = "Here is the answer to your question, streamed in one piece.";

std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string text_reply()
{
    std::string body;
    body += sse({{"id", "gen-bench"}, {"choices", {{{"delta", {{"content", kAnswer}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

std::filesystem::path bench_root() { return kestrovin_bench::bench_root("tav-turn"); }

struct Bench {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};
    std::optional<vudivir_iduz::state::AppState> state;
    std::string error;
};

// Made by main before the benchmarks run and released by it after, server and host together.
Bench* g_bench = nullptr;

Bench& bench() { return *g_bench; }

std::unique_ptr<Bench> make_bench()
{
    auto made = [] {
        auto b = std::make_unique<Bench>();
        b->server.handle("POST", "/api/v1/chat/completions", [](const platform_test::RecordedRequest&) {
            return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply(), .content_type = "text/event-stream"};
        });
        b->server.answer("GET", "/api/v1/generation",
                         platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})",
                                               .content_type = "application/json"});
        b->server.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
        if (auto stored = redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-benchtavturnkey0000000000000"); !stored) {
            b->error = "the keychain refused the OpenRouter key: " + stored.error().to_string();
            return b;
        }
        auto options = kestrovin_bench::host_boot_options(bench_root());
        options.openrouter_base_url = b->server.url("");
        options.http_client_options.ca_bundle_path = b->server.ca_bundle_path();
        auto booted = vudivir_iduz::state::start_host(options);
        if (!booted) {
            b->error = booted.error().error;
            return b;
        }
        b->state.emplace(std::move(*booted));
        return b;
    }();
    return made;
}

void BM_TavTurnThroughTheLoop(benchmark::State& run)
{
    auto& b = bench();
    if (!b.state) {
        run.SkipWithError(b.error.c_str());
        return;
    }
    const auto handle = zerudur_runtime::factory::tav_session_handle(b.state->canonical_tav);
    auto& registry = b.state->runtime.factory.registry;
    for (auto _ : run) {
        auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
        auto item = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                             "What is the answer?");
        item.reply = std::move(reply);
        auto delivered = registry->deliver_operator_message(handle, std::move(item)).get();
        if (!delivered) {
            run.SkipWithError(delivered.error().to_string().c_str());
            return;
        }
        auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(60)), {});
        if (!answer || !answer->has_value()) {
            run.SkipWithError("the turn ended without an answer");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_TavTurnThroughTheLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRouterStreamsTheSameReply(benchmark::State& run)
{
    auto& b = bench();
    if (!b.state) {
        run.SkipWithError(b.error.c_str());
        return;
    }
    zerudur_router::router::RouterModel model(b.state->router, "bench-bare-router", std::nullopt, redozuv_ivadidad::ModelRole::Tav, std::nullopt);
    for (auto _ : run) {
        core::model::ChatRequest request;
        request.messages.push_back(core::model::plain_message(core::model::ChatRole::User, "What is the answer?"));
        auto stream = model.chat(std::move(request), {});
        if (!stream) {
            run.SkipWithError(stream.error().to_string().c_str());
            return;
        }
        std::size_t events = 0;
        while (auto event = stream->recv({}))
            ++events;
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_BareRouterStreamsTheSameReply)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    auto made = make_bench();
    g_bench = made.get();
    kestrovin_bench::RatioReporter reporter;
    const bool ran = kestrovin_bench::run_benchmarks(argc, argv, reporter);
    // The host goes before its folder: its sessions are joined while their logs still exist.
    g_bench = nullptr;
    made.reset();
    std::filesystem::remove_all(bench_root());
    if (!ran)
        return 1;
    reporter.print_ratio("one Tav turn through the loop / the bare router streaming the same reply", "BM_TavTurnThroughTheLoop/real_time",
                         "BM_BareRouterStreamsTheSameReply/real_time", kestrovin_bench::Clock::real);
    return 0;
}

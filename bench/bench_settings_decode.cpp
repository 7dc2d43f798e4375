// Decoding a large settings document (100 MCP servers, every role bound, a page of permission rules)
// the way a settings_save argument is decoded: the text parsed into a value, then the settings
// types' field tables over it. The baseline is a bare JSON parse of the same text into a DOM, in the
// same run; the ratio says what the tables cost on top of reading the bytes.
#include "ratio_report.h"

#include <platform/codec/value_decode.h>
#include <redozuv_ivadidad/settings_decode.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

std::string large_settings_document()
{
    std::string text = R"({"bindings":{)";
    for (std::size_t i = 0; i < redozuv_ivadidad::settings_decode::kModelRoleNames.size(); ++i) {
        if (i > 0)
            text += ',';
        text += '"' + std::string(redozuv_ivadidad::settings_decode::kModelRoleNames[i]) + R"(":{"model":"vendor/model-)" + std::to_string(i)
            + R"(","upstream":"provider/fp8","effort":"high","kind":"openrouter"})";
    }
    text += R"(},"mcp_servers":[)";
    for (int i = 0; i < 100; ++i) {
        if (i > 0)
            text += ',';
        std::string name = "server-" + std::to_string(i);
        if (i % 2 == 0) {
            text += R"({"name":")" + name + R"(","enabled":true,"transport":{"kind":"stdio","command":"/usr/bin/tool","args":["--serve","--port",")"
                + std::to_string(9000 + i) + R"("],"env":{"MODE":"fast","LEVEL":"3"},"secret_env":["API_KEY"]},"undeferred_roles":["tav","leader"]})";
        } else {
            text += R"({"name":")" + name + R"(","enabled":false,"transport":{"kind":"http","url":"https://mcp.example/)" + name
                + R"(","auth":{"mode":"headers","headers":{"X-Team":"core"},"secret_headers":["Authorization"]}},"undeferred_roles":[],"note":{"owner":"ops"}})";
        }
    }
    text += R"(],"permission_rules":[)";
    for (int i = 0; i < 50; ++i) {
        if (i > 0)
            text += ',';
        text += R"({"id":"rule-)" + std::to_string(i) + R"(","tool":"Bash","specifier":"rm -rf )" + std::to_string(i)
            + R"(","enabled":true,"mode":"deny","approver":"operator","reason":"keep the tree"})";
    }
    text += R"(],"permission_rules_seeded":true,"permission_mode":"rules_only","allow_provider_fallback":false,"observer_enabled":true})";
    return text;
}

const std::string& document()
{
    static const std::string text = large_settings_document();
    return text;
}

void field_tables(benchmark::State& state)
{
    for (auto _ : state) {
        auto value = platform::codec::parse_json_value(document());
        auto settings = redozuv_ivadidad::settings_decode::decode_settings(*value);
        if (!settings || settings->mcp_servers.size() != 100) {
            state.SkipWithError("the document did not decode");
            return;
        }
        benchmark::DoNotOptimize(settings);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void bare_json_parse_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(document());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

BENCHMARK(field_tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_json_parse_baseline)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;
    reporter.print_ratio("settings document through the field tables / bare JSON parse", "field_tables", "bare_json_parse_baseline",
                         kestrovin_bench::Clock::cpu);
    return 0;
}

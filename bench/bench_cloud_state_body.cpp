// Decoding and re-encoding a cloud state body of 200 boxes and 20,000 operation events (the state
// snapshot's largest part) with its own codec, against the baseline of parsing and dumping the same
// text with nlohmann::json in the same run. The codec also checks every id, slug, time and tag; the
// ratio (baseline time over codec time, goal at least 0.5) says what those checks cost.
#include "ratio_report.h"

#include <nlohmann/json.hpp>
#include <rovidar_urare/model/derived_ids.h>
#include <rovidar_urare/model/state.h>

#include <cstdio>
#include <string>

namespace {

using namespace rovidar_urare::model;

platform::Uuid numbered(std::uint32_t n, std::uint8_t salt)
{
    platform::Uuid id;
    id.bytes[0] = salt;
    id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    return id;
}

const std::string& body_text()
{
    static const std::string text = [] {
        CloudStateBodyV1 body;
        body.controller_clock = 40000;
        body.wall_clock_floor = UnixMillis { 1734480000000 };
        platform::Uuid team = numbered(1, 0xAA);
        platform::Uuid device = numbered(2, 0xDD);
        for (std::uint32_t box_number = 0; box_number < 200; ++box_number) {
            LogicalBoxRecord box;
            box.id = numbered(box_number, 0x0B);
            box.name = "box " + std::to_string(box_number);
            box.team_uuid = team;
            box.desired = LogicalBoxDesiredV1 { *validate_provider_slug("nyc3"), *validate_provider_slug("s-2vcpu-4gb"), "ubuntu-24-04-x64",
                std::nullopt, { 1, 2 }, { "kestrovin" }, true, true, 100, std::nullopt };
            box.lifecycle = LogicalBoxLifecycleV1::Running;
            box.generation = 1;
            box.provider = LogicalBoxProviderV1 { 1000 + box_number, std::nullopt, ProviderStatusV1::Active, *validate_provider_slug("s-2vcpu-4gb"),
                *validate_provider_slug("nyc3"), UnixMillis { 1 }, UnixMillis { 2 } };
            box.revision = Revision { box_number, device };
            body.boxes[box.id] = box;
            for (std::uint32_t step = 1; step <= 100; ++step) {
                platform::Uuid operation = numbered(box_number * 1000 + step / 10, 0x0E);
                CloudOperationEvent event { operation_event_id(operation, step), operation, step, Revision { step, device },
                    step::ProviderObserved { box.id, DropletRef { 1000 + box_number, 1 }, 77, ProviderStatusV1::InProgress, UnixMillis { step } } };
                body.operations[event.event_id] = event;
            }
        }
        return *state_body_to_text(body);
    }();
    return text;
}

void state_body_codec(benchmark::State& state)
{
    const std::string& text = body_text();
    for (auto _ : state) {
        auto body = state_body_from_text(text);
        if (!body || body->operations.size() != 20000) {
            state.SkipWithError("the body did not decode");
            return;
        }
        auto again = state_body_to_text(*body);
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_baseline(benchmark::State& state)
{
    const std::string& text = body_text();
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(text);
        auto again = parsed.dump();
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(state_body_codec)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_baseline)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;
    reporter.print_ratio("nlohmann parse and dump / state body decode and re-encode (goal >= 0.5)", "nlohmann_baseline", "state_body_codec",
        kestrovin_bench::Clock::cpu);
    std::printf("state body text %.1f MiB\n", static_cast<double>(body_text().size()) / (1024.0 * 1024.0));
    return 0;
}

// Decoding a recorded 10 MB chat-completions stream through the OpenRouter decoder, against two
// baselines over the same bytes: one that only splits them into lines, and one that splits them and
// reads each data line's JSON once with the positioned reader (syntax only, nothing kept). All read
// the body in 16 KiB pieces. The second ratio is the one to watch: decoding should cost little more
// than reading the JSON at all.
#include "zerudur_router/sse/openrouter_decoder.h"
#include "platform/codec/json_reader.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t kStreamBytes = 10 * 1024 * 1024;
constexpr std::size_t kPieceBytes = 16 * 1024;

std::string data_line(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// Text deltas with a reasoning phase up front and a tool call split across chunks at the end.
std::string recorded_stream()
{
    std::string stream;
    stream.reserve(kStreamBytes + 4096);
    for (int i = 0; i < 200; ++i)
        stream += data_line(R"({"id":"gen-1","choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"weighing the options "}]}}]})");
    int n = 0;
    while (stream.size() < kStreamBytes)
        stream += data_line(fmt::format(
            R"({{"id":"gen-1","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"role":"assistant","content":"token {} of the answer, "}}}}]}})",
            n++));
    stream += data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Read","arguments":"{\"path\":"}}]}}]})");
    stream += data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":2000,"cost":0.0123}})");
    stream += data_line("[DONE]");
    return stream;
}

const std::string& stream_bytes()
{
    static const std::string bytes = recorded_stream();
    return bytes;
}

zerudur_router::sse::ChunkSource pieces_of(const std::string& bytes)
{
    return [&bytes, offset = std::size_t {0}](std::stop_token) mutable -> std::expected<std::optional<std::string>, platform::HttpError> {
        if (offset >= bytes.size())
            return std::optional<std::string> {};
        std::string piece = bytes.substr(offset, kPieceBytes);
        offset += piece.size();
        return piece;
    };
}

void BM_SplitLines(benchmark::State& state)
{
    const std::string& bytes = stream_bytes();
    for (auto _ : state) {
        auto source = pieces_of(bytes);
        std::string open_line;
        std::size_t lines = 0;
        while (auto piece = source({})) {
            if (!piece->has_value())
                break;
            std::string_view rest = **piece;
            for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
                open_line.append(rest.substr(0, end));
                benchmark::DoNotOptimize(open_line.data());
                open_line.clear();
                ++lines;
                rest.remove_prefix(end + 1);
            }
            open_line.append(rest);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_SplitAndReadJson(benchmark::State& state)
{
    const std::string& bytes = stream_bytes();
    constexpr std::string_view kData = "data: ";
    for (auto _ : state) {
        auto source = pieces_of(bytes);
        std::string open_line;
        std::size_t values = 0;
        const auto read_line = [&](std::string_view line) {
            if (!line.starts_with(kData) || line == "data: [DONE]")
                return;
            line.remove_prefix(kData.size());
            platform::codec::JsonReader reader(line);
            if (reader.skip_value() && reader.finish_text())
                ++values;
        };
        while (auto piece = source({})) {
            if (!piece->has_value())
                break;
            std::string_view rest = **piece;
            for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
                if (open_line.empty()) {
                    read_line(rest.substr(0, end));
                } else {
                    open_line.append(rest.substr(0, end));
                    read_line(open_line);
                    open_line.clear();
                }
                rest.remove_prefix(end + 1);
            }
            open_line.append(rest);
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_OpenRouterDecode(benchmark::State& state)
{
    const std::string& bytes = stream_bytes();
    for (auto _ : state) {
        std::atomic<std::uint64_t> live_bytes {0};
        zerudur_router::sse::OpenRouterDecoder decoder(pieces_of(bytes), std::nullopt, live_bytes);
        std::size_t events = 0;
        while (true) {
            auto next = decoder.poll_next({});
            if (!next.has_value()) {
                state.SkipWithError(next.error().to_string().c_str());
                break;
            }
            if (!next->has_value())
                break;
            ++events;
        }
        auto calls = decoder.take_tool_calls();
        benchmark::DoNotOptimize(calls);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitAndReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRouterDecode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // CPU time, because on a shared machine wall time would mislead.
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto baseline = reporter.seconds_per_iteration("BM_SplitLines", kestrovin_bench::Clock::cpu);
    const auto read_baseline = reporter.seconds_per_iteration("BM_SplitAndReadJson", kestrovin_bench::Clock::cpu);
    const auto decode = reporter.seconds_per_iteration("BM_OpenRouterDecode", kestrovin_bench::Clock::cpu);
    if (baseline && read_baseline && decode && *baseline > 0 && *read_baseline > 0 && *decode > 0) {
        const double megabytes = static_cast<double>(stream_bytes().size()) / (1024.0 * 1024.0);
        fmt::print("openrouter decode: {:.1f} MB/s, line split baseline: {:.1f} MB/s, decode takes {:.1f}x the baseline\n",
                   megabytes / *decode, megabytes / *baseline, *decode / *baseline);
        fmt::print("split and read baseline: {:.1f} MB/s, decode runs at {:.2f}x its speed\n", megabytes / *read_baseline,
                   *read_baseline / *decode);
    }
    benchmark::Shutdown();
    return 0;
}

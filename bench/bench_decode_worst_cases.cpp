// Every decoder of outside text over generated worst cases: the JSON entry point, the event-stream
// parser, the router's stream decoder and the settings reader. Each case is timed against a linear
// baseline over the same bytes in the same run (one pass that touches every byte), and its peak heap
// use is measured against the size of its input. The report names each decoder's slowest case and
// its largest peak: a decoder whose cost grows faster than its input shows up as a ratio that grows
// with the case size, long before it shows up as a hung or dead process.
#include "platform/json.h"
#include "platform/sse.h"
#include "ratio_report.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_router/sse/openrouter_decoder.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// Heap accounting for the peak-memory figures: every allocation of the process is counted, so a case
// measures the growth of the live heap over what was live when it started.
namespace {
std::atomic<std::size_t> g_live_bytes {0};
std::atomic<std::size_t> g_peak_bytes {0};

void note_allocation(void* pointer)
{
    const std::size_t live = g_live_bytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    std::size_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) { }
}
} // namespace

// g++ sees the malloc and free inside these replacements as mismatched with new and delete; they
// are the replacement pair, so the warning does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr)
        throw std::bad_alloc();
    note_allocation(pointer);
    return pointer;
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* pointer) noexcept
{
    if (pointer == nullptr)
        return;
    g_live_bytes.fetch_sub(malloc_usable_size(pointer));
    std::free(pointer);
}

void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }

#pragma GCC diagnostic pop

namespace {

constexpr std::size_t kCaseBytes = 1 << 20;

std::string repeated(std::string_view piece, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() + piece.size() <= bytes)
        out += piece;
    return out;
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// One decoder run over one case; false when the decoder failed where it should not have.
using Decode = std::function<void(const std::string& input)>;

struct Case {
    std::string decoder;
    std::string name;
    std::string input;
    Decode decode;
};

// The worst cases each decoder is known to face: nesting at and far past the limit, endless lines,
// inputs made of the smallest units, strings made of escapes, keys repeated without end.
std::vector<Case> make_cases()
{
    std::vector<Case> cases;
    auto json_entry = [](const std::string& input) { benchmark::DoNotOptimize(platform::parse_json(input)); };
    const std::string at_limit = nested(platform::kMaxJsonNesting);
    cases.push_back({"json", "nested at the limit, repeated", "[" + repeated(at_limit + ",", kCaseBytes) + "0]", json_entry});
    cases.push_back({"json", "nested far past the limit", std::string(kCaseBytes, '['), json_entry});
    cases.push_back({"json", "string of escapes", "\"" + repeated("\\u00e9\\n", kCaseBytes) + "\"", json_entry});
    cases.push_back({"json", "small numbers", "[" + repeated("1e308,-0,", kCaseBytes) + "0]", json_entry});
    cases.push_back({"json", "one key repeated", "{" + repeated(R"("k":[],)", kCaseBytes) + R"("k":0})", json_entry});
    cases.push_back({"json", "brackets inside strings", "[\"" + repeated("[{", kCaseBytes) + "\"]", json_entry});

    auto sse_whole = [](const std::string& input) {
        platform::SseParser parser;
        benchmark::DoNotOptimize(parser.feed(input));
        benchmark::DoNotOptimize(parser.finish());
    };
    auto sse_bytewise = [](const std::string& input) {
        platform::SseParser parser;
        for (std::size_t at = 0; at < input.size(); ++at) {
            auto events = parser.feed(std::string_view(input).substr(at, 1));
            if (!events)
                break;
            benchmark::DoNotOptimize(events);
        }
        benchmark::DoNotOptimize(parser.finish());
    };
    cases.push_back({"sse", "endless line, whole", std::string(kCaseBytes * 4, 'x'), sse_whole});
    cases.push_back({"sse", "endless comment, byte by byte", ":" + std::string(kCaseBytes * 2, 'x'), sse_bytewise});
    cases.push_back({"sse", "tiny events", repeated("data:x\n\n", kCaseBytes), sse_whole});
    cases.push_back({"sse", "tiny events, byte by byte", repeated("data:x\r\n\r\n", kCaseBytes / 4), sse_bytewise});
    cases.push_back({"sse", "one event of many data lines", repeated("data:\n", kCaseBytes) + "\n", sse_whole});
    cases.push_back({"sse", "lone carriage returns", repeated("data:y\r", kCaseBytes) + "\r", sse_whole});

    auto router = [](const std::string& input) {
        std::atomic<std::uint64_t> live_bytes {0};
        zerudur_router::sse::OpenRouterDecoder decoder(
            [&input, offset = std::size_t {0}](std::stop_token) mutable -> std::expected<std::optional<std::string>, platform::HttpError> {
                if (offset >= input.size())
                    return std::optional<std::string> {};
                std::string piece = input.substr(offset, 4096);
                offset += piece.size();
                return piece;
            },
            std::nullopt, live_bytes);
        while (true) {
            auto next = decoder.poll_next({});
            if (!next.has_value() || !next->has_value())
                break;
        }
        benchmark::DoNotOptimize(decoder.take_tool_calls());
        benchmark::DoNotOptimize(decoder.take_reasoning());
    };
    auto data = [](std::string_view json) { return fmt::format("data: {}\n\n", json); };
    const std::string deep_reasoning = data(R"({"choices":[{"delta":{"reasoning_details":[)" + nested(platform::kMaxJsonNesting - 5) + "]}}]}");
    cases.push_back({"router", "reasoning nested at the limit", repeated(deep_reasoning, kCaseBytes) + data("[DONE]"), router});
    cases.push_back({"router", "event nested past the limit", data(std::string(200000, '[')), router});
    cases.push_back({"router", "tool arguments nested past the limit",
                     data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"Read","arguments":")"
                          + std::string(200000, '[') + R"("}}]}}]})")
                         + data("[DONE]"),
                     router});
    cases.push_back({"router", "tiny text deltas", repeated(data(R"({"choices":[{"delta":{"content":"a"}}]})"), kCaseBytes) + data("[DONE]"), router});
    cases.push_back({"router", "endless comment line", ":" + std::string(kCaseBytes, 'c'), router});

    // The settings reader goes through its file, so it and its baseline read the same file.
    auto settings = [](const std::string& input) {
        const auto folder = std::filesystem::temp_directory_path() / fmt::format("kestrovin-bench-settings-{}", ::getpid());
        std::filesystem::create_directories(folder);
        {
            std::ofstream out(redozuv_ivadidad::settings_file_path(folder), std::ios::binary | std::ios::trunc);
            out << input;
        }
        benchmark::DoNotOptimize(redozuv_ivadidad::Settings::load(folder));
        std::filesystem::remove_all(folder);
    };
    cases.push_back({"settings", "unknown keys nested at the limit", "{" + repeated(R"("x":)" + nested(platform::kMaxJsonNesting - 1) + ",", kCaseBytes) + R"("y":0})",
                     settings});
    cases.push_back({"settings", "unknown key nested past the limit", R"({"x":)" + std::string(kCaseBytes, '[') + "}", settings});
    cases.push_back({"settings", "one key repeated", "{" + repeated(R"("bindings":{},)", kCaseBytes) + R"("bindings":{}})", settings});
    cases.push_back({"settings", "long unknown string", R"({"x":")" + repeated("\\\"", kCaseBytes) + R"("})", settings});
    return cases;
}

// One pass touching every byte: the floor any decoder of these bytes must pay.
void linear_pass(const std::string& input)
{
    std::size_t sum = 0;
    for (const char byte : input)
        sum += static_cast<unsigned char>(byte) == '\n' ? 1 : 0;
    benchmark::DoNotOptimize(sum);
}

// Peak heap growth of each case over its runs, by benchmark name.
std::map<std::string, std::size_t>& peaks()
{
    static std::map<std::string, std::size_t> table;
    return table;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const std::vector<Case> cases = make_cases();
    for (const auto& c : cases) {
        const std::string name = c.decoder + "/" + c.name;
        benchmark::RegisterBenchmark(name.c_str(), [&c, name](benchmark::State& state) {
            std::size_t peak = 0;
            for (auto _ : state) {
                const std::size_t before = g_live_bytes.load();
                g_peak_bytes.store(before);
                c.decode(c.input);
                peak = std::max(peak, g_peak_bytes.load() - before);
            }
            peaks()[name] = peak;
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.input.size()));
        })->Unit(benchmark::kMillisecond);
        const bool through_file = c.decoder == "settings";
        benchmark::RegisterBenchmark(("baseline/" + name).c_str(), [&c, through_file](benchmark::State& state) {
            for (auto _ : state) {
                if (through_file) {
                    // The settings reader's floor includes writing and reading its file.
                    const auto path = std::filesystem::temp_directory_path() / fmt::format("kestrovin-bench-baseline-{}", ::getpid());
                    {
                        std::ofstream out(path, std::ios::binary | std::ios::trunc);
                        out << c.input;
                    }
                    std::ifstream in(path, std::ios::binary);
                    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    linear_pass(read);
                    std::filesystem::remove(path);
                } else {
                    linear_pass(c.input);
                }
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.input.size()));
        })->Unit(benchmark::kMillisecond);
    }

    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Per decoder: the case that costs most over its linear floor, and the largest heap peak per
    // byte of input.
    struct Worst {
        std::string slowest;
        double ratio = 0;
        std::string hungriest;
        double peak_per_byte = 0;
        std::size_t peak = 0;
    };
    std::map<std::string, Worst> worst;
    for (const auto& c : cases) {
        const std::string name = c.decoder + "/" + c.name;
        auto& entry = worst[c.decoder];
        if (const auto ratio = reporter.ratio(name, "baseline/" + name, kestrovin_bench::Clock::cpu); ratio && *ratio > entry.ratio) {
            entry.ratio = *ratio;
            entry.slowest = c.name;
        }
        if (const auto found = peaks().find(name); found != peaks().end()) {
            const double per_byte = static_cast<double>(found->second) / static_cast<double>(c.input.size());
            if (per_byte >= entry.peak_per_byte) {
                entry.peak_per_byte = per_byte;
                entry.hungriest = c.name;
                entry.peak = found->second;
            }
        }
    }
    for (const auto& [decoder, entry] : worst) {
        fmt::print("{}: slowest case \"{}\" takes {:.1f}x its linear baseline; largest peak \"{}\" holds {:.2f} MiB, {:.2f} bytes per input byte\n",
                   decoder, entry.slowest, entry.ratio, entry.hungriest, static_cast<double>(entry.peak) / (1024.0 * 1024.0), entry.peak_per_byte);
    }
    benchmark::Shutdown();
    return 0;
}

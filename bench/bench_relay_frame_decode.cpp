// Decoding a `queued` relay frame that carries a 64 MiB ciphertext, the largest frame the relay
// client reads in practice, against the baseline of decoding the same Base64 text alone with
// platform::base64_decode in the same run. The frame decoder also scans the JSON, finds the tag and
// checks the other fields; the ratio (baseline time over frame time, goal at least 0.5) says what
// that costs on top of the Base64 work that any decoder must do. The
// process's peak resident memory is printed after the runs, next to the text's size.
#include "ratio_report.h"

#include <platform/base64.h>
#include <vodedav_evudo_devede/wire/relay_frames.h>

#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr std::size_t kCiphertextBytes = 64U * 1024U * 1024U;

const std::string& ciphertext_text()
{
    static const std::string text = [] {
        std::vector<std::uint8_t> bytes(kCiphertextBytes);
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            std::uint64_t word = random();
            for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j)
                bytes[i + j] = static_cast<std::uint8_t>(word >> (j * 8));
        }
        return platform::base64_encode(std::span<const std::uint8_t>(bytes));
    }();
    return text;
}

const std::string& frame_text()
{
    static const std::string text = R"({"type":"queued","fromDevice":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","seq":42,"ciphertext":")" + ciphertext_text()
        + R"("})";
    return text;
}

void queued_frame_decode(benchmark::State& state)
{
    const std::string& text = frame_text();
    for (auto _ : state) {
        auto frame = vodedav_evudo_devede::wire::decode_relay_frame(text);
        if (!frame || std::get<vodedav_evudo_devede::wire::from_relay::Queued>(*frame).ciphertext.size() != kCiphertextBytes) {
            state.SkipWithError("the frame did not decode");
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void base64_decode_baseline(benchmark::State& state)
{
    const std::string& text = ciphertext_text();
    for (auto _ : state) {
        auto bytes = platform::base64_decode(text);
        if (!bytes || bytes->size() != kCiphertextBytes) {
            state.SkipWithError("the text did not decode");
            return;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(queued_frame_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(base64_decode_baseline)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;
    reporter.print_ratio("Base64 alone / queued frame with a 64 MiB ciphertext (goal >= 0.5)", "base64_decode_baseline", "queued_frame_decode",
        kestrovin_bench::Clock::cpu);
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("frame text %.1f MiB; peak resident memory %.1f MiB\n", static_cast<double>(frame_text().size()) / (1024.0 * 1024.0),
        static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

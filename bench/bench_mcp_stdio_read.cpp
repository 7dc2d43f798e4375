// The MCP client's standard-I/O reader against the plainest reader that does the same job: read the
// pipe in 64 KiB pieces, look for the line end only in the bytes just read, parse the line. One
// writer thread pushes a single long JSON-RPC answer through a pipe; the reader takes it as one
// message. Both run at two line lengths: the ratios printed at the end (ours / baseline, real time)
// should stay flat as the line grows, since each byte is looked at once.
#include "vaziror_ururu/mcp/transport.h"

#include "platform/channel.h"
#include "platform/json.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;

std::string long_answer(std::size_t bytes)
{
    auto base = json {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"pad", ""}}}}.dump();
    return json {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"pad", std::string(bytes - base.size(), 'p')}}}}.dump() + "\n";
}

void write_all(int fd, const std::string& text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        auto written = ::write(fd, rest.data(), rest.size());
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void framed_transport(benchmark::State& state)
{
    const auto line = long_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        int output[2];
        int input[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        platform::UniqueFd server_input(input[0]);
        platform::UniqueFd server_output(output[1]);
        auto [tx, rx] = platform::make_unbounded_channel<std::size_t>();
        auto transport = vaziror_ururu::mcp::serve_framed(platform::UniqueFd(output[0]), platform::UniqueFd(input[1]));
        transport->start(vaziror_ururu::mcp::McpInboundSink {
            .on_message = [tx = tx](const json& message) mutable { (void)tx.try_send(message["result"]["pad"].get_ref<const std::string&>().size()); },
            .on_closed = [](const std::string&) {},
        });
        std::jthread writer([&] {
            write_all(server_output.get(), line);
            server_output.reset();
        });
        auto received = rx.recv({});
        benchmark::DoNotOptimize(received);
        transport->close();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void plain_reader_baseline(benchmark::State& state)
{
    const auto line = long_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        platform::UniqueFd reader(output[0]);
        platform::UniqueFd server_output(output[1]);
        std::jthread writer([&] {
            write_all(server_output.get(), line);
            server_output.reset();
        });
        std::string buffer;
        std::string chunk(64 * 1024, '\0');
        std::size_t size = 0;
        while (true) {
            auto got = ::read(reader.get(), chunk.data(), chunk.size());
            if (got <= 0)
                break;
            const auto start = buffer.size();
            buffer.append(chunk.data(), static_cast<std::size_t>(got));
            if (const void* end = std::memchr(buffer.data() + start, '\n', static_cast<std::size_t>(got))) {
                auto length = static_cast<std::size_t>(static_cast<const char*>(end) - buffer.data());
                auto parsed = platform::parse_json(std::string_view(buffer.data(), length));
                size = parsed ? (*parsed)["result"]["pad"].get_ref<const std::string&>().size() : 0;
                break;
            }
        }
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

constexpr std::int64_t kShort = 4 << 20;
constexpr std::int64_t kLong = 32 << 20;

BENCHMARK(framed_transport)->Arg(kShort)->Arg(kLong)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_reader_baseline)->Arg(kShort)->Arg(kLong)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;

    for (auto size : {kShort, kLong}) {
        auto ours = "framed_transport/" + std::to_string(size) + "/real_time";
        auto baseline = "plain_reader_baseline/" + std::to_string(size) + "/real_time";
        if (auto ratio = reporter.ratio(ours, baseline, kestrovin_bench::Clock::real))
            std::cout << "MCP stdio reader / plain reader, line of " << (size >> 20) << " MiB: " << std::fixed << std::setprecision(2)
                      << *ratio << '\n';
    }
    return 0;
}

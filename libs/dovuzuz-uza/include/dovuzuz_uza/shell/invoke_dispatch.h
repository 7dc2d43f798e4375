// The command path from the window to the host: the values the setup step registers (the start-up
// failure record and the host state), and the dispatcher that hands each interface call to its
// handler, answered on the spot or as a task.
//
// Threads: `invoke_dispatch` runs on the window's thread, one call at a time. A command answered on
// the spot settles before it returns; every other command runs on the dispatcher's own pool and
// settles when its handler ends, so calls settle in the order their bodies finish. `Settle` may be
// called from any thread and must not wait for the window's thread. Nothing here logs a payload.
#pragma once

#include "dovuzuz_uza/shell/command_table.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class BlockingPool;
}
namespace vudivir_iduz::live_stream {
class LiveSink;
}
namespace dovuzuz_uza::view_state {
class ViewStateStore;
}
namespace vudivir_iduz::state {
struct AppState;
}

namespace dovuzuz_uza::shell {

// One answer: the JSON text of the result (`ok`) or of the rejection value (a typed error object or
// a string).
struct CallOutcome {
    bool ok = false;
    std::string json;
    friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

using Settle = std::move_only_function<void(CallOutcome)>;

struct InvokeCall {
    std::string command;
    std::string arguments_json; // the argument object's text; empty means no arguments
    Settle settle;
};

// Stored in the setup step's "bootstrap failed" log record (`kind`): never rename.
enum class BootFailureKind : std::uint8_t { DataDir, Store };

struct BootFailure {
    BootFailureKind kind = BootFailureKind::Store;
    std::string message;
    friend bool operator==(const BootFailure&, const BootFailure&) = default;
};

// `null`, or {"kind":"dataDir"|"store","message":...}.
[[nodiscard]] std::string encode_boot_failure(const std::optional<BootFailure>& failure);

// What the setup step registers for the handlers, each once. Any thread reads.
class ManagedState {
public:
    void register_boot_failure(std::optional<BootFailure> failure);
    void register_host_state(std::shared_ptr<vudivir_iduz::state::AppState> state);
    // None when nothing was registered; else the record (itself none after a good boot).
    [[nodiscard]] std::optional<std::optional<BootFailure>> boot_failure() const;
    [[nodiscard]] std::shared_ptr<vudivir_iduz::state::AppState> host_state() const;
    // Takes the host state back out (the exit drain releases it on the thread that booted).
    [[nodiscard]] std::shared_ptr<vudivir_iduz::state::AppState> take_host_state();
    // The window's panel sizes, loaded by the setup step once the data folder is known.
    void register_view_state(std::shared_ptr<view_state::ViewStateStore> store);
    [[nodiscard]] std::shared_ptr<view_state::ViewStateStore> view_state() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::optional<BootFailure>> m_boot_failure;
    std::shared_ptr<vudivir_iduz::state::AppState> m_host_state;
    std::shared_ptr<view_state::ViewStateStore> m_view_state;
};

// Makes the live sink of a channel the page named (`{"$channel": id}`).
using ChannelSinkFactory = std::function<std::shared_ptr<vudivir_iduz::live_stream::LiveSink>(std::uint32_t channel_id)>;

// The rejection of a command that needs a value the setup step has not registered.
[[nodiscard]] std::string unregistered_state_text(std::string_view parameter, std::string_view command);
// The answer of a command whose body is not part of this build yet.
[[nodiscard]] std::string not_available_text(std::string_view command);

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<ManagedState> managed, ChannelSinkFactory channels, std::size_t task_threads = 4);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher();

    // True for every name of the command table (the call is then handled, whatever its outcome);
    // false for any other name, and the call is left unanswered for the caller to refuse.
    bool invoke_dispatch(InvokeCall& call);

    // Finishes the tasks already started and starts no more.
    void shutdown();

private:
    std::shared_ptr<ManagedState> m_managed;
    ChannelSinkFactory m_channels;
    std::unique_ptr<platform::BlockingPool> m_pool;
};

} // namespace dovuzuz_uza::shell

// The dispatcher over a real host booted in a temporary data folder, for the handler tests: each
// call goes through the page-call glue and the command table exactly as the window's do, and task
// calls are awaited with a deadline. Also a task log written through the event writer, for the
// readers that open logs by task id.
#pragma once

#include "dovuzuz_uza/shell/invoke_dispatch.h"
#include "dovuzuz_uza/shell/page_call.h"
#include "dovuzuz_uza/view_state/view_state.h"

#include <platform/uuid.h>
#include <platform_test/temp_dir.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/state/app_state.h>
#include <zerudur_events/store/scope.h>
#include <zerudur_events/writer/writer_handle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <span>
#include <string>

namespace dovuzuz_uza::shell {
// Failures print the outcome as the window would see it.
inline void PrintTo(const CallOutcome& outcome, std::ostream* out) { *out << (outcome.ok ? "resolved " : "rejected ") << outcome.json; }
} // namespace dovuzuz_uza::shell

namespace dovuzuz_uza::shell::test_support {

using namespace std::chrono_literals;

// Collects one settled outcome.
struct Answer {
    std::promise<CallOutcome> promise;
    std::future<CallOutcome> future = promise.get_future();
    Settle settle() { return [this](CallOutcome outcome) { promise.set_value(std::move(outcome)); }; }
    CallOutcome wait()
    {
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the call was not settled";
            return {};
        }
        return future.get();
    }
};

struct DispatchFixture {
    // First, so the data folder outlives the host that runs in it.
    platform_test::TempDir home;
    std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
    std::vector<std::pair<std::uint32_t, platform::Receiver<vudivir_iduz::live_stream::EncodedLiveEvent>>> channels;
    std::mutex channels_mutex;
    Dispatcher dispatcher {managed, [this](std::uint32_t id) -> std::shared_ptr<vudivir_iduz::live_stream::LiveSink> {
                               auto [sink, receiver] = vudivir_iduz::live_stream::QueueLiveSink::open(id);
                               std::lock_guard lock(channels_mutex);
                               channels.emplace_back(id, std::move(receiver));
                               return sink;
                           }};
    ShellServices services {};

    CallOutcome call(std::string command, std::string arguments = "", CallSource source = {.window_label = "main", .local = true})
    {
        Answer answer;
        handle_page_call(dispatcher, services, std::move(command), std::move(arguments), source, answer.settle());
        return answer.wait();
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return home.path() / "data"; }

    // A real boot, found through the boot's environment lookup; `extra` answers further names.
    void boot_with_host(vudivir_iduz::state::HostBootOptions options = {})
    {
        options.environment = [root = home.path()](std::string_view name) -> std::optional<std::string> {
            if (name == "ZODOROR_EVOR_ODE")
                return (root / "data").string();
            if (name == "HOME")
                return (root / "home").string();
            return std::nullopt;
        };
        auto booted = vudivir_iduz::state::start_host(std::move(options));
        ASSERT_TRUE(booted.has_value()) << booted.error().error;
        managed->register_boot_failure(std::nullopt);
        managed->register_view_state(std::make_shared<view_state::ViewStateStore>(booted->data_dir, view_state::load_view_state(booted->data_dir)));
        managed->register_host_state(std::make_shared<vudivir_iduz::state::AppState>(std::move(*booted)));
    }

    [[nodiscard]] std::shared_ptr<vudivir_iduz::state::AppState> state() const { return managed->host_state(); }

    // Every event the channel received so far.
    std::vector<std::string> drain_channel(std::size_t index = 0)
    {
        std::vector<std::string> events;
        std::lock_guard lock(channels_mutex);
        if (index >= channels.size())
            return events;
        while (auto event = channels[index].second.try_recv())
            events.push_back(std::string(**event));
        return events;
    }
};

// Replaces the digits of every `"ts":"…"` and `"atMicros":…` so a golden text does not depend on the clock.
inline std::string without_times(std::string text)
{
    static const std::regex kTimes(R"re(("ts":"|"sentTs":"|"atMicros":|"lastActiveMicros":)[0-9]+)re");
    return std::regex_replace(text, kTimes, "$1T");
}

// One command call of a case table and the reply it must give.
struct CommandCase {
    std::string_view name;
    std::string command, arguments;
    bool ok;
    std::string expected; // after `normalise`, when the table is run with one
};

// Calls each case through the dispatcher and compares the outcome and the reply (passed through
// `normalise` first, when given).
inline void run_command_cases(DispatchFixture& fixture, std::span<const CommandCase> cases,
                              std::string (*normalise)(std::string) = nullptr)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        EXPECT_EQ(outcome.ok, c.ok) << outcome.json;
        EXPECT_EQ(normalise ? normalise(outcome.json) : outcome.json, c.expected);
    }
}

// A task log in the data folder, written through the event writer by the test thread alone.
class TaskLog {
public:
    TaskLog(const std::filesystem::path& data_dir, std::string label, std::string_view task_text = {})
        : m_task {task_text.empty() ? platform::new_uuid_v7() : platform::parse_uuid(task_text).value()}
        , m_session(std::move(label) + "-" + m_task.to_string())
        , m_path(zerudur_events::store::task_events_db_path(data_dir, m_task))
    {
        std::filesystem::create_directories(m_path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(m_path, zerudur_events::store::LogScope::task(m_task));
        EXPECT_TRUE(log) << log.error().to_string();
        if (log)
            m_log.emplace(std::move(*log));
    }

    [[nodiscard]] const zerudur_events::TaskId& task() const { return m_task; }
    [[nodiscard]] const std::string& session_id() const { return m_session; }

    zerudur_events::EventSeq append(const zerudur_events::schema::EventPayload& payload, std::string actor = "operator:desktop")
    {
        const auto seq = m_log->writer.append(payload, actor);
        EXPECT_TRUE(seq) << seq.error().to_string();
        return seq.value_or(0);
    }

    void close() { m_log.reset(); }

private:
    zerudur_events::TaskId m_task;
    std::string m_session;
    std::filesystem::path m_path;
    std::optional<zerudur_events::writer::EventLog> m_log;
};

} // namespace dovuzuz_uza::shell::test_support

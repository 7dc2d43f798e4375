// What the shell tests share: a live-output sink that remembers what it saw and lets a test wait for
// a text to appear, and a check that a process group has really gone.
#pragma once

#include "vaziror_ururu/tool.h"

#include "platform/sleep.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::exec::test {

class RecordingSink final : public ToolOutputSink {
public:
    void emit(std::string_view tag, std::string_view chunk) override;
    [[nodiscard]] std::string text() const;
    // Waits (bounded) until the collected output holds a full line containing `prefix` (both streams
    // arrive interleaved); returns the rest of that line.
    [[nodiscard]] std::optional<std::string> wait_for_line(std::string_view prefix,
                                                           std::chrono::seconds bound = std::chrono::seconds {20});

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

// Waits, up to `bound`, until no process of `group` is left. Orphans that the group's shell leaves
// behind are re-parented to this process (it makes itself a child subreaper), so their zombies are
// reaped here: in a container whose first process never reaps, they would otherwise keep the group
// id alive after they died.
[[nodiscard]] bool wait_group_gone(pid_t group, std::chrono::seconds bound = std::chrono::seconds {20});

// Makes this process the subreaper of everything its children leave behind; call before spawning.
void become_subreaper();

} // namespace vaziror_ururu::exec::test

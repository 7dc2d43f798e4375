#include "exec_test_support.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vaziror_ururu::exec::test {

void RecordingSink::emit(std::string_view, std::string_view chunk)
{
    {
        std::lock_guard lock(m_mutex);
        m_text.append(chunk);
    }
    m_changed.notify_all();
}

std::string RecordingSink::text() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

std::optional<std::string> RecordingSink::wait_for_line(std::string_view prefix, std::chrono::seconds bound)
{
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    auto look = [&] {
        std::string_view rest = m_text;
        while (true) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos)
                return false;
            const auto line = rest.substr(0, end);
            if (const auto at = line.find(prefix); at != std::string_view::npos) {
                found = std::string(line.substr(at + prefix.size()));
                return true;
            }
            rest.remove_prefix(end + 1);
        }
    };
    m_changed.wait_for(lock, bound, look);
    return found;
}

void become_subreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// Reaps the dead members of `group` that were re-parented to this process. The leader is left
// alone: it is the child of the code under test, which must reap it itself.
void reap_orphans_of(pid_t group)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        const auto after_name = stat.rfind(')');
        if (after_name == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(after_name + 1));
        char state = 0;
        long parent = 0;
        long process_group = 0;
        if (!(fields >> state >> parent >> process_group))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (process_group == group && parent == ::getpid() && pid != group)
            ::waitpid(pid, nullptr, WNOHANG);
    }
}

} // namespace

bool wait_group_gone(pid_t group, std::chrono::seconds bound)
{
    const auto deadline = platform::Deadline::after(bound);
    while (!deadline.has_passed()) {
        reap_orphans_of(group);
        if (::kill(-group, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace vaziror_ururu::exec::test

// The claim release service over a real workspace and claim table, and the contention notifier's
// delivery on a job of its own.
#include "zerudur_runtime/claims/claim_release.h"

#include "platform/blocking_pool.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace zerudur_runtime::claims {
namespace {

namespace release = vaziror_ururu::files::release;
using vaziror_ururu::files::ReleaseOutcome;
using namespace std::chrono_literals;

// Records every notice; a delivery blocks while `hold` is set.
class RecordingSink final : public ClaimNoticeSink {
public:
    std::vector<std::string> notices() const
    {
        std::scoped_lock lock(m_mutex);
        return m_notices;
    }
    void hold(bool held)
    {
        {
            std::scoped_lock lock(m_mutex);
            m_held = held;
        }
        m_changed.notify_all();
    }
    bool wait_for_count(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_notices.size() >= count; });
    }

    std::future<void> notify_file_freed(std::optional<zerudur_events::ProjectId>, std::string recipient, std::string path) override
    {
        record("freed " + path + " -> " + recipient);
        return ready();
    }
    std::future<void> notify_claim_contended(std::optional<zerudur_events::ProjectId>, std::string holder, std::string path, std::string waiter) override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_held; });
        m_notices.push_back("contended " + path + " held by " + holder + " for " + waiter);
        lock.unlock();
        m_changed.notify_all();
        return ready();
    }

private:
    void record(std::string text)
    {
        {
            std::scoped_lock lock(m_mutex);
            m_notices.push_back(std::move(text));
        }
        m_changed.notify_all();
    }
    static std::future<void> ready()
    {
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_notices;
    bool m_held = false;
};

struct Workspace {
    platform_test::TempDir dir;
    std::filesystem::path root = std::filesystem::canonical(dir.path());
    std::shared_ptr<ClaimTableSet> set = ClaimTableSet::create();
    std::shared_ptr<ClaimTable> table = ClaimTable::for_workspace(*set, root);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ClaimReleaseService service {set, sink, std::nullopt};

    Workspace()
    {
        std::filesystem::create_directories(root / "src");
        std::ofstream(root / "src" / "a.txt") << "a";
    }
    vaziror_ururu::ToolContext context(std::string handle) const
    {
        vaziror_ururu::ToolContext context;
        context.cwd = root / "src";
        context.workspace_root = root;
        context.session_handle = std::move(handle);
        return context;
    }
    void claim(std::string key, std::string who) { static_cast<void>(table->claim({std::move(key)}, who, {"me", "peer", "third"})); }
};

TEST(ClaimReleaseService, ClassifiesEveryPathAgainstTheHoldersItSawBeforeTheRelease)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> paths;
        std::vector<ReleaseOutcome> expected;
        std::vector<std::string> notices;
    };
    const auto outside = std::filesystem::temp_directory_path().string();
    const Case cases[] = {
        {"everything: held keys freed or handed, the awaited one not yours",
         {},
         {release::HandedOver {"src/a.txt", "peer"}, release::Freed {"src/b.txt"}, release::NotYours {"src/c.txt", "peer"}},
         {"freed src/a.txt -> peer"}},
        {"one file twice, relative and absolute", {"a.txt", "", "../src/a.txt"}, {release::OutsideWorktree {""}, release::HandedOver {"src/a.txt", "peer"}},
         {"freed src/a.txt -> peer"}},
        {"outside first whatever its place", {"a.txt", outside, "../../escape"},
         {release::OutsideWorktree {outside}, release::OutsideWorktree {"../../escape"}, release::HandedOver {"src/a.txt", "peer"}}, {"freed src/a.txt -> peer"}},
        {"somebody else's and nobody's, in key order", {"new.txt", "c.txt"}, {release::NotYours {"src/c.txt", "peer"}, release::Unheld {"src/new.txt"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        w.claim("src/a.txt", "me");
        w.claim("src/a.txt", "peer"); // waits behind me
        w.claim("src/b.txt", "me");
        w.claim("src/c.txt", "peer");
        w.claim("src/c.txt", "me"); // I wait behind the peer
        const auto before = w.sink->notices().size();
        EXPECT_EQ(w.service.release(w.context("me"), c.paths), c.expected);
        auto notices = w.sink->notices();
        notices.erase(notices.begin(), notices.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(notices, c.notices);
        if (c.paths.empty()) {
            EXPECT_TRUE(w.table->keys_of("me").empty()) << "releasing everything also leaves every queue";
        }
    }

    Workspace w;
    w.claim("src/a.txt", "me");
    auto no_root = w.context("me");
    no_root.workspace_root.reset();
    EXPECT_TRUE(w.service.release(no_root, {"a.txt"}).empty()) << "a session without a workspace gets no rows";
    EXPECT_EQ(w.table->holder_of("src/a.txt"), std::optional<std::string>("me"));
}

TEST(ClaimReleaseService, AHandoverWithASecondWaiterAlsoTellsTheNewHolder)
{
    Workspace w;
    w.claim("src/a.txt", "me");
    w.claim("src/a.txt", "peer");
    w.claim("src/a.txt", "third");
    EXPECT_EQ(w.service.release(w.context("me"), {"a.txt"}), (std::vector<ReleaseOutcome> {release::HandedOver {"src/a.txt", "peer"}}));
    EXPECT_EQ(w.sink->notices(), (std::vector<std::string> {"freed src/a.txt -> peer", "contended src/a.txt held by peer for third"}));
}

// The caller's thread only starts the delivery; the delivery runs on the pool and may take its time.
TEST(ClaimContentionNotifier, ReturnsBeforeTheHolderIsTold)
{
    auto sink = std::make_shared<RecordingSink>();
    auto pool = std::make_shared<platform::BlockingPool>("notice-test", 1);
    const ClaimContentionNotifier notifier(sink, std::nullopt, pool);
    sink->hold(true);
    notifier.notify("holder", "src/a.txt", "waiter");
    EXPECT_TRUE(sink->notices().empty());
    sink->hold(false);
    ASSERT_TRUE(sink->wait_for_count(1));
    EXPECT_EQ(sink->notices(), (std::vector<std::string> {"contended src/a.txt held by holder for waiter"}));

    const ClaimContentionNotifier without_pool(sink, std::nullopt, nullptr);
    without_pool.notify("holder", "src/b.txt", "waiter");
    EXPECT_EQ(sink->notices().size(), 1u) << "nothing to run the delivery on: nothing is delivered";
}

} // namespace
} // namespace zerudur_runtime::claims

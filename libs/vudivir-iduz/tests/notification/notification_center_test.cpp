// The notification center over a real live stream: what each change lists and publishes, the
// question notification's texts, the design-drift sequences, and publishing outside the center's
// lock from many threads at once.
#include "vudivir_iduz/notification/notification_center.h"

#include "recording_sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace vudivir_iduz::notification {
namespace {

using notification_test::RecordingSink;
using Route = NotificationRoute;

const platform::Uuid kTaskA = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value();
const platform::Uuid kTaskB = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e20").value();
constexpr std::string_view kUuidText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

struct Fixture {
    live_stream::LiveStream stream;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    NotificationCenter center;

    Fixture()
        : center(stream,
                 [](const platform::Uuid& task) -> std::optional<std::string> {
                     if (task == kTaskA)
                         return "Kestrovin core";
                     return std::nullopt;
                 },
                 platform::WallClock::fixed_at(1'700'000'123'456))
    {
        stream.subscribe(sink);
    }

    std::vector<std::uint64_t> listed_ids() const
    {
        std::vector<std::uint64_t> ids;
        for (const auto& record : center.list())
            ids.push_back(record.id);
        return ids;
    }
};

Route credits() { return Route {Route::Credits {}}; }

TEST(NotificationCenter, RaisePublishesTheRecordInlineAndNeverReplacesAListedKey)
{
    Fixture f;
    EXPECT_TRUE(f.center.raise(NotificationKind::Question, "implementer-x", "Asked", "Which?", "Kestrovin core",
                               Route {Route::Session {.session_id = "implementer-x", .design_changes = false}}));
    EXPECT_FALSE(f.center.raise(NotificationKind::Question, "implementer-x", "Other title", "other", std::nullopt, credits()));

    const auto events = f.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"type":"notificationRaised","id":1,"kind":"question","title":"Asked","body":"Which?",
        "project":"Kestrovin core","since":1700000123,"route":{"kind":"session","sessionId":"implementer-x"}})"));
    const auto listed = f.center.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "Asked") << "the first raise's texts stay";

    EXPECT_TRUE(f.center.clear(NotificationKind::Question, "implementer-x"));
    EXPECT_EQ(f.sink->events().back(), nlohmann::json::parse(R"({"type":"notificationCleared","id":1})"));
}

TEST(NotificationCenter, ListingClearingAndDismissal)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> steps;
        std::vector<std::uint64_t> listed;
        std::vector<std::string> published;
    };
    const Case cases[] = {
        {"same key under two kinds gives two notifications",
         [](Fixture& f) {
             EXPECT_TRUE(f.center.raise(NotificationKind::Credit, "k", "t", "", std::nullopt, credits()));
             EXPECT_TRUE(f.center.raise(NotificationKind::Budget, "k", "t", "", std::nullopt, credits()));
         },
         {1, 2}, {"notificationRaised", "notificationRaised"}},
        {"clearing what is not listed publishes nothing",
         [](Fixture& f) {
             EXPECT_TRUE(f.center.raise(NotificationKind::Credit, "k", "t", "", std::nullopt, credits()));
             EXPECT_FALSE(f.center.clear(NotificationKind::Credit, "other"));
             EXPECT_FALSE(f.center.clear(NotificationKind::Budget, "k"));
         },
         {1}, {"notificationRaised"}},
        {"dismissing an unknown id returns nothing and publishes nothing",
         [](Fixture& f) { EXPECT_EQ(f.center.dismiss(4), std::nullopt); }, {}, {}},
        {"a dismissed key can be raised again under a new id",
         [](Fixture& f) {
             EXPECT_TRUE(f.center.raise(NotificationKind::Cloud, "op|a|", "t", "", std::nullopt, credits()));
             const auto dismissed = f.center.dismiss(1);
             ASSERT_TRUE(dismissed.has_value());
             EXPECT_EQ(dismissed->key, std::optional<std::string>("op|a|"));
             EXPECT_EQ(dismissed->notification.kind, NotificationKind::Cloud);
             EXPECT_EQ(f.center.dismiss(1), std::nullopt) << "a second dismissal finds nothing";
             EXPECT_TRUE(f.center.raise(NotificationKind::Cloud, "op|a|", "t", "", std::nullopt, credits()));
         },
         {2}, {"notificationRaised", "notificationCleared", "notificationRaised"}},
        {"list keeps the order of addition after a clear in the middle",
         [](Fixture& f) {
             for (const char* key : {"a", "b", "c"})
                 EXPECT_TRUE(f.center.raise(NotificationKind::Escalation, key, "t", "", std::nullopt, credits()));
             EXPECT_TRUE(f.center.clear(NotificationKind::Escalation, "b"));
         },
         {1, 3}, {"notificationRaised", "notificationRaised", "notificationRaised", "notificationCleared"}},
        {"a pushed notification survives every clear and leaves by dismissal, without a key",
         [](Fixture& f) {
             EXPECT_EQ(f.center.push(NotificationKind::Workflow, "Workflow ended", "", std::nullopt, credits()), 1u);
             EXPECT_EQ(f.center.push(NotificationKind::Workflow, "Workflow ended", "", std::nullopt, credits()), 2u) << "never de-duplicated";
             EXPECT_FALSE(f.center.clear(NotificationKind::Workflow, ""));
             EXPECT_FALSE(f.center.clear(NotificationKind::Workflow, "1"));
             const auto dismissed = f.center.dismiss(1);
             ASSERT_TRUE(dismissed.has_value());
             EXPECT_EQ(dismissed->key, std::nullopt);
         },
         {2}, {"notificationRaised", "notificationRaised", "notificationCleared"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.steps(f);
        EXPECT_EQ(f.listed_ids(), c.listed);
        EXPECT_EQ(f.sink->types(), c.published);
    }
}

TEST(QuestionNotification, TitleBodyProjectAndRoute)
{
    const std::string uuid(kUuidText);
    const std::string q160(160, 'q');
    // 161 characters of two bytes each: the cut counts characters, not bytes.
    std::string e161;
    for (int i = 0; i < 161; ++i)
        e161 += "\u00e9";
    struct Case {
        const char* name;
        std::string handle;
        std::optional<platform::Uuid> task;
        std::optional<std::string> question;
        std::string title;
        std::string body;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {"role label before the uuid", "bug-hunter-" + uuid, kTaskA, "  Ship it?\n", "Bug hunter asked you a question", "Ship it?",
         "Kestrovin core"},
        {"two-word role", "design-verifier-" + uuid, std::nullopt, "x", "Design verifier asked you a question", "x", std::nullopt},
        {"a handle of 37 bytes is the label whole", std::string("x") + uuid, std::nullopt, std::nullopt, "X0191c1a2 7b3c 7d4e 8f50 6a7b8c9d0e1f asked you a question",
         "", std::nullopt},
        {"short handle used whole", "tav", kTaskB, "", "Tav asked you a question", "", std::nullopt},
        {"non-ascii first letter", "\u00e9clair-" + uuid, std::nullopt, "?", "\u00c9clair asked you a question", "?", std::nullopt},
        {"160 characters stay whole", "tester-" + uuid, std::nullopt, q160, "Tester asked you a question", q160, std::nullopt},
        {"161 characters are cut to 160 and an ellipsis", "tester-" + uuid, std::nullopt, e161, "Tester asked you a question",
         e161.substr(0, 320) + "\u2026", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_TRUE(raise_question_notification(f.center, c.handle, c.task, c.question));
        EXPECT_FALSE(raise_question_notification(f.center, c.handle, c.task, "a second question")) << "one per session";
        const auto listed = f.center.list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].kind, NotificationKind::Question);
        EXPECT_EQ(listed[0].title, c.title);
        EXPECT_EQ(listed[0].body, c.body);
        EXPECT_EQ(listed[0].project, c.project);
        EXPECT_EQ(listed[0].route, (Route {Route::Session {.session_id = c.handle, .design_changes = false}}));
        EXPECT_TRUE(f.center.clear(NotificationKind::Question, c.handle)) << "keyed by the handle";
    }
}

RevisionIdentity identity(std::uint8_t tag)
{
    RevisionIdentity id {};
    id.fill(tag);
    return id;
}

// One drift report, applied to the key "designer-1".
struct Report {
    enum class Op { Revision, Baseline, SignOff, DismissDesign } op;
    std::int64_t seq = 0;
    std::int64_t base = 0;
    std::uint8_t id = 0;
    bool armed = true;
    std::optional<std::string> holder {};
};

Report revision(std::int64_t seq, std::int64_t base, std::uint8_t id, std::optional<std::string> holder = std::nullopt)
{
    return {.op = Report::Op::Revision, .seq = seq, .base = base, .id = id, .armed = true, .holder = std::move(holder)};
}
Report baseline(std::int64_t seq, std::uint8_t id, bool armed = true) { return {.op = Report::Op::Baseline, .seq = seq, .id = id, .armed = armed}; }
Report sign_off(std::int64_t seq, std::int64_t base, std::uint8_t id) { return {.op = Report::Op::SignOff, .seq = seq, .base = base, .id = id}; }
Report dismiss_design() { return {.op = Report::Op::DismissDesign}; }

TEST(DesignDrift, ReportSequences)
{
    constexpr std::string_view key = "designer-1";
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::string> published;
        bool listed;
    };
    const Case cases[] = {
        {"a revision differing from an armed sign-off raises one notice", {baseline(1, 0xA), revision(5, 1, 0xB)}, {"notificationRaised"}, true},
        {"a sign-off of the shown revision clears the notice and raises nothing",
         {baseline(1, 0xA), revision(5, 1, 0xB), sign_off(5, 5, 0xB)}, {"notificationRaised", "notificationCleared"}, false},
        {"an older revision changes nothing, even with another identity", {baseline(1, 0xA), revision(5, 1, 0xA), revision(4, 1, 0xB)}, {}, false},
        {"the same sequence with another identity changes nothing", {baseline(1, 0xA), revision(5, 1, 0xA), revision(5, 1, 0xB)}, {}, false},
        {"an unarmed baseline raises nothing", {baseline(1, 0xA, false), revision(5, 1, 0xB)}, {}, false},
        {"a baseline without a revision raises nothing", {baseline(1, 0xA)}, {}, false},
        {"a revision without a baseline raises nothing", {revision(5, 1, 0xB)}, {}, false},
        {"after a dismissal the same revision stays silent; a newer differing one raises again",
         {baseline(1, 0xA), revision(5, 1, 0xB), dismiss_design(), revision(5, 1, 0xB), revision(6, 1, 0xC)},
         {"notificationRaised", "notificationCleared", "notificationRaised"}, true},
        {"repeated reports of one drift keep one notice", {baseline(1, 0xA), revision(5, 1, 0xB), revision(5, 1, 0xB), revision(6, 1, 0xC)},
         {"notificationRaised"}, true},
        {"the holder's own revision built on a later sign-off ends the drift",
         {baseline(1, 0xA), revision(5, 1, 0xB), revision(5, 3, 0xB, std::string(key))}, {"notificationRaised", "notificationCleared"}, false},
        {"an older baseline report does not replace a newer one", {baseline(3, 0xA), baseline(2, 0xB), revision(5, 1, 0xA)}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& r : c.reports) {
            switch (r.op) {
            case Report::Op::Revision:
                f.center.note_design_revision(key, r.seq, r.holder, r.base, identity(r.id), "Kestrovin core");
                break;
            case Report::Op::Baseline:
                f.center.note_sign_off_baseline(key, r.seq, identity(r.id), std::nullopt, r.armed);
                break;
            case Report::Op::SignOff:
                f.center.record_sign_off(key, r.seq, r.base, identity(r.id), std::nullopt);
                break;
            case Report::Op::DismissDesign: {
                const auto listed = f.center.list();
                ASSERT_EQ(listed.size(), 1u);
                const auto dismissed = f.center.dismiss(listed[0].id);
                ASSERT_TRUE(dismissed.has_value());
                EXPECT_EQ(dismissed->key, std::optional<std::string>(std::string(key)));
                EXPECT_TRUE(f.center.design_drift_entry(key)->dismissed);
                break;
            }
            }
        }
        EXPECT_EQ(f.sink->types(), c.published);
        EXPECT_EQ(!f.center.list().empty(), c.listed);
    }
}

TEST(DesignDrift, TheNoticeCarriesTheProjectLabelAndOpensTheDesignChanges)
{
    Fixture f;
    f.center.note_armed_sign_off_baseline("designer-1", 1, identity(1), std::nullopt);
    f.center.note_design_revision("designer-1", 2, std::nullopt, 1, identity(2), "Kestrovin core");
    const auto events = f.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"type":"notificationRaised","id":1,"kind":"design",
        "title":"Design changed after sign-off",
        "body":"The design changed after you signed off. The build keeps following the signed version until you sign off the revision.",
        "project":"Kestrovin core","since":1700000123,"route":{"kind":"session","sessionId":"designer-1","view":"designChanges"}})"));
}

// A sink that reads the center from inside the hub's publish would deadlock if the center published
// while holding its own lock.
TEST(NotificationCenter, PublishesWithItsLockReleased)
{
    Fixture f;
    std::vector<std::size_t> seen_sizes;
    f.sink->set_during_send([&] { seen_sizes.push_back(f.center.list().size()); });
    EXPECT_TRUE(f.center.raise(NotificationKind::Budget, "global", "Spend cap reached", "", std::nullopt, Route {Route::SpendLimits {}}));
    EXPECT_TRUE(f.center.clear(NotificationKind::Budget, "global"));
    EXPECT_EQ(seen_sizes, (std::vector<std::size_t> {1, 0}));
}

// Eight threads raise and clear their own keys at once: the hub sees every change once, and the
// raised ids leave in the order the center assigned them.
TEST(NotificationCenter, ConcurrentChangesArePublishedOnceInChangeOrder)
{
    Fixture f;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&f, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const std::string key = std::to_string(t) + ":" + std::to_string(round);
                    EXPECT_TRUE(f.center.raise(NotificationKind::Escalation, key, "t", "", std::nullopt, Route {Route::Escalation {key}}));
                    if (round % 2 == 0) {
                        EXPECT_TRUE(f.center.clear(NotificationKind::Escalation, key));
                    }
                }
            });
        }
    }
    std::vector<std::uint64_t> raised;
    std::size_t cleared = 0;
    for (const auto& event : f.sink->events()) {
        if (event.at("type") == "notificationRaised") {
            raised.push_back(event.at("id").get<std::uint64_t>());
        } else {
            ++cleared;
        }
    }
    ASSERT_EQ(raised.size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_TRUE(std::is_sorted(raised.begin(), raised.end()));
    EXPECT_EQ(raised.front(), 1u);
    EXPECT_EQ(raised.back(), static_cast<std::uint64_t>(kThreads * kRounds));
    EXPECT_EQ(cleared, static_cast<std::size_t>(kThreads * kRounds / 2));
    EXPECT_EQ(f.center.list().size(), static_cast<std::size_t>(kThreads * kRounds / 2));
}

} // namespace
} // namespace vudivir_iduz::notification

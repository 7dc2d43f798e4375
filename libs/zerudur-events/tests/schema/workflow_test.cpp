// Workflow, project lifecycle, pause, permission posture and cloud events: the internally tagged
// review verdict, the enumerations with data, the pause decision's left-out session and the free
// JSON values carried for other subsystems. Single-threaded.
#include "schema/decode_cases.h"
#include "schema/samples.h"

#include <string>

namespace zerudur_events::schema::test {
namespace {

std::string reviewed(std::string verdict)
{
    return R"({"WorkflowReviewed":{"workflow_id":"w","revision":2,"verdict":)" + verdict + "}}";
}

TEST(WorkflowEvents, WrittenForms)
{
    ProjectId project { sample_uuid("0190f3a2-7b1c-7d4e-8f00-0000000000b2") };
    struct Case {
        std::string_view name;
        EventPayload payload;
        std::string expected;
    };
    const Case cases[] = {
        { "a pause of all work has three keys", PauseDecision { std::nullopt, std::nullopt, std::nullopt, true },
            R"({"PauseDecision":{"project":null,"workflow":null,"paused":true}})" },
        { "a session's pause puts session before paused", PauseDecision { project, "w", "s", false },
            R"({"PauseDecision":{"project":"0190f3a2-7b1c-7d4e-8f00-0000000000b2","workflow":"w","session":"s","paused":false}})" },
        { "an empty phase kind is still written", WorkflowPhaseEntered { "w", "p", "" }, R"({"WorkflowPhaseEntered":{"workflow_id":"w","phase":"p","kind":""}})" },
        { "a shared workspace", WorkflowWorkspaceBound { "w", std::nullopt }, R"({"WorkflowWorkspaceBound":{"workflow_id":"w","isolated":null}})" },
        { "an approval is the tag alone", WorkflowReviewed { "w", 2, ReviewVerdict { ReviewVerdict::Approved {} } }, reviewed(R"({"verdict":"approved"})") },
        { "a rejection lists its findings after the tag", WorkflowReviewed { "w", 2, ReviewVerdict { ReviewVerdict::Rejected { { "a" } } } },
            reviewed(R"({"verdict":"rejected","findings":["a"]})") },
        { "a completed phase is a bare name", WorkflowPhaseCompleted { "w", "p", PhaseOutcome { PhaseOutcome::Completed {} } },
            R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":"Completed"}})" },
        { "a skipped phase carries its reason", WorkflowPhaseCompleted { "w", "p", PhaseOutcome { PhaseOutcome::Skipped { "r" } } },
            R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":{"Skipped":{"reason":"r"}}}})" },
        { "a cancelled workflow names its phase", WorkflowEnded { "w", WorkflowEndState { WorkflowEndState::Cancelled { "p" } } },
            R"({"WorkflowEnded":{"workflow_id":"w","state":{"Cancelled":{"phase":"p"}}}})" },
        { "a created project", ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Created { "n", "/p" } } },
            R"({"ProjectLifecycleChanged":{"transition":{"Created":{"name":"n","path":"/p"}}}})" },
        { "an archived project", ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Archived {} } },
            R"({"ProjectLifecycleChanged":{"transition":"Archived"}})" },
        { "a posture change", PermissionPostureChanged { PermissionMode::RulesOnly, "safety-degrade" },
            R"({"PermissionPostureChanged":{"mode":"rules_only","origin":"safety-degrade"}})" },
        { "an artifact without a design", ArtifactCommitted { "w", "design", {}, Digest32 {}, std::nullopt },
            R"({"ArtifactCommitted":{"workflow_id":"w","kind":"design","paths":[],"content_hash":")" + std::string(64, '0') + R"(","design_source":null}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_or_fail(c.payload), c.expected);
    }
}

// What was read in another accepted form is written back in the one canonical form.
TEST(WorkflowEvents, RewrittenCanonically)
{
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        { "missing phase kind", R"({"WorkflowPhaseEntered":["w","p"]})", R"({"WorkflowPhaseEntered":{"workflow_id":"w","phase":"p","kind":""}})" },
        { "findings before the tag", reviewed(R"({"findings":["x"],"other":1,"verdict":"rejected"})"), reviewed(R"({"verdict":"rejected","findings":["x"]})") },
        { "approval carrying findings", reviewed(R"({"verdict":"approved","findings":["x"]})"), reviewed(R"({"verdict":"approved"})") },
        { "approval with findings of any shape", reviewed(R"({"findings":7,"findings":null,"verdict":"approved"})"), reviewed(R"({"verdict":"approved"})") },
        { "rejection in array form", reviewed(R"(["rejected",[]])"), reviewed(R"({"verdict":"rejected","findings":[]})") },
        { "approval in array form", reviewed(R"(["approved"])"), reviewed(R"({"verdict":"approved"})") },
        { "unit outcome in object form", R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":{"Completed":null}}})",
            R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":"Completed"}})" },
        { "failure reason in array form", R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":{"Failed":["r"]}}})",
            R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":{"Failed":{"reason":"r"}}}})" },
        { "deleted in object form", R"({"ProjectLifecycleChanged":{"transition":{"Deleted":null}}})", R"({"ProjectLifecycleChanged":{"transition":"Deleted"}})" },
        { "created in array form", R"({"ProjectLifecycleChanged":{"transition":{"Created":["n","/p"]}}})",
            R"({"ProjectLifecycleChanged":{"transition":{"Created":{"name":"n","path":"/p"}}}})" },
        { "pause without optional keys", R"({"PauseDecision":{"paused":true}})", R"({"PauseDecision":{"project":null,"workflow":null,"paused":true}})" },
        { "pause with a null session", R"({"PauseDecision":{"session":null,"paused":false,"workflow":null}})",
            R"({"PauseDecision":{"project":null,"workflow":null,"paused":false}})" },
        { "pause project in braces and upper case", R"({"PauseDecision":[")" "{0190F3A2-7B1C-7D4E-8F00-0000000000B2}" R"(",null,null,true]})",
            R"({"PauseDecision":{"project":"0190f3a2-7b1c-7d4e-8f00-0000000000b2","workflow":null,"paused":true}})" },
        { "phases objects sorted, repeated key keeps the last", R"({"WorkflowComposed":{"workflow_id":"w","revision":0,"phases":[{"b":1,"a":2,"b":3}]}})",
            R"({"WorkflowComposed":{"workflow_id":"w","revision":0,"phases":[{"a":2,"b":3}]}})" },
        { "phases null", R"({"WorkflowComposed":{"workflow_id":"w","revision":4294967295,"phases":null}})",
            R"({"WorkflowComposed":{"workflow_id":"w","revision":4294967295,"phases":null}})" },
        { "cloud event as a string", R"({"CloudRecorded":{"event":"x"}})", R"({"CloudRecorded":{"event":"x"}})" },
        { "cloud event numbers keep their form", R"({"CloudBoxLifecycleRecorded":[{"z":1.50,"y":-0,"x":-7,"w":1e2}]})",
            R"({"CloudBoxLifecycleRecorded":{"event":{"w":100.0,"x":-7,"y":-0.0,"z":1.5}}})" },
        { "artifact digest in upper case", R"({"ArtifactCommitted":["w","k",["a"],")" + std::string(64, 'A') + R"(",["d",-1]]})",
            R"({"ArtifactCommitted":{"workflow_id":"w","kind":"k","paths":["a"],"content_hash":")" + std::string(64, 'a')
                + R"(","design_source":{"designer":"d","design_seq":-1}}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_payload(c.input);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(encode_or_fail(*decoded), c.expected);
    }
}

TEST(WorkflowEvents, RefusedBodies)
{
    auto outcome = [](std::string value) { return R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":)" + value + "}}"; };
    auto ended = [](std::string value) { return R"({"WorkflowEnded":{"workflow_id":"w","state":)" + value + "}}"; };
    auto transition = [](std::string value) { return R"({"ProjectLifecycleChanged":{"transition":)" + value + "}}"; };
    const std::string pause_length = ", expected struct variant EventPayload::PauseDecision with 4 elements";
    const DecodeCase cases[] = {
        { "verdict missing", reviewed(R"({"findings":[]})"), "missing field `verdict`" },
        { "verdict twice", reviewed(R"({"verdict":"approved","verdict":"approved"})"), "duplicate field `verdict`" },
        { "verdict in other case", reviewed(R"({"verdict":"Approved"})"), "unknown variant `Approved`, expected `approved` or `rejected`" },
        { "verdict not a string", reviewed(R"({"verdict":1})"), "invalid type: integer `1`, expected variant identifier" },
        { "rejection without findings", reviewed(R"({"verdict":"rejected"})"), "missing field `findings`" },
        { "rejection with findings twice", reviewed(R"({"verdict":"rejected","findings":[],"findings":[]})"), "duplicate field `findings`" },
        { "findings not a list", reviewed(R"({"findings":"x","verdict":"rejected"})"), "invalid type: string \"x\", expected a sequence" },
        { "finding not a string", reviewed(R"({"verdict":"rejected","findings":[1.5]})"), "invalid type: floating point `1.5`, expected a string" },
        { "verdict as a bare string", reviewed(R"("approved")"), "invalid type: string \"approved\", expected internally tagged enum ReviewVerdict" },
        { "verdict as null", reviewed("null"), "invalid type: null, expected internally tagged enum ReviewVerdict" },
        { "verdict empty array", reviewed("[]"), "missing field `verdict`" },
        { "approval array with more", reviewed(R"(["approved",[]])"), "invalid length 1, expected 0 elements in sequence" },
        { "rejection array without findings", reviewed(R"(["rejected"])"), "invalid length 0, expected struct variant ReviewVerdict::Rejected with 1 element" },
        { "rejection array with two more", reviewed(R"(["rejected",[],[]])"), "invalid length 2, expected 1 element in sequence" },
        { "revision negative", R"({"WorkflowReviewed":["w",-1,{"verdict":"approved"}]})", "invalid value: integer `-1`, expected u32" },
        { "revision past u32", R"({"WorkflowComposed":["w",4294967296,null]})", "invalid value: integer `4294967296`, expected u32" },
        { "failed outcome as a bare name", outcome(R"("Failed")"), "invalid type: unit variant, expected struct variant" },
        { "failed outcome without reason", outcome(R"({"Failed":{}})"), "missing field `reason`" },
        { "unknown outcome", outcome(R"("Done")"), "unknown variant `Done`, expected one of `Completed`, `Failed`, `Skipped`" },
        { "outcome with a second key", outcome(R"({"Failed":{"reason":"r"},"Skipped":{"reason":"r"}})"), "expected value" },
        { "outcome as a number", outcome("3"), "expected value" },
        { "cancelled as a bare name", ended(R"("Cancelled")"), "invalid type: unit variant, expected struct variant" },
        { "cancelled without phase", ended(R"({"Cancelled":{}})"), "missing field `phase`" },
        { "unknown end state", ended(R"("Aborted")"), "unknown variant `Aborted`, expected `Completed` or `Cancelled`" },
        { "created as a bare name", transition(R"("Created")"), "invalid type: unit variant, expected struct variant" },
        { "created without path", transition(R"({"Created":{"name":"n"}})"), "missing field `path`" },
        { "created without name", transition(R"({"Created":{"path":"p"}})"), "missing field `name`" },
        { "deleted with an empty object", transition(R"({"Deleted":{}})"), "invalid type: map, expected unit" },
        { "transition in lower case", transition(R"("archived")"), "unknown variant `archived`, expected one of `Created`, `Archived`, `Unarchived`, `Deleted`" },
        { "pause without paused", R"({"PauseDecision":{"project":null,"workflow":null,"session":"s"}})", "missing field `paused`" },
        { "pause array of four", R"({"PauseDecision":[null,null,null,true]})", "" },
        { "pause array of three ending in the session", R"({"PauseDecision":[null,null,"s"]})", "invalid length 3" + pause_length },
        { "pause array of two", R"({"PauseDecision":[null,null]})", "invalid length 3" + pause_length },
        { "pause array of one", R"({"PauseDecision":[null]})", "invalid length 1" + pause_length },
        { "pause array without session slot", R"({"PauseDecision":[null,null,true]})", "invalid type: boolean `true`, expected a string" },
        { "pause project not a uuid", R"({"PauseDecision":{"project":5,"paused":true}})", "invalid type: integer `5`, expected a formatted UUID string" },
        { "pause session twice", R"({"PauseDecision":{"session":null,"session":"s","paused":true}})", "duplicate field `session`" },
        { "paused not a boolean", R"({"PauseDecision":{"paused":1}})", "invalid type: integer `1`, expected a boolean" },
        { "parked handles null", R"({"PauseParkedSessions":{"handles":null}})", "invalid type: null, expected a sequence" },
        { "parked handles missing", R"({"PauseParkedSessions":{}})", "missing field `handles`" },
        { "parked list as the whole body", R"({"PauseParkedSessions":["a","b"]})", "invalid type: string \"a\", expected a sequence" },
        { "parked list in array form", R"({"PauseParkedSessions":[["a","b"]]})", "" },
        { "posture mode capitalised", R"({"PermissionPostureChanged":{"mode":"Auto","origin":"desktop"}})",
            "unknown variant `Auto`, expected one of `auto`, `rules_only`, `accept_all`" },
        { "cloud event missing", R"({"CloudRecorded":{}})", "missing field `event`" },
        { "phase entered array of one", R"({"WorkflowPhaseEntered":["w"]})", "invalid length 1, expected struct variant EventPayload::WorkflowPhaseEntered with 3 elements" },
        { "phase entered without phase", R"({"WorkflowPhaseEntered":{"workflow_id":"w"}})", "missing field `phase`" },
        { "phase entered kind null", R"({"WorkflowPhaseEntered":{"workflow_id":"w","phase":"p","kind":null}})", "invalid type: null, expected a string" },
        { "artifact array of four", R"({"ArtifactCommitted":["w","k",[],")" + std::string(64, '0') + R"("]})",
            "invalid length 4, expected struct variant EventPayload::ArtifactCommitted with 5 elements" },
        { "artifact without paths", R"({"ArtifactCommitted":{"workflow_id":"w","kind":"k"}})", "missing field `paths`" },
        { "artifact digest of 65 digits", R"({"ArtifactCommitted":["w","k",[],")" + std::string(65, '0') + R"(",null]})", "Odd number of digits" },
        { "design source seq fraction", R"({"ArtifactCommitted":["w","k",[],")" + std::string(64, '0') + R"(",["d",1.0]]})",
            "invalid type: floating point `1.0`, expected i64" },
        { "isolated without base commit", R"({"WorkflowWorkspaceBound":{"workflow_id":"w","isolated":{"worktree_dir":"d","branch":"b","target_branch":"t"}}})",
            "missing field `base_commit`" },
        { "isolated in array form", R"({"WorkflowWorkspaceBound":{"workflow_id":"w","isolated":["d","b","t","c"]}})", "" },
        { "isolated of wrong type", R"({"WorkflowWorkspaceBound":{"workflow_id":"w","isolated":"d"}})", "invalid type: string \"d\", expected struct IsolatedWorkflowWorkspace" },
    };
    expect_decode_cases(cases);
}

} // namespace
} // namespace zerudur_events::schema::test

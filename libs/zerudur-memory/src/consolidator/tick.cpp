#include "zerudur_memory/consolidator/tick.h"

#include "zerudur_memory/consolidator/prompts.h"
#include "zerudur_memory/writer.h"

#include "vaziror_ururu/memory/submit_tools.h"

#include "platform/log.h"
#include "platform/time.h"
#include "platform/uuid.h"

#include <fmt/core.h>

namespace zerudur_memory::consolidator {

namespace {

using zerudur_events::schema::EventPayload;
using Events = std::vector<EventPayload>;
using OutputKind = vaziror_ururu::memory::ConsolidatorOutputErrorKind;

constexpr std::string_view kRuntimeTarget = "zerudur_runtime";
constexpr std::string_view kConsolidatorTarget = "zerudur_memory::consolidator";
constexpr std::string_view kRevalidationPrefix = "a submission the submit tool accepted failed re-validation: ";

std::vector<std::string> agent_names_of(const TickContext& context, std::string_view scope)
{
    return context.agent_names ? context.agent_names(scope) : std::vector<std::string> {};
}

std::vector<std::shared_ptr<const vaziror_ururu::Tool>> tools_for(const TickContext& context, std::string_view scope,
    std::shared_ptr<const vaziror_ururu::Tool> submit, std::shared_ptr<vaziror_ururu::memory::RetrievedLongIds> retrieved)
{
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> tools;
    if (context.extra_tools)
        tools = context.extra_tools(scope, std::move(retrieved));
    tools.push_back(std::move(submit));
    return tools;
}

ConsolidatorOutputError store_error(const MemoryError& error) { return to_output_error(error); }

std::int64_t now_of(const TickContext& context) { return context.clock ? context.clock() : platform::now_epoch_micros(); }

// Settles a claim after a failed or refused run, then yields one aborted event; a failed release is
// the pass's error instead.
PassResult abort_claim(const TickContext& context, const ConsolidationClaim& claim, std::string_view worker_id, std::int64_t now, bool charge,
    std::string reason)
{
    auto released = charge ? record_claim_failure(*context.store, claim.claim_id, worker_id, now)
                           : fail_claim(*context.store, claim.claim_id, worker_id, now);
    if (!released)
        return std::unexpected(store_error(released.error()));
    return consolidation_aborted_events(claim.claim_id, std::move(reason));
}

std::expected<Events, FinalPassFailure> abort_drain_with_event(const TickContext& context, const FinalDrain& drain, std::string reason,
    std::int64_t finished_at, bool keep_bound)
{
    if (auto aborted = abort_drain(*context.store, drain.drain_id, finished_at, keep_bound); !aborted)
        return std::unexpected(FinalPassFailure { store_error(aborted.error()), keep_bound });
    return Events { EventPayload { zerudur_events::schema::ConsolidationAborted {
        .claim_id = std::nullopt, .drain_id = drain.drain_id, .reason = std::move(reason) } } };
}

} // namespace

PassResult run_pre_pass(const TickContext& context, std::string_view project_scope, std::string_view worker_id, std::int64_t now,
    const platform::CancellationToken& cancel)
{
    auto& store = *context.store;
    auto taken = claim_next_pre_claim(store, project_scope, worker_id, now);
    if (!taken)
        return std::unexpected(store_error(taken.error()));
    if (!*taken)
        return Events {};
    const auto claim = **taken;
    auto batch = load_claim_batch(store, claim);
    if (!batch)
        return std::unexpected(store_error(batch.error()));
    if (batch->empty())
        return abort_claim(context, claim, worker_id, now, false, "empty short batch");

    auto names = agent_names_of(context, claim.project_scope);
    auto submit = std::make_shared<const vaziror_ururu::memory::SubmitPreDraftsTool>(claim.project_scope, *batch, names);
    OneshotContext oneshot { .tools = tools_for(context, claim.project_scope, submit, std::make_shared<vaziror_ururu::memory::RetrievedLongIds>()),
        .tool_context = context.tool_context, .gate = context.gate };
    auto store_handle = context.store;
    std::string claim_id = claim.claim_id;
    std::string worker = std::string(worker_id);
    oneshot.lease_check = [store_handle, claim_id, worker, clock = context.clock]() -> std::expected<void, std::string> {
        auto held = heartbeat_claim(*store_handle, claim_id, worker, clock ? clock() : platform::now_epoch_micros());
        if (!held)
            return std::unexpected("claim heartbeat could not reach the store: " + held.error().to_string());
        if (!*held)
            return std::unexpected(fmt::format("claim `{}` is no longer held by `{}` — it lapsed and was re-claimed", claim_id, worker));
        return {};
    };
    if (auto marked = mark_claim_retry_unsafe(store, claim.claim_id, worker_id); !marked)
        return std::unexpected(store_error(marked.error()));

    auto model = context.model(claim.project_scope);
    auto submission = oneshot_model_call(build_pre_pass_input(claim.project_scope, *batch), *model, std::string(pre_consolidator_prompt()), oneshot,
        vaziror_ururu::memory::kSubmitPreDraftsName, cancel);
    if (!submission) {
        const auto& error = submission.error();
        bool charge = error.kind != OneshotErrorKind::ContentFiltered;
        return abort_claim(context, claim, worker_id, now, charge, consolidation_abort_reason(error));
    }
    auto accepted = vaziror_ururu::memory::validate_pre_submission(*submission, claim.project_scope, *batch, names);
    if (!accepted)
        return abort_claim(context, claim, worker_id, now, true, std::string(kRevalidationPrefix) + accepted.error().revalidation_text());
    auto committed = commit_pre_claim(store, claim, worker_id, accepted->output.memories, accepted->output.discarded_short_ids, now);
    if (!committed) {
        if (auto released = record_claim_failure(store, claim.claim_id, worker_id, now); !released)
            platform::log::warn(kConsolidatorTarget, "failed to release the pre-consolidator claim after its commit failed",
                { { "claim_id", claim.claim_id }, { "worker_id", worker_id }, { "error", released.error().to_string() } });
        return std::unexpected(store_error(committed.error()));
    }
    if (!*committed)
        return consolidation_aborted_events(claim.claim_id, "claim reassigned during pre-consolidation");
    Events events { EventPayload { zerudur_events::schema::PreConsolidatorClaimed {
        .claim_id = claim.claim_id, .worker_id = std::string(worker_id), .short_id_lo = claim.short_id_lo, .short_id_hi = claim.short_id_hi } } };
    for (auto& draft : **committed)
        events.push_back(EventPayload { std::move(draft) });
    return events;
}

std::expected<Events, FinalPassFailure> run_final_pass(const TickContext& context, const FinalDrain& drain, std::string_view worker_id,
    const platform::CancellationToken& cancel)
{
    auto& store = *context.store;
    auto now = now_of(context);
    auto fail = [](ConsolidatorOutputError error) { return std::unexpected(FinalPassFailure { std::move(error), false }); };
    auto drafts = load_pending_drafts(store, drain.drain_id);
    if (!drafts)
        return fail(store_error(drafts.error()));
    auto index = existing_long_index(store, drain.project_scope);
    if (!index)
        return fail(store_error(index.error()));
    if (drafts->empty())
        return abort_drain_with_event(context, drain, "nothing to finalize", now, false);

    auto names = agent_names_of(context, drain.project_scope);
    auto retrieved = std::make_shared<vaziror_ururu::memory::RetrievedLongIds>();
    auto reach = std::make_shared<const StoreLongMemoryReach>(context.store);
    auto submit = std::make_shared<const vaziror_ururu::memory::SubmitFinalCommitsTool>(reach, drain.project_scope, *drafts, retrieved, names);
    OneshotContext oneshot { .tools = tools_for(context, drain.project_scope, submit, retrieved), .tool_context = context.tool_context, .gate = context.gate };
    if (auto marked = mark_drain_retry_unsafe(store, drain.drain_id); !marked)
        return fail(store_error(marked.error()));

    auto model = context.model(drain.project_scope);
    auto submission = oneshot_model_call(build_final_pass_input(drain.project_scope, *drafts, *index), *model, std::string(final_pass_prompt()),
        oneshot, vaziror_ururu::memory::kSubmitFinalCommitsName, cancel);
    if (!submission) {
        bool keep_bound = submission.error().kind == OneshotErrorKind::ContentFiltered;
        return abort_drain_with_event(context, drain, consolidation_abort_reason(submission.error()), now, keep_bound);
    }
    auto accepted = vaziror_ururu::memory::validate_final_submission(*submission, drain.project_scope, *drafts, names, *retrieved, *reach);
    if (!accepted)
        return abort_drain_with_event(context, drain, std::string(kRevalidationPrefix) + accepted.error().revalidation_text(), now, false);

    auto plan = build_commit_plan(drain, accepted->kept, *drafts, accepted->output.commits, context.archive_folder, worker_id, now);
    std::vector<std::string> texts;
    for (const auto& memory : plan.kept)
        texts.push_back(memory.content);
    std::vector<KeptVector> vectors(texts.size());
    if (!texts.empty()) {
        auto embedded = context.embed(texts, worker_id, writer::project_of_scope(drain.project_scope));
        if (!embedded)
            return fail(ConsolidatorOutputError::with_text(OutputKind::Router, embedded.error()));
        vectors = std::move(*embedded);
        vectors.resize(texts.size());
    }
    auto counts = commit_final_drain(store, plan, vectors);
    if (!counts)
        return fail(counts.error());
    return Events { EventPayload { zerudur_events::schema::ConsolidationFinalized { .drain_id = drain.drain_id,
        .produced_long_count = static_cast<std::uint32_t>(counts->produced_long),
        .superseded_long_count = static_cast<std::uint32_t>(counts->superseded_long),
        .llm_call_id = plan.llm_call_id } } };
}

void persist_consolidator_events(const TickContext& context, const Events& events, std::string_view step)
{
    if (!context.append)
        return;
    for (const auto& event : events)
        if (auto appended = context.append(event); !appended) {
            platform::log::warn(kRuntimeTarget, step, { { "error", appended.error() } });
            return;
        }
}

void dispatch_consolidation(const TickContext& context, std::string_view project_scope, const platform::CancellationToken& cancel)
{
    auto worker_id = fmt::format("consolidator:{}:{}", project_scope, platform::new_uuid_v7().to_string());
    auto now = now_of(context);
    PassResult pre = Events {};
    auto swept = revert_stale_claims(*context.store, now - kStaleClaimAgeMicros, now);
    if (!swept) {
        pre = std::unexpected(store_error(swept.error()));
    } else {
        if (swept->failed > 0)
            platform::log::warn(kConsolidatorTarget,
                "the live consolidation sweep failed retry-unsafe stale claims whose provider-call outcome was ambiguous",
                { { "claims_requeued", swept->requeued }, { "claims_failed", swept->failed } });
        else if (swept->requeued > 0)
            platform::log::info(kConsolidatorTarget, "the live consolidation sweep reclaimed stale claims", { { "claims_requeued", swept->requeued } });
        pre = run_pre_pass(context, project_scope, worker_id, now, cancel);
    }
    if (!pre)
        platform::log::warn(kRuntimeTarget, "pre-consolidator tick failed", { { "error", pre.error().display() } });
    else
        persist_consolidator_events(context, *pre, "persist pre-consolidator events");

    auto drain = try_begin_drain(*context.store, project_scope, fmt::format("consolidator:{}", project_scope), now_of(context));
    if (!drain) {
        platform::log::warn(kRuntimeTarget, "final-pass tick failed", { { "error", store_error(drain.error()).display() } });
        return;
    }
    if (!*drain)
        return;
    auto final_events = run_final_pass(context, **drain, worker_id, cancel);
    if (final_events) {
        persist_consolidator_events(context, *final_events, "persist final-pass events");
        return;
    }
    if (auto released = abort_drain(*context.store, (*drain)->drain_id, now_of(context), final_events.error().keep_bound); !released)
        platform::log::warn(kConsolidatorTarget, "failed to release the drain lock after a final-pass error; boot recovery will reap it",
            { { "drain_id", (*drain)->drain_id }, { "error", released.error().to_string() } });
    platform::log::warn(kRuntimeTarget, "final-pass tick failed", { { "error", final_events.error().error.display() } });
}

ConsolidatorDispatcher::ConsolidatorDispatcher(TickContext context, std::size_t permits)
    : m_context(std::move(context))
    , m_semaphore(permits)
{
}

ConsolidatorDispatcher::~ConsolidatorDispatcher()
{
    m_semaphore.close();
    auto ticks = m_ticks.with_lock([](auto& running) { return std::move(running); });
    for (auto& tick : ticks)
        tick.request_stop();
    for (auto& tick : ticks)
        if (auto joined = tick.join(); !joined)
            platform::log::error(kRuntimeTarget, "detached background task panicked", { { "task", "consolidator-tick" }, { "error", joined.error().to_string() } });
}

void ConsolidatorDispatcher::start_tick(std::string project_scope)
{
    // Ended ticks are joined here, outside the lock, so the list only holds running ones.
    auto finished = m_ticks.with_lock([](auto& running) {
        std::list<platform::Task> done;
        for (auto it = running.begin(); it != running.end();) {
            auto next = std::next(it);
            if (it->is_finished())
                done.splice(done.end(), running, it);
            it = next;
        }
        return done;
    });
    for (auto& tick : finished)
        if (auto joined = tick.join(); !joined)
            platform::log::error(kRuntimeTarget, "detached background task panicked", { { "task", "consolidator-tick" }, { "error", joined.error().to_string() } });

    auto task = platform::Task::spawn("consolidator-tick", [this, scope = std::move(project_scope)](std::stop_token stop) {
        auto permit = m_semaphore.acquire(stop);
        if (!permit)
            return;
        auto cancel = platform::CancellationToken::child_of(stop);
        try {
            dispatch_consolidation(m_context, scope, cancel);
        } catch (...) {
            platform::log::error(kRuntimeTarget, "detached background task panicked",
                { { "task", "consolidator-tick" }, { "error", platform::current_exception_text() } });
        }
    });
    m_ticks.with_lock([&](auto& running) { running.push_back(std::move(task)); });
}

void ConsolidatorDispatcher::wait_idle_for_testing()
{
    while (true) {
        auto all_done = m_ticks.with_lock([](auto& running) {
            for (auto& tick : running)
                if (!tick.is_finished())
                    return false;
            return true;
        });
        if (all_done)
            return;
        auto first = m_ticks.with_lock([](auto& running) { return running.empty() ? nullptr : &running.front(); });
        if (first)
            static_cast<void>(first->wait_finished_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
}

} // namespace zerudur_memory::consolidator

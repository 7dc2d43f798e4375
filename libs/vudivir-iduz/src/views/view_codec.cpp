#include "vudivir_iduz/views/view_codec.h"

#include "views/view_tables.h"

namespace vudivir_iduz::views {

namespace {

using namespace tables;

// The one table of each record.
template <typename Record>
constexpr const auto& codec_of();
template <> constexpr const auto& codec_of<le::PauseTarget>() { return kPauseTarget; }
template <> constexpr const auto& codec_of<le::ProjectPauseReason>() { return kProjectPauseReason; }
template <> constexpr const auto& codec_of<le::OperatorPauseDecision>() { return kOperatorDecision; }
template <> constexpr const auto& codec_of<le::BudgetHold>() { return kBudgetHold; }
template <> constexpr const auto& codec_of<le::MaintenanceHold>() { return kMaintenanceHold; }
template <> constexpr const auto& codec_of<le::PauseStateView>() { return kPauseState; }
template <> constexpr const auto& codec_of<le::ProjectView>() { return kProjectView; }
template <> constexpr const auto& codec_of<le::ConversationView>() { return kConversationView; }
template <> constexpr const auto& codec_of<le::QuestionView>() { return kQuestion; }
template <> constexpr const auto& codec_of<le::AnswerView>() { return kAnswer; }
template <> constexpr const auto& codec_of<PlanUsageWindow>() { return kPlanUsageWindow; }
template <> constexpr const auto& codec_of<PlanUsageFamily>() { return kPlanUsageFamily; }
template <> constexpr const auto& codec_of<PlanCredits>() { return kPlanCredits; }
template <> constexpr const auto& codec_of<PlanUsageView>() { return kPlanUsage; }
template <> constexpr const auto& codec_of<DesignNodeView>() { return kDesignNode; }

} // namespace

template <typename Record>
std::expected<std::string, live_event::LiveEncodeError> encode_view(const Record& record)
{
    return encode_interface(record, codec_of<Record>());
}

template <typename Record>
std::expected<Record, platform::codec::CodecError> decode_view(std::string_view json)
{
    return decode_whole_text(json, codec_of<Record>());
}

// The records this codec serves; each has its table above.
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::PauseTarget>(const live_event::PauseTarget&);
template std::expected<live_event::PauseTarget, platform::codec::CodecError> decode_view<live_event::PauseTarget>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::ProjectPauseReason>(const live_event::ProjectPauseReason&);
template std::expected<live_event::ProjectPauseReason, platform::codec::CodecError> decode_view<live_event::ProjectPauseReason>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::OperatorPauseDecision>(const live_event::OperatorPauseDecision&);
template std::expected<live_event::OperatorPauseDecision, platform::codec::CodecError> decode_view<live_event::OperatorPauseDecision>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::BudgetHold>(const live_event::BudgetHold&);
template std::expected<live_event::BudgetHold, platform::codec::CodecError> decode_view<live_event::BudgetHold>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::MaintenanceHold>(const live_event::MaintenanceHold&);
template std::expected<live_event::MaintenanceHold, platform::codec::CodecError> decode_view<live_event::MaintenanceHold>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::PauseStateView>(const live_event::PauseStateView&);
template std::expected<live_event::PauseStateView, platform::codec::CodecError> decode_view<live_event::PauseStateView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::ProjectView>(const live_event::ProjectView&);
template std::expected<live_event::ProjectView, platform::codec::CodecError> decode_view<live_event::ProjectView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::ConversationView>(const live_event::ConversationView&);
template std::expected<live_event::ConversationView, platform::codec::CodecError> decode_view<live_event::ConversationView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::QuestionView>(const live_event::QuestionView&);
template std::expected<live_event::QuestionView, platform::codec::CodecError> decode_view<live_event::QuestionView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::AnswerView>(const live_event::AnswerView&);
template std::expected<live_event::AnswerView, platform::codec::CodecError> decode_view<live_event::AnswerView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanUsageWindow>(const PlanUsageWindow&);
template std::expected<PlanUsageWindow, platform::codec::CodecError> decode_view<PlanUsageWindow>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanUsageFamily>(const PlanUsageFamily&);
template std::expected<PlanUsageFamily, platform::codec::CodecError> decode_view<PlanUsageFamily>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanCredits>(const PlanCredits&);
template std::expected<PlanCredits, platform::codec::CodecError> decode_view<PlanCredits>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanUsageView>(const PlanUsageView&);
template std::expected<PlanUsageView, platform::codec::CodecError> decode_view<PlanUsageView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<DesignNodeView>(const DesignNodeView&);
template std::expected<DesignNodeView, platform::codec::CodecError> decode_view<DesignNodeView>(std::string_view);

std::expected<live_event::EncodedJson, live_event::LiveEncodeError> encode_plan_usage(const PlanUsageView& usage)
{
    auto text = KV_TRY(encode_view(usage));
    return live_event::EncodedJson {std::move(text)};
}

DesignRollupCounts rollup_counts_of(const zerudur_events::design::DesignRollup& rollup)
{
    return {.needs_you = rollup.open_calls, .changed = rollup.changed, .assumed = rollup.assumed};
}

DesignNodeView design_node_view_of(const zerudur_events::schema::DesignNode& node, const zerudur_events::design::DesignRollup& rollup)
{
    DesignNodeView view;
    static_cast<zerudur_events::schema::DesignNode&>(view) = node;
    view.rollup = rollup_counts_of(rollup);
    return view;
}

} // namespace vudivir_iduz::views

#include "vudivir_iduz/views/view_codec.h"

#include "views/record_tables.h"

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

// Records of command replies and live events, each with its table in record_tables.h.
constexpr RecordCodec kEscalationContextCodec {&kEscalationContextTable};
constexpr RecordCodec kParkedEscalationCodec {&kParkedEscalationTable};
constexpr RecordCodec kOpenQuestionGroupCodec {&kOpenQuestionGroupTable};
constexpr RecordCodec kInboxEntryCodec {&kInboxEntryTable};
constexpr RecordCodec kSessionListEntryCodec {&kSessionListEntryTable};
constexpr RecordCodec kNotificationCodec {&kNotificationTable};
constexpr RecordCodec kRouteAvailabilityCodec {&kRouteAvailabilityTable};
constexpr RecordCodec kUpdaterErrorCodec {&kUpdaterErrorTable};
constexpr RecordCodec kMemoryErrorCodec {&kMemoryErrorTable};
constexpr RecordCodec kSessionModelErrorCodec {&kSessionModelErrorTable};
constexpr RecordCodec kRoleBindingViewCodec {&kRoleBindingViewTable};
constexpr RecordCodec kChatPostureCodec {&kChatPostureTable};
constexpr RecordCodec kPermissionModeViewCodec {&kPermissionModeViewTable};
constexpr RecordCodec kCatalogModelCodec {&kCatalogModelTable};
constexpr RecordCodec kPlanModelFailureCodec {&kPlanModelFailureTable};
constexpr RecordCodec kPlanModelListCodec {&kPlanModelListTable};
constexpr RecordCodec kSubtreeSpendCodec {&kSubtreeSpendTable};
constexpr RecordCodec kProjectSpendCodec {&kProjectSpendTable};
constexpr RecordCodec kModelSpendCodec {&kModelSpendTable};
constexpr RecordCodec kRoleSpendCodec {&kRoleSpendTable};
constexpr RecordCodec kWorkflowSpendCodec {&kWorkflowSpendTable};
constexpr RecordCodec kDailySpendCodec {&kDailySpendTable};
constexpr RecordCodec kSpendReportCodec {&kSpendReportTable};

template <> constexpr const auto& codec_of<EscalationContext>() { return kEscalationContextCodec; }
template <> constexpr const auto& codec_of<EscalationRecord>() { return kEscalationRecord; }
template <> constexpr const auto& codec_of<ParkedEscalation>() { return kParkedEscalationCodec; }
template <> constexpr const auto& codec_of<OpenQuestionGroup>() { return kOpenQuestionGroupCodec; }
template <> constexpr const auto& codec_of<le::EscalationInboxEntry>() { return kInboxEntryCodec; }
template <> constexpr const auto& codec_of<le::LiveSessionView>() { return kSessionListEntryCodec; }
template <> constexpr const auto& codec_of<le::NotificationRoute>() { return kNotificationRoute; }
template <> constexpr const auto& codec_of<le::NotificationRecord>() { return kNotificationCodec; }
template <> constexpr const auto& codec_of<le::WorkflowRouteAvailabilityChanged>() { return kRouteAvailabilityCodec; }
template <> constexpr const auto& codec_of<UpdaterIpcError>() { return kUpdaterErrorCodec; }
template <> constexpr const auto& codec_of<MemoryIpcError>() { return kMemoryErrorCodec; }
template <> constexpr const auto& codec_of<SessionModelIpcError>() { return kSessionModelErrorCodec; }
template <> constexpr const auto& codec_of<redozuv_ivadidad::ModelBinding>() { return kModelBinding; }
template <> constexpr const auto& codec_of<RoleBindingView>() { return kRoleBindingViewCodec; }
template <> constexpr const auto& codec_of<ChatPermissionPosture>() { return kChatPostureCodec; }
template <> constexpr const auto& codec_of<SessionPermissionModeView>() { return kPermissionModeViewCodec; }
template <> constexpr const auto& codec_of<redozuv_ivadidad::models_catalog::CatalogModel>() { return kCatalogModelCodec; }
template <> constexpr const auto& codec_of<PlanModelFailure>() { return kPlanModelFailureCodec; }
template <> constexpr const auto& codec_of<PlanModelList>() { return kPlanModelListCodec; }
template <> constexpr const auto& codec_of<AnalyticsWindow>() { return kAnalyticsWindow; }
template <> constexpr const auto& codec_of<SpendTotals>() { return kSpendTotals; }
template <> constexpr const auto& codec_of<SubtreeSpend>() { return kSubtreeSpendCodec; }
template <> constexpr const auto& codec_of<ProjectSpend>() { return kProjectSpendCodec; }
template <> constexpr const auto& codec_of<ModelSpend>() { return kModelSpendCodec; }
template <> constexpr const auto& codec_of<RoleSpend>() { return kRoleSpendCodec; }
template <> constexpr const auto& codec_of<WorkflowSpend>() { return kWorkflowSpendCodec; }
template <> constexpr const auto& codec_of<DailySpend>() { return kDailySpendCodec; }
template <> constexpr const auto& codec_of<SpendReport>() { return kSpendReportCodec; }
template <> constexpr const auto& codec_of<state::BootNotice>() { return kBootNotice; }
constexpr RecordCodec kPresetViewCodec {&kPresetViewTable};
constexpr RecordCodec kDataPolicyCodec {&kDataPolicyTable};
constexpr RecordCodec kEndpointViewCodec {&kEndpointViewTable};
template <> constexpr const auto& codec_of<PresetView>() { return kPresetViewCodec; }
template <> constexpr const auto& codec_of<EndpointDataPolicy>() { return kDataPolicyCodec; }
template <> constexpr const auto& codec_of<EndpointView>() { return kEndpointViewCodec; }
constexpr RecordCodec kRoleBindingSetResultCodec {&kRoleBindingSetResultTable};
constexpr RecordCodec kDesignCommitStateCodec {&kDesignCommitStateTable};
constexpr RecordCodec kDesignViewCodec {&kDesignViewTable};
constexpr RecordCodec kDesignChangeSetCodec {&kDesignChangeSetTable};
constexpr RecordCodec kUpdateCheckResultCodec {&kUpdateCheckResultTable};
template <> constexpr const auto& codec_of<RoleBindingSetResult>() { return kRoleBindingSetResultCodec; }
template <> constexpr const auto& codec_of<DesignCommitState>() { return kDesignCommitStateCodec; }
template <> constexpr const auto& codec_of<DesignView>() { return kDesignViewCodec; }
template <> constexpr const auto& codec_of<DesignChangeSet>() { return kDesignChangeSetCodec; }
template <> constexpr const auto& codec_of<SignOffStage>() { return kSignOffStage; }
template <> constexpr const auto& codec_of<UpdateCheckResult>() { return kUpdateCheckResultCodec; }

// The value form read back from the text form: a reader's objects keep their keys in byte order.
std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> value_of_text(std::expected<std::string, live_event::LiveEncodeError> text)
{
    auto encoded = KV_TRY(std::move(text));
    auto value = decode_whole_text(encoded, kJsonValue);
    if (!value)
        return std::unexpected(live_event::LiveEncodeError {.kind = live_event::LiveEncodeErrorKind::MalformedNested, .field = {}});
    return std::move(*value);
}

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

template <typename Record>
std::expected<std::string, live_event::LiveEncodeError> encode_view_list(const std::vector<Record>& records)
{
    return encode_interface(records, list(codec_of<Record>()));
}

template <typename Record>
std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value(const Record& record)
{
    return value_of_text(encode_view(record));
}

template <typename Record>
std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value(const std::vector<Record>& records)
{
    return value_of_text(encode_view_list(records));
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
template std::expected<std::string, live_event::LiveEncodeError> encode_view<RoleBindingSetResult>(const RoleBindingSetResult&);
template std::expected<RoleBindingSetResult, platform::codec::CodecError> decode_view<RoleBindingSetResult>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<RoleBindingSetResult>(const std::vector<RoleBindingSetResult>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<RoleBindingSetResult>(const RoleBindingSetResult&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<RoleBindingSetResult>(const std::vector<RoleBindingSetResult>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<DesignCommitState>(const DesignCommitState&);
template std::expected<DesignCommitState, platform::codec::CodecError> decode_view<DesignCommitState>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<DesignCommitState>(const std::vector<DesignCommitState>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<DesignCommitState>(const DesignCommitState&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<DesignCommitState>(const std::vector<DesignCommitState>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<DesignView>(const DesignView&);
template std::expected<DesignView, platform::codec::CodecError> decode_view<DesignView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<DesignView>(const std::vector<DesignView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<DesignView>(const DesignView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<DesignView>(const std::vector<DesignView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<DesignChangeSet>(const DesignChangeSet&);
template std::expected<DesignChangeSet, platform::codec::CodecError> decode_view<DesignChangeSet>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<DesignChangeSet>(const std::vector<DesignChangeSet>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<DesignChangeSet>(const DesignChangeSet&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<DesignChangeSet>(const std::vector<DesignChangeSet>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SignOffStage>(const SignOffStage&);
template std::expected<SignOffStage, platform::codec::CodecError> decode_view<SignOffStage>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SignOffStage>(const std::vector<SignOffStage>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SignOffStage>(const SignOffStage&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SignOffStage>(const std::vector<SignOffStage>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<UpdateCheckResult>(const UpdateCheckResult&);
template std::expected<UpdateCheckResult, platform::codec::CodecError> decode_view<UpdateCheckResult>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<UpdateCheckResult>(const std::vector<UpdateCheckResult>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<UpdateCheckResult>(const UpdateCheckResult&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<UpdateCheckResult>(const std::vector<UpdateCheckResult>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PresetView>(const PresetView&);
template std::expected<PresetView, platform::codec::CodecError> decode_view<PresetView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PresetView>(const std::vector<PresetView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PresetView>(const PresetView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PresetView>(const std::vector<PresetView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<EndpointDataPolicy>(const EndpointDataPolicy&);
template std::expected<EndpointDataPolicy, platform::codec::CodecError> decode_view<EndpointDataPolicy>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<EndpointDataPolicy>(const std::vector<EndpointDataPolicy>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<EndpointDataPolicy>(const EndpointDataPolicy&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<EndpointDataPolicy>(const std::vector<EndpointDataPolicy>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<EndpointView>(const EndpointView&);
template std::expected<EndpointView, platform::codec::CodecError> decode_view<EndpointView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<EndpointView>(const std::vector<EndpointView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<EndpointView>(const EndpointView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<EndpointView>(const std::vector<EndpointView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<state::BootNotice>(const state::BootNotice&);
template std::expected<state::BootNotice, platform::codec::CodecError> decode_view<state::BootNotice>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<state::BootNotice>(const std::vector<state::BootNotice>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<state::BootNotice>(const state::BootNotice&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<state::BootNotice>(const std::vector<state::BootNotice>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<EscalationContext>(const EscalationContext&);
template std::expected<EscalationContext, platform::codec::CodecError> decode_view<EscalationContext>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<EscalationRecord>(const EscalationRecord&);
template std::expected<EscalationRecord, platform::codec::CodecError> decode_view<EscalationRecord>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<ParkedEscalation>(const ParkedEscalation&);
template std::expected<ParkedEscalation, platform::codec::CodecError> decode_view<ParkedEscalation>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<OpenQuestionGroup>(const OpenQuestionGroup&);
template std::expected<OpenQuestionGroup, platform::codec::CodecError> decode_view<OpenQuestionGroup>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::EscalationInboxEntry>(const live_event::EscalationInboxEntry&);
template std::expected<live_event::EscalationInboxEntry, platform::codec::CodecError> decode_view<live_event::EscalationInboxEntry>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::LiveSessionView>(const live_event::LiveSessionView&);
template std::expected<live_event::LiveSessionView, platform::codec::CodecError> decode_view<live_event::LiveSessionView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::NotificationRoute>(const live_event::NotificationRoute&);
template std::expected<live_event::NotificationRoute, platform::codec::CodecError> decode_view<live_event::NotificationRoute>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::NotificationRecord>(const live_event::NotificationRecord&);
template std::expected<live_event::NotificationRecord, platform::codec::CodecError> decode_view<live_event::NotificationRecord>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<live_event::WorkflowRouteAvailabilityChanged>(const live_event::WorkflowRouteAvailabilityChanged&);
template std::expected<live_event::WorkflowRouteAvailabilityChanged, platform::codec::CodecError> decode_view<live_event::WorkflowRouteAvailabilityChanged>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<UpdaterIpcError>(const UpdaterIpcError&);
template std::expected<UpdaterIpcError, platform::codec::CodecError> decode_view<UpdaterIpcError>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<MemoryIpcError>(const MemoryIpcError&);
template std::expected<MemoryIpcError, platform::codec::CodecError> decode_view<MemoryIpcError>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SessionModelIpcError>(const SessionModelIpcError&);
template std::expected<SessionModelIpcError, platform::codec::CodecError> decode_view<SessionModelIpcError>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<redozuv_ivadidad::ModelBinding>(const redozuv_ivadidad::ModelBinding&);
template std::expected<redozuv_ivadidad::ModelBinding, platform::codec::CodecError> decode_view<redozuv_ivadidad::ModelBinding>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<RoleBindingView>(const RoleBindingView&);
template std::expected<RoleBindingView, platform::codec::CodecError> decode_view<RoleBindingView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<ChatPermissionPosture>(const ChatPermissionPosture&);
template std::expected<ChatPermissionPosture, platform::codec::CodecError> decode_view<ChatPermissionPosture>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SessionPermissionModeView>(const SessionPermissionModeView&);
template std::expected<SessionPermissionModeView, platform::codec::CodecError> decode_view<SessionPermissionModeView>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<redozuv_ivadidad::models_catalog::CatalogModel>(const redozuv_ivadidad::models_catalog::CatalogModel&);
template std::expected<redozuv_ivadidad::models_catalog::CatalogModel, platform::codec::CodecError> decode_view<redozuv_ivadidad::models_catalog::CatalogModel>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanModelFailure>(const PlanModelFailure&);
template std::expected<PlanModelFailure, platform::codec::CodecError> decode_view<PlanModelFailure>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<PlanModelList>(const PlanModelList&);
template std::expected<PlanModelList, platform::codec::CodecError> decode_view<PlanModelList>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<AnalyticsWindow>(const AnalyticsWindow&);
template std::expected<AnalyticsWindow, platform::codec::CodecError> decode_view<AnalyticsWindow>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SpendTotals>(const SpendTotals&);
template std::expected<SpendTotals, platform::codec::CodecError> decode_view<SpendTotals>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SubtreeSpend>(const SubtreeSpend&);
template std::expected<SubtreeSpend, platform::codec::CodecError> decode_view<SubtreeSpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<ProjectSpend>(const ProjectSpend&);
template std::expected<ProjectSpend, platform::codec::CodecError> decode_view<ProjectSpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<ModelSpend>(const ModelSpend&);
template std::expected<ModelSpend, platform::codec::CodecError> decode_view<ModelSpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<RoleSpend>(const RoleSpend&);
template std::expected<RoleSpend, platform::codec::CodecError> decode_view<RoleSpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<WorkflowSpend>(const WorkflowSpend&);
template std::expected<WorkflowSpend, platform::codec::CodecError> decode_view<WorkflowSpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<DailySpend>(const DailySpend&);
template std::expected<DailySpend, platform::codec::CodecError> decode_view<DailySpend>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view<SpendReport>(const SpendReport&);
template std::expected<SpendReport, platform::codec::CodecError> decode_view<SpendReport>(std::string_view);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::PauseTarget>(const std::vector<live_event::PauseTarget>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::PauseTarget>(const live_event::PauseTarget&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::PauseTarget>(const std::vector<live_event::PauseTarget>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::ProjectPauseReason>(const std::vector<live_event::ProjectPauseReason>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::ProjectPauseReason>(const live_event::ProjectPauseReason&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::ProjectPauseReason>(const std::vector<live_event::ProjectPauseReason>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::OperatorPauseDecision>(const std::vector<live_event::OperatorPauseDecision>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::OperatorPauseDecision>(const live_event::OperatorPauseDecision&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::OperatorPauseDecision>(const std::vector<live_event::OperatorPauseDecision>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::BudgetHold>(const std::vector<live_event::BudgetHold>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::BudgetHold>(const live_event::BudgetHold&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::BudgetHold>(const std::vector<live_event::BudgetHold>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::MaintenanceHold>(const std::vector<live_event::MaintenanceHold>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::MaintenanceHold>(const live_event::MaintenanceHold&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::MaintenanceHold>(const std::vector<live_event::MaintenanceHold>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::PauseStateView>(const std::vector<live_event::PauseStateView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::PauseStateView>(const live_event::PauseStateView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::PauseStateView>(const std::vector<live_event::PauseStateView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::ProjectView>(const std::vector<live_event::ProjectView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::ProjectView>(const live_event::ProjectView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::ProjectView>(const std::vector<live_event::ProjectView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::ConversationView>(const std::vector<live_event::ConversationView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::ConversationView>(const live_event::ConversationView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::ConversationView>(const std::vector<live_event::ConversationView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::QuestionView>(const std::vector<live_event::QuestionView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::QuestionView>(const live_event::QuestionView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::QuestionView>(const std::vector<live_event::QuestionView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::AnswerView>(const std::vector<live_event::AnswerView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::AnswerView>(const live_event::AnswerView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::AnswerView>(const std::vector<live_event::AnswerView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanUsageWindow>(const std::vector<PlanUsageWindow>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanUsageWindow>(const PlanUsageWindow&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanUsageWindow>(const std::vector<PlanUsageWindow>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanUsageFamily>(const std::vector<PlanUsageFamily>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanUsageFamily>(const PlanUsageFamily&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanUsageFamily>(const std::vector<PlanUsageFamily>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanCredits>(const std::vector<PlanCredits>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanCredits>(const PlanCredits&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanCredits>(const std::vector<PlanCredits>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanUsageView>(const std::vector<PlanUsageView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanUsageView>(const PlanUsageView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanUsageView>(const std::vector<PlanUsageView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<DesignNodeView>(const std::vector<DesignNodeView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<DesignNodeView>(const DesignNodeView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<DesignNodeView>(const std::vector<DesignNodeView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<EscalationContext>(const std::vector<EscalationContext>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<EscalationContext>(const EscalationContext&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<EscalationContext>(const std::vector<EscalationContext>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<EscalationRecord>(const std::vector<EscalationRecord>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<EscalationRecord>(const EscalationRecord&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<EscalationRecord>(const std::vector<EscalationRecord>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<ParkedEscalation>(const std::vector<ParkedEscalation>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<ParkedEscalation>(const ParkedEscalation&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<ParkedEscalation>(const std::vector<ParkedEscalation>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<OpenQuestionGroup>(const std::vector<OpenQuestionGroup>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<OpenQuestionGroup>(const OpenQuestionGroup&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<OpenQuestionGroup>(const std::vector<OpenQuestionGroup>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::EscalationInboxEntry>(const std::vector<live_event::EscalationInboxEntry>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::EscalationInboxEntry>(const live_event::EscalationInboxEntry&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::EscalationInboxEntry>(const std::vector<live_event::EscalationInboxEntry>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::LiveSessionView>(const std::vector<live_event::LiveSessionView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::LiveSessionView>(const live_event::LiveSessionView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::LiveSessionView>(const std::vector<live_event::LiveSessionView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::NotificationRoute>(const std::vector<live_event::NotificationRoute>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::NotificationRoute>(const live_event::NotificationRoute&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::NotificationRoute>(const std::vector<live_event::NotificationRoute>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::NotificationRecord>(const std::vector<live_event::NotificationRecord>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::NotificationRecord>(const live_event::NotificationRecord&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::NotificationRecord>(const std::vector<live_event::NotificationRecord>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<live_event::WorkflowRouteAvailabilityChanged>(const std::vector<live_event::WorkflowRouteAvailabilityChanged>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<live_event::WorkflowRouteAvailabilityChanged>(const live_event::WorkflowRouteAvailabilityChanged&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<live_event::WorkflowRouteAvailabilityChanged>(const std::vector<live_event::WorkflowRouteAvailabilityChanged>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<UpdaterIpcError>(const std::vector<UpdaterIpcError>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<UpdaterIpcError>(const UpdaterIpcError&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<UpdaterIpcError>(const std::vector<UpdaterIpcError>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<MemoryIpcError>(const std::vector<MemoryIpcError>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<MemoryIpcError>(const MemoryIpcError&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<MemoryIpcError>(const std::vector<MemoryIpcError>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SessionModelIpcError>(const std::vector<SessionModelIpcError>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SessionModelIpcError>(const SessionModelIpcError&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SessionModelIpcError>(const std::vector<SessionModelIpcError>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<redozuv_ivadidad::ModelBinding>(const std::vector<redozuv_ivadidad::ModelBinding>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<redozuv_ivadidad::ModelBinding>(const redozuv_ivadidad::ModelBinding&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<redozuv_ivadidad::ModelBinding>(const std::vector<redozuv_ivadidad::ModelBinding>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<RoleBindingView>(const std::vector<RoleBindingView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<RoleBindingView>(const RoleBindingView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<RoleBindingView>(const std::vector<RoleBindingView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<ChatPermissionPosture>(const std::vector<ChatPermissionPosture>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<ChatPermissionPosture>(const ChatPermissionPosture&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<ChatPermissionPosture>(const std::vector<ChatPermissionPosture>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SessionPermissionModeView>(const std::vector<SessionPermissionModeView>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SessionPermissionModeView>(const SessionPermissionModeView&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SessionPermissionModeView>(const std::vector<SessionPermissionModeView>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<redozuv_ivadidad::models_catalog::CatalogModel>(const std::vector<redozuv_ivadidad::models_catalog::CatalogModel>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<redozuv_ivadidad::models_catalog::CatalogModel>(const redozuv_ivadidad::models_catalog::CatalogModel&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<redozuv_ivadidad::models_catalog::CatalogModel>(const std::vector<redozuv_ivadidad::models_catalog::CatalogModel>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanModelFailure>(const std::vector<PlanModelFailure>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanModelFailure>(const PlanModelFailure&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanModelFailure>(const std::vector<PlanModelFailure>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<PlanModelList>(const std::vector<PlanModelList>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<PlanModelList>(const PlanModelList&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<PlanModelList>(const std::vector<PlanModelList>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<AnalyticsWindow>(const std::vector<AnalyticsWindow>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<AnalyticsWindow>(const AnalyticsWindow&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<AnalyticsWindow>(const std::vector<AnalyticsWindow>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SpendTotals>(const std::vector<SpendTotals>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SpendTotals>(const SpendTotals&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SpendTotals>(const std::vector<SpendTotals>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SubtreeSpend>(const std::vector<SubtreeSpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SubtreeSpend>(const SubtreeSpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SubtreeSpend>(const std::vector<SubtreeSpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<ProjectSpend>(const std::vector<ProjectSpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<ProjectSpend>(const ProjectSpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<ProjectSpend>(const std::vector<ProjectSpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<ModelSpend>(const std::vector<ModelSpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<ModelSpend>(const ModelSpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<ModelSpend>(const std::vector<ModelSpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<RoleSpend>(const std::vector<RoleSpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<RoleSpend>(const RoleSpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<RoleSpend>(const std::vector<RoleSpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<WorkflowSpend>(const std::vector<WorkflowSpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<WorkflowSpend>(const WorkflowSpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<WorkflowSpend>(const std::vector<WorkflowSpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<DailySpend>(const std::vector<DailySpend>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<DailySpend>(const DailySpend&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<DailySpend>(const std::vector<DailySpend>&);
template std::expected<std::string, live_event::LiveEncodeError> encode_view_list<SpendReport>(const std::vector<SpendReport>&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value<SpendReport>(const SpendReport&);
template std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value<SpendReport>(const std::vector<SpendReport>&);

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

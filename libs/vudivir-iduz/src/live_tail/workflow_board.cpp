#include "vudivir_iduz/live_tail/workflow_board.h"

#include "duridov_ezedidod/engine/board.h"

namespace vudivir_iduz::live_tail {

namespace {

class EngineBoardFold final : public live_stream::WorkflowBoardFold {
public:
    explicit EngineBoardFold(std::string leader_session_id)
        : m_tracker(std::move(leader_session_id))
    {
    }

    std::optional<live_stream::WorkflowBoardUpdate> fold(const zerudur_events::reader::StoredEvent& event) override
    {
        auto entry = m_tracker.fold(event);
        if (!entry)
            return std::nullopt;
        return live_stream::WorkflowBoardUpdate {
            .leader_session_id = entry->leader_session_id,
            .current_phase_id = entry->current_phase_id,
            .view = live_event::EncodedJson {.text = duridov_ezedidod::engine::encode_workflow_board_entry_bytes(*entry)},
        };
    }

private:
    duridov_ezedidod::engine::WorkflowBoardTracker m_tracker;
};

} // namespace

WorkflowBoardFactory workflow_board_factory()
{
    return [](std::string_view session_id) -> std::unique_ptr<live_stream::WorkflowBoardFold> {
        return std::make_unique<EngineBoardFold>(std::string(session_id));
    };
}

} // namespace vudivir_iduz::live_tail

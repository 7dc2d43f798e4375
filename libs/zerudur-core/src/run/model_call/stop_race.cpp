#include "zerudur_core/run/model_call/stop_race.h"

namespace zerudur_core::run::model_call {

namespace {

struct RequestStop {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
};

} // namespace

// Each fired token requests the race's own source, so one blocking wait on the source's token wakes
// for either of them.
struct TokenRace::Links {
    std::optional<std::stop_callback<RequestStop>> on_cancel;
    std::optional<std::stop_callback<RequestStop>> on_stop;
};

TokenRace::TokenRace(const platform::CancellationToken* cancel, const platform::CancellationToken& stop)
    : m_cancel(cancel)
    , m_stop(stop)
    , m_links(std::make_unique<Links>())
{
    if (m_cancel != nullptr)
        m_links->on_cancel.emplace(m_cancel->stop_token(), RequestStop {&m_source});
    m_links->on_stop.emplace(m_stop.stop_token(), RequestStop {&m_source});
}

TokenRace::~TokenRace() = default;

std::optional<RaceTokenWin> TokenRace::token_win() const
{
    if (m_cancel != nullptr && m_cancel->is_cancelled())
        return RaceTokenWin::Cancelled;
    if (m_stop.is_cancelled())
        return RaceTokenWin::Stopped;
    return std::nullopt;
}

} // namespace zerudur_core::run::model_call

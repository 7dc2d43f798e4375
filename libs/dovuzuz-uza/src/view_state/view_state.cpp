#include "dovuzuz_uza/view_state/view_state.h"

#include <platform/atomic_file.h>
#include <platform/log.h>
#include <vudivir_iduz/state/host_step.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>

namespace dovuzuz_uza::view_state {

namespace {

nlohmann::ordered_json sizes_object(const ViewState& state)
{
    auto sizes = nlohmann::ordered_json::object();
    for (const auto& [panel, size] : state.panel_sizes)
        sizes[panel] = size;
    return nlohmann::ordered_json {{"panelSizes", std::move(sizes)}};
}

} // namespace

std::string encode_view_state(const ViewState& state) { return sizes_object(state).dump(); }

std::string encode_view_state_file(const ViewState& state) { return sizes_object(state).dump(2); }

std::expected<ViewState, std::string> decode_view_state(std::string_view text)
{
    int panel_size_keys = 0;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "panelSizes")
                ++panel_size_keys;
            return true;
        });
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    if (!value.is_object())
        return std::unexpected("invalid type: expected struct ViewState");
    if (panel_size_keys > 1)
        return std::unexpected("duplicate field `panelSizes`");
    const auto sizes = value.find("panelSizes");
    if (sizes == value.end())
        return std::unexpected("missing field `panelSizes`");
    if (!sizes->is_object())
        return std::unexpected("invalid type: `panelSizes` expected a map");
    ViewState state;
    for (const auto& [panel, size] : sizes->items()) {
        if (!size.is_number_unsigned() || size.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected("invalid value for panel `" + panel + "`: expected u32");
        state.panel_sizes[panel] = size.get<std::uint32_t>();
    }
    return state;
}

ViewState load_view_state(const std::filesystem::path& data_dir)
{
    const auto path = data_dir / kFileName;
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing)
        return {};
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    if (file)
        text << file.rdbuf();
    if (!file || file.bad()) {
        platform::log::warn(kLogTarget, "could not read view-state.json; starting from default view state",
            {{"error", missing ? missing.message() : std::string("the file could not be opened")}});
        return {};
    }
    auto decoded = decode_view_state(text.str());
    if (!decoded) {
        platform::log::warn(kLogTarget, "could not parse view-state.json; starting from default view state", {{"error", decoded.error()}});
        return {};
    }
    return std::move(*decoded);
}

ViewStateStore::ViewStateStore(std::filesystem::path data_dir, ViewState state)
    : m_data_dir(std::move(data_dir))
    , m_state(std::move(state))
{
}

ViewState ViewStateStore::get() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::expected<void, std::string> ViewStateStore::set_panel_size(std::string panel, std::uint32_t size)
{
    std::unique_lock lock(m_mutex);
    m_state.panel_sizes[std::move(panel)] = size;
    const auto version = ++m_version;
    // One write at a time; a write that started after this change already holds it.
    m_turn.wait(lock, [&] { return !m_writing || m_written_version >= version; });
    if (m_written_version >= version)
        return m_last_write;
    m_writing = true;
    const auto snapshot = m_state;
    const auto snapshot_version = m_version;
    lock.unlock();

    std::expected<void, std::string> written;
    std::error_code created;
    std::filesystem::create_directories(m_data_dir, created);
    if (created)
        written = std::unexpected(vudivir_iduz::state::step_failed("create dir for view state", created.message()));
    else if (auto committed = platform::write_file_atomically(m_data_dir / kFileName, encode_view_state_file(snapshot)); !committed)
        written = std::unexpected(vudivir_iduz::state::step_failed("commit view state", committed.error()));

    lock.lock();
    m_writing = false;
    m_written_version = snapshot_version;
    m_last_write = written;
    lock.unlock();
    m_turn.notify_all();
    return written;
}

} // namespace dovuzuz_uza::view_state

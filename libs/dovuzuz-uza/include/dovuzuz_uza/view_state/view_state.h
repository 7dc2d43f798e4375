// The sizes the operator gave the window's resizable panels, kept across restarts in
// `view-state.json` in the data folder. The file is optional state: a missing, unreadable or
// damaged file never blocks start; the window then opens with its default layout, and the next
// change replaces the damaged file.
//
// `ViewStateStore` is the one copy the commands read and change. Its mutex guards the map only; the
// file write happens outside it, and concurrent changes take turns at the write so the file always
// holds a state the map held and every change is on disk (or reported failed) when its call returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dovuzuz_uza::view_state {

inline constexpr std::string_view kLogTarget = "dovuzuz_uza::view_state";
inline constexpr std::string_view kFileName = "view-state.json";

struct ViewState {
    std::map<std::string, std::uint32_t> panel_sizes {}; // ordered by panel name
    friend bool operator==(const ViewState&, const ViewState&) = default;
};

// `{"panelSizes":{…}}` as the page gets it (compact), and the file's pretty form.
[[nodiscard]] std::string encode_view_state(const ViewState& state);
[[nodiscard]] std::string encode_view_state_file(const ViewState& state);
// The file's object; a repeated `panelSizes`, a size that is no unsigned 32-bit number or any other
// shape is an error naming what is wrong.
[[nodiscard]] std::expected<ViewState, std::string> decode_view_state(std::string_view text);

// The state in the data folder's file, or the default one (a warning says why, unless the file
// simply does not exist). Never fails.
[[nodiscard]] ViewState load_view_state(const std::filesystem::path& data_dir);

class ViewStateStore {
public:
    ViewStateStore(std::filesystem::path data_dir, ViewState state);
    ViewStateStore(const ViewStateStore&) = delete;
    ViewStateStore& operator=(const ViewStateStore&) = delete;

    [[nodiscard]] ViewState get() const;
    // Keeps the new size in memory even when the write fails; the failure's one-line text otherwise.
    [[nodiscard]] std::expected<void, std::string> set_panel_size(std::string panel, std::uint32_t size);

private:
    const std::filesystem::path m_data_dir;
    mutable std::mutex m_mutex;
    std::condition_variable m_turn;
    ViewState m_state;
    std::uint64_t m_version = 0;         // bumped by every change
    std::uint64_t m_written_version = 0; // the newest version a finished write held
    bool m_writing = false;
    std::expected<void, std::string> m_last_write {};
};

} // namespace dovuzuz_uza::view_state

// The conversation registry: the index of the operator's conversations with the root assistant,
// what the interface's conversation switcher lists. Each conversation is a task with its own log;
// the registry keeps only its index record, in `conversations.json` in the data directory.
//
// Opened once at boot and shared through the host state. Every changing operation holds the change
// lock for its whole length, including the save it performs, so changes and saves are serialised
// and each written file is a consistent picture. The entries sit behind a separate data mutex that
// is held only for in-memory work, never across the disk write, so readers (`list`, `get`) never
// wait on the disk. Lock order: change lock, then data mutex. Changes are announced on a bounded
// broadcast channel (256) under the change lock, so announcements come in the order of the changes;
// sending never blocks, and a receiver that falls behind loses the oldest announcements.
//
// The file survives damage and newer builds: a corrupt file is moved aside as
// `conversations.json.corrupt-<milliseconds>`, and an entry this build cannot read is kept, as the
// same JSON value, through every later save. Writes go through the atomic JSON write (file 0600 in
// a private folder). Blocking file I/O under the mutex: call from a thread that may block.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "zerudur_events/ids.h"

#include "platform/broadcast.h"
#include "platform/codec/json_value.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::state {

// Stored in conversations.json by name ("pending", "active", "archived").
enum class ConversationStatus : std::uint8_t { Pending, Active, Archived };
[[nodiscard]] std::string_view conversation_status_name(ConversationStatus status);

struct ConversationEntry {
    zerudur_events::TaskId id {};
    std::string title {};
    std::uint64_t created_ms = 0;
    std::uint64_t last_active_ms = 0;
    ConversationStatus status = ConversationStatus::Pending;
    bool pinned = false; // the canonical root-assistant conversation
    // Keys this build does not know, kept with their values and written back.
    platform::codec::JsonValue::Object extra_fields {};

    friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

enum class ConversationChangeKind : std::uint8_t { Upserted, Removed };

struct ConversationChange {
    ConversationChangeKind kind = ConversationChangeKind::Upserted;
    zerudur_events::TaskId id {};

    friend bool operator==(const ConversationChange&, const ConversationChange&) = default;
};

inline constexpr std::size_t kConversationChangeCapacity = 256;
inline constexpr std::string_view kCanonicalConversationTitle = "Tav";

class ConversationRegistry {
public:
    // Loads `conversations.json` from the data directory; never fails (see the load records).
    [[nodiscard]] static std::shared_ptr<ConversationRegistry> open(const std::filesystem::path& data_dir);

    ConversationRegistry(const ConversationRegistry&) = delete;
    ConversationRegistry& operator=(const ConversationRegistry&) = delete;

    [[nodiscard]] platform::BroadcastReceiver<ConversationChange> subscribe() const;

    [[nodiscard]] std::vector<ConversationEntry> list() const;
    [[nodiscard]] std::optional<ConversationEntry> get(const zerudur_events::TaskId& id) const;
    [[nodiscard]] bool is_pending(const zerudur_events::TaskId& id) const;
    // True when the most recent save failed; the next `touch_and_persist` retries the whole file.
    [[nodiscard]] bool persist_pending() const;

    // Registers a blank conversation titled "Tav Clone <n>" (n counts calls since open); not saved.
    void create_blank_clone(const zerudur_events::TaskId& id, std::uint64_t now_ms);
    // Records a submitted message; titles a blank or unknown conversation from it. Saves only when
    // the entry changed or a previous save failed; a failed save is logged.
    void touch_and_persist(const zerudur_events::TaskId& id, std::string_view text, std::uint64_t now_ms);
    // Makes the canonical entry present, titled "Tav" and pinned, and saves.
    [[nodiscard]] HostResult<void> ensure_canonical(const zerudur_events::TaskId& id, std::uint64_t now_ms);
    // Removes every blank clone; the number removed.
    [[nodiscard]] HostResult<std::size_t> prune_pending();
    // The pinned entry is left alone by remove, rename and archive; an unknown id changes nothing.
    [[nodiscard]] HostResult<void> remove(const zerudur_events::TaskId& id);
    [[nodiscard]] HostResult<void> rename(const zerudur_events::TaskId& id, std::string title);
    [[nodiscard]] HostResult<void> archive(const zerudur_events::TaskId& id);
    [[nodiscard]] HostResult<void> unarchive(const zerudur_events::TaskId& id);

private:
    struct State {
        std::vector<ConversationEntry> entries;
        std::vector<platform::codec::JsonValue> preserved; // elements this build could not decode
    };

    ConversationRegistry(std::filesystem::path data_dir, State state);

    // Both with the change lock held: the save copies the state under the data mutex, writes with
    // it released and records the outcome in the persist-pending flag.
    [[nodiscard]] HostResult<void> save_locked();
    void announce_locked(ConversationChangeKind kind, const zerudur_events::TaskId& id);
    // Runs `change` on the entry under both locks; when it reports a change, saves and announces
    // `Upserted` on success. A missing entry changes nothing.
    [[nodiscard]] HostResult<void> change_entry(const zerudur_events::TaskId& id, const std::function<bool(ConversationEntry&)>& change);

    const std::filesystem::path m_data_dir;
    std::mutex m_change_lock; // serialises changes and saves; guards no data
    mutable std::mutex m_mutex; // guards m_state and m_persist_pending
    State m_state;
    bool m_persist_pending = false;
    platform::BroadcastSender<ConversationChange> m_changes;
    std::atomic<std::uint64_t> m_clone_counter {0};
};

} // namespace vudivir_iduz::state

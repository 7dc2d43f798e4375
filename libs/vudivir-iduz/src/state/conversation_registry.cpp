#include "vudivir_iduz/state/conversation_registry.h"

#include "vudivir_iduz/state/text_preview.h"

#include "state/file_io.h"
#include "state/json_file.h"

#include "platform/json.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vudivir_iduz::state {

namespace {

constexpr std::string_view kLogTarget = "vudivir_iduz";
constexpr std::string_view kRegistryLogTarget = "vudivir_iduz::conversation_registry";
constexpr std::string_view kFileName = "conversations.json";
constexpr std::string_view kIndexName = "conversation index";
constexpr std::size_t kTitleWordLimit = 60;

constexpr std::array<std::string_view, 3> kStatusNames {"pending", "active", "archived"};

std::optional<ConversationStatus> parse_status(std::string_view name)
{
    for (std::size_t index = 0; index < kStatusNames.size(); ++index)
        if (kStatusNames[index] == name)
            return static_cast<ConversationStatus>(index);
    return std::nullopt;
}

// Why an element could not be read as an entry, or the entry.
std::expected<ConversationEntry, std::string> decode_entry(const nlohmann::json& element)
{
    if (!element.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a conversation entry object", element.type_name()));
    ConversationEntry entry;
    const auto string_field = [&](std::string_view key) -> std::expected<std::string, std::string> {
        const auto found = element.find(key);
        if (found == element.end())
            return std::unexpected(fmt::format("missing field `{}`", key));
        if (!found->is_string())
            return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, found->type_name()));
        return found->get<std::string>();
    };
    const auto u64_field = [&](std::string_view key) -> std::expected<std::uint64_t, std::string> {
        const auto found = element.find(key);
        if (found == element.end())
            return std::unexpected(fmt::format("missing field `{}`", key));
        auto number = read_u64(*found);
        if (!number)
            return std::unexpected(fmt::format("invalid value for `{}`: {}, expected an unsigned 64-bit integer", key, compact_json(*found)));
        return *number;
    };

    const auto id_text = KV_TRY(string_field("id"));
    auto id = platform::parse_uuid(id_text);
    if (!id)
        return std::unexpected(fmt::format("invalid `id`: {}", id.error().to_string()));
    entry.id = zerudur_events::TaskId {*id};
    entry.title = KV_TRY(string_field("title"));
    entry.created_ms = KV_TRY(u64_field("created_ms"));
    entry.last_active_ms = KV_TRY(u64_field("last_active_ms"));
    const auto status_name = KV_TRY(string_field("status"));
    const auto status = parse_status(status_name);
    if (!status)
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `pending`, `active`, `archived`", status_name));
    entry.status = *status;
    if (const auto pinned = element.find("pinned"); pinned != element.end()) {
        if (!pinned->is_boolean())
            return std::unexpected(fmt::format("invalid type for `pinned`: {}, expected a boolean", pinned->type_name()));
        entry.pinned = pinned->get<bool>();
    }
    for (const auto& [key, value] : element.items()) {
        if (key == "id" || key == "title" || key == "created_ms" || key == "last_active_ms" || key == "status" || key == "pinned")
            continue;
        entry.extra_fields.emplace(key, to_json_value(value));
    }
    return entry;
}

ConversationEntry* find_entry(std::vector<ConversationEntry>& entries, const zerudur_events::TaskId& id)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.id == id; });
    return found == entries.end() ? nullptr : &*found;
}

nlohmann::json encode_entry(const ConversationEntry& entry)
{
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : entry.extra_fields)
        object[key] = from_json_value(value);
    object["id"] = entry.id.to_string();
    object["title"] = entry.title;
    object["created_ms"] = entry.created_ms;
    object["last_active_ms"] = entry.last_active_ms;
    object["status"] = std::string(conversation_status_name(entry.status));
    object["pinned"] = entry.pinned;
    return object;
}

} // namespace

std::string_view conversation_status_name(ConversationStatus status)
{
    return kStatusNames.at(static_cast<std::size_t>(status));
}

std::shared_ptr<ConversationRegistry> ConversationRegistry::open(const std::filesystem::path& data_dir)
{
    State state;
    const auto path = data_dir / kFileName;
    const auto make = [&] { return std::shared_ptr<ConversationRegistry>(new ConversationRegistry(data_dir, std::move(state))); };

    auto text = read_text_file(path);
    if (!text) {
        if (text.error().error_number == ENOENT)
            return make();
        // Started empty, the next save would replace a file that may still hold the index: keep it.
        if (auto moved = preserve_aside(path); moved)
            platform::log::warn(kLogTarget, "could not read conversations.json; starting with an empty conversation index", {{"error", text.error().to_string()}, {"preserved", *moved}});
        else
            platform::log::warn(kLogTarget, "could not read conversations.json; starting with an empty conversation index", {{"error", text.error().to_string()}, {"rename_error", moved.error()}});
        return make();
    }

    auto document = parse_index_document(*text, "conversations");

    if (!document) {
        if (auto moved = preserve_aside(path); moved)
            platform::log::warn(kLogTarget, "conversations.json is corrupt; preserved it for recovery and started with an empty conversation index",
                                {{"error", document.error()}, {"preserved", *moved}});
        else
            platform::log::error(kLogTarget, "conversations.json is corrupt and could not be preserved; starting empty (a later save may overwrite the corrupt file)",
                                 {{"error", document.error()}, {"rename_error", moved.error()}});
        return make();
    }

    if (const auto list = document->find("conversations"); list != document->end()) {
        for (const auto& element : *list) {
            auto entry = decode_entry(element);
            if (entry) {
                state.entries.push_back(std::move(*entry));
                continue;
            }
            platform::log::warn(kLogTarget,
                                "conversations.json carries an entry this build cannot read (usually a newer build's shape); keeping it off the switcher but preserving it verbatim for the build that can read it",
                                {{"error", entry.error()}, {"entry", compact_json(element)}});
            state.preserved.push_back(to_json_value(element));
        }
    }
    return make();
}

ConversationRegistry::ConversationRegistry(std::filesystem::path data_dir, State state)
    : m_data_dir(std::move(data_dir))
    , m_state(std::move(state))
    , m_changes(platform::make_broadcast<ConversationChange>(kConversationChangeCapacity).first)
{
}

platform::BroadcastReceiver<ConversationChange> ConversationRegistry::subscribe() const
{
    return m_changes.subscribe();
}

std::vector<ConversationEntry> ConversationRegistry::list() const
{
    std::lock_guard lock(m_mutex);
    return m_state.entries;
}

std::optional<ConversationEntry> ConversationRegistry::get(const zerudur_events::TaskId& id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_state.entries)
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

bool ConversationRegistry::is_pending(const zerudur_events::TaskId& id) const
{
    const auto entry = get(id);
    return entry && entry->status == ConversationStatus::Pending;
}

bool ConversationRegistry::persist_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_persist_pending;
}

HostResult<void> ConversationRegistry::save_locked()
{
    auto list = nlohmann::json::array();
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_state.entries)
            list.push_back(encode_entry(entry));
        for (const auto& value : m_state.preserved)
            list.push_back(from_json_value(value));
    }
    nlohmann::json document = nlohmann::json::object();
    document["conversations"] = std::move(list);
    auto saved = write_json_atomically(m_data_dir / kFileName, document, kIndexName);
    std::lock_guard lock(m_mutex);
    m_persist_pending = !saved.has_value();
    return saved;
}

void ConversationRegistry::announce_locked(ConversationChangeKind kind, const zerudur_events::TaskId& id)
{
    // With nobody subscribed the announcement is simply dropped.
    (void)m_changes.send(ConversationChange {.kind = kind, .id = id});
}

void ConversationRegistry::create_blank_clone(const zerudur_events::TaskId& id, std::uint64_t now_ms)
{
    const auto number = m_clone_counter.fetch_add(1) + 1;
    std::lock_guard change(m_change_lock);
    {
        std::lock_guard lock(m_mutex);
        if (find_entry(m_state.entries, id) != nullptr)
            return;
        m_state.entries.push_back(ConversationEntry {
            .id = id,
            .title = fmt::format("Tav Clone {}", number),
            .created_ms = now_ms,
            .last_active_ms = now_ms,
            .status = ConversationStatus::Pending,
        });
    }
    announce_locked(ConversationChangeKind::Upserted, id);
}

void ConversationRegistry::touch_and_persist(const zerudur_events::TaskId& id, std::string_view text, std::uint64_t now_ms)
{
    // The index is JSON: bytes that are not UTF-8 would make every later save fail.
    auto title = platform::utf8_lossy(preview_first_words(text, kTitleWordLimit).value_or("Untitled conversation"));
    std::lock_guard change(m_change_lock);
    bool changed = false;
    bool retry = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto* entry = find_entry(m_state.entries, id); entry == nullptr) {
            m_state.entries.push_back(ConversationEntry {
                .id = id,
                .title = std::move(title),
                .created_ms = now_ms,
                .last_active_ms = now_ms,
                .status = ConversationStatus::Active,
            });
            changed = true;
        } else if (entry->status == ConversationStatus::Pending) {
            entry->status = ConversationStatus::Active;
            entry->title = std::move(title);
            entry->last_active_ms = now_ms;
            changed = true;
        } else {
            entry->last_active_ms = now_ms;
        }
        retry = m_persist_pending;
    }
    if (changed || retry) {
        if (auto saved = save_locked(); !saved)
            platform::log::warn(kRegistryLogTarget,
                                "failed to persist the conversation index; retrying on the next message — until it succeeds this conversation may not survive a restart",
                                {{"conversation_id", id.to_string()}, {"error", saved.error()}});
    }
    if (changed)
        announce_locked(ConversationChangeKind::Upserted, id);
}

HostResult<void> ConversationRegistry::ensure_canonical(const zerudur_events::TaskId& id, std::uint64_t now_ms)
{
    std::lock_guard change(m_change_lock);
    bool appended = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto* entry = find_entry(m_state.entries, id); entry != nullptr) {
            entry->title = std::string(kCanonicalConversationTitle);
            entry->pinned = true;
        } else {
            m_state.entries.push_back(ConversationEntry {
                .id = id,
                .title = std::string(kCanonicalConversationTitle),
                .created_ms = now_ms,
                .last_active_ms = now_ms,
                .status = ConversationStatus::Active,
                .pinned = true,
            });
            appended = true;
        }
    }
    KV_TRY(save_locked());
    if (appended)
        announce_locked(ConversationChangeKind::Upserted, id);
    return {};
}

HostResult<std::size_t> ConversationRegistry::prune_pending()
{
    std::lock_guard change(m_change_lock);
    std::size_t removed = 0;
    {
        std::lock_guard lock(m_mutex);
        removed = std::erase_if(m_state.entries, [](const auto& entry) { return entry.status == ConversationStatus::Pending; });
    }
    if (removed == 0)
        return 0;
    KV_TRY(save_locked());
    return removed;
}

HostResult<void> ConversationRegistry::remove(const zerudur_events::TaskId& id)
{
    std::lock_guard change(m_change_lock);
    std::size_t removed = 0;
    {
        std::lock_guard lock(m_mutex);
        removed = std::erase_if(m_state.entries, [&](const auto& entry) { return entry.id == id && !entry.pinned; });
    }
    if (removed == 0)
        return {};
    KV_TRY(save_locked());
    announce_locked(ConversationChangeKind::Removed, id);
    return {};
}

HostResult<void> ConversationRegistry::change_entry(const zerudur_events::TaskId& id, const std::function<bool(ConversationEntry&)>& change)
{
    std::lock_guard change_lock(m_change_lock);
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find_entry(m_state.entries, id);
        if (entry == nullptr || !change(*entry))
            return {};
    }
    KV_TRY(save_locked());
    announce_locked(ConversationChangeKind::Upserted, id);
    return {};
}

HostResult<void> ConversationRegistry::rename(const zerudur_events::TaskId& id, std::string title)
{
    return change_entry(id, [&](ConversationEntry& entry) {
        if (entry.pinned)
            return false;
        entry.title = platform::utf8_lossy(title);
        return true;
    });
}

HostResult<void> ConversationRegistry::archive(const zerudur_events::TaskId& id)
{
    return change_entry(id, [](ConversationEntry& entry) {
        if (entry.pinned)
            return false;
        entry.status = ConversationStatus::Archived;
        return true;
    });
}

HostResult<void> ConversationRegistry::unarchive(const zerudur_events::TaskId& id)
{
    return change_entry(id, [](ConversationEntry& entry) {
        entry.status = ConversationStatus::Active;
        return true;
    });
}

} // namespace vudivir_iduz::state

#include "vodedav_evudo_devede/wire/relay_state.h"

#include "zerudur_crypto/device_set.h"

#include "platform/codec/tagged_text.h"
#include "platform/try.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;

constexpr auto kChannelTable = codec::record<PersistedChannel>("struct PersistedChannel",
    codec::required("device_id", &PersistedChannel::device_id, codec::UuidCodec<zerudur_crypto::DeviceId> {}),
    codec::required("pickle", &PersistedChannel::pickle, codec::kString));
constexpr auto kChannel = codec::kept_keys_record(&kChannelTable, &PersistedChannel::kept_keys);

bool no_pairing(const std::optional<PersistedHostPairing>& value)
{
    return !value.has_value();
}
bool empty_deliveries(const PersistedConfirmedDeliveryState& value)
{
    return value.empty();
}
PersistedConfirmedDeliveryState empty_state()
{
    return {};
}

constexpr auto kStateTable = codec::record<PersistedRelayState>("struct PersistedRelayState",
    codec::required("identity", &PersistedRelayState::identity, codec::kString),
    codec::optional("account_id", &PersistedRelayState::account_id, codec::UuidCodec<zerudur_crypto::AccountId> {}),
    codec::optional("device_set", &PersistedRelayState::device_set, zerudur_crypto::kDeviceSetState),
    codec::required("channels", &PersistedRelayState::channels, codec::list(kChannel)),
    codec::omitted_when(codec::optional("pairing", &PersistedRelayState::pairing, kHostPairing), &no_pairing),
    codec::omitted_when(codec::defaulted("confirmed_delivery", &PersistedRelayState::confirmed_delivery, kConfirmedDeliveryState, &empty_state),
        &empty_deliveries));
constexpr auto kState = codec::kept_keys_record(&kStateTable, &PersistedRelayState::kept_keys);

RelayStateError io_error(std::string_view what, int error)
{
    return RelayStateError { RelayStateErrorKind::Io, std::string(what) + ": " + std::strerror(error) };
}

// Closes a descriptor it owns on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

} // namespace

std::string encode(const PersistedRelayState& value)
{
    return codec::encode_to_text(value, kState);
}

std::expected<PersistedRelayState, codec::CodecError> decode_relay_state(std::string_view text)
{
    return codec::decode_whole_text(text, kState);
}

std::expected<void, std::string> check_loaded_relay_state(const PersistedRelayState& state, zerudur_crypto::PickleKey pickle_key)
{
    if (state.device_set) {
        if (auto verified = zerudur_crypto::verify_device_set(*state.device_set); !verified)
            return std::unexpected(verified.error().to_string());
    }
    if (state.pairing) {
        std::vector<std::pair<zerudur_crypto::DeviceId, std::string>> channels;
        for (const auto& channel : state.channels)
            channels.emplace_back(channel.device_id, channel.pickle);
        KV_TRY(check_host_pairing(*state.pairing, PairingCheckContext { &state.account_id, &state.device_set, &channels, pickle_key }));
    }
    return check_confirmed_deliveries(state.confirmed_delivery, state.account_id.has_value(), state.pairing);
}

std::string RelayStateError::to_string() const
{
    switch (kind) {
    case RelayStateErrorKind::Io: return "relay state io: " + detail;
    case RelayStateErrorKind::Json: return "relay state json: " + detail;
    case RelayStateErrorKind::Task: return "relay state persistence task failed: " + detail;
    }
    return detail;
}

std::expected<std::optional<PersistedRelayState>, RelayStateError> RelayStateStore::load() const
{
    std::ifstream file(m_path, std::ios::binary);
    if (!file) {
        int error = errno;
        if (error == ENOENT)
            return std::optional<PersistedRelayState> {};
        return std::unexpected(io_error("cannot open " + m_path.string(), error));
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad())
        return std::unexpected(io_error("cannot read " + m_path.string(), errno));
    auto state = decode_relay_state(contents.str());
    if (!state)
        return std::unexpected(RelayStateError { RelayStateErrorKind::Json, state.error().to_string() });
    return std::optional<PersistedRelayState>(std::move(*state));
}

std::expected<void, RelayStateError> RelayStateStore::save(const PersistedRelayState& state) const
{
    std::filesystem::path folder = m_path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return std::unexpected(RelayStateError { RelayStateErrorKind::Io, "cannot create " + folder.string() + ": " + error.message() });
    }
    std::string text = encode(state);
    std::filesystem::path staging = m_path;
    staging.replace_extension("json.tmp");

    FileDescriptor fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return std::unexpected(io_error("cannot open " + staging.string(), errno));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(fd.get(), text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error("cannot write " + staging.string(), errno));
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd.get()) != 0)
        return std::unexpected(io_error("cannot flush " + staging.string(), errno));
    if (::close(fd.release()) != 0)
        return std::unexpected(io_error("cannot close " + staging.string(), errno));
    if (::rename(staging.c_str(), m_path.c_str()) != 0)
        return std::unexpected(io_error("cannot replace " + m_path.string(), errno));
    if (!folder.empty()) {
        FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0)
            return std::unexpected(io_error("cannot open " + folder.string(), errno));
        if (::fsync(directory.get()) != 0)
            return std::unexpected(io_error("cannot flush " + folder.string(), errno));
    }
    return {};
}

} // namespace vodedav_evudo_devede::wire

#include "vodedav_evudo_devede/wire/confirmed_delivery.h"

#include "platform/codec/tagged_text.h"

#include <set>

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;
using namespace delivery_phase;

constexpr std::array<std::string_view, 3> kHandoffNames {"controllerRoleGrant", "boxControllerAdvertisement", "boxRoleGrant"};

constexpr auto kPairingOwner = codec::record<PairingOwner>("struct variant ConfirmedDeliveryOwner::Pairing",
    codec::required("rendezvousId", &PairingOwner::rendezvous_id, codec::kUuid),
    codec::required("handoff", &PairingOwner::handoff, codec::unit_enum<PairingHandoffKind>(kHandoffNames)));
constexpr auto kRepairOwner = codec::record<AutomaticRepairOwner>("struct variant ConfirmedDeliveryOwner::AutomaticRepair",
    codec::required("operationId", &AutomaticRepairOwner::operation_id, codec::kUuid));
constexpr auto kOwner = codec::text_tagged<ConfirmedDeliveryOwner>("internally tagged enum ConfirmedDeliveryOwner", "kind",
    codec::tagged_body("pairing", &kPairingOwner), codec::tagged_body("automaticRepair", &kRepairOwner));

constexpr auto kStaged = codec::record<Staged>("struct variant PersistedConfirmedDeliveryPhase::Staged");
constexpr auto kConfirmed = codec::record<Confirmed>("struct variant PersistedConfirmedDeliveryPhase::Confirmed",
    codec::required("seq", &Confirmed::seq, codec::kU64));
constexpr auto kFinalizing = codec::record<Finalizing>("struct variant PersistedConfirmedDeliveryPhase::Finalizing",
    codec::required("seq", &Finalizing::seq, codec::kU64));
constexpr auto kFinalized = codec::record<Finalized>("struct variant PersistedConfirmedDeliveryPhase::Finalized",
    codec::required("seq", &Finalized::seq, codec::kU64));
constexpr auto kTerminal = codec::record<Terminal>("struct variant PersistedConfirmedDeliveryPhase::Terminal",
    codec::required("code", &Terminal::code, kRelayErrorCode), codec::required("message", &Terminal::message, codec::kString));
constexpr auto kParked = codec::record<Parked>("struct variant PersistedConfirmedDeliveryPhase::Parked",
    codec::omitted_when_absent(codec::optional("confirmedSeq", &Parked::confirmed_seq, codec::kU64)),
    codec::required("code", &Parked::code, kRelayErrorCode), codec::required("message", &Parked::message, codec::kString));
constexpr auto kPhase = codec::text_tagged<PersistedConfirmedDeliveryPhase>("internally tagged enum PersistedConfirmedDeliveryPhase", "phase",
    codec::tagged_body("staged", &kStaged), codec::tagged_body("confirmed", &kConfirmed), codec::tagged_body("finalizing", &kFinalizing),
    codec::tagged_body("finalized", &kFinalized), codec::tagged_body("terminal", &kTerminal), codec::tagged_body("parked", &kParked));

constexpr auto kDeliveryTable = codec::record<PersistedConfirmedDelivery>("struct PersistedConfirmedDelivery",
    codec::required("deliveryId", &PersistedConfirmedDelivery::delivery_id, kDeliveryId),
    codec::required("owner", &PersistedConfirmedDelivery::owner, kOwner),
    codec::required("toDevice", &PersistedConfirmedDelivery::to_device, codec::UuidCodec<zerudur_crypto::DeviceId> {}),
    codec::required("ciphertext", &PersistedConfirmedDelivery::ciphertext, kBytes),
    codec::required("notify", &PersistedConfirmedDelivery::notify, codec::kBool),
    codec::required("payloadDigest", &PersistedConfirmedDelivery::payload_digest, kBytes),
    codec::required("phase", &PersistedConfirmedDelivery::phase, kPhase));
constexpr auto kDelivery = codec::kept_keys_record(&kDeliveryTable, &PersistedConfirmedDelivery::kept_keys);

std::uint64_t zero()
{
    return 0;
}
std::vector<PersistedConfirmedDelivery> none()
{
    return {};
}
bool is_zero(const std::uint64_t& value)
{
    return value == 0;
}
bool is_empty(const std::vector<PersistedConfirmedDelivery>& value)
{
    return value.empty();
}

constexpr auto kStateTable = codec::record<PersistedConfirmedDeliveryState>("struct PersistedConfirmedDeliveryState",
    codec::omitted_when(codec::defaulted("issuedThrough", &PersistedConfirmedDeliveryState::issued_through, codec::kU64, &zero), &is_zero),
    codec::omitted_when(codec::defaulted("deliveries", &PersistedConfirmedDeliveryState::deliveries, codec::list(kDelivery), &none), &is_empty));
constexpr auto kState = codec::kept_keys_record(&kStateTable, &PersistedConfirmedDeliveryState::kept_keys);

std::string inconsistent(std::string_view detail)
{
    return "persisted confirmed-delivery state is inconsistent: " + std::string(detail);
}

std::set<PairingHandoffKind> required_handoffs(const PairingOrigin& origin)
{
    if (std::holds_alternative<OperatorOrigin>(origin))
        return { PairingHandoffKind::ControllerRoleGrant };
    return { PairingHandoffKind::BoxControllerAdvertisement, PairingHandoffKind::BoxRoleGrant };
}

// The owner as compared for uniqueness: tag with handoff kind, and the owner's id.
std::pair<int, platform::Uuid> semantic_owner(const ConfirmedDeliveryOwner& owner)
{
    if (const auto* pairing = std::get_if<PairingOwner>(&owner))
        return { static_cast<int>(pairing->handoff), pairing->rendezvous_id };
    return { -1, std::get<AutomaticRepairOwner>(owner).operation_id };
}

} // namespace

std::string encode(const PersistedConfirmedDeliveryState& value)
{
    return codec::encode_to_text(value, kState);
}

std::expected<PersistedConfirmedDeliveryState, codec::CodecError> decode_confirmed_delivery_state(std::string_view text)
{
    return codec::decode_whole_text(text, kState);
}

Status ConfirmedDeliveryStateCodec::read(codec::JsonReader& reader, PersistedConfirmedDeliveryState& out) const
{
    return kState.read(reader, out);
}

void ConfirmedDeliveryStateCodec::write(codec::JsonWriter& writer, const PersistedConfirmedDeliveryState& value) const
{
    kState.write(writer, value);
}

std::expected<void, std::string> check_confirmed_deliveries(const PersistedConfirmedDeliveryState& state, bool has_account,
    const std::optional<PersistedHostPairing>& pairing)
{
    const std::string limit = std::to_string(kMaxConfirmedDeliveryId);
    if (state.issued_through > kMaxConfirmedDeliveryId)
        return std::unexpected(inconsistent("issued-through " + std::to_string(state.issued_through) + " exceeds the protocol maximum " + limit));
    if (!has_account && (state.issued_through != 0 || !state.deliveries.empty()))
        return std::unexpected(inconsistent("a confirmed-delivery namespace exists without an account"));
    const auto* committed = pairing ? std::get_if<pairing::CommittedPendingAppAck>(&*pairing) : nullptr;
    std::size_t staged = 0;
    std::size_t parked = 0;
    std::optional<std::uint64_t> staged_id;
    std::optional<std::uint64_t> parked_id;
    std::uint64_t highest = 0;
    for (std::size_t index = 0; index < state.deliveries.size(); ++index) {
        const auto& delivery = state.deliveries[index];
        std::string id = std::to_string(delivery.delivery_id);
        highest = std::max(highest, delivery.delivery_id);
        if (delivery.delivery_id > state.issued_through)
            return std::unexpected(inconsistent("delivery " + id + " exceeds issued-through " + std::to_string(state.issued_through)));
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (state.deliveries[earlier].delivery_id == delivery.delivery_id)
                return std::unexpected(inconsistent("delivery id " + id + " is duplicated"));
        }
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (semantic_owner(state.deliveries[earlier].owner) == semantic_owner(delivery.owner))
                return std::unexpected(inconsistent("a semantic owner is bound to more than one delivery"));
        }
        if (delivery.payload_digest.size() != 32)
            return std::unexpected(inconsistent("delivery " + id + " payload digest is not 32 bytes"));
        if (const auto* owner = std::get_if<PairingOwner>(&delivery.owner)) {
            if (committed == nullptr)
                return std::unexpected(inconsistent("pairing-owned delivery " + id + " exists before a committed pairing receipt"));
            if (owner->rendezvous_id != committed->rendezvous_id || delivery.to_device != committed->record.device_id
                || !required_handoffs(committed->origin).contains(owner->handoff))
                return std::unexpected(inconsistent("pairing-owned delivery " + id + " violates its committed handoff contract"));
        }
        const auto& phase = delivery.phase;
        if (std::holds_alternative<Staged>(phase)) {
            if (++staged > 1)
                return std::unexpected(inconsistent("more than one delivery is staged for the serialized wire slot"));
            staged_id = delivery.delivery_id;
        }
        std::optional<std::uint64_t> seq;
        if (const auto* confirmed = std::get_if<Confirmed>(&phase))
            seq = confirmed->seq;
        if (const auto* finalizing = std::get_if<Finalizing>(&phase))
            seq = finalizing->seq;
        if (const auto* finalized = std::get_if<Finalized>(&phase))
            seq = finalized->seq;
        if (seq && *seq == 0)
            return std::unexpected(inconsistent("delivery " + id + " has an invalid zero recipient sequence"));
        if (const auto* parked_phase = std::get_if<Parked>(&phase)) {
            if (parked_phase->confirmed_seq && *parked_phase->confirmed_seq == 0)
                return std::unexpected(inconsistent("delivery " + id + " has an invalid parked zero sequence"));
            if (++parked > 1)
                return std::unexpected(inconsistent("more than one delivery is parked"));
            parked_id = delivery.delivery_id;
        }
    }
    if (staged_id && highest > *staged_id)
        return std::unexpected(inconsistent("a delivery was allocated past the staged wire operation"));
    if (parked_id && highest > *parked_id)
        return std::unexpected(inconsistent("a delivery was allocated past an indeterminate parked id"));
    bool finalization_began = false;
    std::set<PairingHandoffKind> handoffs;
    for (const auto& delivery : state.deliveries) {
        if (const auto* owner = std::get_if<PairingOwner>(&delivery.owner)) {
            handoffs.insert(owner->handoff);
            finalization_began = finalization_began || std::holds_alternative<Finalizing>(delivery.phase) || std::holds_alternative<Finalized>(delivery.phase);
        }
    }
    if (finalization_began && committed != nullptr && handoffs != required_handoffs(committed->origin))
        return std::unexpected(inconsistent("pairing finalization began without the exact required handoff set"));
    return {};
}

} // namespace vodedav_evudo_devede::wire

// The pairing owner slot as its users drive it, one operation at a time on the test thread, with
// real one-shot channels as waiters so a release is seen the way the waiting cloud command sees it.
#include "vudivir_iduz/state/pairing_owner_slot.h"

#include "platform/oneshot.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::state {
namespace {

using Waiter = platform::OneshotSender<int>;
using Slot = PairingOwnerSlot<Waiter>;

const PairingOrigin kOrigin {platform::new_uuid_v7(), platform::new_uuid_v7()};

bool released(platform::OneshotReceiver<int>& receiver)
{
    const auto got = receiver.try_recv();
    return !got.has_value() && got.error().kind == platform::WaitErrorKind::Closed;
}

bool waiting(platform::OneshotReceiver<int>& receiver)
{
    const auto got = receiver.try_recv();
    return !got.has_value() && got.error().kind == platform::WaitErrorKind::Empty;
}

TEST(PairingOwnerSlot, ASecondStartIsBusyAndKeepsTheFirstFlow)
{
    Slot slot;
    const auto first = slot.begin_operator_pairing();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->version(), 7);
    EXPECT_EQ(slot.begin_operator_pairing(), std::unexpected(PairingBusy {PairingFlowKind::Operator}));

    auto [sender, receiver] = platform::make_oneshot<int>();
    EXPECT_EQ(slot.begin_cloud_pairing(kOrigin, std::move(sender)), std::unexpected(PairingBusy {PairingFlowKind::Operator}));
    EXPECT_TRUE(released(receiver));
    EXPECT_EQ(slot.flow_matches({*first, PairingFlowKind::Operator, {}}), PairingFlowKind::Operator);

    EXPECT_EQ(slot.take_operator_flow(), TakeOperatorFlow(*first));
    EXPECT_EQ(slot.take_operator_flow(), TakeOperatorFlow(PairingSlotEmpty {}));
}

TEST(PairingOwnerSlot, CancelReachesOnlyTheCurrentFlow)
{
    Slot slot;
    const auto stale = *slot.begin_operator_pairing();
    EXPECT_TRUE(slot.cancel_flow_if_current(stale));
    auto [sender, receiver] = platform::make_oneshot<int>();
    const auto current = *slot.begin_cloud_pairing(kOrigin, std::move(sender));
    EXPECT_FALSE(slot.cancel_flow_if_current(stale));
    EXPECT_TRUE(waiting(receiver));
    EXPECT_EQ(slot.take_operator_flow(), TakeOperatorFlow(PairingCloudOwned {}));
    EXPECT_TRUE(waiting(receiver));
    EXPECT_TRUE(slot.cancel_flow_if_current(current));
    EXPECT_TRUE(released(receiver));
    EXPECT_TRUE(slot.is_empty());
}

TEST(PairingOwnerSlot, MatchingNeedsTheIdTheKindAndEveryOriginByte)
{
    Slot slot;
    auto [sender, receiver] = platform::make_oneshot<int>();
    const auto id = *slot.begin_cloud_pairing(kOrigin, std::move(sender));
    const PairingOrigin other_box {platform::new_uuid_v7(), kOrigin.operation_id};
    const PairingOrigin other_operation {kOrigin.logical_box_id, platform::new_uuid_v7()};
    struct Case {
        const char* name;
        PairingMatch request;
        std::optional<PairingFlowKind> expected;
    };
    const Case cases[] = {
        {"exact", {id, PairingFlowKind::Cloud, kOrigin}, PairingFlowKind::Cloud},
        {"other box", {id, PairingFlowKind::Cloud, other_box}, std::nullopt},
        {"other operation", {id, PairingFlowKind::Cloud, other_operation}, std::nullopt},
        {"operator kind", {id, PairingFlowKind::Operator, kOrigin}, std::nullopt},
        {"other id", {platform::new_uuid_v7(), PairingFlowKind::Cloud, kOrigin}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slot.flow_matches(c.request), c.expected);
        if (!c.expected) {
            EXPECT_FALSE(slot.take_matching_flow(c.request).has_value());
        }
    }
    EXPECT_TRUE(waiting(receiver));
    EXPECT_EQ(slot.take_matching_flow({id, PairingFlowKind::Cloud, kOrigin}), (TakenPairingFlow {PairingFlowKind::Cloud, kOrigin}));
    EXPECT_TRUE(released(receiver));
    EXPECT_TRUE(slot.is_empty());
}

TEST(PairingOwnerSlot, TheCloudWaiterIsClaimedOnceAndTheFlowKeepsTheSlot)
{
    Slot slot;
    auto [sender, receiver] = platform::make_oneshot<int>();
    const auto id = *slot.begin_cloud_pairing(kOrigin, std::move(sender));
    const PairingMatch request {id, PairingFlowKind::Cloud, kOrigin};

    auto first = slot.claim_cloud_waiter(request);
    ASSERT_TRUE(first.has_value());
    auto& claimed = std::get<ClaimedCloudWaiter<Waiter>>(*first);
    EXPECT_FALSE(claimed.was_claimed);
    EXPECT_EQ(claimed.origin, kOrigin);
    ASSERT_TRUE(claimed.waiter.has_value());

    auto second = slot.claim_cloud_waiter(request);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::get<ClaimedCloudWaiter<Waiter>>(*second).was_claimed);
    EXPECT_FALSE(std::get<ClaimedCloudWaiter<Waiter>>(*second).waiter.has_value());
    EXPECT_EQ(slot.flow_matches(request), PairingFlowKind::Cloud);

    // Ending the flow now releases nothing: the waiter belongs to the claimer, who answers it.
    EXPECT_EQ(slot.take_pairing_flow(), id);
    EXPECT_TRUE(waiting(receiver));
    ASSERT_TRUE(std::move(*claimed.waiter).send(7).has_value());
    EXPECT_EQ(receiver.try_recv(), 7);
    EXPECT_EQ(slot.take_pairing_flow(), std::nullopt);

    // An operator flow matched by a claim is only marked.
    const auto operator_id = *slot.begin_operator_pairing();
    auto marked = slot.claim_cloud_waiter({operator_id, PairingFlowKind::Operator, {}});
    ASSERT_TRUE(marked.has_value());
    EXPECT_TRUE(std::holds_alternative<OperatorFlowMatched>(*marked));
    EXPECT_FALSE(slot.is_empty());
}

TEST(RelayCommandError, CarriesTheFixedCodesAndTexts)
{
    EXPECT_EQ(RelayCommandError::not_configured().to_json_text(), R"({"code":"not_configured","message":"the relay client isn't running"})");
    EXPECT_EQ(RelayCommandError::pairing_busy().to_json_text(), R"({"code":"pairing_busy","message":"Another device-pairing flow is already in progress."})");
}

} // namespace
} // namespace vudivir_iduz::state

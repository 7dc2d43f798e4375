#include "rovidar_urare/model/derived_ids.h"
#include "rovidar_urare/model/ledger.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::read_as;

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

struct Case {
    std::string json;
    std::string expected;
};

TEST(CloudOperationErrors, FormsAndEdges)
{
    const std::string timeout = R"({"code":"timeout","retryable":true,"redactedDetail":"provider operation did not complete before its poll deadline"})";
    auto error = CloudCodec<CloudOperationErrorV1>::from_content(*parse_json_value(timeout));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(CloudCodec<CloudOperationErrorV1>::to_text(*error), timeout);
    EXPECT_EQ(to_json_text(CloudCodec<CloudOperationErrorV1>::to_value_tree(*error)),
        R"({"code":"timeout","redactedDetail":"provider operation did not complete before its poll deadline","retryable":true})");

    const std::string rejected = R"({"code":"providerRejected","retryable":true,"redactedDetail":"provider Droplet is not running","provider":null})";
    const std::string fifteen = "expected one of `authorization`, `network`, `timeout`, `providerRejected`, `ambiguousProviderState`, `quota`, "
                                "`unavailableChoice`, `duplicateResource`, `reconciliationConflict`, `secretUnavailable`, `boxUnavailable`, "
                                "`boxControl`, `exportFile`, `exportFailed`, `invalidState`";
    const Case cases[] = {
        { rejected, "ok " + rejected },
        { R"({"code":"providerRejected","retryable":true,"redactedDetail":"provider Droplet is not running"})", "ok " + rejected },
        { R"({"retryable":true,"redactedDetail":"provider Droplet is not running","code":"providerRejected"})", "ok " + rejected },
        { R"({"code":"ambiguousProviderState","retryable":false,"redactedDetail":"x","provider":{"httpStatus":409}})",
            R"(ok {"code":"ambiguousProviderState","retryable":false,"redactedDetail":"x","provider":{"errorSlug":null,"httpStatus":409,"requestId":null,"retryAt":null}})" },
        { R"({"code":"providerRejected","retryable":true,"redactedDetail":"x","provider":{"body":"secret"}})",
            "unknown field `body`, expected one of `errorSlug`, `httpStatus`, `requestId`, `retryAt`" },
        { R"({"code":"timeout","retryable":true,"redactedDetail":"d","provider":{"httpStatus":1},"other":[1]})",
            R"(ok {"code":"timeout","retryable":true,"redactedDetail":"d"})" },
        { R"({"code":"Timeout","retryable":true,"redactedDetail":"d"})", "unknown variant `Timeout`, " + fifteen },
        { R"({"code":2,"retryable":true,"redactedDetail":"d"})", R"(ok {"code":"timeout","retryable":true,"redactedDetail":"d"})" },
        { R"({"code":15,"retryable":true,"redactedDetail":"d"})", "invalid value: integer `15`, expected variant index 0 <= i < 15" },
        { R"({"code":-1,"retryable":true,"redactedDetail":"d"})", "invalid type: integer `-1`, expected variant identifier" },
        { R"({"code":true,"retryable":true,"redactedDetail":"d"})", "invalid type: boolean `true`, expected variant identifier" },
        { R"({"code":null,"retryable":true,"redactedDetail":"d"})", "invalid type: null, expected variant identifier" },
        { R"({"code":"network"})", "missing field `retryable`" },
        { R"({"code":"network","retryable":false})", "missing field `redactedDetail`" },
        { R"({"code":"boxControl","retryable":false,"redactedDetail":"d"})", "missing field `error`" },
        { R"({"code":"network","retryable":"true","redactedDetail":"d"})", R"(invalid type: string "true", expected a boolean)" },
        { R"({"code":"network","retryable":1,"redactedDetail":"d"})", "invalid type: integer `1`, expected a boolean" },
        { R"({"code":"network","retryable":null,"redactedDetail":"d"})", "invalid type: null, expected a boolean" },
        { R"(["network",true,"d"])", R"(ok {"code":"network","retryable":true,"redactedDetail":"d"})" },
        { R"(["providerRejected",true,"d"])", "invalid length 2, expected struct variant CloudOperationErrorV1::ProviderRejected with 3 elements" },
        { R"(["network",true,"d",null])", "invalid length 3, expected 2 elements in sequence" },
        { R"([])", "missing field `code`" },
        { R"(7)", "invalid type: integer `7`, expected internally tagged enum CloudOperationErrorV1" },
        { R"({"code":"boxControl","retryable":true,"error":{"code":"busy","redactedDetail":"box busy","extra":1}})",
            R"(ok {"code":"boxControl","retryable":true,"error":{"code":"busy","redactedDetail":"box busy"}})" },
        { R"({"code":"exportFile","retryable":false,"error":{"code":"syncFailed","redactedDetail":"export partial file sync failed"}})",
            R"(ok {"code":"exportFile","retryable":false,"error":{"code":"syncFailed","redactedDetail":"export partial file sync failed"}})" },
        { R"({"code":"invalidState","retryable":true,"redactedDetail":""})", R"(ok {"code":"invalidState","retryable":true,"redactedDetail":""})" },
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(read_as<CloudOperationErrorV1>(json, true), expected) << json;
    const std::string long_detail(8192, 'x');
    const std::string big = R"({"code":"exportFailed","retryable":false,"redactedDetail":")" + long_detail + R"("})";
    EXPECT_EQ(read_as<CloudOperationErrorV1>(big, true), "ok " + big);
}

TEST(CloudOperationEvents, EveryStepRoundTrips)
{
    const std::string op = "11111111-2222-4333-8444-555555555555";
    const std::string box = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string bodies[] = {
        R"({"type":"intentWritten","logicalBoxId":")" + box + R"(","command":{"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("}})",
        R"({"type":"providerAccepted","logicalBoxId":")" + box + R"(","resource":{"type":"droplet","id":7,"generation":1},"actionId":null,"acceptedAt":1})",
        R"({"type":"providerObserved","logicalBoxId":")" + box + R"(","resource":{"type":"dropletAction","dropletId":7,"actionId":9},"actionId":9,"observedStatus":"inProgress","observedAt":2})",
        R"({"type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":3})",
        R"({"type":"completed","logicalBoxId":null,"outcome":{"type":"disconnected","teamUuid":")" + box + R"("},"completedAt":4})",
        R"({"type":"cancelRequested","logicalBoxId":")" + box + R"(","createOperationId":")" + op + R"(","requestedAt":5})",
        R"({"type":"cancelledBeforeEffect","logicalBoxId":")" + box + R"(","completedAt":6})",
        R"({"type":"cancelledButCreated","logicalBoxId":")" + box + R"(","dropletId":18446744073709551615,"observedAt":7})",
        R"({"type":"retryRequested","logicalBoxId":")" + box + R"(","kind":"approveUpdate","requestedAt":8})",
        R"({"type":"failed","logicalBoxId":")" + box + R"(","error":{"code":"network","retryable":true,"redactedDetail":"reset"},"failedAt":9})",
    };
    auto operation = *platform::parse_uuid(op);
    std::uint32_t step = 1;
    for (const auto& body : bodies) {
        std::string event = R"({"eventId":")" + operation_event_id(operation, step).to_string() + R"(","operationId":")" + op + R"(","step":)"
            + std::to_string(step) + R"(,"revision":{"logicalClock":)" + std::to_string(step) + R"(,"controllerDeviceId":")" + box + R"("},"body":)"
            + body + "}";
        ++step;
        EXPECT_EQ(read_as<CloudOperationEvent>(event, false), "ok " + event);
        EXPECT_EQ(read_as<CloudOperationEvent>(event, true), "ok " + event);
        auto read = CloudCodec<CloudOperationEvent>::from_text(event);
        ASSERT_TRUE(read.has_value()) << event;
        JsonValue tree = CloudCodec<CloudOperationEvent>::to_value_tree(*read);
        EXPECT_EQ(tree, *parse_json_value(event));
        EXPECT_EQ(CloudCodec<CloudOperationEvent>::from_value_tree(tree), *read);
        EXPECT_EQ(CloudCodec<CloudOperationEvent>::from_content(tree), *read);
    }
}

TEST(CloudOperationEvents, BodyEdges)
{
    const std::string box = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string retry = R"({"type":"retryRequested","logicalBoxId":")" + box + R"(","kind":"create","requestedAt":8})";
    const struct {
        std::string json;
        bool content;
        std::string expected;
    } cases[] = {
        // Nested unions inside a step may name their variant by position; the step itself only when nested too.
        { R"({"type":"failed","logicalBoxId":null,"error":{"code":1,"retryable":true,"redactedDetail":"d"},"failedAt":1})", false,
            R"(ok {"type":"failed","logicalBoxId":null,"error":{"code":"network","retryable":true,"redactedDetail":"d"},"failedAt":1})" },
        { R"({"failedAt":1,"error":{"code":1,"retryable":true,"redactedDetail":"d"},"type":"failed"})", false,
            R"(ok {"type":"failed","logicalBoxId":null,"error":{"code":"network","retryable":true,"redactedDetail":"d"},"failedAt":1})" },
        { R"({"type":9,"error":{"code":1,"retryable":true,"redactedDetail":"d"},"failedAt":1})", false,
            "invalid type: integer `9`, expected variant identifier" },
        { R"({"type":9,"error":{"code":1,"retryable":true,"redactedDetail":"d"},"failedAt":1})", true,
            R"(ok {"type":"failed","logicalBoxId":null,"error":{"code":"network","retryable":true,"redactedDetail":"d"},"failedAt":1})" },
        { R"({"type":"retryRequested","logicalBoxId":")" + box + R"(","kind":{"create":null},"requestedAt":8})", false, "ok " + retry },
        { R"({"type":"retryRequested","logicalBoxId":")" + box + R"(","kind":{"create":{}},"requestedAt":8})", false, "ok " + retry },
        { R"({"type":"retryRequested","logicalBoxId":")" + box + R"(","kind":"cancelCreate","requestedAt":8})", false,
            "unknown variant `cancelCreate`, expected one of `create`, `recreate`, `resize`, `approveUpdate`, `destroy`" },
        { R"({"type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":-1})", false, "UnixMillis must be nonnegative" },
        { R"({"type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":3,"extra":{"deep":[1]}})", false,
            R"(ok {"type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":3})" },
        { R"({"type":"provisioned","type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":3})", false, "duplicate field `type`" },
        { R"({"type":"provisioned","logicalBoxId":")" + box + R"("})", false, "missing field `provisionedAt`" },
        { R"(["provisioned",")" + box + R"(",3])", false, R"(ok {"type":"provisioned","logicalBoxId":")" + box + R"(","provisionedAt":3})" },
        { R"(["provisioned",")" + box + R"("])", false, "invalid length 1, expected struct variant CloudOperationBodyV1::Provisioned with 2 elements" },
        { "null", false, "invalid type: null, expected internally tagged enum CloudOperationBodyV1" },
    };
    for (const auto& [json, content, expected] : cases)
        EXPECT_EQ(read_as<CloudOperationBodyV1>(json, content), expected) << json;
}

} // namespace
} // namespace rovidar_urare::model

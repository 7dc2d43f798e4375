// The event payloads' view of the record codec (platform/codec/field_table.h): the same tables,
// readers and writers, plus the value codecs of the event log's own typed ids.
//
// How to add a record's table (in src/schema/records/<group>_codec.cpp): see the codec's header; a
// variant of `EventPayload` gets its body through `decode_body`/`encode_body` overloads
// (records/bodies.h) that call `read_record`/`write_record` with the variant's table.
#pragma once

#include "platform/codec/field_table.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_events/schema/error.h"
#include "zerudur_events/schema/json_value.h"

namespace zerudur_events::schema::codec {

using namespace platform::codec;

inline constexpr UuidCodec<TaskId> kTaskId {};
inline constexpr UuidCodec<ProjectId> kProjectId {};
inline constexpr UuidCodec<RunId> kRunId {};

} // namespace zerudur_events::schema::codec

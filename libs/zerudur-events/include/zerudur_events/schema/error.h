// The error of encoding and decoding event payloads: the record codec's error (platform/codec), under
// the names the event schema has always used. `UnknownVariant` marks a payload whose single key names
// no variant of this build; an unknown name anywhere else is `UnknownName`.
#pragma once

#include "platform/codec/error.h"

namespace zerudur_events::schema {

using SchemaErrorKind = platform::codec::CodecErrorKind;
using SchemaError = platform::codec::CodecError;
using platform::codec::TextPosition;
using platform::codec::display_text;

} // namespace zerudur_events::schema

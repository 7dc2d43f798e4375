// Text helpers shared by the file tools and the shell tool: UTF-8 checks and lossy decoding, Unicode
// white-space trimming, and the one-line renderings results are built from. Pure functions.
#pragma once

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaziror_ururu::files {

// The UTF-8 checks, lossy decoding and white-space trimming are the platform's, named here so the
// tools read them as their own.
using platform::is_blank;
using platform::is_valid_utf8;
using platform::trim_trailing_unicode_whitespace;
using platform::trim_unicode_whitespace;
using platform::utf8_lossy;
using platform::valid_utf8_prefix_length;

// Lower case by the C.UTF-8 locale's per-character mapping; invalid bytes are kept.
[[nodiscard]] std::string lowercase_unicode(std::string_view text);

// One line in `cat -n` form: the number right-aligned in 6 columns, a tab, then the line, cut after
// `character_limit` Unicode scalar values and followed by `marker` when it was cut.
[[nodiscard]] std::string number_line(std::uint64_t line_number, std::string_view line, std::size_t character_limit,
                                      std::string_view marker);

// The first line of a text, trimmed, cut after `character_limit` scalar values and followed by "…"
// when it was cut. Lines end at "\n", and a "\r" before it goes too.
[[nodiscard]] std::string first_line_clipped(std::string_view text, std::size_t character_limit);

} // namespace vaziror_ururu::files

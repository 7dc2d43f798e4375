#include "platform/uuid.h"

#include "platform/guarded.h"
#include "platform/sha.h"
#include "platform/time.h"
#include "platform/try.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr std::array<std::string_view, 3> kDisplayTexts = {
    "a uuid must be 36 characters",
    "a uuid must have hyphens at positions 8, 13, 18 and 23",
    "a uuid must contain only lower-case hexadecimal digits",
};

constexpr std::array<std::size_t, 4> kHyphenPositions = {8, 13, 18, 23};
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterLimit = std::uint64_t {1} << kCounterBits;
// A fresh millisecond seeds the counter below half its range, leaving at least 2^41 increments
// before it would overflow into the next millisecond.
constexpr std::uint64_t kSeedMask = (std::uint64_t {1} << (kCounterBits - 1)) - 1;
constexpr std::int64_t kMaxTimestampMs = (std::int64_t {1} << 48) - 1;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void fill_random(void* buffer, std::size_t size)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            panic("getrandom failed");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

// Ids must increase across the whole process, so there is exactly one generator. It is constant-
// initialised (a mutex and plain integers), so no static initialisation order can reach it unready.
Guarded<UuidV7Generator> g_generator;

} // namespace

std::string_view display_text(UuidParseErrorKind kind)
{
    return kDisplayTexts.at(static_cast<std::size_t>(kind));
}

std::string UuidParseError::to_string() const
{
    return fmt::format("{}: {}", display_text(kind), detail);
}

bool Uuid::is_nil() const
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<std::int64_t> Uuid::timestamp_ms() const
{
    if (version() != 7)
        return std::nullopt;
    std::int64_t ms = 0;
    for (std::size_t i = 0; i < 6; ++i)
        ms = (ms << 8) | bytes[i];
    return ms;
}

std::string Uuid::to_string() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text)
{
    if (text.size() != 36)
        return std::unexpected(
            UuidParseError {.kind = UuidParseErrorKind::BadLength, .detail = fmt::format("got {}", text.size()), .cause = nullptr});
    for (const std::size_t position : kHyphenPositions) {
        if (text[position] != '-')
            return std::unexpected(UuidParseError {
                .kind = UuidParseErrorKind::BadHyphen, .detail = fmt::format("at {}", position), .cause = nullptr});
    }
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (std::find(kHyphenPositions.begin(), kHyphenPositions.end(), i) != kHyphenPositions.end())
            ++i;
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::unexpected(UuidParseError {
                .kind = UuidParseErrorKind::BadDigit, .detail = fmt::format("at {}", high < 0 ? i : i + 1), .cause = nullptr});
        uuid.bytes[byte++] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return uuid;
}

Uuid UuidV7Generator::next(std::int64_t unix_ms, RandomBits random)
{
    unix_ms = std::clamp<std::int64_t>(unix_ms, 0, kMaxTimestampMs);
    if (unix_ms > m_last_ms) {
        m_last_ms = unix_ms;
        m_counter = random.counter_seed & kSeedMask;
    } else if (++m_counter == kCounterLimit) {
        // Same (or an earlier) millisecond and the counter is spent: borrow the next millisecond, as
        // RFC 9562 allows, so the order still holds.
        ++m_last_ms;
        m_counter = random.counter_seed & kSeedMask;
    }

    Uuid uuid;
    const auto ms = static_cast<std::uint64_t>(m_last_ms);
    for (std::size_t i = 0; i < 6; ++i)
        uuid.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    // 4 version bits, then the counter's top 12 bits (rand_a).
    const auto rand_a = static_cast<std::uint16_t>(m_counter >> 30);
    uuid.bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    uuid.bytes[7] = static_cast<std::uint8_t>(rand_a);
    // 2 variant bits, then the counter's low 30 bits, then 32 random bits (rand_b).
    const auto counter_low = static_cast<std::uint32_t>(m_counter & 0x3fffffff);
    uuid.bytes[8] = static_cast<std::uint8_t>(0x80 | (counter_low >> 24));
    uuid.bytes[9] = static_cast<std::uint8_t>(counter_low >> 16);
    uuid.bytes[10] = static_cast<std::uint8_t>(counter_low >> 8);
    uuid.bytes[11] = static_cast<std::uint8_t>(counter_low);
    for (std::size_t i = 0; i < 4; ++i)
        uuid.bytes[12 + i] = static_cast<std::uint8_t>(random.tail >> (24 - 8 * i));
    return uuid;
}

Uuid new_uuid_v7()
{
    UuidV7Generator::RandomBits random;
    fill_random(&random.counter_seed, sizeof random.counter_seed);
    fill_random(&random.tail, sizeof random.tail);
    // The clock is read inside the lock: read outside, a thread holding an older reading could take
    // the lock after a newer one and count as going back in time, spending counter values needlessly.
    return g_generator.with_lock([&](UuidV7Generator& generator) { return generator.next(now_epoch_millis(), random); });
}

Uuid uuid_v5(const Uuid& namespace_id, std::string_view name)
{
    Sha1Digest digest {};
    {
        std::string input(namespace_id.bytes.begin(), namespace_id.bytes.end());
        input.append(name);
        digest = sha1(std::string_view(input));
    }
    Uuid uuid;
    std::copy_n(digest.begin(), 16, uuid.bytes.begin());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x50);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

} // namespace platform

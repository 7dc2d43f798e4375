#include "dovuzuz_uza/desktop_owner_auth/linux.h"

#include <platform/log.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

namespace dovuzuz_uza::desktop_owner_auth::on_linux {

namespace {

// Vertical tab is deliberately not white space here: the kernel never writes one.
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The next field at or after `position`, or empty when only white space is left.
std::string_view next_field(std::string_view text, std::size_t& position) noexcept
{
    while (position < text.size() && is_space(text[position]))
        ++position;
    const auto start = position;
    while (position < text.size() && !is_space(text[position]))
        ++position;
    return text.substr(start, position - start);
}

// An optional sign and one or more decimal digits, nothing else; the magnitude is bounded by
// `limit` (the bound for a negative value is one more).
std::optional<std::uint64_t> magnitude_of(std::string_view digits, std::uint64_t limit) noexcept
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

enum class ReadFailure : std::uint8_t { Io, NotUtf8 };

bool is_utf8(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (width == 0 || index + width > text.size())
            return false;
        for (std::size_t offset = 1; offset < width; ++offset) {
            if ((static_cast<unsigned char>(text[index + offset]) & 0xC0) != 0x80)
                return false;
        }
        index += width;
    }
    return true;
}

std::optional<std::string> read_text(const char* path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::string("could not open ") + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = std::string("could not read ") + path;
        return std::nullopt;
    }
    auto content = std::move(text).str();
    if (!is_utf8(content)) {
        error = std::string("stream did not contain valid UTF-8: ") + path;
        return std::nullopt;
    }
    return content;
}

} // namespace

std::optional<std::uint64_t> process_start_time_from_stat(std::string_view stat) noexcept
{
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto rest = stat.substr(close + 1);
    std::size_t position = 0;
    std::string_view field;
    for (int index = 0; index < 20; ++index) {
        field = next_field(rest, position);
        if (field.empty())
            return std::nullopt;
    }
    if (field.starts_with('+'))
        field.remove_prefix(1);
    return magnitude_of(field, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int32_t> real_uid_from_status(std::string_view status) noexcept
{
    constexpr std::string_view kPrefix = "Uid:";
    std::size_t start = 0;
    while (start <= status.size()) {
        auto end = status.find('\n', start);
        if (end == std::string_view::npos)
            end = status.size();
        auto line = status.substr(start, end - start);
        if (line.ends_with('\r') && end < status.size())
            line.remove_suffix(1);
        if (line.starts_with(kPrefix)) {
            std::size_t position = kPrefix.size();
            auto field = next_field(line, position);
            bool negative = false;
            if (field.starts_with('+') || field.starts_with('-')) {
                negative = field.front() == '-';
                field.remove_prefix(1);
            }
            const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
            auto magnitude = magnitude_of(field, limit);
            if (!magnitude)
                return std::nullopt;
            return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude)) : static_cast<std::int32_t>(*magnitude);
        }
        if (end == status.size())
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ProcessIdentity> read_process_identity()
{
    std::string error;
    auto stat = read_text("/proc/self/stat", error);
    if (!stat) {
        platform::log::warn(kLogTarget, "Linux owner verification could not read process stat", {{"error", error}});
        return std::nullopt;
    }
    auto status = read_text("/proc/self/status", error);
    if (!status) {
        platform::log::warn(kLogTarget, "Linux owner verification could not read process status", {{"error", error}});
        return std::nullopt;
    }
    auto start_time = process_start_time_from_stat(*stat);
    if (!start_time) {
        platform::log::warn(kLogTarget, "Linux owner verification could not parse process start time", {});
        return std::nullopt;
    }
    auto uid = real_uid_from_status(*status);
    if (!uid) {
        platform::log::warn(kLogTarget, "Linux owner verification could not parse the real uid", {});
        return std::nullopt;
    }
    return ProcessIdentity {.pid = static_cast<std::uint32_t>(::getpid()), .start_time = *start_time, .uid = *uid};
}

} // namespace dovuzuz_uza::desktop_owner_auth::on_linux

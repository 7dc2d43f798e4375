#include "platform/codec/json_reader.h"

#include "platform/json.h"
#include "platform/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace platform::codec {

namespace {

bool is_whitespace(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool is_digit(char byte)
{
    return byte >= '0' && byte <= '9';
}

int hex_value(char byte)
{
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    return -1;
}

// The offset of the first byte in `text` from `from` on that a string scan must look at (a quotation
// mark, a backslash, a control byte or the first byte of a multi-byte scalar), or the text's size.
// Plain ASCII is passed over eight bytes at a time: a tool output of a kilobyte is one short loop.
std::size_t next_special_byte(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    if constexpr (std::endian::native == std::endian::little) {
        while (from + sizeof(std::uint64_t) <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + from, sizeof word);
            // A byte of `word ^ pattern` is zero where the byte matched; `(v - ones) & ~v & highs`
            // flags bytes below 0x20 (or zero), and only ever over-reports above a flagged byte, so
            // the lowest flag is exact.
            const std::uint64_t quote = word ^ (kOnes * '"');
            const std::uint64_t backslash = word ^ (kOnes * '\\');
            const std::uint64_t flags = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)
                | ((word - kOnes * 0x20) & ~word) | word;
            if (const std::uint64_t special = flags & kHighs; special != 0)
                return from + static_cast<std::size_t>(std::countr_zero(special)) / 8;
            from += sizeof word;
        }
    }
    for (; from < text.size(); ++from) {
        const auto byte = static_cast<unsigned char>(text[from]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80)
            return from;
    }
    return from;
}

} // namespace

std::string describe_number(const JsonNumber& number)
{
    if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number))
        return "integer `" + std::to_string(*unsigned_value) + "`";
    if (const auto* signed_value = std::get_if<std::int64_t>(&number))
        return "integer `" + std::to_string(*signed_value) + "`";
    return "floating point `" + format_double(std::get<double>(number)) + "`";
}

std::string describe_string(std::string_view text)
{
    // The debug form of a string: quoted, with quotes, backslashes and control characters escaped.
    std::string out = "string \"";
    for (char character : text) {
        auto byte = static_cast<unsigned char>(character);
        switch (character) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                static constexpr char kDigits[] = "0123456789abcdef";
                out += "\\u{";
                if (byte >= 0x10)
                    out.push_back(kDigits[byte >> 4]);
                out.push_back(kDigits[byte & 0x0F]);
                out += "}";
            } else {
                out.push_back(character);
            }
        }
    }
    out += "\"";
    return out;
}

std::string format_double(double value)
{
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    // The shortest digits that read back to the same double, laid out as the stored format has
    // always written them: plain decimals for moderate exponents, "1e20" style beyond.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    (void)error;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (!text.empty() && text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    auto e_position = text.find('e');
    std::string digits;
    for (char character : text.substr(0, e_position)) {
        if (character != '.')
            digits.push_back(character);
    }
    int exponent = 0;
    std::from_chars(text.data() + e_position + 1 + (text[e_position + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    auto length = static_cast<int>(digits.size());
    int point = exponent + 1; // digits before the decimal point
    int zeros_after = point - length;
    if (zeros_after >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(zeros_after), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(point - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

std::optional<char> JsonReader::peek() const
{
    if (m_index >= m_text.size())
        return std::nullopt;
    return m_text[m_index];
}

std::optional<char> JsonReader::peek_token()
{
    while (m_index < m_text.size() && is_whitespace(m_text[m_index]))
        ++m_index;
    return peek();
}

TextPosition JsonReader::position_of(std::size_t index) const
{
    TextPosition position;
    for (std::size_t i = 0; i < index && i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

CodecError JsonReader::error(CodecErrorKind kind, std::string detail, std::string name) const
{
    return CodecError { kind, std::move(detail), std::move(name), position_of(m_index), nullptr };
}

CodecError JsonReader::peek_error(CodecErrorKind kind, std::string detail, std::string name) const
{
    return CodecError { kind, std::move(detail), std::move(name), position_of(std::min(m_index + 1, m_text.size())), nullptr };
}

namespace {

CodecErrorKind syntax_kind(std::string_view detail)
{
    return detail.starts_with("EOF while") ? CodecErrorKind::EndOfText : CodecErrorKind::Syntax;
}

} // namespace

CodecError JsonReader::syntax_error(std::string_view detail) const
{
    return error(syntax_kind(detail), std::string(detail));
}

CodecError JsonReader::peek_syntax_error(std::string_view detail) const
{
    return peek_error(syntax_kind(detail), std::string(detail));
}

Status JsonReader::enter_nested()
{
    --m_remaining_depth;
    if (m_remaining_depth <= 0)
        return std::unexpected(peek_error(CodecErrorKind::RecursionLimit, "recursion limit exceeded"));
    return {};
}

Status JsonReader::parse_ident(std::string_view rest)
{
    for (char expected : rest) {
        auto next = peek();
        if (!next)
            return std::unexpected(syntax_error("EOF while parsing a value"));
        ++m_index;
        if (*next != expected)
            return std::unexpected(syntax_error("expected ident"));
    }
    return {};
}

Status JsonReader::parse_escape(std::string& out)
{
    // At the byte after a backslash.
    auto read_hex4 = [&]() -> std::expected<std::uint32_t, CodecError> {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            auto next = peek();
            if (!next)
                return std::unexpected(syntax_error("EOF while parsing a string"));
            ++m_index;
            int digit = hex_value(*next);
            if (digit < 0)
                return std::unexpected(syntax_error("invalid escape"));
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return value;
    };

    auto next = peek();
    if (!next)
        return std::unexpected(syntax_error("EOF while parsing a string"));
    ++m_index;
    switch (*next) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(syntax_error("invalid escape"));
    }
    auto first = read_hex4();
    if (!first)
        return std::unexpected(first.error());
    std::uint32_t unit = *first;
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    if (unit < 0xD800 || unit > 0xDBFF) {
        platform::append_utf8(out, unit);
        return {};
    }
    for (char expected : std::string_view("\\u")) {
        auto following = peek();
        if (!following)
            return std::unexpected(syntax_error("EOF while parsing a string"));
        ++m_index;
        if (*following != expected)
            return std::unexpected(syntax_error("unexpected end of hex escape"));
    }
    auto second = read_hex4();
    if (!second)
        return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    platform::append_utf8(out, 0x10000 + (((unit - 0xD800) << 10) | (*second - 0xDC00)));
    return {};
}

std::expected<std::string_view, CodecError> JsonReader::parse_string()
{
    ++m_index; // the opening quotation mark
    std::size_t segment_start = m_index;
    bool escaped = false;
    while (true) {
        // Runs of plain ASCII are passed over whole; escapes copy the run before them at once.
        m_index = next_special_byte(m_text, m_index);
        if (m_index >= m_text.size())
            return std::unexpected(syntax_error("EOF while parsing a string"));
        char byte = m_text[m_index];
        auto unsigned_byte = static_cast<unsigned char>(byte);
        if (byte == '"') {
            std::string_view segment = m_text.substr(segment_start, m_index - segment_start);
            ++m_index;
            if (!escaped)
                return segment;
            m_scratch.append(segment);
            return std::string_view(m_scratch);
        }
        if (byte == '\\') {
            if (!escaped) {
                escaped = true;
                m_scratch.clear();
            }
            m_scratch.append(m_text.substr(segment_start, m_index - segment_start));
            ++m_index;
            auto status = parse_escape(m_scratch);
            if (!status)
                return std::unexpected(status.error());
            segment_start = m_index;
            continue;
        }
        if (unsigned_byte < 0x20)
            return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        const auto scalar = platform::decode_utf8(m_text.substr(m_index));
        if (!scalar)
            return std::unexpected(syntax_error("invalid unicode code point"));
        m_index += scalar->length;
    }
}

namespace {

struct NumberScan {
    bool negative = false;
    bool is_integer = true;
    std::size_t begin = 0;
    std::size_t end = 0;
};

} // namespace

// Scans the number syntax of RFC 8259 from the current index, leaving the index after it.
static std::expected<NumberScan, CodecError> scan_number(JsonReader& reader, std::string_view text)
{
    NumberScan scan;
    scan.begin = reader.index();
    auto at = [&]() -> std::optional<char> { return reader.peek(); };
    if (at() == '-') {
        scan.negative = true;
        reader.advance();
    }
    auto first = at();
    if (!first || !is_digit(*first)) {
        if (first)
            reader.advance();
        return std::unexpected(reader.syntax_error("invalid number"));
    }
    reader.advance();
    if (*first == '0') {
        if (auto next = at(); next && is_digit(*next))
            return std::unexpected(reader.peek_syntax_error("invalid number"));
    } else {
        while (auto next = at()) {
            if (!is_digit(*next))
                break;
            reader.advance();
        }
    }
    if (at() == '.') {
        scan.is_integer = false;
        reader.advance();
        bool any_digit = false;
        while (auto next = at()) {
            if (!is_digit(*next))
                break;
            any_digit = true;
            reader.advance();
        }
        if (!any_digit)
            return std::unexpected(reader.peek_syntax_error(at() ? "invalid number" : "EOF while parsing a value"));
    }
    if (auto next = at(); next == 'e' || next == 'E') {
        scan.is_integer = false;
        reader.advance();
        if (auto sign = at(); sign == '+' || sign == '-')
            reader.advance();
        auto digit = at();
        if (!digit)
            return std::unexpected(reader.syntax_error("EOF while parsing a value"));
        reader.advance();
        if (!is_digit(*digit))
            return std::unexpected(reader.syntax_error("invalid number"));
        while (auto more = at()) {
            if (!is_digit(*more))
                break;
            reader.advance();
        }
    }
    scan.end = reader.index();
    (void)text;
    return scan;
}

std::expected<JsonNumber, CodecError> JsonReader::parse_number()
{
    auto scan = scan_number(*this, m_text);
    if (!scan)
        return std::unexpected(scan.error());
    std::string_view text = m_text.substr(scan->begin, scan->end - scan->begin);
    if (scan->is_integer) {
        std::string_view magnitude_text = scan->negative ? text.substr(1) : text;
        std::uint64_t magnitude = 0;
        auto [end, error] = std::from_chars(magnitude_text.data(), magnitude_text.data() + magnitude_text.size(), magnitude);
        (void)end;
        if (error == std::errc {}) {
            if (!scan->negative)
                return JsonNumber { magnitude };
            // -0 and magnitudes beyond the signed range are doubles, as the stored format reads them.
            constexpr std::uint64_t kLargestNegativeMagnitude = std::uint64_t { 1 } << 63;
            if (magnitude != 0 && magnitude <= kLargestNegativeMagnitude)
                return JsonNumber { static_cast<std::int64_t>(0 - magnitude) };
        }
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        auto exponent_position = text.find_first_of("eE");
        bool tiny = exponent_position != std::string_view::npos && exponent_position + 1 < text.size() && text[exponent_position + 1] == '-';
        if (!tiny)
            return std::unexpected(error_at_number_start(scan->begin));
        value = scan->negative ? -0.0 : 0.0;
    }
    return JsonNumber { value };
}

CodecError JsonReader::error_at_number_start(std::size_t begin) const
{
    return CodecError { CodecErrorKind::Syntax, "number out of range", {}, position_of(begin + 1), nullptr };
}

Status JsonReader::skip_number()
{
    // A skipped number is read like a kept one, range included: the payload decoder and the plain
    // value parse must accept the same texts.
    auto number = parse_number();
    if (!number)
        return std::unexpected(number.error());
    return {};
}

Status JsonReader::skip_string()
{
    auto text = parse_string();
    if (!text)
        return std::unexpected(text.error());
    return {};
}

Status JsonReader::skip_value()
{
    // An explicit stack instead of recursion, so that skipping costs no stack per level. A skipped
    // value is held to the nesting limit of every JSON text from outside, counted from the levels
    // already open around it: a stored text is refused alike wherever the depth sits.
    std::vector<char> frames;
    std::optional<char> enclosing;
    int open = 0;
    while (true) {
        auto next = peek_token();
        if (!next)
            return std::unexpected(peek_syntax_error("EOF while parsing a value"));
        std::optional<char> opened;
        switch (*next) {
        case 'n':
            ++m_index;
            if (auto status = parse_ident("ull"); !status)
                return status;
            break;
        case 't':
            ++m_index;
            if (auto status = parse_ident("rue"); !status)
                return status;
            break;
        case 'f':
            ++m_index;
            if (auto status = parse_ident("alse"); !status)
                return status;
            break;
        case '"':
            if (auto status = skip_string(); !status)
                return status;
            break;
        case '[':
        case '{':
            if (open + 1 >= m_remaining_depth) {
                return std::unexpected(peek_error(CodecErrorKind::RecursionLimit,
                    std::string(platform::display_text(platform::JsonErrorKind::TooDeep))));
            }
            ++open;
            if (enclosing)
                frames.push_back(*enclosing);
            enclosing.reset();
            ++m_index;
            opened = *next;
            break;
        default:
            if (*next == '-' || is_digit(*next)) {
                if (auto status = skip_number(); !status)
                    return status;
                break;
            }
            return std::unexpected(peek_syntax_error("expected value"));
        }

        bool accept_comma = false;
        char frame = 0;
        if (opened) {
            frame = *opened;
        } else if (enclosing) {
            frame = *enclosing;
            enclosing.reset();
            accept_comma = true;
        } else if (!frames.empty()) {
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        } else {
            return {};
        }

        while (true) {
            auto token = peek_token();
            if (!token)
                return std::unexpected(peek_syntax_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
            if (*token == ',' && accept_comma) {
                ++m_index;
                break;
            }
            bool closes = (*token == ']' && frame == '[') || (*token == '}' && frame == '{');
            if (!closes) {
                if (accept_comma)
                    return std::unexpected(peek_syntax_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                break;
            }
            ++m_index;
            --open;
            if (frames.empty())
                return {};
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }

        if (frame == '{') {
            auto key = peek_token();
            if (!key)
                return std::unexpected(peek_syntax_error("EOF while parsing an object"));
            if (*key != '"')
                return std::unexpected(peek_syntax_error("key must be a string"));
            if (auto status = skip_string(); !status)
                return status;
            auto colon = peek_token();
            if (!colon)
                return std::unexpected(peek_syntax_error("EOF while parsing an object"));
            if (*colon != ':')
                return std::unexpected(peek_syntax_error("expected `:`"));
            ++m_index;
        }
        enclosing = frame;
    }
}

CodecError JsonReader::invalid_type_here(std::string_view expected)
{
    auto invalid = [&](std::string found) {
        return error(CodecErrorKind::InvalidType, "invalid type: " + found + ", expected " + std::string(expected));
    };
    auto next = peek_token();
    if (!next)
        return peek_syntax_error("EOF while parsing a value");
    switch (*next) {
    case 'n': {
        ++m_index;
        if (auto status = parse_ident("ull"); !status)
            return status.error();
        return invalid("null");
    }
    case 't': {
        ++m_index;
        if (auto status = parse_ident("rue"); !status)
            return status.error();
        return invalid("boolean `true`");
    }
    case 'f': {
        ++m_index;
        if (auto status = parse_ident("alse"); !status)
            return status.error();
        return invalid("boolean `false`");
    }
    case '"': {
        auto text = parse_string();
        if (!text)
            return text.error();
        return invalid(describe_string(*text));
    }
    case '[':
        return invalid("sequence");
    case '{':
        return invalid("map");
    default:
        if (*next == '-' || is_digit(*next)) {
            auto number = parse_number();
            if (!number)
                return number.error();
            return invalid(describe_number(*number));
        }
        return peek_syntax_error("expected value");
    }
}

CodecError JsonReader::unexpected_value(std::string_view expected)
{
    return invalid_type_here(expected);
}

std::expected<bool, CodecError> JsonReader::has_next_key(bool& first)
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing an object"));
    if (*next == '}')
        return false;
    if (first) {
        first = false;
        if (*next == '"')
            return true;
        return std::unexpected(peek_syntax_error("key must be a string"));
    }
    if (*next != ',')
        return std::unexpected(peek_syntax_error("expected `,` or `}`"));
    ++m_index;
    auto key = peek_token();
    if (!key)
        return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*key == '"')
        return true;
    if (*key == '}')
        return std::unexpected(peek_syntax_error("trailing comma"));
    return std::unexpected(peek_syntax_error("key must be a string"));
}

Status JsonReader::parse_object_colon()
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing an object"));
    if (*next != ':')
        return std::unexpected(peek_syntax_error("expected `:`"));
    ++m_index;
    return {};
}

std::expected<bool, CodecError> JsonReader::has_next_element(bool& first)
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing a list"));
    if (*next == ']')
        return false;
    if (*next == ',' && !first) {
        ++m_index;
        next = peek_token();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peek_syntax_error("expected `,` or `]`"));
    }
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*next == ']')
        return std::unexpected(peek_syntax_error("trailing comma"));
    return true;
}

Status JsonReader::end_array()
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing a list"));
    if (*next == ']') {
        ++m_index;
        return {};
    }
    if (*next == ',') {
        ++m_index;
        if (peek_token() == ']')
            return std::unexpected(peek_syntax_error("trailing comma"));
    }
    return std::unexpected(peek_error(CodecErrorKind::TrailingCharacters, "trailing characters"));
}

Status JsonReader::end_object()
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing an object"));
    if (*next == '}') {
        ++m_index;
        return {};
    }
    if (*next == ',')
        return std::unexpected(peek_syntax_error("trailing comma"));
    return std::unexpected(peek_error(CodecErrorKind::TrailingCharacters, "trailing characters"));
}

std::expected<std::string_view, CodecError> JsonReader::parse_identifier()
{
    auto next = peek_token();
    if (!next)
        return std::unexpected(peek_syntax_error("EOF while parsing a value"));
    if (*next != '"')
        return std::unexpected(invalid_type_here("variant identifier"));
    return parse_string();
}

Status JsonReader::finish_text()
{
    if (peek_token())
        return std::unexpected(peek_error(CodecErrorKind::TrailingCharacters, "trailing characters"));
    return {};
}

} // namespace platform::codec

#include "redozuv_ivadidad/secret_redact.h"

#include "platform/utf8.h"

#include <platform/log.h>

#include <re2/re2.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace redozuv_ivadidad::secret_redact {

namespace {

// RE2's \s and \b are ASCII-only, while the rules speak of Unicode white space and Unicode word
// characters. The patterns below are therefore written with `\s` standing for Unicode white space and
// `{space}` for the same members inside a class, and both are spelled out before compiling; the word
// boundary in front of a header name is checked by hand against the Unicode word class (see
// `preceded_by_word_character`). The boundary after the assignment's key needs no check: what
// follows the key must begin with a quote, white space, ':' or '=', none of which is a word
// character.
constexpr std::string_view kSpaceMembers = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

struct Rule {
    std::string_view pattern;
    const char* failure; // what a build with a broken pattern stops with
    bool word_boundary_before;
    // Capture groups copied in front of the "[REDACTED]" marker.
    int kept_groups;
};

constexpr std::array<Rule, 4> kRules = {{
    {R"((?i)(authorization\s*:\s*(?:bearer\s+|basic\s+)?)[A-Za-z0-9._~+/=-]{8,})", "static authorization pattern compiles", true, 1},
    {R"(sk-[A-Za-z0-9_-]{12,})", "static API-key pattern compiles", false, 0},
    {R"((?i)(Bearer\s+)[A-Za-z0-9._~+/=-]{12,})", "static bearer pattern compiles", true, 1},
    {R"((?i)(api[_-]?key|token|secret|password)(["']?\s*[:=]\s*["']?)[^{space}"',}]{6,})", "static assignment pattern compiles", false, 2},
}};

std::string spell_out_white_space(std::string_view pattern)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 2) == R"(\s)") {
            out += '[';
            out += kSpaceMembers;
            out += ']';
            ++i;
        } else if (pattern.substr(i, 7) == "{space}") {
            out += kSpaceMembers;
            i += 6;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

struct CompiledRules {
    std::array<std::optional<RE2>, 4> expressions;
    RE2 word_character {R"(^[\p{L}\p{Nd}_])"};

    CompiledRules()
    {
        for (std::size_t index = 0; index < kRules.size(); ++index) {
            expressions[index].emplace(spell_out_white_space(kRules[index].pattern));
            if (!expressions[index]->ok())
                throw std::logic_error(kRules[index].failure);
        }
        if (!word_character.ok())
            throw std::logic_error("static word-character pattern compiles");
    }
};

const CompiledRules& compiled_rules()
{
    static const CompiledRules rules;
    return rules;
}

// Whether the character that ends right before `offset` is a Unicode word character.
bool preceded_by_word_character(const CompiledRules& rules, std::string_view text, std::size_t offset)
{
    if (offset == 0)
        return false;
    std::size_t start = offset - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && offset - start < 4)
        --start;
    re2::StringPiece character(text.data() + start, offset - start);
    return RE2::PartialMatch(character, rules.word_character);
}

// Applies one rule to `input`; returns nothing when it found no match, so an untouched text is never
// copied.
std::optional<std::string> apply_rule(const CompiledRules& rules, std::size_t index, std::string_view input)
{
    const Rule& rule = kRules[index];
    const RE2& expression = *rules.expressions[index];
    std::array<re2::StringPiece, 3> groups;
    std::optional<std::string> output;
    std::size_t copied_up_to = 0;
    std::size_t position = 0;
    re2::StringPiece whole(input.data(), input.size());
    while (position <= input.size()
           && expression.Match(whole, position, input.size(), RE2::UNANCHORED, groups.data(), 1 + rule.kept_groups)) {
        std::size_t match_start = static_cast<std::size_t>(groups[0].data() - input.data());
        std::size_t match_end = match_start + groups[0].size();
        if (rule.word_boundary_before && preceded_by_word_character(rules, input, match_start)) {
            // Not a match at this start; try the next character.
            position = match_start + platform::decode_utf8_lossy(input.substr(match_start)).length;
            continue;
        }
        if (!output)
            output.emplace();
        output->append(input.substr(copied_up_to, match_start - copied_up_to));
        for (int group = 1; group <= rule.kept_groups; ++group)
            output->append(groups[group].data(), groups[group].size());
        output->append(kRedacted);
        copied_up_to = match_end;
        // Every rule consumes at least one character, so this always moves forward.
        position = match_end;
    }
    if (!output)
        return std::nullopt;
    output->append(input.substr(copied_up_to));
    return output;
}

} // namespace

std::string redact_secrets(std::string_view text)
{
    const CompiledRules& rules = compiled_rules();
    std::optional<std::string> current;
    for (std::size_t index = 0; index < kRules.size(); ++index) {
        std::string_view input = current ? std::string_view(*current) : text;
        if (auto replaced = apply_rule(rules, index, input))
            current = std::move(replaced);
    }
    return current ? std::move(*current) : std::string(text);
}

void install_log_redaction()
{
    platform::log::set_text_filter([](std::string_view text) { return redact_secrets(text); });
}

} // namespace redozuv_ivadidad::secret_redact

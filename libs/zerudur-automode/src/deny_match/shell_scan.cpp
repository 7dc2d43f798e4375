#include "zerudur_automode/deny_match/shell_scan.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include "platform/utf8.h"

extern "C" const TSLanguage* tree_sitter_bash();

namespace zerudur_automode::deny_match {

namespace {

// Scripts nested deeper than this (bash -c "bash -c '...'") are not followed: the scan turns opaque.
constexpr int kMaxScriptDepth = 6;
// A bound on the forms one scan lists, so that a chain of wrappers cannot make matching quadratic.
constexpr std::size_t kMaxCommandForms = 512;
// The bytes of forms a scan may build, duplicates included, beyond a fixed allowance per byte of
// the command. A plain command builds a few forms about as long as itself; only a chain of wrappers
// or scripts built to multiply forms comes near this. Every rule is matched against every form, so
// this bounds the matching too.
constexpr std::size_t kFormBytesBase = 16 * 1024;
constexpr std::size_t kFormBytesPerCommandByte = 16;
// The parser reports its progress about every hundred operations. A parse is cut off after this many
// reports (plain text needs about one per hundred bytes) or once it has used this much processor time
// (plain text parses at megabytes a second; error recovery on some malformed text takes time
// exponential in its length, mostly between reports, so the time is what bounds it). Processor time
// of the parsing thread, so that a busy machine does not change the verdict.
constexpr std::uint64_t kParseChecksBase = 1024;
constexpr std::uint64_t kParseChecksPerByte = 1;
#if defined(__SANITIZE_ADDRESS__)
// Instrumented builds parse a few times slower; the budget keeps the same headroom over plain text.
constexpr int kParseTimeScale = 4;
#else
constexpr int kParseTimeScale = 1;
#endif
constexpr std::chrono::microseconds kParseTimeBase {2000 * kParseTimeScale};
constexpr std::chrono::nanoseconds kParseTimePerByte {1000 * kParseTimeScale};
constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "busybox"};
constexpr std::array<std::string_view, 3> kDirectoryChanges = {"cd", "pushd", "popd"};
// Files a redirection may name that write nothing of the command's: the sink and the descriptors
// the command already has.
constexpr std::array<std::string_view, 4> kHarmlessTargets = {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"};

// How a wrapper program's own words stand before the program it runs. Option names are listed
// without their dashes, long ones separated by spaces. An option the table does not know may or may
// not take the next word as its value: both readings are followed, so an unknown option hides no
// program either way.
struct WrapperGrammar {
    std::string_view name {};
    std::string_view short_flags {};        // letters that take no value (or only one in the same word)
    std::string_view long_flags {};
    std::string_view short_with_value {};   // letters whose value is the rest of the word or the next word
    std::string_view long_with_value {};    // names whose value follows `=` or is the next word
    std::string_view short_running_none {}; // letters after which the words are not run (lookups, edits)
    std::string_view long_running_none {};
    int operands = 0;                       // words between the options and the program (a duration)
    bool assignments = false;               // NAME=value words before the program set its environment
    char short_script = 0;                  // the option whose value the wrapper splits into a command
    std::string_view long_script {};
};

constexpr std::array<WrapperGrammar, 16> kWrappers = {{
    {.name = "env", .short_flags = "i0v",
        .long_flags = "ignore-environment null debug block-signal default-signal ignore-signal list-signal-handling",
        .short_with_value = "uCSa", .long_with_value = "unset chdir split-string argv0", .assignments = true,
        .short_script = 'S', .long_script = "split-string"},
    {.name = "sudo", .short_flags = "AbBEHhikNnPSs",
        .long_flags = "askpass background bell preserve-env preserve-groups login non-interactive stdin shell set-home "
                      "reset-timestamp",
        .short_with_value = "acCDgpRrtTUu",
        .long_with_value = "auth-type login-class close-from chdir group host prompt chroot role type command-timeout "
                           "other-user user",
        .short_running_none = "elvVK", .long_running_none = "edit list validate version help remove-timestamp",
        .assignments = true},
    {.name = "doas", .short_flags = "ns", .short_with_value = "auC", .short_running_none = "L"},
    {.name = "xargs", .short_flags = "0oprtxeil",
        .long_flags = "null open-tty interactive no-run-if-empty verbose exit show-limits eof replace max-lines",
        .short_with_value = "adEILnPs",
        .long_with_value = "arg-file delimiter max-args max-procs max-chars process-slot-var"},
    {.name = "nohup"},
    {.name = "time", .short_flags = "apqvV", .long_flags = "append portability quiet verbose",
        .short_with_value = "fo", .long_with_value = "format output"},
    {.name = "nice", .short_flags = "0123456789", .short_with_value = "n", .long_with_value = "adjustment"},
    {.name = "ionice", .short_flags = "t", .long_flags = "ignore", .short_with_value = "cn",
        .long_with_value = "class classdata", .short_running_none = "pPu", .long_running_none = "pid pgid uid"},
    {.name = "timeout", .short_flags = "v", .long_flags = "preserve-status foreground verbose", .short_with_value = "ks",
        .long_with_value = "kill-after signal", .operands = 1},
    {.name = "stdbuf", .short_with_value = "ioe", .long_with_value = "input output error"},
    {.name = "setsid", .short_flags = "cfw", .long_flags = "ctty fork wait"},
    {.name = "exec", .short_flags = "cl", .short_with_value = "a"},
    {.name = "command", .short_flags = "p", .short_running_none = "vV"},
    {.name = "builtin"},
    {.name = "watch", .short_flags = "bcCdegprtwx",
        .long_flags = "beep color no-color differences errexit chgexit precise no-rerun no-title no-wrap exec",
        .short_with_value = "nq", .long_with_value = "interval equexit"},
    {.name = "chronic", .short_flags = "ev"},
}};

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

TSParser& thread_parser()
{
    thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
        std::unique_ptr<TSParser, ParserDeleter> created(ts_parser_new());
        // Only a grammar built for another version of the parsing library fails here: a build defect.
        if (!ts_parser_set_language(created.get(), tree_sitter_bash()))
            throw std::logic_error("compiled-in grammar loads (version-matched)");
        return created;
    }();
    return *parser;
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

std::chrono::nanoseconds thread_cpu_time()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct ParseBudget {
    std::uint64_t checks_left = 0;
    std::chrono::nanoseconds deadline {};
    bool exceeded = false;
};

bool parse_progress(TSParseState* state)
{
    auto* budget = static_cast<ParseBudget*>(state->payload);
    if (budget->checks_left == 0 || thread_cpu_time() > budget->deadline) {
        budget->exceeded = true;
        return true; // cancels the parse
    }
    --budget->checks_left;
    return false;
}

const char* read_source(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read)
{
    const auto* source = static_cast<const std::string_view*>(payload);
    if (byte_index >= source->size()) {
        *bytes_read = 0;
        return "";
    }
    *bytes_read = static_cast<std::uint32_t>(source->size() - byte_index);
    return source->data() + byte_index;
}

struct ParseResult {
    std::unique_ptr<TSTree, TreeDeleter> tree;
    bool over_budget = false;
};

// Parses within what is left of `budget`, which the parses of a command and of every script inside
// it share.
ParseResult parse_within_budget(TSParser& parser, std::string_view source, ParseBudget& budget)
{
    budget.exceeded = false;
    TSInput input {.payload = &source, .read = read_source, .encoding = TSInputEncodingUTF8, .decode = nullptr};
    TSParseOptions options {.payload = &budget, .progress_callback = parse_progress};
    ParseResult result;
    result.tree.reset(ts_parser_parse_with_options(&parser, nullptr, input, options));
    if (!result.tree) {
        // A cancelled parse would otherwise resume on this thread's next scan.
        ts_parser_reset(&parser);
        result.over_budget = budget.exceeded;
    }
    return result;
}

std::string_view node_text(TSNode node, std::string_view source)
{
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (start > end || end > source.size())
        return {};
    return source.substr(start, end - start);
}

bool is_redirect_kind(std::string_view kind) { return kind.size() >= 8 && kind.ends_with("redirect"); }

// Removes backslash escapes of an unquoted word; an escaped line break disappears.
std::string unescape_unquoted(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] != '\n')
                out += text[i];
            continue;
        }
        out += text[i];
    }
    return out;
}

// Inside double quotes a backslash escapes only $ ` " \ and the line break.
std::string unescape_double_quoted(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
            ++i;
            if (text[i] != '\n')
                out += text[i];
            continue;
        }
        out += text[i];
    }
    return out;
}

// The value a word has when the shell runs it, when that value does not depend on expansions.
std::optional<std::string> static_value(TSNode node, std::string_view source)
{
    const std::string_view kind = node_kind(node);
    const std::string_view text = node_text(node, source);
    if (kind == "word" || kind == "number")
        return unescape_unquoted(text);
    if (kind == "variable_name")
        return std::string(text);
    if (kind == "variable_assignment") {
        // NAME=value or NAME+=value: the name and operator as written, then the value's own value.
        const TSNode value = ts_node_child_by_field_name(node, "value", 5);
        if (ts_node_is_null(value))
            return std::string(text);
        const std::uint32_t start = ts_node_start_byte(node);
        const std::uint32_t value_start = ts_node_start_byte(value);
        auto part = static_value(value, source);
        if (!part || value_start < start || value_start > source.size())
            return std::nullopt;
        return std::string(source.substr(start, value_start - start)) + *part;
    }
    if (kind == "command_name") {
        if (ts_node_named_child_count(node) != 1)
            return std::nullopt;
        return static_value(ts_node_named_child(node, 0), source);
    }
    if (kind == "raw_string") {
        if (text.size() < 2)
            return std::nullopt;
        return std::string(text.substr(1, text.size() - 2));
    }
    if (kind == "string") {
        const std::uint32_t count = ts_node_named_child_count(node);
        for (std::uint32_t i = 0; i < count; ++i)
            if (node_kind(ts_node_named_child(node, i)) != "string_content")
                return std::nullopt;
        if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"'))
            return std::nullopt;
        return unescape_double_quoted(text.substr(1, text.size() - 2));
    }
    if (kind == "concatenation") {
        std::string out;
        std::uint32_t previous_end = ts_node_start_byte(node);
        const std::uint32_t count = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(node, i);
            // Text between children (which the grammar leaves unnamed) is literal word text.
            if (ts_node_start_byte(child) > previous_end)
                out += unescape_unquoted(source.substr(previous_end, ts_node_start_byte(child) - previous_end));
            auto part = static_value(child, source);
            if (!part)
                return std::nullopt;
            out += *part;
            previous_end = ts_node_end_byte(child);
        }
        if (ts_node_end_byte(node) > previous_end)
            out += unescape_unquoted(source.substr(previous_end, ts_node_end_byte(node) - previous_end));
        return out;
    }
    return std::nullopt;
}

// Whether the shell expands the word into file names or several words: its unquoted text holds an
// unescaped `*` or `?`, a `[` closed later, or a `{` closed later with a `,` or `..` inside.
bool is_pattern_word(TSNode node, std::string_view source)
{
    const std::string_view kind = node_kind(node);
    if (kind == "command_name")
        return ts_node_named_child_count(node) == 1 && is_pattern_word(ts_node_named_child(node, 0), source);
    std::string bare; // the unquoted text; quoted parts and expansions become one inert character
    if (kind == "word") {
        bare = node_text(node, source);
    } else if (kind == "concatenation") {
        std::uint32_t previous_end = ts_node_start_byte(node);
        const std::uint32_t count = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(node, i);
            const std::uint32_t start = ts_node_start_byte(child);
            if (start > previous_end && start <= source.size())
                bare += source.substr(previous_end, start - previous_end);
            if (node_kind(child) == "word" || !ts_node_is_named(child))
                bare += node_text(child, source);
            else
                bare += '_';
            previous_end = ts_node_end_byte(child);
        }
        const std::uint32_t end = ts_node_end_byte(node);
        if (end > previous_end && end <= source.size())
            bare += source.substr(previous_end, end - previous_end);
    } else {
        return false;
    }
    for (std::size_t i = 0; i < bare.size(); ++i) {
        const char c = bare[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '*' || c == '?')
            return true;
        if (c == '[' && bare.find(']', i + 2) != std::string::npos)
            return true;
        if (c == '{') {
            const std::size_t close = bare.find('}', i + 1);
            if (close == std::string::npos)
                continue;
            const std::string_view inside = std::string_view(bare).substr(i + 1, close - i - 1);
            if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos)
                return true;
        }
    }
    return false;
}

struct Word {
    std::string value;   // the static value, or the text as written
    bool is_static = false;
    bool is_pattern = false; // a glob or brace expansion: what runs is not the text
};

bool is_one_of(std::string_view name, const auto& table)
{
    return std::find(table.begin(), table.end(), name) != table.end();
}

std::string_view program_base(std::string_view program)
{
    const auto slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// Whether `name` is one of the space-separated `names`.
bool has_name(std::string_view names, std::string_view name)
{
    if (name.empty())
        return false;
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = std::min(names.find(' ', start), names.size());
        if (names.substr(start, end - start) == name)
            return true;
        start = end + 1;
    }
    return false;
}

const WrapperGrammar* find_wrapper(std::string_view program)
{
    const auto found = std::find_if(
        kWrappers.begin(), kWrappers.end(), [&](const WrapperGrammar& grammar) { return grammar.name == program; });
    return found == kWrappers.end() ? nullptr : &*found;
}

bool is_assignment_word(std::string_view text)
{
    const auto is_name_char = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (text.empty() || text[0] == '=' || std::isdigit(static_cast<unsigned char>(text[0])) != 0)
        return false;
    const std::size_t equals = text.find('=');
    return equals != std::string_view::npos
        && std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(equals), is_name_char);
}

// What one word of a wrapper's options may do to where its program stands. A word with an option the
// grammar does not know may be read more than one way, so a word yields a set of these.
enum OptionEffect : std::uint8_t {
    Alone = 1,       // a flag, or an option with its value in the same word
    ValueNext = 2,   // the next word is the option's value, whatever it is built from
    RunsNothing = 4, // the wrapper runs no program (a lookup, an edit, a listing)
    Script = 8,      // the value is a command line the wrapper splits and runs
    Unreadable = 16, // an expansion stands where option letters or names are
};

struct OptionWord {
    std::uint8_t effects = 0;
    std::optional<std::string> attached_script {}; // Script: the value written in the same word
};

OptionWord read_option(const WrapperGrammar& grammar, const Word& word)
{
    const std::string_view text = word.value;
    // In a word built from an expansion only its literal start can name options; once a letter or a
    // name that takes a value is read, the rest is that value.
    const auto literal = [&](char c) {
        return word.is_static || c == '-' || std::isalnum(static_cast<unsigned char>(c)) != 0;
    };
    const auto script_from = [&](std::string_view value) {
        if (!word.is_static)
            return OptionWord {.effects = Unreadable};
        return OptionWord {.effects = Script, .attached_script = std::string(value)};
    };
    if (text.starts_with("--")) {
        const std::size_t equals = text.find('=');
        const std::string_view name = text.substr(2, equals == std::string_view::npos ? equals : equals - 2);
        if (!std::all_of(name.begin(), name.end(), literal))
            return {.effects = Unreadable};
        if (has_name(grammar.long_running_none, name))
            return {.effects = RunsNothing};
        if (has_name(grammar.long_script, name))
            return equals == std::string_view::npos ? OptionWord {.effects = Script} : script_from(text.substr(equals + 1));
        if (equals != std::string_view::npos || has_name(grammar.long_flags, name))
            return {.effects = Alone};
        if (has_name(grammar.long_with_value, name))
            return {.effects = ValueNext};
        return {.effects = Alone | ValueNext};
    }
    OptionWord read;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char letter = text[i];
        const bool last = i + 1 == text.size();
        if (!literal(letter))
            return {.effects = static_cast<std::uint8_t>(read.effects | Unreadable)};
        if (grammar.short_running_none.find(letter) != std::string_view::npos) {
            read.effects |= RunsNothing;
            return read;
        }
        if (grammar.short_script != 0 && letter == grammar.short_script) {
            if (last) {
                read.effects |= Script;
                return read;
            }
            OptionWord script = script_from(text.substr(i + 1));
            script.effects |= read.effects;
            return script;
        }
        if (grammar.short_with_value.find(letter) != std::string_view::npos) {
            read.effects |= last ? ValueNext : Alone;
            return read;
        }
        if (grammar.short_flags.find(letter) != std::string_view::npos)
            continue;
        // A letter the grammar does not know: its value may be the rest of the word (or the next
        // word, when it is the last letter), or it may be a flag.
        read.effects |= last ? ValueNext : Alone;
    }
    read.effects |= Alone;
    return read;
}

// A word as a shell would have to write it to pass it on unchanged.
std::string quoted_for_shell(const Word& word)
{
    if (!word.is_static)
        return word.value;
    std::string out = "'";
    for (const char c : word.value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Where the programs a wrapper may run stand among the words after it: one place for each reading
// of its options.
struct WrappedPrograms {
    bool unreadable = false;           // in some reading an expansion stands where the program does
    std::vector<std::size_t> programs; // the word of each place a program stands
    std::vector<std::string> scripts;  // command lines the wrapper splits and runs
};

WrappedPrograms find_wrapped_programs(const WrapperGrammar& grammar, const std::vector<Word>& words, std::size_t wrapper)
{
    struct Reading {
        std::size_t index;
        int operands_left;
        bool options_open;
    };
    WrappedPrograms found;
    std::vector<Reading> readings {{.index = wrapper + 1, .operands_left = grammar.operands, .options_open = true}};
    // Each reading is a place and what is left to read there; readings that meet go on as one.
    std::unordered_set<std::size_t> seen;
    const auto follow = [&](Reading reading) {
        const std::size_t key = (reading.index * 4 + static_cast<std::size_t>(reading.operands_left)) * 2
            + (reading.options_open ? 1 : 0);
        if (seen.insert(key).second)
            readings.push_back(reading);
    };
    while (!readings.empty() && !found.unreadable) {
        Reading reading = readings.back();
        readings.pop_back();
        const std::size_t i = reading.index;
        if (i >= words.size())
            continue; // this reading runs no program
        const Word& word = words[i];
        if (reading.options_open && word.is_static && word.value == "--") {
            follow({.index = i + 1, .operands_left = reading.operands_left, .options_open = false});
            continue;
        }
        // A lone dash is an option to some wrappers (`env -`); read as one, the word after it is
        // judged as a program, which is the careful reading either way.
        if (reading.options_open && word.value.starts_with('-')) {
            OptionWord option = read_option(grammar, word);
            if ((option.effects & Unreadable) != 0) {
                found.unreadable = true;
                break;
            }
            if ((option.effects & Alone) != 0)
                follow({.index = i + 1, .operands_left = reading.operands_left, .options_open = true});
            // A value built from an expansion is taken as the one word it is written as.
            if ((option.effects & ValueNext) != 0)
                follow({.index = i + 2, .operands_left = reading.operands_left, .options_open = true});
            if ((option.effects & Script) != 0) {
                std::size_t rest = i + 1;
                std::string script;
                if (option.attached_script) {
                    script = std::move(*option.attached_script);
                } else if (rest < words.size()) {
                    if (!words[rest].is_static) {
                        found.unreadable = true;
                        break;
                    }
                    script = words[rest++].value;
                }
                for (; rest < words.size(); ++rest)
                    script += ' ' + quoted_for_shell(words[rest]);
                found.scripts.push_back(std::move(script));
            }
            continue;
        }
        // The first word that is no option ends the options (these wrappers stop there, so that
        // the program's own options reach it).
        if (grammar.assignments && is_assignment_word(word.value)) {
            follow({.index = i + 1, .operands_left = reading.operands_left, .options_open = false});
            continue;
        }
        if (reading.operands_left > 0) {
            follow({.index = i + 1, .operands_left = reading.operands_left - 1, .options_open = false});
            continue;
        }
        if (!word.is_static || word.is_pattern) {
            found.unreadable = true;
            break;
        }
        found.programs.push_back(i);
    }
    return found;
}

std::string join_words(const std::vector<Word>& words, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from)
            out += ' ';
        out += words[i].value;
    }
    return out;
}

// The work one scan may do, shared by the scans of the scripts nested in it.
struct WorkBudget {
    std::size_t form_bytes_left = 0;
    ParseBudget parse;
};

bool is_harmless_target(std::string_view target)
{
    return is_one_of(target, kHarmlessTargets) || target.starts_with("/dev/fd/");
}

class Scanner {
public:
    Scanner(int depth, WorkBudget& budget)
        : m_depth(depth)
        , m_budget(budget)
    {
    }

    ShellCommandScan run(std::string_view command)
    {
        TSParser& parser = thread_parser();
        ParseResult parsed = parse_within_budget(parser, command, m_budget.parse);
        if (!parsed.tree) {
            if (parsed.over_budget)
                mark_opaque(Unjudgeable::OverBudget);
            m_scan.has_syntax_error = true;
            return std::move(m_scan);
        }
        const TSNode root = ts_tree_root_node(parsed.tree.get());
        m_scan.has_syntax_error = ts_node_has_error(root);
        walk(root, command);
        parsed.tree.reset(); // released before any nested script is parsed with the same parser
        for (const std::string& script : m_scripts)
            merge_script(script);
        if (m_scan.commands.size() > kMaxCommandForms)
            mark_opaque(Unjudgeable::OverBudget);
        return std::move(m_scan);
    }

    // Whether a command of this scan (or of a script inside it) may change the folder later
    // relative paths are taken from.
    [[nodiscard]] bool changes_directory() const { return m_changes_directory; }

private:
    void mark_opaque(Unjudgeable why)
    {
        if (!m_scan.opaque)
            m_scan.why = why;
        m_scan.opaque = true;
    }

    // Counts the bytes of a form about to be built; false once the scan's budget is spent.
    bool spend(std::size_t bytes)
    {
        if (bytes > m_budget.form_bytes_left) {
            m_budget.form_bytes_left = 0;
            mark_opaque(Unjudgeable::OverBudget);
            return false;
        }
        m_budget.form_bytes_left -= bytes;
        return true;
    }

    void walk(TSNode root, std::string_view source)
    {
        std::vector<TSNode> stack {root};
        while (!stack.empty()) {
            const TSNode node = stack.back();
            stack.pop_back();
            const std::string_view kind = node_kind(node);
            if (is_redirect_kind(kind))
                m_scan.has_redirect = true;
            if (kind == "command")
                read_command(node, source);
            else if (kind == "declaration_command" || kind == "unset_command")
                read_declaration(node, source);
            else if (kind == "file_redirect")
                read_redirect(node, source);
            const std::uint32_t count = ts_node_child_count(node);
            for (std::uint32_t i = count; i > 0; --i)
                stack.push_back(ts_node_child(node, i - 1));
        }
    }

    // Lists the command's text from `start` to its end as written, when it is text.
    void add_as_written(TSNode node, std::uint32_t start, std::string_view source)
    {
        const std::uint32_t end = ts_node_end_byte(node);
        if (start > end || end > source.size())
            return;
        const std::string_view range = source.substr(start, end - start);
        // Rules match text: a command whose bytes are not UTF-8 has no text to match, so it
        // cannot be judged (dropping it would let it pass every rule).
        if (!platform::is_valid_utf8(range)) {
            mark_opaque(Unjudgeable::NotUtf8);
            return;
        }
        const std::string_view trimmed = platform::trim_ascii(range);
        if (!trimmed.empty() && spend(trimmed.size()) && m_seen_commands.emplace(trimmed).second)
            m_scan.commands.emplace_back(trimmed);
    }

    void read_command(TSNode node, std::string_view source)
    {
        const std::uint32_t count = ts_node_child_count(node);
        std::optional<std::uint32_t> first_word;
        std::vector<Word> words;
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(node, i);
            const std::string_view kind = node_kind(child);
            if (kind == "variable_assignment" && !first_word)
                continue;
            if (!first_word)
                first_word = ts_node_start_byte(child);
            if (!ts_node_is_named(child) || is_redirect_kind(kind))
                continue;
            words.push_back(word_of(child, source));
            // The grammar reads a brace glued to the program (`{r,}m`) as an error before the
            // word, yet the shell expands the two together into the program's name.
            const std::uint32_t start = ts_node_start_byte(child);
            if (words.size() == 1 && start > 0 && start <= source.size() && source[start - 1] == '{')
                words[0].is_pattern = true;
        }
        add_as_written(node, first_word.value_or(ts_node_start_byte(node)), source);
        if (!words.empty())
            read_word_list(words);
    }

    // `export X=1`, `declare -x PAGER=cat`, `unset GIT_DIR`: the keyword is the program.
    void read_declaration(TSNode node, std::string_view source)
    {
        std::vector<Word> words;
        const std::uint32_t count = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(node, i);
            if (i == 0 && !ts_node_is_named(child)) {
                words.push_back(Word {.value = std::string(node_text(child, source)), .is_static = true});
                continue;
            }
            if (!ts_node_is_named(child) || is_redirect_kind(node_kind(child)))
                continue;
            words.push_back(word_of(child, source));
        }
        add_as_written(node, ts_node_start_byte(node), source);
        if (!words.empty() && words[0].is_static)
            read_word_list(words);
    }

    static Word word_of(TSNode node, std::string_view source)
    {
        auto value = static_value(node, source);
        return value ? Word {.value = std::move(*value), .is_static = true, .is_pattern = is_pattern_word(node, source)}
                     : Word {.value = std::string(node_text(node, source)), .is_static = false};
    }

    // An output redirection: its forms for the rules and its target for the path checks.
    void read_redirect(TSNode node, std::string_view source)
    {
        // The operator is the text between the descriptor and the first word: the grammar has no
        // token for `<>` and reads it as `<` and an error.
        std::uint32_t op_start = ts_node_start_byte(node);
        std::optional<TSNode> destination;
        const std::uint32_t count = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < count && !destination; ++i) {
            const TSNode child = ts_node_child(node, i);
            const std::string_view kind = node_kind(child);
            if (kind == "file_descriptor")
                op_start = ts_node_end_byte(child);
            else if (ts_node_is_named(child) && kind != "ERROR")
                destination = child;
        }
        if (!destination)
            return; // a descriptor closed (`>&-`)
        const std::uint32_t op_end = ts_node_start_byte(*destination);
        if (op_start > op_end || op_end > source.size())
            return;
        std::string op;
        for (char c : source.substr(op_start, op_end - op_start))
            if (c != ' ' && c != '\t' && c != '\n' && c != '\\')
                op += c;
        const bool writes = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>" || op == ">&";
        if (!writes)
            return; // input, or a duplication of an input descriptor
        // Words after the first are the command's arguments (`echo > out hi` writes "hi" to out).
        std::optional<std::string> target = static_value(*destination, source);
        bool placeable = target.has_value();
        if (op == ">&" && (!target || target->empty() || *target == "-"
                              || std::all_of(target->begin(), target->end(), [](char c) { return c >= '0' && c <= '9'; }))) {
            // `>&2` duplicates a descriptor. One named by an expansion is most likely that too, but
            // could be a file: it is not placed.
            if (target)
                return;
            placeable = false;
        }
        if (target && is_harmless_target(*target))
            return;
        const std::string_view first_text = node_text(*destination, source);
        if (placeable && first_text.starts_with('~')) {
            // An unquoted leading tilde is the user's home folder; `~user`, `~+` and `~-` are not placed.
            const char* home = std::getenv("HOME");
            if ((*target == "~" || target->starts_with("~/")) && home != nullptr && *home != '\0')
                target = std::string(home) + target->substr(1);
            else
                placeable = false;
        }
        if (placeable)
            m_scan.write_targets.push_back(*target);
        else
            m_scan.unplaced_writes = true;

        const std::string shown = target ? *target : std::string(first_text);
        // The statement the redirection belongs to, up to the redirection: `echo hi > out.txt`.
        const TSNode owner = ts_node_parent(node);
        const std::uint32_t owner_start = ts_node_is_null(owner) ? ts_node_start_byte(node) : ts_node_start_byte(owner);
        const std::uint32_t end = ts_node_end_byte(*destination);
        if (owner_start <= end && end <= source.size())
            add_write(std::string(platform::trim_ascii(source.substr(owner_start, end - owner_start))));
        add_write(std::string(platform::trim_ascii(source.substr(ts_node_start_byte(node), end - ts_node_start_byte(node)))));
        add_write((op == ">>" || op == "&>>" ? "tee -a " : "tee ") + shown);
    }

    void add_write(std::string form)
    {
        if (form.empty() || !spend(form.size()))
            return;
        if (!platform::is_valid_utf8(form)) {
            mark_opaque(Unjudgeable::NotUtf8);
            return;
        }
        if (m_seen_writes.insert(form).second)
            m_scan.writes.push_back(std::move(form));
    }

    void add_form(std::string form)
    {
        if (form.empty() || !spend(form.size()))
            return;
        // A form whose bytes are not UTF-8 cannot be matched (see add_as_written).
        if (!platform::is_valid_utf8(form)) {
            mark_opaque(Unjudgeable::NotUtf8);
            return;
        }
        if (m_seen_commands.contains(form))
            return;
        if (m_scan.commands.size() > kMaxCommandForms) {
            mark_opaque(Unjudgeable::OverBudget);
            return;
        }
        m_seen_commands.insert(form);
        m_scan.commands.push_back(std::move(form));
    }

    // How a word came to be read as the start of a command: it stands where the shell or a
    // wrapper takes its program from, or it is only one of the later words a wrapper might run.
    enum class Standing : std::uint8_t { Unread, Candidate, Program };

    // The forms of one list of words. Wrappers make every later word a candidate start of the
    // wrapped command, and a chain of wrappers reaches the same start along many paths: each start
    // is read once as a candidate and at most once more as a program, so a chain costs its length
    // squared, not two to its length.
    void read_word_list(const std::vector<Word>& words)
    {
        std::vector<Standing> read(words.size(), Standing::Unread);
        read_words(words, 0, read, Standing::Program);
    }

    // The forms of the simple command made of words[from..]: unquoted, without the program's
    // folder, and what a wrapper or a shell runs.
    void read_words(const std::vector<Word>& words, std::size_t from, std::vector<Standing>& read, Standing standing)
    {
        read[from] = standing;
        if (m_scan.commands.size() > kMaxCommandForms || m_budget.form_bytes_left == 0) {
            mark_opaque(Unjudgeable::OverBudget);
            return;
        }
        const Word& program = words[from];
        if (!program.is_static || program.is_pattern) {
            // The program is built from expansions: nothing the rules can read says what runs.
            mark_opaque(Unjudgeable::ExpandedProgram);
            return;
        }
        add_form(join_words(words, from, words.size()));
        const std::string_view base = program_base(program.value);
        if (base != program.value) {
            std::vector<Word> rebased(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
            rebased[0].value = std::string(base);
            add_form(join_words(rebased, 0, rebased.size()));
        }
        if (is_one_of(base, kDirectoryChanges))
            m_changes_directory = true;
        if (is_one_of(base, kShells))
            read_shell(words, from);
        else if (base == "eval")
            read_eval(words, from);
        else if (const WrapperGrammar* wrapper = find_wrapper(base))
            read_wrapped(*wrapper, words, from, read, standing);
        else if (base == "find")
            read_find(words, from);
    }

    // A wrapper standing as the program runs the program its grammar places: a word there that is
    // built from an expansion hides what runs. Every later word that is not an option may also be
    // where the wrapped command starts (an option the grammar does not know may take a value); each
    // such candidate is read as a command too, so that no reading of the options hides one.
    void read_wrapped(const WrapperGrammar& grammar, const std::vector<Word>& words, std::size_t from,
        std::vector<Standing>& read, Standing standing)
    {
        if (standing == Standing::Program) {
            WrappedPrograms wrapped = find_wrapped_programs(grammar, words, from);
            if (wrapped.unreadable) {
                mark_opaque(Unjudgeable::ExpandedProgram);
                return;
            }
            for (const std::size_t program : wrapped.programs) {
                if (read[program] != Standing::Program)
                    read_words(words, program, read, Standing::Program);
            }
            for (std::string& script : wrapped.scripts)
                m_scripts.push_back(std::move(script));
        }
        for (std::size_t i = from + 1; i < words.size(); ++i) {
            if (read[i] != Standing::Unread || !words[i].is_static || words[i].is_pattern || words[i].value.starts_with('-'))
                continue;
            read_words(words, i, read, Standing::Candidate);
        }
    }

    void read_find(const std::vector<Word>& words, std::size_t from)
    {
        for (std::size_t i = from + 1; i < words.size(); ++i) {
            const std::string& word = words[i].value;
            if (word != "-exec" && word != "-execdir" && word != "-ok" && word != "-okdir")
                continue;
            std::size_t end = i + 1;
            while (end < words.size() && words[end].value != ";" && words[end].value != "+")
                ++end;
            if (i + 1 < end)
                read_word_list(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    words.begin() + static_cast<std::ptrdiff_t>(end)));
            i = end;
        }
    }

    void read_shell(const std::vector<Word>& words, std::size_t from)
    {
        bool command_option = false;
        for (std::size_t i = from + 1; i < words.size(); ++i) {
            const Word& word = words[i];
            if (!word.is_static) {
                if (command_option)
                    mark_opaque(Unjudgeable::ExpandedScript);
                return; // a script file named by an expansion is like any script file
            }
            const std::string& value = word.value;
            if (value == "--") {
                if (command_option && i + 1 < words.size())
                    return take_script(words[i + 1]);
                return;
            }
            if (value == "-o" || value == "+o" || value == "-O" || value == "+O" || value == "--rcfile"
                || value == "--init-file") {
                ++i;
                continue;
            }
            if (value.starts_with("--"))
                continue;
            if ((value.starts_with('-') || value.starts_with('+')) && value.size() > 1) {
                if (value.starts_with('-') && value.find('c') != std::string::npos)
                    command_option = true;
                continue;
            }
            if (command_option)
                return take_script(word);
            return; // a script file: the rules judge running it by its name
        }
        // No script file and no -c: the shell runs whatever arrives on standard input.
        if (!command_option)
            mark_opaque(Unjudgeable::ShellReadsInput);
    }

    void read_eval(const std::vector<Word>& words, std::size_t from)
    {
        std::string script;
        for (std::size_t i = from + 1; i < words.size(); ++i) {
            if (!words[i].is_static) {
                mark_opaque(Unjudgeable::ExpandedScript);
                return;
            }
            if (i > from + 1)
                script += ' ';
            script += words[i].value;
        }
        m_scripts.push_back(std::move(script));
    }

    void take_script(const Word& word)
    {
        if (!word.is_static) {
            mark_opaque(Unjudgeable::ExpandedScript);
            return;
        }
        m_scripts.push_back(word.value);
    }

    void merge_script(const std::string& script)
    {
        if (platform::trim_ascii(script).empty())
            return;
        if (m_depth + 1 > kMaxScriptDepth) {
            mark_opaque(Unjudgeable::NestedTooDeep);
            return;
        }
        Scanner nested(m_depth + 1, m_budget);
        ShellCommandScan inner = nested.run(script);
        m_changes_directory = m_changes_directory || nested.changes_directory();
        if (inner.opaque)
            mark_opaque(inner.why);
        else if (inner.has_syntax_error && inner.commands.empty())
            mark_opaque(Unjudgeable::None); // the script does not parse
        m_scan.has_redirect = m_scan.has_redirect || inner.has_redirect;
        m_scan.unplaced_writes = m_scan.unplaced_writes || inner.unplaced_writes;
        for (std::string& command : inner.commands)
            add_form(std::move(command));
        for (std::string& write : inner.writes)
            add_write(std::move(write));
        for (std::string& target : inner.write_targets)
            m_scan.write_targets.push_back(std::move(target));
    }

    int m_depth;
    WorkBudget& m_budget;
    ShellCommandScan m_scan;
    std::vector<std::string> m_scripts;
    std::unordered_set<std::string> m_seen_commands;
    std::unordered_set<std::string> m_seen_writes;
    bool m_changes_directory = false;
};

} // namespace

ShellCommandScan scan_shell_commands(std::string_view command, bool not_shell)
{
    if (platform::trim_ascii(command).empty())
        return {};
    if (not_shell) {
        ShellCommandScan scan;
        scan.has_syntax_error = true;
        return scan;
    }
    WorkBudget budget {.form_bytes_left = kFormBytesBase + kFormBytesPerCommandByte * command.size(),
        .parse = ParseBudget {.checks_left = kParseChecksBase + kParseChecksPerByte * command.size(),
            .deadline = thread_cpu_time() + kParseTimeBase + kParseTimePerByte * command.size(),
            .exceeded = false}};
    Scanner scanner(0, budget);
    ShellCommandScan scan = scanner.run(command);
    // A relative target is taken from the folder the call starts in; after a `cd` it names another file.
    if (scanner.changes_directory()) {
        const auto relative = std::remove_if(scan.write_targets.begin(), scan.write_targets.end(),
            [](const std::string& target) { return !target.starts_with('/'); });
        if (relative != scan.write_targets.end()) {
            scan.unplaced_writes = true;
            scan.write_targets.erase(relative, scan.write_targets.end());
        }
    }
    return scan;
}

} // namespace zerudur_automode::deny_match

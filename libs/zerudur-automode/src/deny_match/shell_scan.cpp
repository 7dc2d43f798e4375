#include "zerudur_automode/deny_match/shell_scan.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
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
constexpr std::array<std::string_view, 16> kWrappers = {"env", "sudo", "doas", "xargs", "nohup", "time", "nice",
    "ionice", "timeout", "stdbuf", "setsid", "exec", "command", "builtin", "watch", "chronic"};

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

struct Word {
    std::string value;   // the static value, or the text as written
    bool is_static = false;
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
        return value ? Word {.value = std::move(*value), .is_static = true}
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

    // The forms of one list of words. Wrappers make every later word a candidate start of the
    // wrapped command, and a chain of wrappers reaches the same start along many paths: each start
    // is read once, so a chain costs its length squared, not two to its length.
    void read_word_list(const std::vector<Word>& words)
    {
        std::vector<bool> read(words.size(), false);
        read_words(words, 0, read);
    }

    // The forms of the simple command made of words[from..]: unquoted, without the program's
    // folder, and what a wrapper or a shell runs.
    void read_words(const std::vector<Word>& words, std::size_t from, std::vector<bool>& read)
    {
        read[from] = true;
        if (m_scan.commands.size() > kMaxCommandForms || m_budget.form_bytes_left == 0) {
            mark_opaque(Unjudgeable::OverBudget);
            return;
        }
        const Word& program = words[from];
        if (!program.is_static) {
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
        else if (is_one_of(base, kWrappers))
            read_wrapped(words, from + 1, words.size(), read);
        else if (base == "find")
            read_find(words, from);
    }

    // Every later word that is not an option may be where the wrapped command starts (options of
    // wrappers such as sudo -u USER or timeout 5 take values); each candidate is read as a command.
    void read_wrapped(const std::vector<Word>& words, std::size_t from, std::size_t to, std::vector<bool>& read)
    {
        for (std::size_t i = from; i < to; ++i) {
            if (read[i] || !words[i].is_static || words[i].value.starts_with('-'))
                continue;
            read_words(words, i, read);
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

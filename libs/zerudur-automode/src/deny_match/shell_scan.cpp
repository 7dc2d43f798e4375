#include "zerudur_automode/deny_match/shell_scan.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/utf8.h"

extern "C" const TSLanguage* tree_sitter_bash();

namespace zerudur_automode::deny_match {

namespace {

// Scripts nested deeper than this (bash -c "bash -c '...'") are not followed: the scan turns opaque.
constexpr int kMaxScriptDepth = 6;
// A bound on the forms one scan lists, so that a chain of wrappers cannot make matching quadratic.
constexpr std::size_t kMaxCommandForms = 512;

constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "busybox"};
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

class Scanner {
public:
    explicit Scanner(int depth)
        : m_depth(depth)
    {
    }

    ShellCommandScan run(std::string_view command)
    {
        TSParser& parser = thread_parser();
        std::unique_ptr<TSTree, TreeDeleter> tree(
            ts_parser_parse_string(&parser, nullptr, command.data(), static_cast<std::uint32_t>(command.size())));
        if (!tree) {
            m_scan.has_syntax_error = true;
            return std::move(m_scan);
        }
        const TSNode root = ts_tree_root_node(tree.get());
        m_scan.has_syntax_error = ts_node_has_error(root);
        walk(root, command);
        tree.reset(); // released before any nested script is parsed with the same parser
        for (const std::string& script : m_scripts)
            merge_script(script);
        if (m_scan.commands.size() > kMaxCommandForms)
            m_scan.opaque = true;
        return std::move(m_scan);
    }

private:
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
            const std::uint32_t count = ts_node_child_count(node);
            for (std::uint32_t i = count; i > 0; --i)
                stack.push_back(ts_node_child(node, i - 1));
        }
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
            auto value = static_value(child, source);
            words.push_back(value ? Word {.value = std::move(*value), .is_static = true}
                                  : Word {.value = std::string(node_text(child, source)), .is_static = false});
        }
        const std::uint32_t start = first_word.value_or(ts_node_start_byte(node));
        const std::uint32_t end = ts_node_end_byte(node);
        if (start <= end && end <= source.size()) {
            const std::string_view range = source.substr(start, end - start);
            // Rules match text: a command whose bytes are not UTF-8 has no text to match, so it
            // cannot be judged (dropping it would let it pass every rule).
            if (!platform::is_valid_utf8(range)) {
                m_scan.opaque = true;
            } else {
                const std::string_view trimmed = platform::trim_ascii(range);
                if (!trimmed.empty())
                    m_scan.commands.emplace_back(trimmed);
            }
        }
        if (!words.empty())
            read_words(words, 0);
    }

    void add_form(std::string form)
    {
        if (form.empty())
            return;
        // A form whose bytes are not UTF-8 cannot be matched (see read_command).
        if (!platform::is_valid_utf8(form)) {
            m_scan.opaque = true;
            return;
        }
        if (std::find(m_scan.commands.begin(), m_scan.commands.end(), form) != m_scan.commands.end())
            return;
        if (m_scan.commands.size() > kMaxCommandForms) {
            m_scan.opaque = true;
            return;
        }
        m_scan.commands.push_back(std::move(form));
    }

    // The forms of the simple command made of words[from..]: unquoted, without the program's
    // folder, and what a wrapper or a shell runs.
    void read_words(const std::vector<Word>& words, std::size_t from)
    {
        if (m_scan.commands.size() > kMaxCommandForms) {
            m_scan.opaque = true;
            return;
        }
        const Word& program = words[from];
        if (!program.is_static) {
            // The program is built from expansions: nothing the rules can read says what runs.
            m_scan.opaque = true;
            return;
        }
        add_form(join_words(words, from, words.size()));
        const std::string_view base = program_base(program.value);
        if (base != program.value) {
            std::vector<Word> rebased(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
            rebased[0].value = std::string(base);
            add_form(join_words(rebased, 0, rebased.size()));
        }
        if (is_one_of(base, kShells))
            read_shell(words, from);
        else if (base == "eval")
            read_eval(words, from);
        else if (is_one_of(base, kWrappers))
            read_wrapped(words, from + 1, words.size());
        else if (base == "find")
            read_find(words, from);
    }

    // Every later word that is not an option may be where the wrapped command starts (options of
    // wrappers such as sudo -u USER or timeout 5 take values); each candidate is read as a command.
    void read_wrapped(const std::vector<Word>& words, std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to; ++i) {
            if (!words[i].is_static || words[i].value.starts_with('-'))
                continue;
            read_words(words, i);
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
                read_words(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                               words.begin() + static_cast<std::ptrdiff_t>(end)),
                    0);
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
                    m_scan.opaque = true;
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
            m_scan.opaque = true;
    }

    void read_eval(const std::vector<Word>& words, std::size_t from)
    {
        std::string script;
        for (std::size_t i = from + 1; i < words.size(); ++i) {
            if (!words[i].is_static) {
                m_scan.opaque = true;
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
            m_scan.opaque = true;
            return;
        }
        m_scripts.push_back(word.value);
    }

    void merge_script(const std::string& script)
    {
        if (platform::trim_ascii(script).empty())
            return;
        if (m_depth + 1 > kMaxScriptDepth) {
            m_scan.opaque = true;
            return;
        }
        ShellCommandScan inner = Scanner(m_depth + 1).run(script);
        if (inner.opaque || (inner.has_syntax_error && inner.commands.empty()))
            m_scan.opaque = true;
        m_scan.has_redirect = m_scan.has_redirect || inner.has_redirect;
        for (std::string& command : inner.commands)
            add_form(std::move(command));
    }

    int m_depth;
    ShellCommandScan m_scan;
    std::vector<std::string> m_scripts;
};

} // namespace

ShellCommandScan scan_shell_commands(std::string_view command, bool not_shell)
{
    if (platform::trim_ascii(command).empty())
        return {};
    if (not_shell)
        return {.commands = {}, .has_syntax_error = true, .has_redirect = false, .opaque = false};
    return Scanner(0).run(command);
}

} // namespace zerudur_automode::deny_match

// The reading of one shell command line: every simple command the bash grammar finds in it.
//
// Command rules are matched against each simple command on its own, wherever it sits: in pipelines,
// lists, subshells, command substitutions, loops and functions. Declarations (`export`, `declare`,
// `local`, `readonly`, `typeset`) and `unset` are commands like any other: they change what later
// programs run. Each thread that scans owns one bash parser, created on its first scan and reused
// until the thread ends.
//
// Besides the commands exactly as written, a scan also lists the forms a command runs as, so that
// quoting and wrapping cannot hide a command from the rules: the command with its static words
// unquoted and unescaped ('r\m' -rf x runs as rm -rf x), with its program's folder dropped
// (/bin/rm, ./rm; the path as invoked stays a form too), the command a wrapper runs (sudo, env,
// xargs, nohup, timeout, find -exec and others), and the commands inside a static script handed to
// `sh -c`, `bash -c` or `eval`. Each wrapper's own options, their values and its operands are read
// from a table of its grammar, so the word it runs as its program is known; an option the table
// does not know is read both with and without a value, and every place a program may then stand
// counts. A command whose effect cannot be read from its text (a program name built from
// expansions, globs or braces, at the start or where a wrapper takes its program; a script that is
// not a static string; a shell fed from standard input) marks the scan `opaque`: command rules
// cannot judge it. So does a command or form whose bytes are not valid UTF-8, since rules only
// match text. An expansion in a wrapper option's value (`sudo -u "$USER" ls`) hides nothing: the
// program after it is judged.
//
// Output redirections write files, so each one is listed in `writes` for the rules (the statement up
// to the redirection, the redirection alone, and the `tee` command making the same write) and its
// target in `write_targets` for the structural path checks. Input redirections and descriptor
// duplications (`2>&1`, `> /dev/null`) write nothing and are not listed.
//
// Scanning is bounded: the parser gets a budget of work proportional to the text's length, and the
// forms a scan builds are counted in bytes, duplicates included. A scan over either budget is opaque.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_automode::deny_match {

// Why a scan could not see through a command; the first reason found is kept.
enum class Unjudgeable : std::uint8_t {
    None,
    NotUtf8,           // a command or form whose bytes are not UTF-8
    ExpandedProgram,   // the program's name is built from an expansion or a pattern, or a wrapper's is
    ShellReadsInput,   // a shell runs whatever arrives on its standard input
    ExpandedScript,    // `sh -c` or `eval` is handed a script built from expansions
    NestedTooDeep,     // scripts inside scripts beyond what the scan follows
    OverBudget,        // the parse or the forms took more work than any plain command needs
};

struct ShellCommandScan {
    std::vector<std::string> commands;
    std::vector<std::string> writes;        // the forms of each output redirection
    std::vector<std::string> write_targets; // each file an output redirection writes, tilde expanded
    bool has_syntax_error = false;
    bool has_redirect = false;
    bool opaque = false;
    Unjudgeable why = Unjudgeable::None;
    // An output redirection whose file cannot be placed from the text: its name is built from an
    // expansion, starts with `~user`, or is relative while the command changes its folder.
    bool unplaced_writes = false;
    bool operator==(const ShellCommandScan&) const = default;
};

[[nodiscard]] ShellCommandScan scan_shell_commands(std::string_view command, bool not_shell);

} // namespace zerudur_automode::deny_match

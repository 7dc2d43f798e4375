// The reading of one shell command line: every simple command the bash grammar finds in it.
//
// Command rules are matched against each simple command on its own, wherever it sits: in pipelines,
// lists, subshells, command substitutions, loops and functions. Each thread that scans owns one bash
// parser, created on its first scan and reused until the thread ends.
//
// Besides the commands exactly as written, a scan also lists the forms a command runs as, so that
// quoting and wrapping cannot hide a command from the rules: the command with its static words
// unquoted and unescaped ('r\m' -rf x runs as rm -rf x), with its program's folder dropped
// (/bin/rm), the command a wrapper runs (sudo, env, xargs, nohup, timeout, find -exec and others),
// and the commands inside a static script handed to `sh -c`, `bash -c` or `eval`. A command whose
// effect cannot be read from its text (a program name built from expansions, a script that is not a
// static string, a shell fed from standard input) marks the scan `opaque`: command rules cannot judge
// it. So does a command or form whose bytes are not valid UTF-8, since rules only match text. Extra forms only ever add matches; the commands as written are always listed first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zerudur_automode::deny_match {

struct ShellCommandScan {
    std::vector<std::string> commands;
    bool has_syntax_error = false;
    bool has_redirect = false;
    bool opaque = false;
    bool operator==(const ShellCommandScan&) const = default;
};

[[nodiscard]] ShellCommandScan scan_shell_commands(std::string_view command, bool not_shell);

} // namespace zerudur_automode::deny_match

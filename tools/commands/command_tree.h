// What the command tree itself says, for the shell and the manual: the completions of a command
// line (subcommands, a command's own options, the values an option takes, the management
// utility's requests with the catalogue's attribute names) and the wavhop(1) page.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// The words that complete `line` (the command line up to the cursor, "wavhop" first). With
// `colon_breaks` (bash splits words at ':'), a word holding ':' is completed after its last ':'.
// Nothing: complete file names.
std::vector<std::string> CompleteWords(const CLI::App& app, const std::string& line, bool colon_breaks);
// The manual page (roff) from the tree: every command with its options, ranges, defaults and
// example, the exit statuses, the environment, files, examples and where to read on.
std::string ManualPage(const CLI::App& app, const std::string& version);

#!/usr/bin/env bash
# `cmake --install` puts the binary, its manual page and its bash completion under a prefix; the
# page documents every command, and the completion offers commands and a command's options.
#   tests/tools/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
wavhop=$prefix/bin/wavhop
page=$prefix/share/man/man1/wavhop.1
completion=$prefix/share/bash-completion/completions/wavhop
for f in "$wavhop" "$page" "$completion"; do [ -e "$f" ] || { echo "FAILED: $f was not installed"; exit 1; }; done
for command in $("$wavhop" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}'); do
  grep -q "^\.SS $command\$" "$page" || { echo "FAILED: the manual page has no section for $command"; exit 1; }
done
grep -q -- 'Frames each station sends; 1 to 1000000 (default 200)' "$page" || { echo "FAILED: no option ranges and defaults"; exit 1; }
grep -q '^\.SS swarm merge$' "$page" || { echo "FAILED: the manual page has no section for swarm merge"; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION COMMANDS '"EXIT STATUS"' ENVIRONMENT FILES EXAMPLES '"SEE ALSO"'; do
  grep -q "^\.SH $section\$" "$page" || { echo "FAILED: the manual page has no $section"; exit 1; }
done
grep -q 'WAVHOP_NETNS_N' "$page" || { echo "FAILED: the environment does not name WAVHOP_NETNS_N"; exit 1; }
if command -v man > /dev/null; then
  wide=$(MANWIDTH=80 man -l "$page" 2> /dev/null | awk 'length > 80' | head -3)
  [ -z "$wide" ] || { echo "FAILED: the manual page runs past 80 columns: $wide"; exit 1; }
fi
# The words completing a command line typed up to its end, as bash hands them (":" a word break).
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c 'source "$1"; shift; COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMP_WORDS=("$@");
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); compopt() { :; }; _wavhop; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
[ "$(complete_words wavhop de)" = demo ] || { echo "FAILED: 'wavhop de' completes to '$(complete_words wavhop de)'"; exit 1; }
[ "$(complete_words wavhop demo --fr)" = --frames ] || { echo "FAILED: 'wavhop demo --fr' completes to '$(complete_words wavhop demo --fr)'"; exit 1; }
[ "$(complete_words wavhop help swa)" = swarm ] || { echo "FAILED: 'wavhop help swa' completes to '$(complete_words wavhop help swa)'"; exit 1; }
[ "$(complete_words wavhop swarm m)" = merge ] || { echo "FAILED: 'wavhop swarm m' completes to '$(complete_words wavhop swarm m)'"; exit 1; }
merge_options=$(complete_words wavhop swarm merge --)
case "$merge_options" in *--seeds*) echo "FAILED: 'swarm merge --' offers swarm's options: $merge_options"; exit 1 ;; esac
case "$(complete_words wavhop demo --)" in *--for*) echo "FAILED: 'demo --' offers --for"; exit 1 ;; esac
[ "$(complete_words wavhop air-bench --access b)" = basic ] || { echo "FAILED: 'air-bench --access b' completes to '$(complete_words wavhop air-bench --access b)'"; exit 1; }
[ "$(complete_words wavhop mgmt get:u16RTSthr)" = u16RTSthreshold ] || { echo "FAILED: 'mgmt get:u16RTSthr' completes to '$(complete_words wavhop mgmt get:u16RTSthr)'"; exit 1; }
echo "PASSED"

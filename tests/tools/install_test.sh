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
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _wavhop; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
[ "$(complete_words wavhop de)" = demo ] || { echo "FAILED: 'wavhop de' completes to '$(complete_words wavhop de)'"; exit 1; }
[ "$(complete_words wavhop demo --fr)" = --frames ] || { echo "FAILED: 'wavhop demo --fr' completes to '$(complete_words wavhop demo --fr)'"; exit 1; }
[ "$(complete_words wavhop help swa)" = swarm ] || { echo "FAILED: 'wavhop help swa' completes to '$(complete_words wavhop help swa)'"; exit 1; }
echo "PASSED"

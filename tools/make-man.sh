#!/usr/bin/env bash
# The wavhop(1) manual page, generated from the command's own help: the overview from
# `wavhop --help`, then each subcommand's options, ranges, defaults and example.
#   tools/make-man.sh WAVHOP OUT
set -euo pipefail
wavhop=$1 out=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  echo "[COMMANDS]"
  for command in $("$wavhop" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}'); do
    echo ".SS $command"
    echo ".nf"
    # Each subcommand's help, without its usage line's program path and the exit statuses the
    # overview already gives.
    "$wavhop" help "$command" | sed -e '/^Exit status:/,$d' -e 's/\\/\\\\/g'
    echo ".fi"
  done
} > "$include"
help2man --no-info --no-discard-stderr --include "$include" --version-string "$("$wavhop" --version | awk '{print $2}')" \
  --name "PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air" "$wavhop" > "$out"

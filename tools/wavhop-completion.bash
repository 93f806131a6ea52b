# bash completion for wavhop: the command tree itself answers (`wavhop __complete LINE`): its
# commands and subcommands, each command's own options, the values an option takes, and the
# management utility's requests with the attribute names of the driver's catalogue. When it
# offers nothing (a file, a number), bash completes file names.
_wavhop() {
  local line=${COMP_LINE:0:COMP_POINT} colon=0
  [[ $COMP_WORDBREAKS == *:* ]] && colon=1
  mapfile -t COMPREPLY < <("${COMP_WORDS[0]}" __complete "$line" "$colon" 2> /dev/null)
  # A request's kind or a setting's name goes on without a space: its value follows.
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *[:=] ]]; then compopt -o nospace; fi
}
complete -o default -F _wavhop wavhop

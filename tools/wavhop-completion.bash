# bash completion for wavhop: its commands, and each command's options as its own help names them.
_wavhop() {
  local cur=${COMP_WORDS[COMP_CWORD]} command="" word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case "$word" in -*) ;; *) command=$word; break ;; esac
  done
  if [ -z "$command" ] || [ "$command" = help ]; then
    if [ -z "$command" ] || [ "$COMP_CWORD" -eq 2 ]; then
      local commands
      commands=$(wavhop --help 2> /dev/null | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}')
      mapfile -t COMPREPLY < <(compgen -W "$commands help --help --version" -- "$cur")
      return
    fi
  fi
  if [[ "$cur" == -* ]]; then
    local options
    options=$(wavhop help "$command" 2> /dev/null | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _wavhop wavhop

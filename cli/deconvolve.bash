# bash completion for deconvolve. The options and the values of those that take one of a
# few words are read from the tool's own --help, once a shell, so that this file never
# lists what the tool declares.
_deconvolve_help_table() {
  # One line an option: its names, then the words it takes ("coma|tracking"), if any.
  # Only the option list counts: it ends at the first heading of the prose after it.
  "$1" --help 2>/dev/null | awk '
    /^Options:/ { listing = 1; next }
    listing && /^[^[:space:][]/ { exit }
    listing && match($0, /^[[:space:]]+(-[[:alnum:]],)?--[[:alnum:]-]+/) {
      names = substr($0, RSTART, RLENGTH); sub(/^[[:space:]]+/, "", names)
      rest = substr($0, RSTART + RLENGTH); words = ""
      if (rest ~ /^ [^[:space:]]/) { split(substr(rest, 2), w, " "); words = w[1] }
      print names, words
    }'
}

_deconvolve() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
  local tool=${COMP_WORDS[0]}
  if [ -z "${_deconvolve_table:-}" ] || [ "${_deconvolve_table_tool:-}" != "$tool" ]; then
    _deconvolve_table=$(_deconvolve_help_table "$tool")
    _deconvolve_table_tool=$tool
  fi

  local names line words
  if [[ $prev == -* ]]; then
    while read -r names words; do
      case ",$names," in
        *",$prev,"*)
          case $words in
            *'|'*) COMPREPLY=($(compgen -W "${words//|/ }" -- "$cur")); return 0 ;;
            N|X|Y|R|S|Q|LEVEL|TEXT|HDU|EXT) COMPREPLY=(); return 0 ;;
            '') break ;;
            DIR) COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return 0 ;;
            *) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return 0 ;;
          esac ;;
      esac
    done <<< "$_deconvolve_table"
  fi

  if [[ $cur == -* ]]; then
    local all=
    while read -r names words; do all+=" ${names//,/ }"; done <<< "$_deconvolve_table"
    COMPREPLY=($(compgen -W "$all" -- "$cur"))
    return 0
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null
  return 0
}
complete -F _deconvolve deconvolve

# bash completion for servdb(1): its commands, their options, files, and
# for `servdb lookup` the names (and NAME/PROTOCOL) of the database the line
# names with -d, or of the default one, read by `servdb dump`.
#
# Names come from a file: each one offered is quoted (printf %q) and matched
# as a plain prefix, never expanded (compgen -W would expand $(...) in a
# name), so that no name in a database can run or change a command.

# _servdb_files CUR: the files that begin with CUR.
_servdb_files() {
  if declare -F _filedir >/dev/null; then
    cur=$1 _filedir  # bash-completion's, where it is loaded
    return
  fi
  compopt -o filenames 2>/dev/null
  local f
  while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -- "$1")
}

# _servdb_words CUR WORD...: the WORDs that begin with CUR.
_servdb_words() {
  local cur=$1 w
  shift
  for w; do [[ $w == "$cur"* ]] && COMPREPLY+=("$w"); done
}

# _servdb_services SERVDB DATABASE CUR: the names and aliases in DATABASE
# (the default database when empty) that begin with CUR; with a '/' in CUR,
# NAME/PROTOCOL of each.
_servdb_services() {
  local servdb=$1 db=$2 cur=$3 name
  local -a dump=(dump)
  if [[ -n $db ]]; then
    # Never standard input, nor what could wait for a writer (a FIFO).
    [[ $db != - && -f $db && -r $db ]] || return
    dump+=(-d "$db")
  fi
  while IFS= read -r name; do
    COMPREPLY+=("$(printf '%q' "$name")")
  done < <("$servdb" "${dump[@]}" </dev/null 2>/dev/null |
    SERVDB_CUR=$cur LC_ALL=C awk -v pairs="${cur//[!\/]/}" '
      {
        proto = substr($2, index($2, "/") + 1)
        for (i = 1; i <= NF; i++) {
          if (i == 2) continue
          w = pairs != "" ? $i "/" proto : $i
          if (index(w, ENVIRON["SERVDB_CUR"]) == 1 && !seen[w]++) print w
        }
      }')
}

# Whether OPTION takes a file: -d, -o, or what getopt_long reads as
# --database or --output (any prefix of them).
_servdb_takes_file() {
  case $1 in
    -d | -o) return 0 ;;
    --?*) [[ --database == "$1"* || --output == "$1"* ]] ;;
    *) return 1 ;;
  esac
}

_servdb() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local servdb=${1:-servdb}
  [[ $servdb == \~/* ]] && servdb=$HOME/${servdb#"~/"}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _servdb_words "$cur" --help --version
    else
      _servdb_words "$cur" lookup build check dump status help
    fi
    return 0
  fi

  local cmd=${COMP_WORDS[1]} opts
  case $cmd in
    lookup | dump) opts="--database --json" ;;
    build) opts="--output --quiet --verbose --strict --force --until-current" ;;
    check | status) opts="--database --quiet --json" ;;
    help) opts="" ;;
    *) return 0 ;;
  esac

  # A file after -d and -o, and after "--database=" (bash splits the word
  # at "=": "--database" "=" "FILE"); -dFILE and -oFILE.
  local option=$prev
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == -[do]?* ]]; then
    local flag=${cur:0:2} f
    _servdb_files "${cur:2}"
    for f in "${!COMPREPLY[@]}"; do COMPREPLY[f]=$flag${COMPREPLY[f]}; done
    return 0
  fi
  if _servdb_takes_file "$option"; then
    _servdb_files "$cur"
    return 0
  fi

  # The database the line names, and whether "--" ended the options.
  local i word db="" operands=no
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $operands == yes ]]; then continue; fi
    case $word in
      --) operands=yes ;;
      -d) db=${COMP_WORDS[i + 1]} ;;
      -d?*) db=${word:2} ;;
      --d*)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          db=${COMP_WORDS[i + 2]}
        else
          db=${COMP_WORDS[i + 1]}
        fi
        ;;
    esac
  done
  [[ $db == \~/* ]] && db=$HOME/${db#"~/"}

  if [[ $cur == -* && $operands == no ]]; then
    # shellcheck disable=SC2086  # the options split on purpose
    _servdb_words "$cur" $opts --help --version
    return 0
  fi
  case $cmd in
    lookup) _servdb_services "$servdb" "$db" "$cur" ;;
    build | status) _servdb_files "$cur" ;;
    check) [[ -z $db ]] && _servdb_files "$cur" ;;
    help) _servdb_words "$cur" lookup build check dump status help ;;
  esac
  return 0
}

complete -F _servdb servdb

# Bash completion for jux.
#
# Completes the subcommand, the flags of each subcommand (only where jux reads
# flags: right after the subcommand, up to the first argument that is not a
# flag or up to "--"), installed package names for info and remove (from the
# database of the root given with -R on the same line, "/" otherwise),
# *.jux files for install and paths for file.
#
# Nothing read from the line or from the disk is ever evaluated: candidate
# names are filtered here instead of being handed to compgen -W, which would
# expand them.

# The subcommand's flags, as jux defines them; empty for a subcommand without
# flags.
_jux_flags_of() {
  case $1 in
    list) echo "-R -y -n -l -v" ;;
    info) echo "-R -p" ;;
    file) echo "-R" ;;
    install) echo "-R -y -b -k -f" ;;
    remove) echo "-R -y" ;;
  esac
}

# bash splits "-R=/mnt" into "-R", "=" and "/mnt" (COMP_WORDBREAKS holds "=").
# Join such pieces again, so the words are what jux will see. Sets _jux_words
# and _jux_cword.
_jux_join_words() {
  _jux_words=()
  _jux_cword=0
  local i n word joining=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    n=${#_jux_words[@]}
    if ((n > 0)) && [[ $word == "=" && ${_jux_words[n - 1]} == -* ]]; then
      _jux_words[n - 1]+="="
      joining=1
    elif ((joining)); then
      _jux_words[n - 1]+=$word
      joining=0
    else
      _jux_words+=("$word")
    fi
    if ((i == COMP_CWORD)); then
      _jux_cword=$((${#_jux_words[@]} - 1))
    fi
  done
}

# Adds to COMPREPLY every line of the input that begins with $1 (every line
# for an empty $1; compgen's answers are already filtered).
_jux_add_matching() {
  local prefix=$1 candidate
  while IFS= read -r candidate; do
    [[ $candidate == "$prefix"* ]] && COMPREPLY+=("$candidate")
  done
}

# Installed package names below the root $1 that begin with $2: every entry
# of the database directory, in byte order, as jux lists them.
_jux_installed_packages() {
  local dir=${1%/}/var/lib/jux/installed saved
  [[ -d $dir ]] || return 0
  saved=$(shopt -p nullglob dotglob) || :
  shopt -s nullglob dotglob
  local entries=("$dir"/*)
  eval "$saved"
  ((${#entries[@]})) || return 0
  _jux_add_matching "$2" < <(printf '%s\n' "${entries[@]##*/}" | LC_ALL=C sort)
}

# Treats the candidates as file names (quoting, "/" after directories) when
# running under readline; outside it compopt only complains.
_jux_filenames() {
  compopt -o filenames 2>/dev/null || :
}

_jux_directories() {
  _jux_filenames
  _jux_add_matching "" < <(compgen -d -- "$1")
}

_jux_paths() {
  _jux_filenames
  _jux_add_matching "" < <(compgen -f -- "$1")
}

# Package files: *.jux files, and directories to descend into.
_jux_package_files() {
  _jux_filenames
  _jux_add_matching "" < <(
    {
      compgen -d -- "$1"
      compgen -f -X '!*.jux' -- "$1"
    } | LC_ALL=C sort -u
  )
}

# A root typed as ~ or ~/dir means the home directory, as the shell will
# expand it before jux runs; nothing else is expanded.
_jux_expand_root() {
  case $1 in
    "~") printf '%s' "$HOME" ;;
    "~/"*) printf '%s' "$HOME/${1#"~/"}" ;;
    *) printf '%s' "$1" ;;
  esac
}

_jux() {
  COMPREPLY=()
  local _jux_words _jux_cword
  _jux_join_words
  local cur=${_jux_words[_jux_cword]-}

  if ((_jux_cword == 1)); then
    _jux_add_matching "$cur" < <(printf '%s\n' version info list install remove file help)
    return 0
  fi

  local sub=${_jux_words[1]-}
  local flags
  flags=$(_jux_flags_of "$sub")
  [[ -n $flags ]] || return 0

  # Walk the words before the cursor as jux parses them: flags first, -R
  # taking the next word unless written with "=".
  local root=/ in_flags=1 i word name value_next=0
  for ((i = 2; i < _jux_cword; i++)); do
    word=${_jux_words[i]}
    if ((value_next)); then
      root=$word
      value_next=0
      continue
    fi
    ((in_flags)) || continue
    if [[ $word == "--" ]]; then
      in_flags=0
      continue
    fi
    if [[ $word != -* || $word == "-" ]]; then
      in_flags=0
      continue
    fi
    name=${word#-}
    name=${name#-}
    case $name in
      R) value_next=1 ;;
      R=*) root=${name#R=} ;;
    esac
  done
  root=$(_jux_expand_root "$root")

  # The value of -R: a directory.
  if ((value_next)); then
    _jux_directories "$cur"
    return 0
  fi
  if ((in_flags)) && [[ $cur == -R=* || $cur == --R=* ]]; then
    _jux_directories "${cur#*=}"
    return 0
  fi

  if ((in_flags)) && [[ $cur == -* ]]; then
    _jux_add_matching "$cur" < <(printf '%s\n' $flags)
    return 0
  fi

  case $sub in
    info | remove) _jux_installed_packages "$root" "$cur" ;;
    install) _jux_package_files "$cur" ;;
    file) _jux_paths "$cur" ;;
  esac
  return 0
}

complete -F _jux jux

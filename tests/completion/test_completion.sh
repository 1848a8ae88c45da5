#!/usr/bin/env bash
# Checks the bash completion of jux: sources completion/jux.bash, fills
# COMP_WORDS and COMP_CWORD as bash would, calls the completion function and
# compares COMPREPLY. Usage: test_completion.sh SOURCE_DIR
set -u

source_dir=${1:?usage: test_completion.sh SOURCE_DIR}
# shellcheck source=../../completion/jux.bash
source "$source_dir/completion/jux.bash"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0

# complete WORD... : the words of the line, the last one being completed.
# Prints COMPREPLY, one candidate per line, sorted.
complete_line() {
  COMP_WORDS=(jux "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="jux $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _jux jux "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if ((${#COMPREPLY[@]})); then
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
  fi
}

# expect "WANTED" WORD... : WANTED is the candidates, blank-separated, in
# byte order; an empty WANTED means no candidate.
expect() {
  local wanted=$1
  shift
  local got
  got=$(complete_line "$@" | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$wanted" ]]; then
    printf 'FAIL: jux %s\n  expected: [%s]\n  got:      [%s]\n' "$*" "$wanted" "$got"
    failures=$((failures + 1))
  fi
}

# A root with three installed packages (one a dangling record link, which
# jux lists too) and one without any database.
root=$scratch/root
mkdir -p "$root/var/lib/jux/installed"/{hello,hello-docs,zlib}
other=$scratch/other
mkdir -p "$other/var/lib/jux/installed/tool"
empty=$scratch/empty
mkdir -p "$empty"

# Package files and other files to complete for install and file.
work=$scratch/work
mkdir -p "$work/pkgs"
touch "$work/demo-1.0.jux" "$work/demo-1.0.tar.gz" "$work/notes.txt" "$work/pkgs/a.jux"
cd "$work" || exit 1

# Subcommands.
expect "file help info install list remove version" ""
expect "info install" i
expect "remove" re
expect "" nope

# Each subcommand's own flags, and none for the others.
expect "-R -l -n -v -y" list -
expect "-R -p" info -
expect "-R -b -f -k -y" install -
expect "-R -y" remove -
expect "-R" file -
expect "" version -
expect "" help -
expect "-R" install -R

# Flags are read only right after the subcommand: after a positional word or
# "--" a dash word is an argument again (here a package name or a file).
expect "" remove hello -
expect "" info -- -
expect "-R -y" remove -y -

# Installed package names for info and remove, from the root given with -R.
expect "hello hello-docs zlib" info -R "$root" ""
expect "hello hello-docs" info -p -R "$root" h
expect "hello hello-docs" info -R "$root" hel
expect "hello hello-docs zlib" remove -y -R "$root" hello ""
expect "zlib" remove -R="$root" z
expect "tool" info --R="$other" ""
# bash hands "-R=/dir" over as three words; they are joined again.
expect "tool" remove -R = "$other" t
expect "" info -R "$empty" ""
# The last -R wins, as in jux.
expect "tool" info -R "$root" -R "$other" ""
# Without -R the root is /; a root named after the subcommand's argument
# does not count once the flags have ended.
expect "" info hello -R "$other" t

# Package names are never expanded by the shell.
mkdir -p "$root/var/lib/jux/installed/\$(touch injected)"
expect "\$(touch injected)" info -R "$root" '$'
if [[ -e injected ]]; then
  echo "FAIL: a package name was expanded by the shell"
  failures=$((failures + 1))
fi

# The value of -R is a directory.
expect "pkgs" install -R ""
expect "pkgs" install -R p
expect "pkgs" info -R = p
expect "pkgs" list -R=p

# install: *.jux files and directories; file: any path.
expect "demo-1.0.jux pkgs" install ""
expect "demo-1.0.jux" install -y d
expect "pkgs/a.jux" install pkgs/
expect "demo-1.0.jux demo-1.0.tar.gz" file d
expect "notes.txt" file -R / n

# list takes no arguments.
expect "" list -R "$root" ""

if ((failures)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "all completion checks passed"

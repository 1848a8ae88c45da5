#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR) with the prefix /usr
# and checks the tree: exactly the binary, both manual pages, the bash
# completion and the documentation, and nothing under /etc. The manual pages
# name the version the binary prints and the documentation directory of the
# prefix they are installed under, here and under /usr/local.
# Usage: install_tree_test.sh BUILD_DIR SOURCE_DIR
set -u

build_dir=${1:?usage: install_tree_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: install_tree_test.sh BUILD_DIR SOURCE_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

if ! log=$(DESTDIR="$stage" cmake --install "$build_dir" --prefix /usr 2>&1); then
  printf 'FAIL: cmake --install failed:\n%s\n' "$log"
  exit 1
fi

expected="usr/bin/jux
usr/share/bash-completion/completions/jux
usr/share/doc/jux/jux.conf.example
usr/share/doc/jux/packaging.md
usr/share/man/man1/jux.1
usr/share/man/man5/jux.conf.5"
actual=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

# The configuration is the administrator's: installing never writes /etc.
[[ ! -e $stage/etc ]] || fail "the install wrote below /etc"

[[ -x $stage/usr/bin/jux ]] || fail "usr/bin/jux is not executable"
version=$("$stage/usr/bin/jux" version 2>&1)
[[ $version == *"Version: "* ]] || fail "the installed jux does not run: $version"

same() { cmp -s "$source_dir/$1" "$stage/$2" || fail "$2 is not a copy of $1"; }
same completion/jux.bash usr/share/bash-completion/completions/jux
same docs/jux.conf.example usr/share/doc/jux/jux.conf.example
same docs/packaging.md usr/share/doc/jux/packaging.md

# The pages as the build fills them in, for the prefix given at install time.
pages_name() { # STAGE PREFIX PAGE WORD: fail unless the page holds the word
  grep -qF -- "$4" "$1$2/share/man/$3" || fail "$2/share/man/$3 does not name $4"
}
for page in man1/jux.1 man5/jux.conf.5; do
  ! grep -n '@[A-Z_]*@' "$stage/usr/share/man/$page" || fail "$page keeps a placeholder"
  pages_name "$stage" /usr "$page" "\"jux ${version#*Version: }\""
done
pages_name "$stage" /usr man1/jux.1 /usr/share/doc/jux/packaging.md
pages_name "$stage" /usr man5/jux.conf.5 /usr/share/doc/jux/jux.conf.example
local_stage=$stage/local
if ! log=$(DESTDIR="$local_stage" cmake --install "$build_dir" --prefix /usr/local 2>&1); then
  printf 'FAIL: cmake --install --prefix /usr/local failed:\n%s\n' "$log"
  exit 1
fi
pages_name "$local_stage" /usr/local man1/jux.1 /usr/local/share/doc/jux/packaging.md
pages_name "$local_stage" /usr/local man5/jux.conf.5 /usr/local/share/doc/jux/jux.conf.example
! grep -rqF /usr/share/doc "$local_stage/usr/local/share/man" || fail "a page under /usr/local names /usr/share/doc"

for file in usr/share/man/man1/jux.1 usr/share/man/man5/jux.conf.5 \
  usr/share/bash-completion/completions/jux usr/share/doc/jux/jux.conf.example; do
  mode=$(stat -c %a "$stage/$file" 2>/dev/null)
  [[ $mode == 644 ]] || fail "$file has mode $mode, not 644"
done

# The completion is found by bash-completion under the command's name and
# registers itself for jux.
registered=$(bash -c 'source "$1"; complete -p jux' _ "$stage/usr/share/bash-completion/completions/jux" 2>&1)
[[ $registered == "complete -F _jux jux" ]] || fail "the completion does not register for jux: $registered"

if ((failures)); then
  echo "$failures install check(s) failed"
  exit 1
fi
echo "install tree is complete"

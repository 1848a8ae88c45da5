#!/usr/bin/env bash
# jux packaged by jux: scripts/jux-package makes a binary package of the
# build, which the built jux installs into a scratch root; the jux installed
# there runs, reports the build's version and reads that root's database.
# Usage: jux_package_test.sh BUILD_DIR SOURCE_DIR
set -u

build_dir=${1:?usage: jux_package_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: jux_package_test.sh BUILD_DIR SOURCE_DIR}
[[ $(id -u) -eq 0 ]] || {
  echo "SKIP: installing needs root"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

if ! package=$("$source_dir/scripts/jux-package" "$build_dir" "$work" 2>&1); then
  printf 'FAIL: scripts/jux-package failed:\n%s\n' "$package"
  exit 1
fi
version=$("$build_dir/jux" version)
[[ $package == "$work/jux-${version#*Version: }.jux" ]] || fail "the package is named $package"
first=$(tar -tzf "$package" | head -n 1)
[[ $first == pkg.info ]] || fail "the first member is $first, not pkg.info"

root=$work/root
mkdir "$root"
if ! log=$(TMPDIR=$work "$build_dir/jux" install -y -R "$root" "$package" 2>&1); then
  printf 'FAIL: jux install failed:\n%s\n' "$log"
  exit 1
fi
[[ $log == *"Package (jux) was successfully installed!" ]] || fail "install said:"$'\n'"$log"

installed=$root/usr/bin/jux
[[ -x $installed ]] || fail "usr/bin/jux is not installed"
got=$("$installed" version 2>&1)
[[ $got == "$version" ]] || fail "the installed jux prints:"$'\n'"$got"
got=$("$installed" list -R "$root" -l 2>&1)
[[ $got == jux ]] || fail "the installed jux lists:"$'\n'"$got"
got=$("$installed" file -R "$root" "$root/usr/share/man/man1/jux.1" 2>&1)
[[ $got == *"- jux" ]] || fail "the manual page is not jux's:"$'\n'"$got"
grep -qF /usr/share/doc/jux/packaging.md "$root/usr/share/man/man1/jux.1" ||
  fail "the installed jux(1) does not name /usr/share/doc/jux/packaging.md"

if ((failures)); then
  echo "$failures jux package check(s) failed"
  exit 1
fi
echo "jux installs itself"

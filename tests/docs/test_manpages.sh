#!/usr/bin/env bash
# Checks the manual pages as the build installs them: mandoc's linter and
# groff report no warning, man renders them without complaint, and jux(1)
# documents every subcommand, flag and hook variable.
# Usage: test_manpages.sh BUILD_DIR
set -u

build_dir=${1:?usage: test_manpages.sh BUILD_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

for tool in mandoc groff man; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (scripts/bootstrap installs it)"
    exit 1
  }
done

if ! log=$(DESTDIR="$stage" cmake --install "$build_dir" --prefix /usr 2>&1); then
  printf 'FAIL: cmake --install failed:\n%s\n' "$log"
  exit 1
fi
pages=("$stage/usr/share/man/man1/jux.1" "$stage/usr/share/man/man5/jux.conf.5")

for page in "${pages[@]}"; do
  name=${page##*/}
  if ! report=$(mandoc -T lint -W warning "$page" 2>&1) || [[ -n $report ]]; then
    fail "mandoc -T lint $name:"$'\n'"$report"
  fi
  report=$(groff -man -ww -z "$page" 2>&1)
  [[ -z $report ]] || fail "groff -ww $name:"$'\n'"$report"
  report=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $report ]] || fail "man -l $name:"$'\n'"$report"
done

# The rendered jux(1), without hyphenation or bold/underline overstrikes.
rendered=$(MANWIDTH=200 MAN_KEEP_FORMATTING= man -l "${pages[0]}" 2>/dev/null | sed "s/.\x08//g")

# Each subcommand's synopsis line with exactly its flags.
for synopsis in \
  "jux version" \
  "jux help" \
  "jux info [-R root] [-p] package..." \
  "jux list [-R root] [-y] [-n] [-l] [-v]" \
  "jux install [-R root] [-y] [-f] [-b] [-k] file..." \
  "jux remove [-R root] [-y] package..." \
  "jux file [-R root] path..."; do
  grep -qxF "       $synopsis" <<<"$rendered" || fail "jux(1) lacks the synopsis line: $synopsis"
done

for term in -R -y -n -l -v -p -f -b -k; do
  grep -qE "^       $term( |$)" <<<"$rendered" || fail "jux(1) does not describe the flag $term"
done

for term in JUX_ROOT JUX_PKG_NAME JUX_PKG_DESC JUX_PKG_VERSION JUX_PKG_URL JUX_PKG_ARCH \
  JUX_PKG_DEPENDS JUX_PKG_MAKE_DEPENDS JUX_PKG_TYPE JUX_WORKDIR JUX_SOURCE JUX_OUTPUT \
  var/lib/jux/installed/ var/lib/jux/compiled/ /var/tmp/jux_source- /etc/jux.conf \
  pre_install.sh post_install.sh pre_update.sh post_update.sh post_remove.sh \
  "EXIT STATUS" "[y\\N]" "[Y\\n]"; do
  grep -qF -- "$term" <<<"$rendered" || fail "jux(1) does not mention $term"
done

if ((failures)); then
  echo "$failures manual page check(s) failed"
  exit 1
fi
echo "manual pages are clean"

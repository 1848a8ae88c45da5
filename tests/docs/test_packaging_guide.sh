#!/usr/bin/env bash
# Runs docs/packaging.md: every ```sh block in order, in one bash with
# set -euo pipefail, in a scratch directory with the built jux first on PATH.
# A ```output block right after a ```sh block lists lines that the block's
# output must contain, in any order; $ROOT and $ROOT2 in them stand for the
# values the guide gave those variables.
#
# Source builds write to /var/tmp, so the guide runs in a private mount
# namespace with a fresh directory bound over /var/tmp: the host's /var/tmp is
# never touched. That needs root, as the guide's installs do.
#
# Usage: test_packaging_guide.sh SOURCE_DIR JUX_BINARY
# Exit status 77 (skipped) when it cannot run here or jux cannot install yet.
set -euo pipefail

source_dir=${1:?usage: test_packaging_guide.sh SOURCE_DIR JUX_BINARY}
jux=${2:?usage: test_packaging_guide.sh SOURCE_DIR JUX_BINARY}
guide=$source_dir/docs/packaging.md

skip() {
  echo "SKIP: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "the guide installs packages and needs root"
command -v unshare >/dev/null || skip "unshare is not installed"
if "$jux" install 2>&1 | grep -q "not available yet"; then
  skip "jux install is not available yet"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/blocks" "$work/run" "$work/tmp" "$work/var-tmp"
ln -s "$(realpath "$jux")" "$work/bin/jux"

# Split the guide into blocks/NNN.sh and, where one follows, blocks/NNN.out.
awk -v dir="$work/blocks" '
  /^```sh$/     { n++; file = sprintf("%s/%03d.sh", dir, n); printf "" > file; inside = 1; next }
  /^```output$/ { file = sprintf("%s/%03d.out", dir, n); printf "" > file; inside = 1; next }
  /^```/        { if (inside) close(file); inside = 0; file = ""; next }
  inside && file != "" { print > file }
' "$guide"
ls "$work/blocks"/*.sh >/dev/null 2>&1 || {
  echo "FAIL: no runnable blocks found in $guide"
  exit 1
}

# The runner: one shell for all blocks, so variables and the working
# directory carry over from one block to the next as they would for a reader.
cat >"$work/runner.sh" <<'RUNNER'
set -euo pipefail
blocks=$1
current=""
report() {
  local status=$?
  if ((status != 0)) && [[ -n $current ]]; then
    echo "FAIL: this block of the guide failed with status $status:"
    sed 's/^/  | /' "$current.sh"
    echo "its output:"
    sed 's/^/  > /' "$current.log"
  fi
}
trap report EXIT
for block in "$blocks"/*.sh; do
  current=${block%.sh}
  # The block runs in this shell; its failing command ends the runner.
  eval "$(cat "$block")" >"$current.log" 2>&1 </dev/null
  [[ -f $current.out ]] || continue
  missing=0
  while IFS= read -r line; do
    line=${line//'$ROOT2'/${ROOT2-}}
    line=${line//'$ROOT'/${ROOT-}}
    if ! grep -qxF -- "$line" "$current.log"; then
      echo "FAIL: the output of a block lacks the line: $line"
      missing=1
    fi
  done <"$current.out"
  if ((missing)); then
    echo "the block:"
    sed 's/^/  | /' "$block"
    echo "its output:"
    sed 's/^/  > /' "$current.log"
    current=""
    exit 1
  fi
done
current=""
echo "every block of the guide ran as documented"
RUNNER

cd "$work/run"
env PATH="$work/bin:$PATH" TMPDIR="$work/tmp" HOME="$work/run" \
  unshare -m --propagation private -- bash -c '
    mount --bind "$1" /var/tmp || exit 1
    exec bash "$2" "$3"
  ' _ "$work/var-tmp" "$work/runner.sh" "$work/blocks"

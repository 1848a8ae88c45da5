#!/bin/sh
# Packs the example packages into .jux files:
#   examples/build-examples.sh [OUTDIR]     (default: ./example-packages)
#
# Gives hello-src-1.0.jux (a source package: pkg.info, source.sh,
# source-files/...) and hello-bin-1.0.jux, hello-bin-1.1.jux (binary
# packages: pkg.info, hook scripts, files/...). A demo, as root, in a
# scratch root:
#   jux install -R /tmp/demo hello-bin-1.0.jux
#   jux install -R /tmp/demo hello-bin-1.1.jux     (upgrade; notes-1.0.txt goes)
#   jux remove -R /tmp/demo hello-bin
#   jux install -R /tmp/demo -b hello-src-1.0.jux  (builds with cc, and leaves
#       /tmp/demo/var/lib/jux/compiled/hello-src-1.0.jux)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-example-packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# pack DIR ARCHIVE MEMBER...: the members are stored with exactly these
# names (no leading "./"), pkg.info first so readers find it at once.
pack() {
  dir=$1 archive=$2
  shift 2
  /usr/bin/tar -czf "$out/$archive" -C "$here/$dir" --owner=0 --group=0 --sort=name "$@"
  echo "$out/$archive"
}

hooks() {
  for hook in pre_install.sh post_install.sh pre_update.sh post_update.sh post_remove.sh; do
    [ -e "$here/$1/$hook" ] && echo "$hook"
  done
  return 0
}

pack hello-src hello-src-1.0.jux pkg.info source.sh source-files
for version in 1.0 1.1; do
  # shellcheck disable=SC2046  # hook names never hold blanks
  pack "hello-bin-$version" "hello-bin-$version.jux" pkg.info $(hooks "hello-bin-$version") files
done

# Build script of the hello-src example. jux stages source-files/ in
# $JUX_WORKDIR and runs these functions one after another, each in its own
# bash with exit-on-error.

prepare() {
  # Runs in $JUX_WORKDIR, where the staged sources are.
  cp hello.c "$JUX_SOURCE/"
}

build() {
  # build, check and package run in $JUX_SOURCE.
  cc -O2 -Wall -o hello hello.c
}

check() {
  [ "$(./hello)" = "Hello from jux!" ]
}

package() {
  # Whatever lands in $JUX_OUTPUT is installed into the root.
  mkdir -p "$JUX_OUTPUT/usr/bin"
  install -m 755 hello "$JUX_OUTPUT/usr/bin/hello"
}

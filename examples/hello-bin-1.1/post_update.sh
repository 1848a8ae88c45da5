echo "hello-bin updated to $JUX_PKG_VERSION in $JUX_ROOT"

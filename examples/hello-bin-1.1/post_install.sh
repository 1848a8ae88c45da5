echo "hello-bin $JUX_PKG_VERSION installed into $JUX_ROOT"

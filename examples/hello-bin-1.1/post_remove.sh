echo "hello-bin removed from $JUX_ROOT"

/*
 * Prints one greeting line to standard output and exits with status 0.
 */
#include <stdio.h>

int main(void) {
  puts("Hello from jux!");
  return 0;
}

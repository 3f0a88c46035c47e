/*
 * Prepares the process, runs the watch command and flushes standard output before returning.
 */
#include <cstdio>
#include <cstdlib>

#include "core/startup.h"
#include "watch/watch.h"

int main(int argc, char** argv) {
  if (!quorvel::prepare_process()) return EXIT_FAILURE;
  const int status = quorvel::watch::run(argc, argv);
  std::fflush(stdout);
  return status;
}

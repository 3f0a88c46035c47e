/* Runs commands in turn, run by run, and measures each run as wait4 reports it.
 *   spawn RUNS [<FILE] CMD1 [ARGS...] [:: [<FILE] CMD2 [ARGS...]] ...
 * A command that starts with <FILE gets FILE as its standard input (else the caller's).
 * Every command runs RUNS times; the commands take turns (1, 2, ..., 1, 2, ...), so that a
 * change of machine load touches all of them alike. Each run has standard output on
 * /dev/null and is started with posix_spawn, so no shell runs in between. Prints one line per
 * run: the command's index, wall, user and system microseconds, peak resident set in KiB and
 * minor page faults. The user and system times and the peak cover the command and every
 * descendant it waited for (a program that starts a helper is counted whole). Exits with 2,
 * saying why, when a command cannot be started, and with 3 as soon as a run ends with another
 * status than 0. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long us(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int runs = atoi(argv[1]), n = 0;
  char** cmds[16];
  cmds[n++] = argv + 2;
  for (int i = 2; i < argc && n < 16; ++i)
    if (strcmp(argv[i], "::") == 0) {
      argv[i] = NULL;
      cmds[n++] = argv + i + 1;
    }
  posix_spawn_file_actions_t fa[16];
  for (int c = 0; c < n; ++c) {
    posix_spawn_file_actions_init(&fa[c]);
    posix_spawn_file_actions_addopen(&fa[c], 1, "/dev/null", O_WRONLY, 0);
    if (cmds[c][0] != NULL && cmds[c][0][0] == '<') {
      posix_spawn_file_actions_addopen(&fa[c], 0, cmds[c][0] + 1, O_RDONLY, 0);
      ++cmds[c];
    }
  }
  for (int r = 0; r < runs; ++r)
    for (int c = 0; c < n; ++c) {
      struct timespec t0, t1;
      struct rusage ru;
      int status;
      pid_t pid;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      int error = posix_spawn(&pid, cmds[c][0], &fa[c], NULL, cmds[c], environ);
      if (error != 0) {
        fprintf(stderr, "spawn: cannot start %s: %s\n", cmds[c][0], strerror(error));
        return 2;
      }
      if (wait4(pid, &status, 0, &ru) != pid || status != 0) {
        fprintf(stderr, "spawn: %s ended with wait status %d\n", cmds[c][0], status);
        return 3;
      }
      clock_gettime(CLOCK_MONOTONIC, &t1);
      printf("%d %lld %lld %lld %ld %ld\n", c,
             (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000,
             us(ru.ru_utime), us(ru.ru_stime), ru.ru_maxrss, ru.ru_minflt);
    }
  return 0;
}

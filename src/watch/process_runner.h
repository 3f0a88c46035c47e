#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "watch/start_error.h"

namespace quorvel::watch {

// A child that ran to its end.
struct Finished {
  int wait_status = 0;  // exactly as waitpid stored it
  std::string out;      // everything the child wrote to its standard output
  std::string err;      // everything the child wrote to its standard error
};

struct RunOptions {
  // Use fork and exec even where posix_spawnp would be chosen.
  bool force_fork = false;
};

// Runs `program` (argv[0] is the program itself, then `args`) with standard input on /dev/null
// and standard output and error captured, waits for it and returns how it ended.
//
// The program is run as named, never looked up in PATH, and the same way whichever start path
// is taken: a file without a "#!" line fails with ENOEXEC, it is not handed to /bin/sh.
// REQUIRES: program contains "/" (posix_spawnp would search PATH for a bare name).
// The child gets the current environment, an empty signal mask, SIGPIPE at its default action,
// and no descriptor but 0, 1 and 2 (every descriptor the program opens is close-on-exec).
// Both streams are read together, so a child that fills one of them never blocks. There is no
// time limit and no size limit.
//
// Errors: StartError::nul_byte() when program or an argument holds a NUL byte (nothing is
// opened or started); StartError::os(errno) when /dev/null or a pipe cannot be opened, the child
// cannot be created or executed (ENOENT, EACCES, ENOEXEC, ...), or waitpid fails (the captured
// output is then dropped). A child that was created is always waited for, and every descriptor
// opened here is closed before the return.
// REQUIRES: descriptors 0, 1 and 2 of the process are open, and SIGCHLD is not ignored (the
// kernel would then reap the child itself and the wait would fail with ECHILD).
[[nodiscard]] Result<Finished, StartError> run_captured(std::string_view program,
                                                        std::span<const std::string> args,
                                                        RunOptions options = {});

}  // namespace quorvel::watch

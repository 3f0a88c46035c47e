#pragma once

namespace quorvel::watch {

// Process start-up before a run: descriptors 0, 1 and 2 are made valid (each one that is not
// open is opened on "/dev/null" for reading and writing) and SIGPIPE is ignored, so that a
// write to a closed pipe or connection fails with EPIPE instead of ending the process. SIGCHLD
// gets its default action back when the process was started with it ignored, so that the
// restart's child can be waited for.
// Returns false when the process cannot be prepared.
[[nodiscard]] bool prepare_process();

}  // namespace quorvel::watch

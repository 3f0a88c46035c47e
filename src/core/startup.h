#pragma once

namespace quorvel {

// Process start-up shared by the program's executables: descriptors 0, 1 and 2 are made valid
// (each one that is not open is opened on "/dev/null" for reading and writing) and SIGPIPE is
// ignored, so that a write to a closed pipe or connection fails with EPIPE instead of ending the
// process. SIGCHLD gets its default action back when the process was started with it ignored,
// so that the children it starts can be waited for. Every descriptor above 2 that the process
// inherited is made close-on-exec (mark_inherited_descriptors_cloexec); when that cannot be
// done the process still goes ahead.
// Returns false when the process cannot be prepared.
[[nodiscard]] bool prepare_process();

// Sets close-on-exec on every open descriptor above 2, so that what the caller left open
// without it (a shell's `7<file`, a supervisor's socket) never reaches a child. Descriptors 0
// to 2 are left as they are. Uses close_range(CLOSE_RANGE_CLOEXEC), and
// mark_listed_descriptors_cloexec where the kernel or the C library lacks it.
// Returns false when neither way worked; descriptors may then stay inheritable.
[[nodiscard]] bool mark_inherited_descriptors_cloexec();

// The same by listing /proc/self/fd and setting FD_CLOEXEC on each descriptor above 2.
// Returns false when the listing cannot be read (then nothing is changed).
[[nodiscard]] bool mark_listed_descriptors_cloexec();

}  // namespace quorvel

#pragma once

namespace quorvel::watch {

// Runs one check from the process's arguments; returns the process exit status.
int run(int argc, char** argv);

}  // namespace quorvel::watch

#include "watch/watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quorvel::watch {

int run(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace quorvel::watch

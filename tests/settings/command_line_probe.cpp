// Runs the command-line parse on its own arguments, as the program's start-up does, and
// prints the value of `config` it returns as "config=<value>".
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "settings/command_line.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const std::string config =
      quorvel::settings::parse_command_line(quorvel::settings::build_cli(), args);
  std::printf("config=%s\n", config.c_str());
  return 0;
}

// The `lumivex` program: runs one command line and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace lumivex::cli {

// Runs the command line `args` (without the program name). Standard output receives only
// what scripts read (the written file's path, the scanner list, a dry run's plan); progress,
// messages and errors go to standard error.
int runCli(const std::vector<std::string>& args);

}  // namespace lumivex::cli

// The `lumivex` command: lists scanners, takes overviews and scans film from the shell.
#include <string>
#include <vector>

#include "base/openmp_wait_policy.h"
#include "cli/lumivex_cli.h"

int main(int argc, char** argv) {
    lumivex::restartWithPassiveOpenMpWait(argv);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return lumivex::cli::runCli(args);
}

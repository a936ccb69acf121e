/*
 * Prepares a detached child process for the desktop's file opener, launches it through PATH, and
 * turns a failed launch into text for the caller.
 */
#include "cli/open_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace lumivex::cli {

std::string openInDefaultViewer(const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A session of its own: a later Ctrl-C in this terminal is not the viewer's business.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::string program = "xdg-open";
    std::string argument = file.string();
    // The argument vector wants writable char pointers, so both strings are locals that outlive
    // the spawn call.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // posix_spawnp returns the error number instead of setting errno.
        return std::string("xdg-open could not be started: ") + std::strerror(error);
    }
    // Empty means only that the launch succeeded, not that a viewer showed the file.
    return {};
}

}  // namespace lumivex::cli

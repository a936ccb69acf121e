// lumivex-emulated-scanner: plugs an emulated OpticFilm 8100, answered by the virtual
// scanner, into an emulated USB bus and runs a command against it, so the hardware path
// of `lumivex` (libusb, the system clock, no --virtual) can be tried without the hardware.
//
//   umockdev-wrapper lumivex-emulated-scanner [--seed N] -- lumivex scan ...
//
// The command inherits the emulation; the device model follows the wall clock, since the
// command's driver waits on the system clock. Exits with the command's status.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/emulated_usb_bus.h"

extern char** environ;

int main(int argc, char** argv) {
    using namespace lumivex;
    VirtualScannerOptions model;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        if (std::strcmp(argv[first], "--seed") == 0 && first + 1 < argc) {
            model.seed = std::strtoull(argv[++first], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: umockdev-wrapper %s [--seed N] -- COMMAND [ARGS...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (first + 1 >= argc) {
        std::fprintf(stderr, "usage: umockdev-wrapper %s [--seed N] -- COMMAND [ARGS...]\n",
                     argv[0]);
        return 2;
    }
    if (!emulation::EmulatedUsbBus::available()) {
        std::fprintf(stderr, "%s: run it under umockdev-wrapper\n", argv[0]);
        return 2;
    }

    emulation::EmulatedUsbBus bus;
    emulation::EmulatedDeviceOptions device;
    device.followWallClock = true;
    bus.attach(std::make_shared<VirtualScanner>(model), device);

    pid_t child = 0;
    if (posix_spawnp(&child, argv[first + 1], nullptr, nullptr, argv + first + 1, environ) != 0) {
        std::perror(argv[first + 1]);
        return 127;
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        std::perror("waitpid");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

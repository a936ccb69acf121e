// The `lumivex` command line: what a command line asks for, parsed and checked before the
// scanner is touched, and the usage and help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.h"
#include "imaging/film_types.h"
#include "imaging/image_writer.h"

namespace lumivex::cli {

// Exit statuses. A run stopped by a signal exits with 128 + the signal's number (130 for
// Ctrl-C), as a shell reports a program killed by it.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSignalBase = 128;

enum class Command { help, list, overview, scan };

// A bad command line. Its message names the argument at fault; the program prints it with
// the usage and exits with kExitUsage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Overrides of the stored settings for one run. An absent value keeps the stored one.
struct ScanOptions {
    std::optional<int> resolution;
    std::optional<NormRect> crop;  // frame coordinates, 0…1
    std::optional<FilmKind> kind;
    // Fixed black and white points; absent (or "--levels auto") measures them from the scan.
    std::optional<Levels> levels;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<double> clipPercent;
    std::optional<int> rotation;
    std::optional<bool> flipHorizontal;
    std::optional<bool> multiExposure;
    std::optional<OutputFormat> format;
    std::optional<int> bitDepth;
    std::optional<std::string> folder;  // absolute once parsed
    std::optional<std::string> baseName;
    std::optional<bool> openAfterScan;
    bool dryRun = false;  // print what would be done, touch nothing
};

// The virtual scanner and its developer options (faults, seed, pace) for tests and demos.
struct VirtualChoice {
    bool enabled = false;
    std::optional<uint64_t> seed;
    std::vector<std::string> faults;  // as applyVirtualFault spells them
    bool quiet = false;               // no photon, read or fixed-pattern noise
    int paceMilliseconds = 0;         // real time spent at every event of a job
    bool reportState = false;         // print the twin's state when the command ends
};

struct CommandLine {
    Command command = Command::help;
    VirtualChoice virtualScanner;
    ScanOptions scan;
    std::optional<std::string> output;  // overview: -o FILE
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The stored settings with the run's overrides applied. The result is never stored.
ScanSettings applyOverrides(ScanSettings settings, const ScanOptions& options);

// The short usage printed with a bad command line, and the full help.
std::string usageText();
std::string helpText();

}  // namespace lumivex::cli

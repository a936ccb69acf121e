// Reading the settings file with care: it is the one input the user (or anything else) can
// replace with something other than what the program wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace lumivex {

// The settings read from a file, and a warning for the user when the file could not be used
// as it is (empty when it could, or when there is no file).
struct LoadedSettings {
    ScanSettings settings;
    std::string warning;
};

// Reads the stored settings. Only a regular file of at most 1 MiB is read, opened without
// blocking, so a FIFO, a device or a runaway file in its place neither hangs the program nor
// fills its memory. A file that cannot be used (unreadable, not a regular file, too large,
// not JSON, incomplete) gives the complete defaults; a stored value the program would refuse
// as a flag (a resolution of 0 or less, a bit depth other than 16 or 8, an empty or relative
// folder, levels or a rotation out of range) gives that value's default, as decodeSettings
// does. Either way the one warning names the file and the reason. loadSettings writes it to
// the log.
LoadedSettings readSettingsFile(const std::filesystem::path& file);

// The settings and the warning readSettingsFile gives for `text` read from `file`: the part
// that decodes, kept apart from the reading so that any text can be put to it directly.
LoadedSettings settingsFromFileText(std::string_view text, const std::filesystem::path& file);

}  // namespace lumivex

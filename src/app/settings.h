// ScanSettings: every user setting, with its defaults, its JSON form, and its store in
// $XDG_CONFIG_HOME/Lumivex/defaults.json (default ~/.config/Lumivex/defaults.json), a JSON
// object whose "ScanSettings" member holds the settings document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/film_types.h"
#include "imaging/image_writer.h"

namespace lumivex {

struct ScanSettings {
    int resolution = 2400;  // dpi
    bool multiExposure = false;
    bool autoLevels = true;
    Adjustments adjustments;
    Orientation orientation;
    OutputFormat format = OutputFormat::tiff;
    int bitDepth = 16;       // 16 or 8; JPEG files are 8 whatever this says
    std::string folderPath;  // absolute; defaultScanSettings() puts the Pictures folder here
    std::string baseName = "Scan";
    bool openAfterScan = false;

    bool operator==(const ScanSettings&) const = default;
};

// The member of the defaults file that holds the settings document.
inline constexpr std::string_view kScanSettingsKey = "ScanSettings";

// The user's Pictures folder: XDG_PICTURES_DIR of $XDG_CONFIG_HOME/user-dirs.dirs with $HOME
// expanded, else ~/Pictures.
std::filesystem::path picturesFolder();

// The settings of a first launch, with the Pictures folder as output folder.
ScanSettings defaultScanSettings();

// $XDG_CONFIG_HOME/Lumivex/defaults.json, or ~/.config/Lumivex/defaults.json.
std::filesystem::path settingsFilePath();

// The settings document (UTF-8 JSON text). None when a text in the settings is not valid UTF-8
// and so cannot be stored.
std::optional<std::string> encodeSettings(const ScanSettings& settings);
// Every key is required, nested ones too, each with a value of its form; any miss (missing
// key, wrong type, unknown "kind" or "format") gives none, never a partial merge.
std::optional<ScanSettings> decodeSettings(std::string_view document);

// The stored settings, or the complete defaults when there are none or they cannot be read.
ScanSettings loadSettings();
ScanSettings loadSettings(const std::filesystem::path& file);

// Stores the settings, keeping the file's other members. The file is replaced atomically (a
// temporary file in the same folder, flushed to disk, renamed over it), so a crash leaves
// either the old or the new settings. Returns false, with a log line and nothing changed, when
// the settings cannot be encoded or written.
bool saveSettings(const ScanSettings& settings);
bool saveSettings(const ScanSettings& settings, const std::filesystem::path& file);

}  // namespace lumivex

#include "app/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "app/settings_file.h"
#include "base/log.h"
#include "base/pending_file.h"

namespace lumivex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Folders of the XDG base directory and user directory conventions.

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

fs::path configHome() {
    // A relative XDG_CONFIG_HOME is invalid by the convention and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return config;
    }
    return homeFolder() / ".config";
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Reads one `XDG_PICTURES_DIR="..."` line of user-dirs.dirs. The value is either "$HOME/..."
// or an absolute path, in double quotes, with shell backslash escapes.
std::optional<fs::path> parsePicturesLine(std::string_view line) {
    auto skipBlanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    constexpr std::string_view kKey = "XDG_PICTURES_DIR";
    if (line.substr(0, kKey.size()) != kKey) {
        return std::nullopt;
    }
    line.remove_prefix(kKey.size());
    skipBlanks();
    if (line.empty() || line.front() != '=') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skipBlanks();
    if (line.empty() || line.front() != '"') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    while (!line.empty()) {
        char c = line.front();
        line.remove_prefix(1);
        if (c == '\\' && !line.empty()) {
            value += line.front();
            line.remove_prefix(1);
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed) {
        return std::nullopt;
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        std::string rest = withoutTrailingSlashes(value.substr(kHome.size()));
        fs::path home = homeFolder();
        if (rest.empty() || rest == "/") {
            return home;
        }
        return fs::path(withoutTrailingSlashes(home.string()) + rest);
    }
    if (!value.empty() && value.front() == '/') {
        return fs::path(withoutTrailingSlashes(value));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The JSON form. Every key is required and must hold a value of its form.

bool readInt(const json& object, const char* key, int& out) {
    auto it = object.find(key);
    if (it == object.end()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(INT_MAX)) {
            return false;
        }
        out = static_cast<int>(value);
        return true;
    }
    if (it->is_number_integer()) {
        const auto value = it->get<int64_t>();
        if (value < INT_MIN || value > INT_MAX) {
            return false;
        }
        out = static_cast<int>(value);
        return true;
    }
    if (it->is_number_float()) {
        // A whole number written with a fraction part ("2400.0") is still that integer.
        const double value = it->get<double>();
        if (std::trunc(value) == value && value >= INT_MIN && value <= INT_MAX) {
            out = static_cast<int>(value);
            return true;
        }
    }
    return false;
}

bool readBool(const json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return false;
    }
    out = it->get<bool>();
    return true;
}

bool readDouble(const json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return false;
    }
    out = it->get<double>();
    return true;
}

bool readString(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

json toJson(const ScanSettings& s) {
    return json{
        {"resolution", s.resolution},
        {"multiExposure", s.multiExposure},
        {"autoLevels", s.autoLevels},
        {"adjustments",
         {{"kind", std::string(filmKindName(s.adjustments.kind))},
          {"brightness", s.adjustments.brightness},
          {"contrast", s.adjustments.contrast},
          {"clipPercent", s.adjustments.clipPercent}}},
        {"orientation",
         {{"rotation", s.orientation.rotation}, {"flipHorizontal", s.orientation.flipHorizontal}}},
        {"format", std::string(outputFormatName(s.format))},
        {"bitDepth", s.bitDepth},
        {"folderPath", s.folderPath},
        {"baseName", s.baseName},
        {"openAfterScan", s.openAfterScan},
    };
}

std::optional<ScanSettings> fromJson(const json& document) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    ScanSettings s;
    const json* adjustments = member(document, "adjustments");
    const json* orientation = member(document, "orientation");
    std::string kind;
    std::string format;
    bool complete = readInt(document, "resolution", s.resolution) &&
                    readBool(document, "multiExposure", s.multiExposure) &&
                    readBool(document, "autoLevels", s.autoLevels) && adjustments &&
                    readString(*adjustments, "kind", kind) &&
                    readDouble(*adjustments, "brightness", s.adjustments.brightness) &&
                    readDouble(*adjustments, "contrast", s.adjustments.contrast) &&
                    readDouble(*adjustments, "clipPercent", s.adjustments.clipPercent) &&
                    orientation && readInt(*orientation, "rotation", s.orientation.rotation) &&
                    readBool(*orientation, "flipHorizontal", s.orientation.flipHorizontal) &&
                    readString(document, "format", format) &&
                    readInt(document, "bitDepth", s.bitDepth) &&
                    readString(document, "folderPath", s.folderPath) &&
                    readString(document, "baseName", s.baseName) &&
                    readBool(document, "openAfterScan", s.openAfterScan);
    if (!complete) {
        return std::nullopt;
    }
    auto filmKind = filmKindFromName(kind);
    auto outputFormat = outputFormatFromName(format);
    if (!filmKind || !outputFormat) {
        return std::nullopt;
    }
    s.adjustments.kind = *filmKind;
    s.format = *outputFormat;
    return s;
}

enum class FileState { missing, unreadable, read };

// The largest settings file read; real ones are well under a kilobyte.
constexpr std::size_t kSettingsFileSizeLimit = 1 << 20;

// The text of the defaults file, with `reason` saying why there is none (empty when the file
// is simply missing). Only a regular file of bounded size is read, opened without blocking, so
// that a FIFO, a device or a runaway file put in its place can neither hang the program nor
// fill its memory.
std::string readDefaultsFile(const fs::path& file, FileState& state, std::string& reason) {
    state = FileState::unreadable;
    reason.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            state = FileState::missing;
        } else {
            reason = std::strerror(errno);
        }
        return {};
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "it is not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > kSettingsFileSizeLimit) {
        reason = "it is larger than 1 MiB";
    } else {
        // Read one byte past the limit, in case the file grows while it is read.
        text.resize(kSettingsFileSizeLimit + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                reason = std::strerror(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (reason.empty() && got > kSettingsFileSizeLimit) {
            reason = "it is larger than 1 MiB";
        }
    }
    ::close(fd);
    if (!reason.empty()) {
        return {};
    }
    state = FileState::read;
    return text;
}

// The defaults and the warning for a settings file that cannot be used at all.
LoadedSettings unusableFile(const fs::path& file, const std::string& reason) {
    return {defaultScanSettings(), "The settings file " + file.string() + " cannot be used (" +
                                       reason + "); the default settings are used."};
}

bool isOneOf(int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool isWithin(double value, double low, double high) {
    return value >= low && value <= high;  // false for NaN
}

// Puts back the default of every stored value the program would refuse as a flag; returns the
// names of the values replaced.
std::vector<std::string> replaceOutOfRange(ScanSettings& s) {
    const ScanSettings defaults;
    std::vector<std::string> replaced;
    auto check = [&](bool ok, const char* name, auto& value, const auto& fallback) {
        if (!ok) {
            value = fallback;
            replaced.emplace_back(name);
        }
    };
    // A resolution the selected scanner lacks is corrected, and the correction stored, once
    // the scanner is known (see correctedResolution); here only an impossible one is refused.
    check(s.resolution > 0, "resolution", s.resolution, defaults.resolution);
    check(isWithin(s.adjustments.brightness, -1, 1), "brightness", s.adjustments.brightness,
          defaults.adjustments.brightness);
    check(isWithin(s.adjustments.contrast, -1, 1), "contrast", s.adjustments.contrast,
          defaults.adjustments.contrast);
    // Beyond 50 % at each end the black point would pass the white point.
    check(isWithin(s.adjustments.clipPercent, 0, 49.9), "clipPercent", s.adjustments.clipPercent,
          defaults.adjustments.clipPercent);
    check(isOneOf(s.orientation.rotation, {0, 90, 180, 270}), "rotation", s.orientation.rotation,
          defaults.orientation.rotation);
    check(isOneOf(s.bitDepth, {8, 16}), "bitDepth", s.bitDepth, defaults.bitDepth);
    check(!s.folderPath.empty() && s.folderPath.front() == '/', "folderPath", s.folderPath,
          picturesFolder().string());
    // A base name that is not a plain file name is left for the scan to refuse: replacing it
    // would write files under a name the user never chose.
    return replaced;
}

// Replaces `file` with `text`: a temporary file beside it, flushed to disk, renamed over it,
// and the folder flushed so the rename itself survives a crash.
bool replaceFileAtomically(const fs::path& file, const std::string& text) {
    const fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
    }
    if (ec) {
        logWarning("Could not create the settings folder ", folder.string(), ": ", ec.message());
        return false;
    }
    PendingFile pending(folder, PendingFile::Kind::named);
    if (!pending.isOpen()) {
        logWarning("Could not save the settings in ", folder.string(), ": ",
                   std::strerror(pending.openError()));
        return false;
    }
    if (!pending.writeAll(text) || !pending.finishWriting()) {
        logWarning("Could not save the settings to ", file.string(), ": ", std::strerror(errno));
        return false;
    }
    if (int error = pending.publish(file, /*replace=*/true); error != 0) {
        logWarning("Could not save the settings to ", file.string(), ": ", std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace

fs::path picturesFolder() {
    std::optional<fs::path> found;
    std::ifstream in(configHome() / "user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        // A later line overrides an earlier one, as when the file is sourced by a shell.
        if (auto path = parsePicturesLine(line)) {
            found = std::move(path);
        }
    }
    return found ? *found : homeFolder() / "Pictures";
}

ScanSettings defaultScanSettings() {
    ScanSettings settings;
    settings.folderPath = picturesFolder().string();
    return settings;
}

fs::path settingsFilePath() {
    return configHome() / "Lumivex" / "defaults.json";
}

std::optional<std::string> encodeSettings(const ScanSettings& settings) {
    try {
        return toJson(settings).dump(2);
    } catch (const json::exception&) {
        return std::nullopt;  // a string that is not UTF-8
    }
}

std::optional<ScanSettings> decodeSettings(std::string_view document) {
    json parsed = json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    auto settings = fromJson(parsed);
    if (settings) {
        replaceOutOfRange(*settings);
    }
    return settings;
}

LoadedSettings settingsFromFileText(std::string_view text, const fs::path& file) {
    std::string reason;
    json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) {
        reason = "it is not valid JSON";
    } else if (!root.is_object()) {
        reason = "it is not a JSON object";
    } else if (auto it = root.find(kScanSettingsKey); it == root.end()) {
        return {defaultScanSettings(), {}};  // written by a program that keeps no settings
    } else if (auto settings = fromJson(*it); !settings) {
        reason = "its settings are incomplete or of the wrong kind";
    } else {
        const std::vector<std::string> replaced = replaceOutOfRange(*settings);
        if (replaced.empty()) {
            return {*settings, {}};
        }
        std::string names;
        for (const auto& name : replaced) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return {*settings, "The settings file " + file.string() + " holds values out of range (" +
                               names + "); their defaults are used."};
    }
    return unusableFile(file, reason);
}

LoadedSettings readSettingsFile(const fs::path& file) {
    FileState state;
    std::string reason;
    const std::string text = readDefaultsFile(file, state, reason);
    if (state == FileState::missing) {
        return {defaultScanSettings(), {}};
    }
    if (state != FileState::read) {
        return unusableFile(file, reason);
    }
    return settingsFromFileText(text, file);
}

ScanSettings loadSettings() {
    return loadSettings(settingsFilePath());
}

ScanSettings loadSettings(const fs::path& file) {
    LoadedSettings loaded = readSettingsFile(file);
    if (!loaded.warning.empty()) {
        logWarning(loaded.warning);
    }
    return std::move(loaded.settings);
}

bool saveSettings(const ScanSettings& settings) {
    return saveSettings(settings, settingsFilePath());
}

bool saveSettings(const ScanSettings& settings, const fs::path& file) {
    FileState state;
    std::string reason;
    json root = json::parse(readDefaultsFile(file, state, reason), nullptr,
                            /*allow_exceptions=*/false);
    if (state == FileState::unreadable) {
        // Writing now would throw away whatever else the file holds.
        logWarning("Could not read the settings file ", file.string(), " (", reason,
                   "); settings not saved");
        return false;
    }
    if (!root.is_object()) {
        if (state == FileState::read) {
            logWarning("The settings file ", file.string(),
                       " is not a JSON object; it is replaced");
        }
        root = json::object();
    }
    root[kScanSettingsKey] = toJson(settings);
    std::string text;
    try {
        text = root.dump(2);
    } catch (const json::exception& error) {
        logWarning("Could not encode the settings: ", error.what());
        return false;
    }
    text += '\n';
    return replaceFileAtomically(file, text);
}

}  // namespace lumivex

#include "app/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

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

// The defaults file as a JSON value: a discarded value when it is missing, unreadable or not
// JSON.
json readDefaultsFile(const fs::path& file, FileState& state) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        state = errno == ENOENT ? FileState::missing : FileState::unreadable;
        return json(json::value_t::discarded);
    }
    std::stringstream text;
    text << in.rdbuf();
    state = in.bad() ? FileState::unreadable : FileState::read;
    return json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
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

fs::path settingsFileURL() {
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
    return fromJson(parsed);
}

ScanSettings loadSettings() {
    return loadSettings(settingsFileURL());
}

ScanSettings loadSettings(const fs::path& file) {
    FileState state;
    json root = readDefaultsFile(file, state);
    if (root.is_object()) {
        if (auto it = root.find(kScanSettingsKey); it != root.end()) {
            if (auto settings = fromJson(*it)) {
                return *settings;
            }
        }
    }
    return defaultScanSettings();
}

bool saveSettings(const ScanSettings& settings) {
    return saveSettings(settings, settingsFileURL());
}

bool saveSettings(const ScanSettings& settings, const fs::path& file) {
    FileState state;
    json root = readDefaultsFile(file, state);
    if (state == FileState::unreadable) {
        // Writing now would throw away whatever else the file holds.
        logWarning("Could not read the settings file ", file.string(), "; settings not saved");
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

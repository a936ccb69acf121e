// Fuzzes the decoding of the settings file: the one input anything on the machine can replace.
// Whatever the text, the result is the defaults with a warning or settings every later step
// accepts; what the program stores from them it reads back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/scan_request.h"
#include "app/settings.h"
#include "app/settings_file.h"

namespace {

// A failed expectation is a crash, so libFuzzer keeps the input that broke it.
void expect(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool isWithin(double value, double low, double high) {
    return value >= low && value <= high;
}

void expectInRange(const lumivex::ScanSettings& s) {
    expect(s.resolution > 0);
    expect(s.bitDepth == 8 || s.bitDepth == 16);
    const int r = s.orientation.rotation;
    expect(r == 0 || r == 90 || r == 180 || r == 270);
    expect(isWithin(s.adjustments.brightness, -1, 1));
    expect(isWithin(s.adjustments.contrast, -1, 1));
    expect(isWithin(s.adjustments.clipPercent, 0, 49.9));
    expect(!s.folderPath.empty() && s.folderPath.front() == '/');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The defaults name the Pictures folder; keep them away from the user's configuration.
    setenv("HOME", "/nonexistent/fuzz-home", 1);
    setenv("XDG_CONFIG_HOME", "/nonexistent/fuzz-config", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace lumivex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const LoadedSettings loaded = settingsFromFileText(text, "/fuzz/defaults.json");
    const ScanSettings& s = loaded.settings;
    expectInRange(s);
    if (loaded.warning.empty()) {
        // Settings used silently are the stored ones as they are: storing them again and
        // reading them back gives the same settings.
        const auto encoded = encodeSettings(s);
        expect(encoded.has_value());
        const auto decoded = decodeSettings(*encoded);
        expect(decoded.has_value() && *decoded == s);
    }

    // What a scan makes of them: the resolution the scanner offers, and the checks that run
    // before the scanner is opened either pass or refuse with the user's message.
    const std::optional<ScannerInfo> scanner = scannerInfoForProduct(0x1824);
    expect(scanner.has_value());
    ScanSettings used = s;
    used.resolution = correctedResolution(s.resolution, scanner->resolutions);
    expect(std::find(scanner->resolutions.begin(), scanner->resolutions.end(), used.resolution) !=
           scanner->resolutions.end());
    const ScanRequest request = makeScanRequest(used, NormRect{}, std::nullopt, scanner);
    try {
        checkScanRequest(request);
    } catch (const ScannerError&) {
    }
    return 0;
}

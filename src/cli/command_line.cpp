#include "cli/command_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>

#include "asic/gl128_model.h"
#include "base/scanner_error.h"
#include "usb/scanner_source.h"
#include "virtual/virtual_scanner.h"

namespace lumivex::cli {
namespace {

namespace fs = std::filesystem;

// Which commands accept an option.
enum CommandMask : unsigned {
    kList = 1u << 0,
    kOverview = 1u << 1,
    kScan = 1u << 2,
};

unsigned maskOf(Command command) {
    switch (command) {
        case Command::list:
            return kList;
        case Command::overview:
            return kOverview;
        case Command::scan:
            return kScan;
        case Command::help:
            break;
    }
    return 0;
}

const char* commandName(Command command) {
    switch (command) {
        case Command::list:
            return "list";
        case Command::overview:
            return "overview";
        case Command::scan:
            return "scan";
        case Command::help:
            break;
    }
    return "help";
}

[[noreturn]] void fail(std::string_view option, std::string_view value, std::string_view want) {
    throw UsageError(std::string(option) + ": \"" + std::string(value) + "\" is not " +
                     std::string(want) + ".");
}

// A whole number in decimal, nothing before or after it.
std::optional<long long> wholeNumber(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A finite real number in the C locale's notation, nothing before or after it.
std::optional<double> realNumber(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Comma-separated real numbers; none when any of them is not one.
std::optional<std::vector<double>> realList(std::string_view text) {
    std::vector<double> values;
    while (true) {
        const auto comma = text.find(',');
        auto value = realNumber(text.substr(0, comma));
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
        if (comma == std::string_view::npos) {
            return values;
        }
        text.remove_prefix(comma + 1);
    }
}

double realInRange(std::string_view option, std::string_view text, double lo, double hi,
                   std::string_view want) {
    auto value = realNumber(text);
    if (!value || *value < lo || *value > hi) {
        fail(option, text, want);
    }
    return *value;
}

const ScannerInfo& offeredScanner() {
    static const ScannerInfo info = *scannerInfoFor(kOpticFilm8100V2ProductID);
    return info;
}

std::string joined(const std::vector<int>& values) {
    std::string out;
    for (int v : values) {
        out += (out.empty() ? "" : ", ") + std::to_string(v);
    }
    return out;
}

NormRect parseCrop(std::string_view option, std::string_view text) {
    auto values = realList(text);
    if (!values || values->size() != 4) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not four numbers X1,Y1,X2,Y2.");
    }
    const NormRect r{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
    const bool inFrame =
        std::all_of(values->begin(), values->end(), [](double v) { return v >= 0 && v <= 1; });
    if (!inFrame || r.x1 >= r.x2 || r.y1 >= r.y2) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not a selection of the frame: each value lies in 0…1, with "
                         "X1 < X2 and Y1 < Y2.");
    }
    return r;
}

std::optional<Levels> parseLevels(std::string_view option, std::string_view text) {
    if (text == "auto") {
        return std::nullopt;
    }
    auto values = realList(text);
    if (!values || values->size() != 2 || (*values)[0] < 0 || (*values)[1] > 65535 ||
        (*values)[0] >= (*values)[1]) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is neither auto nor LOW,HIGH with 0 ≤ LOW < HIGH ≤ 65535.");
    }
    return Levels{(*values)[0], (*values)[1]};
}

struct Parser {
    CommandLine line;
    std::vector<std::string> args;
    std::size_t next = 0;
    bool help = false;

    // One option: its spellings, whether it takes a value, the commands it belongs to, and
    // what it does with its value.
    struct Option {
        std::string_view name;
        std::string_view alias;
        bool takesValue;
        unsigned commands;
        std::function<void(Parser&, std::string_view name, std::string_view value)> apply;
    };

    static const std::vector<Option>& options();

    void parse() {
        if (args.empty()) {
            throw UsageError("No command given.");
        }
        const std::string& first = args[0];
        if (first == "--help" || first == "-h" || first == "help") {
            line.command = Command::help;
            return;
        }
        if (first == "list") {
            line.command = Command::list;
        } else if (first == "overview") {
            line.command = Command::overview;
        } else if (first == "scan") {
            line.command = Command::scan;
        } else if (first.starts_with("-")) {
            throw UsageError("The command (list, overview or scan) comes before \"" + first +
                             "\".");
        } else {
            throw UsageError("Unknown command \"" + first + "\".");
        }
        for (next = 1; next < args.size();) {
            option(args[next++]);
        }
        if (help) {
            line.command = Command::help;
            return;
        }
        check();
    }

    void option(const std::string& arg) {
        if (arg == "--help" || arg == "-h") {
            help = true;
            return;
        }
        if (!arg.starts_with("-") || arg == "-") {
            throw UsageError("Unexpected argument \"" + arg + "\".");
        }
        // "--name=value" as well as "--name value".
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                name = std::string_view(arg).substr(0, eq);
                inlineValue = std::string_view(arg).substr(eq + 1);
            }
        }
        const Option* found = nullptr;
        for (const auto& o : options()) {
            if (name == o.name || (!o.alias.empty() && name == o.alias)) {
                found = &o;
                break;
            }
        }
        if (!found) {
            throw UsageError("Unknown option \"" + std::string(name) + "\".");
        }
        if ((found->commands & maskOf(line.command)) == 0) {
            throw UsageError("\"" + std::string(name) + "\" is not an option of \"lumivex " +
                             commandName(line.command) + "\".");
        }
        if (!found->takesValue) {
            if (inlineValue) {
                throw UsageError("\"" + std::string(name) + "\" takes no value.");
            }
            found->apply(*this, found->name, {});
            return;
        }
        if (!inlineValue) {
            if (next >= args.size()) {
                throw UsageError("\"" + std::string(name) + "\" needs a value.");
            }
            inlineValue = args[next++];
        }
        found->apply(*this, found->name, *inlineValue);
    }

    // Rules that concern more than one option.
    void check() {
        const VirtualChoice& v = line.virtualScanner;
        const bool developer =
            v.seed || !v.faults.empty() || v.quiet || v.paceMilliseconds > 0 || v.reportState;
        if (developer && !v.enabled) {
            throw UsageError("The --virtual-… options need --virtual.");
        }
        const ScanOptions& s = line.scan;
        if (s.multiExposure.value_or(false) && s.resolution) {
            const auto& me = offeredScanner().multiExposureResolutions;
            if (std::find(me.begin(), me.end(), *s.resolution) == me.end()) {
                throw UsageError("Multi-exposure is not available at " +
                                 std::to_string(*s.resolution) + " dpi; it is at " + joined(me) +
                                 " dpi.");
            }
        }
    }
};

const std::vector<Parser::Option>& Parser::options() {
    using P = Parser;
    using SV = std::string_view;
    static const std::vector<Option> table = {
        {"--virtual", "", false, kList | kOverview | kScan,
         [](P& p, SV, SV) { p.line.virtualScanner.enabled = true; }},
        {"--output", "-o", true, kOverview,
         [](P& p, SV o, SV v) {
             if (v.empty()) {
                 throw UsageError(std::string(o) + " needs a file name.");
             }
             p.line.output = std::string(v);
         }},
        {"--resolution", "", true, kScan,
         [](P& p, SV o, SV v) {
             const auto& offered = offeredScanner().resolutions;
             auto dpi = wholeNumber(v);
             if (!dpi || std::find(offered.begin(), offered.end(), *dpi) == offered.end()) {
                 fail(o, v, "a resolution of this scanner (" + joined(offered) + " dpi)");
             }
             p.line.scan.resolution = static_cast<int>(*dpi);
         }},
        {"--crop", "", true, kScan, [](P& p, SV o, SV v) { p.line.scan.crop = parseCrop(o, v); }},
        {"--kind", "", true, kScan,
         [](P& p, SV o, SV v) {
             if (v == "negative") {
                 p.line.scan.kind = FilmKind::bwNegative;
             } else if (v == "positive") {
                 p.line.scan.kind = FilmKind::bwPositive;
             } else {
                 fail(o, v, "negative or positive");
             }
         }},
        {"--levels", "", true, kScan,
         [](P& p, SV o, SV v) { p.line.scan.levels = parseLevels(o, v); }},
        {"--brightness", "", true, kScan,
         [](P& p, SV o, SV v) {
             p.line.scan.brightness = realInRange(o, v, -1, 1, "a number from -1 to 1");
         }},
        {"--contrast", "", true, kScan,
         [](P& p, SV o, SV v) {
             p.line.scan.contrast = realInRange(o, v, -1, 1, "a number from -1 to 1");
         }},
        {"--clip", "", true, kScan,
         [](P& p, SV o, SV v) {
             // Beyond 50 % at each end the black point would pass the white point.
             p.line.scan.clipPercent = realInRange(o, v, 0, 49.9, "a percentage from 0 to 49.9");
         }},
        {"--rotate", "", true, kScan,
         [](P& p, SV o, SV v) {
             auto degrees = wholeNumber(v);
             if (!degrees ||
                 (*degrees != 0 && *degrees != 90 && *degrees != 180 && *degrees != 270)) {
                 fail(o, v, "0, 90, 180 or 270");
             }
             p.line.scan.rotation = static_cast<int>(*degrees);
         }},
        {"--flip", "", false, kScan, [](P& p, SV, SV) { p.line.scan.flipHorizontal = true; }},
        {"--no-flip", "", false, kScan, [](P& p, SV, SV) { p.line.scan.flipHorizontal = false; }},
        {"--multi-exposure", "", false, kScan,
         [](P& p, SV, SV) { p.line.scan.multiExposure = true; }},
        {"--no-multi-exposure", "", false, kScan,
         [](P& p, SV, SV) { p.line.scan.multiExposure = false; }},
        {"--format", "", true, kScan,
         [](P& p, SV o, SV v) {
             if (v == "tiff" || v == "tif") {
                 p.line.scan.format = OutputFormat::tiff;
             } else if (v == "png") {
                 p.line.scan.format = OutputFormat::png;
             } else if (v == "jpeg" || v == "jpg") {
                 p.line.scan.format = OutputFormat::jpeg;
             } else {
                 fail(o, v, "tiff, png or jpeg");
             }
         }},
        {"--bits", "", true, kScan,
         [](P& p, SV o, SV v) {
             auto bits = wholeNumber(v);
             if (!bits || (*bits != 8 && *bits != 16)) {
                 fail(o, v, "16 or 8");
             }
             p.line.scan.bitDepth = static_cast<int>(*bits);
         }},
        {"--folder", "", true, kScan,
         [](P& p, SV o, SV v) {
             if (v.empty()) {
                 throw UsageError(std::string(o) + " needs a folder.");
             }
             p.line.scan.folder = fs::absolute(fs::path(v)).lexically_normal().string();
         }},
        {"--name", "", true, kScan,
         [](P& p, SV o, SV v) {
             try {
                 validateBaseName(v);
             } catch (const ScannerError& e) {
                 throw UsageError(std::string(o) + ": " + e.message());
             }
             p.line.scan.baseName = std::string(v);
         }},
        {"--open", "", false, kScan, [](P& p, SV, SV) { p.line.scan.openAfterScan = true; }},
        {"--no-open", "", false, kScan, [](P& p, SV, SV) { p.line.scan.openAfterScan = false; }},
        {"--dry-run", "", false, kScan, [](P& p, SV, SV) { p.line.scan.dryRun = true; }},
        // Developer options of the virtual scanner.
        {"--virtual-fault", "", true, kOverview | kScan,
         [](P& p, SV o, SV v) {
             VirtualFaults probe;
             if (!applyVirtualFault(probe, v)) {
                 std::string names;
                 for (const auto& n : virtualFaultNames()) {
                     names += (names.empty() ? "" : ", ") + n;
                 }
                 fail(o, v, "a fault of the virtual scanner (" + names + ")");
             }
             p.line.virtualScanner.faults.emplace_back(v);
         }},
        {"--virtual-seed", "", true, kOverview | kScan,
         [](P& p, SV o, SV v) {
             uint64_t seed = 0;
             auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
             if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
                 fail(o, v, "a whole number of at least 0");
             }
             p.line.virtualScanner.seed = seed;
         }},
        {"--virtual-quiet", "", false, kOverview | kScan,
         [](P& p, SV, SV) { p.line.virtualScanner.quiet = true; }},
        {"--virtual-pace", "", true, kOverview | kScan,
         [](P& p, SV o, SV v) {
             auto ms = wholeNumber(v);
             if (!ms || *ms < 0 || *ms > 10000) {
                 fail(o, v, "a number of milliseconds from 0 to 10000");
             }
             p.line.virtualScanner.paceMilliseconds = static_cast<int>(*ms);
         }},
        {"--virtual-state", "", false, kOverview | kScan,
         [](P& p, SV, SV) { p.line.virtualScanner.reportState = true; }},
    };
    return table;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    Parser parser;
    parser.args = args;
    parser.parse();
    return parser.line;
}

ScanSettings applyOverrides(ScanSettings settings, const ScanOptions& o) {
    if (o.resolution) {
        settings.resolution = *o.resolution;
    }
    if (o.kind) {
        settings.adjustments.kind = *o.kind;
    }
    if (o.brightness) {
        settings.adjustments.brightness = *o.brightness;
    }
    if (o.contrast) {
        settings.adjustments.contrast = *o.contrast;
    }
    if (o.clipPercent) {
        settings.adjustments.clipPercent = *o.clipPercent;
    }
    if (o.rotation) {
        settings.orientation.rotation = *o.rotation;
    }
    if (o.flipHorizontal) {
        settings.orientation.flipHorizontal = *o.flipHorizontal;
    }
    if (o.multiExposure) {
        settings.multiExposure = *o.multiExposure;
    }
    if (o.format) {
        settings.format = *o.format;
    }
    if (o.bitDepth) {
        settings.bitDepth = *o.bitDepth;
    }
    if (o.folder) {
        settings.folderPath = *o.folder;
    }
    if (o.baseName) {
        settings.baseName = *o.baseName;
    }
    if (o.openAfterScan) {
        settings.openAfterScan = *o.openAfterScan;
    }
    // Levels measured anew unless fixed ones were given: the command line has no overview
    // whose levels could have been frozen.
    settings.autoLevels = !o.levels.has_value();
    return settings;
}

int supportedResolution(int resolution, const std::vector<int>& offered) {
    if (std::find(offered.begin(), offered.end(), resolution) != offered.end()) {
        return resolution;
    }
    for (int dpi : offered) {
        if (dpi >= 2400) {
            return dpi;
        }
    }
    return offered.empty() ? 2400 : offered.back();
}

std::string usageText() {
    return "Usage: lumivex list     [--virtual]\n"
           "       lumivex overview [--virtual] [-o FILE]\n"
           "       lumivex scan     [--virtual] [--resolution DPI] [--crop X1,Y1,X2,Y2]\n"
           "                        [--kind negative|positive] [--levels auto|LOW,HIGH]\n"
           "                        [--brightness B] [--contrast C] [--clip PERCENT]\n"
           "                        [--rotate 0|90|180|270] [--flip] [--multi-exposure]\n"
           "                        [--format tiff|png|jpeg] [--bits 16|8] [--folder DIR]\n"
           "                        [--name BASE] [--open] [--dry-run]\n"
           "Run \"lumivex --help\" for a description of every option.\n";
}

std::string helpText() {
    std::string faults;
    for (const auto& n : virtualFaultNames()) {
        faults += (faults.empty() ? "" : ", ") + n;
    }
    std::string text =
        "lumivex — scans black-and-white 35 mm film with the Plustek OpticFilm 8100.\n"
        "\n" +
        usageText().substr(0, usageText().rfind("Run ")) +
        "\n"
        "Commands:\n"
        "  list       Lists the attached Plustek scanners (with --virtual, the virtual one\n"
        "             too): location, model and serial number, one scanner per line.\n"
        "  overview   Takes a quick 300-dpi pass of the whole frame and writes it as an 8-bit\n"
        "             PNG, toned like the desktop preview (automatic levels, the stored film\n"
        "             kind, brightness, contrast and orientation).\n"
        "  scan       Scans the selection and writes the finished picture into the folder\n"
        "             under the next free name \"<base> <n>.<ext>\"; prints its path.\n"
        "\n"
        "Common options:\n"
        "  --virtual          Use the virtual scanner, a software twin of the OpticFilm 8100\n"
        "                     that holds a test negative, instead of the USB device.\n"
        "  -h, --help         Show this text.\n"
        "\n"
        "Overview options:\n"
        "  -o, --output FILE  Write the overview here (replacing a file of that name).\n"
        "                     Default: the next free \"Overview <n>.png\" in the current folder.\n"
        "\n"
        "Scan options (each overrides the stored setting for this run only; the stored\n"
        "settings of the desktop application are read but never changed):\n"
        "  --resolution DPI   Scan resolution: " +
        joined(offeredScanner().resolutions) +
        ".\n"
        "                     A stored resolution the scanner lacks becomes 2400.\n"
        "  --crop X1,Y1,X2,Y2 The selection in fractions 0…1 of the whole, unrotated frame\n"
        "                     as the film is seen (x from the left, y from the top), for\n"
        "                     example 0.25,0.1,0.75,0.9. Default: the whole frame.\n"
        "  --kind negative|positive\n"
        "                     Film kind: negatives are inverted on a density scale,\n"
        "                     positives gamma-encoded.\n"
        "  --levels auto|LOW,HIGH\n"
        "                     Black and white points in 16-bit scanner units (0…65535).\n"
        "                     auto (the default) measures them over the scan less a 3 %\n"
        "                     margin, letting --clip percent of the pixels pass each end.\n"
        "  --brightness B     -1…1; positive values lighten. Default: stored (0).\n"
        "  --contrast C       -1…1; positive values steepen the mid-tones. Default: stored (0).\n"
        "  --clip PERCENT     Share of pixels clipped at each end by automatic levels,\n"
        "                     0…49.9. Default: stored (0.1).\n"
        "  --rotate 0|90|180|270\n"
        "                     Clockwise rotation of the picture.\n"
        "  --flip, --no-flip  Mirror the picture left to right (after rotating), or not.\n"
        "  --multi-exposure, --no-multi-exposure\n"
        "                     Scan a short and a long exposure and merge them, or not.\n"
        "  --format tiff|png|jpeg\n"
        "                     File format: TIFF (LZW), PNG or JPEG (always 8-bit).\n"
        "  --bits 16|8        Bits per sample of TIFF and PNG files.\n"
        "  --folder DIR       Output folder, created when missing. Default: stored (the\n"
        "                     Pictures folder).\n"
        "  --name BASE        Base of the file name, \"Scan\" when empty. A name containing \"/\"\n"
        "                     or one that is \".\" or \"..\" is refused (exit status 2).\n"
        "  --open, --no-open  Open the written file in the default viewer (xdg-open), or not.\n"
        "  --dry-run          Print the settings the scan would use and the file it would\n"
        "                     write, without touching the scanner.\n"
        "\n"
        "Progress goes to standard error: a bar on a terminal, otherwise one line per status\n"
        "and per tenth of the pass. Ctrl-C (also SIGTERM and SIGHUP) cancels like the Cancel\n"
        "button: a calibration in progress finishes, then the carriage is parked, the scanner\n"
        "released and no file written.\n"
        "\n"
        "Virtual scanner options for tests and demonstrations (with --virtual):\n"
        "  --virtual-fault NAME  Switch on a fault; repeatable. One of:\n"
        "                        " +
        faults +
        ".\n"
        "  --virtual-seed N      Seed of the twin's noise (default 8100).\n"
        "  --virtual-quiet       No photon, read or fixed-pattern noise.\n"
        "  --virtual-pace MS     Spend MS milliseconds of real time at every status change\n"
        "                        and progress step, so progress and Ctrl-C can be watched.\n"
        "  --virtual-state       When the command ends, print the twin's state (carriage,\n"
        "                        motor, lamp, USB interface) to standard error.\n"
        "\n"
        "Files: settings are read from $XDG_CONFIG_HOME/Lumivex/defaults.json (default\n"
        "~/.config/Lumivex/defaults.json); the scanner log is written to\n"
        "$XDG_STATE_HOME/Logs/Lumivex/scanner.log (default ~/.local/state/...).\n"
        "\n"
        "Exit status: 0 done; 1 the scanner, the scan or writing the file failed (the\n"
        "message says why); 2 bad command line; 128 + the signal's number when cancelled by\n"
        "a signal (130 for Ctrl-C).\n";
    return text;
}

}  // namespace lumivex::cli

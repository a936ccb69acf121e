/*
 * Turns the arguments into a checked CommandLine, or throws UsageError. parseCommandLine builds a
 * CLI11 app with one subcommand per command; addOptions attaches to each a set of callbacks that
 * check a value and write it straight into the CommandLine while CLI11 parses. Switches go into a
 * Flags struct first and are copied over afterwards, because only then is it known which were
 * given. Leftover arguments and CLI11's own errors are reworded, and rules spanning several
 * options are checked last. applyOverrides later lays the parsed values over stored settings, and
 * the help text draws its resolutions and fault names from the same lists the callbacks check
 * against.
 */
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

#include <CLI/CLI.hpp>

#include "asic/gl128_model.h"
#include "base/scanner_error.h"
#include "usb/scanner_source.h"
#include "virtual/virtual_scanner.h"

namespace lumivex::cli {
namespace {

namespace fs = std::filesystem;

// These strings are also the names the subcommands are registered under, so they are what the user
// types. The duplicate-command search in parseCommandLine spells them out again and has to match.
// With no default label, a compiler can warn about an enumerator left out of the switch.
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

// Builds messages such as --rotate: "45" is not 0, 90, 180 or 270. The full stop is added here, so
// the wanted text comes without one. Because it never returns, callers may dereference an optional
// straight after the check that calls it.
[[noreturn]] void fail(std::string_view option, std::string_view value, std::string_view want) {
    throw UsageError(std::string(option) + ": \"" + std::string(value) + "\" is not " +
                     std::string(want) + ".");
}

// A whole number in decimal, nothing before or after it.
std::optional<long long> wholeNumber(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and takes no plus sign, so " 90" and "+90" are refused while
    // "-90" is read. For "90x" it stops at the x, which the end check catches; a number too large
    // for long long sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A finite real number in the C locale's notation, nothing before or after it.
std::optional<double> realNumber(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". The finite test matters for the callers' range
    // checks: each comparison with a NaN is false, so a NaN would pass as being within the limits.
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
        // Without a comma the position is npos, and substr then takes all the remaining text, so
        // the last number needs no separate case. "1,2," leaves an empty piece after the second
        // comma, which realNumber refuses, and with it the whole list.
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

// Both limits are allowed values: with -1 and 1, "1" passes and "1.01" is refused. The wanted text
// is only wording for the message, so it has to be changed together with the limits.
double realInRange(std::string_view option, std::string_view text, double lo, double hi,
                   std::string_view want) {
    auto value = realNumber(text);
    if (!value || *value < lo || *value > hi) {
        fail(option, text, want);
    }
    return *value;
}

const ScannerInfo& offeredScanner() {
    // Looked up once, on the first call, and kept for the rest of the run, so references into its
    // resolution lists stay valid. The dereference relies on scannerInfoFor knowing this product
    // ID.
    static const ScannerInfo info = *scannerInfoFor(kOpticFilm8100V2ProductID);
    return info;
}

// The separator is left out while the result is still empty, so 600 and 1200 become "600, 1200"
// and an empty list gives an empty string.
std::string joined(const std::vector<int>& values) {
    std::string out;
    for (int v : values) {
        out += (out.empty() ? "" : ", ") + std::to_string(v);
    }
    return out;
}

NormRect parseCrop(std::string_view option, std::string_view text) {
    auto values = realList(text);
    // The count is checked before anything is indexed. Too few or too many numbers get a different
    // message from numbers that lie outside the frame.
    if (!values || values->size() != 4) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not four numbers X1,Y1,X2,Y2.");
    }
    const NormRect r{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
    const bool inFrame =
        std::all_of(values->begin(), values->end(), [](double v) { return v >= 0 && v <= 1; });
    // The strict order refuses selections without area: 0.5,0.1,0.5,0.9 has all its values in the
    // frame but no width. Swapped corners are refused too, not put in order.
    if (!inFrame || r.x1 >= r.x2 || r.y1 >= r.y2) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not a selection of the frame: each value lies in 0…1, with "
                         "X1 < X2 and Y1 < Y2.");
    }
    return r;
}

// An empty result is a valid answer here and means automatic levels; bad text throws instead.
// Since the callback assigns the result each time, a later "--levels auto" clears fixed levels
// given earlier on the same line.
std::optional<Levels> parseLevels(std::string_view option, std::string_view text) {
    if (text == "auto") {
        return std::nullopt;
    }
    auto values = realList(text);
    // Only the lower bound of LOW and the upper bound of HIGH are tested; together with LOW < HIGH
    // they hold both numbers in 0…65535. The size test comes first so that the indexing is valid.
    if (!values || values->size() != 2 || (*values)[0] < 0 || (*values)[1] > 65535 ||
        (*values)[0] >= (*values)[1]) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is neither auto nor LOW,HIGH with 0 ≤ LOW < HIGH ≤ 65535.");
    }
    return Levels{(*values)[0], (*values)[1]};
}

// The command a parsed command line runs, by the subcommand CLI11 matched.
struct Subcommand {
    Command command;
    // Owned by the CLI::App it was added to, so it is valid only as long as the app in
    // parseCommandLine.
    CLI::App* app;
};

using ApplyValue = std::function<void(CommandLine&, std::string_view option, std::string_view)>;

// Registers an option that takes a value. Every occurrence is applied in command-line order
// (the last one wins, and repeatable ones such as --virtual-fault collect), and a bad value is
// refused with a message that names the option.
void valueOption(CLI::App& sub, CommandLine& line, const std::string& names,
                 const std::string& option, ApplyValue apply) {
    // One value per occurrence: in "--rotate 90 180" the 180 is left over and later refused as an
    // unexpected argument. The callback holds the CommandLine by reference, so that must outlive
    // the parse, while the option name and the apply function are copied. A UsageError thrown
    // inside is no CLI11 error and passes through the handlers in parseCommandLine unchanged.
    sub.add_option(names)->take_all()->allow_extra_args(false)->each(
        [&line, option, apply](const std::string& v) { apply(line, option, v); });
}

// Rules that concern more than one option.
void checkCombinations(const CommandLine& line) {
    const VirtualChoice& v = line.virtualScanner;
    // A seed counts as soon as one is given, even 0, because it is an optional. A pace of 0 equals
    // the default and so cannot be told from one not given: "--virtual-pace 0" passes without
    // --virtual.
    const bool developer =
        v.seed || !v.faults.empty() || v.quiet || v.paceMilliseconds > 0 || v.reportState;
    if (developer && !v.enabled) {
        throw UsageError("The --virtual-… options need --virtual.");
    }
    const ScanOptions& s = line.scan;
    // Applies only when both options are on this command line. If either comes from the stored
    // settings, the combination is not seen here, since those settings are not available to the
    // parser.
    if (s.multiExposure.value_or(false) && s.resolution) {
        const auto& me = offeredScanner().multiExposureResolutions;
        if (std::find(me.begin(), me.end(), *s.resolution) == me.end()) {
            throw UsageError("Multi-exposure is not available at " + std::to_string(*s.resolution) +
                             " dpi; it is at " + joined(me) + " dpi.");
        }
    }
}

// The switches, read after parsing (each with its "--no-" form, where it has one).
struct Flags {
    // CLI11 writes to these fields by reference during the parse, so the struct must live until it
    // ends. A plain bool cannot tell a switch that was not given from its "--no-" form;
    // parseCommandLine asks CLI11 for the count to find out.
    bool virtualScanner = false;
    bool flip = false;
    bool multiExposure = false;
    bool open = false;
    bool dryRun = false;
    bool quiet = false;
    bool state = false;
};

// The options of one command. Each subcommand gets only its own, so that CLI11 leaves the
// others over and the message can say which command they belong to.
void addOptions(CLI::App& sub, Command command, CommandLine& line, Flags& flags) {
    using SV = std::string_view;
    using CL = CommandLine;
    // All three commands have this switch and share one field, so it does not matter which
    // subcommand sets it. With overrides disabled, "--virtual=false" makes CLI11 raise the
    // mismatch that usageErrorFor words as "takes no value".
    sub.add_flag("--virtual", flags.virtualScanner)->disable_flag_override();
    if (command == Command::overview) {
        valueOption(sub, line, "-o,--output", "--output", [](CL& l, SV o, SV v) {
            if (v.empty()) {
                throw UsageError(std::string(o) + " needs a file name.");
            }
            l.output = std::string(v);
        });
    }
    if (command == Command::scan) {
        valueOption(sub, line, "--resolution", "--resolution", [](CL& l, SV o, SV v) {
            const auto& offered = offeredScanner().resolutions;
            auto dpi = wholeNumber(v);
            // The comparison is made in long long, before narrowing, so a huge number cannot wrap
            // round to an offered resolution. Once found in the list of ints, the value fits the
            // cast below.
            if (!dpi || std::find(offered.begin(), offered.end(), *dpi) == offered.end()) {
                fail(o, v, "a resolution of this scanner (" + joined(offered) + " dpi)");
            }
            l.scan.resolution = static_cast<int>(*dpi);
        });
        valueOption(sub, line, "--crop", "--crop",
                    [](CL& l, SV o, SV v) { l.scan.crop = parseCrop(o, v); });
        // The words are compared exactly, so "Negative" is refused. The same holds for the format
        // names.
        valueOption(sub, line, "--kind", "--kind", [](CL& l, SV o, SV v) {
            if (v == "negative") {
                l.scan.kind = FilmKind::bwNegative;
            } else if (v == "positive") {
                l.scan.kind = FilmKind::bwPositive;
            } else {
                fail(o, v, "negative or positive");
            }
        });
        valueOption(sub, line, "--levels", "--levels",
                    [](CL& l, SV o, SV v) { l.scan.levels = parseLevels(o, v); });
        valueOption(sub, line, "--brightness", "--brightness", [](CL& l, SV o, SV v) {
            l.scan.brightness = realInRange(o, v, -1, 1, "a number from -1 to 1");
        });
        valueOption(sub, line, "--contrast", "--contrast", [](CL& l, SV o, SV v) {
            l.scan.contrast = realInRange(o, v, -1, 1, "a number from -1 to 1");
        });
        // Clipping applies to both ends: at the limit of 49.9 the two together drop 99.8 % of the
        // pixels, which leaves 0.2 % between the black and the white point.
        valueOption(sub, line, "--clip", "--clip", [](CL& l, SV o, SV v) {
            // Beyond 50 % at each end the black point would pass the white point.
            l.scan.clipPercent = realInRange(o, v, 0, 49.9, "a percentage from 0 to 49.9");
        });
        valueOption(sub, line, "--rotate", "--rotate", [](CL& l, SV o, SV v) {
            auto degrees = wholeNumber(v);
            // Angles are not reduced to a full turn, so 360 and -90 are refused although they have
            // equivalents in the list.
            if (!degrees ||
                (*degrees != 0 && *degrees != 90 && *degrees != 180 && *degrees != 270)) {
                fail(o, v, "0, 90, 180 or 270");
            }
            l.scan.rotation = static_cast<int>(*degrees);
        });
        valueOption(sub, line, "--format", "--format", [](CL& l, SV o, SV v) {
            if (v == "tiff" || v == "tif") {
                l.scan.format = OutputFormat::tiff;
            } else if (v == "png") {
                l.scan.format = OutputFormat::png;
            } else if (v == "jpeg" || v == "jpg") {
                l.scan.format = OutputFormat::jpeg;
            } else {
                fail(o, v, "tiff, png or jpeg");
            }
        });
        valueOption(sub, line, "--bits", "--bits", [](CL& l, SV o, SV v) {
            auto bits = wholeNumber(v);
            if (!bits || (*bits != 8 && *bits != 16)) {
                fail(o, v, "16 or 8");
            }
            l.scan.bitDepth = static_cast<int>(*bits);
        });
        valueOption(sub, line, "--folder", "--folder", [](CL& l, SV o, SV v) {
            if (v.empty()) {
                throw UsageError(std::string(o) + " needs a folder.");
            }
            // Resolved against the current directory at parse time, so a later change of directory
            // has no effect. The normalising works on the text alone: from /home/u, "../pics"
            // becomes /home/pics without a look at the disk, and the folder need not exist.
            l.scan.folder = fs::absolute(fs::path(v)).lexically_normal().string();
        });
        valueOption(sub, line, "--name", "--name", [](CL& l, SV o, SV v) {
            try {
                // The file-name rules live in validateBaseName. Its ScannerError is turned into a
                // UsageError so that a bad name counts as a bad command line and the message names
                // the option.
                validateBaseName(v);
            } catch (const ScannerError& e) {
                throw UsageError(std::string(o) + ": " + e.message());
            }
            l.scan.baseName = std::string(v);
        });
        // Each switch and its "--no-" form are one flag: the last one given wins.
        sub.add_flag("--flip,!--no-flip", flags.flip)->disable_flag_override();
        sub.add_flag("--multi-exposure,!--no-multi-exposure", flags.multiExposure)
            ->disable_flag_override();
        sub.add_flag("--open,!--no-open", flags.open)->disable_flag_override();
        sub.add_flag("--dry-run", flags.dryRun)->disable_flag_override();
    }
    if (command == Command::overview || command == Command::scan) {
        // Developer options of the virtual scanner.
        valueOption(sub, line, "--virtual-fault", "--virtual-fault", [](CL& l, SV o, SV v) {
            VirtualFaults probe;
            // The probe is thrown away; applying the fault to it only tests the spelling. The name
            // itself is stored, in command-line order, and a fault given twice is stored twice.
            if (!applyVirtualFault(probe, v)) {
                std::string names;
                for (const auto& n : virtualFaultNames()) {
                    names += (names.empty() ? "" : ", ") + n;
                }
                fail(o, v, "a fault of the virtual scanner (" + names + ")");
            }
            l.virtualScanner.faults.emplace_back(v);
        });
        valueOption(sub, line, "--virtual-seed", "--virtual-seed", [](CL& l, SV o, SV v) {
            uint64_t seed = 0;
            // Not read with wholeNumber, because a seed may use the full unsigned 64-bit range, up
            // to 18446744073709551615, which long long cannot hold. For an unsigned type
            // from_chars takes no minus sign, so "-1" is refused.
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
                fail(o, v, "a whole number of at least 0");
            }
            l.virtualScanner.seed = seed;
        });
        valueOption(sub, line, "--virtual-pace", "--virtual-pace", [](CL& l, SV o, SV v) {
            auto ms = wholeNumber(v);
            if (!ms || *ms < 0 || *ms > 10000) {
                fail(o, v, "a number of milliseconds from 0 to 10000");
            }
            l.virtualScanner.paceMilliseconds = static_cast<int>(*ms);
        });
        sub.add_flag("--virtual-quiet", flags.quiet)->disable_flag_override();
        sub.add_flag("--virtual-state", flags.state)->disable_flag_override();
    }
}

// The option CLI11 names at the start of its message ("flip was given…",
// "--output: 1 required…"), spelt as on the command line.
std::string optionNameIn(const std::string& message) {
    // Cuts at the first colon or blank. If the message has neither, the whole of it is taken as
    // the name.
    std::string name = message.substr(0, message.find_first_of(": "));
    return name.starts_with("-") ? name : "--" + name;
}

// Our own words for what CLI11 found wrong. A value can only be missing at the end of the
// command line (CLI11 takes whatever follows an option as its value), so the option at fault
// is named as the user typed it, "-o" or "--output".
UsageError usageErrorFor(const CLI::ParseError& e, const std::vector<std::string>& args) {
    // The cases below are recognised by CLI11's message text, since one exception type covers
    // both. If that wording changes, nothing breaks outright: the error falls through to the end
    // and CLI11's own message is shown.
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        if (what.find("disallowed flag override") != std::string::npos) {
            return UsageError("\"" + optionNameIn(what) + "\" takes no value.");
        }
        if (what.find(" missing") != std::string::npos) {
            // There is a last argument, because parseCommandLine refuses an empty list before it
            // parses. If it does not look like an option, the name is taken from CLI11's message
            // instead.
            const std::string& last = args.back();
            return UsageError("\"" + (last.starts_with("-") ? last : optionNameIn(what)) +
                              "\" needs a value.");
        }
    }
    return UsageError(what);
}

// An argument CLI11 left over: a word, an option of another command, or no option at all.
[[noreturn]] void refuseExtra(const CLI::App& app, Command command, const std::string& arg) {
    // A lone "-" is treated as a word, not as an option.
    if (!arg.starts_with("-") || arg == "-") {
        throw UsageError("Unexpected argument \"" + arg + "\".");
    }
    // Drops an attached value so that the name can be looked up: "--crop=0,0,1,1" becomes
    // "--crop".
    const std::string name = arg.substr(0, arg.find('='));
    // An empty filter yields all subcommands, parsed or not. For "lumivex list --crop=0,0,1,1" the
    // name is found under scan, so the message says it is not an option of "lumivex list"; a name
    // found nowhere is reported as unknown.
    for (const CLI::App* other : app.get_subcommands({})) {
        if (other->get_option_no_throw(name) != nullptr) {
            throw UsageError("\"" + name + "\" is not an option of \"lumivex " +
                             commandName(command) + "\".");
        }
    }
    throw UsageError("Unknown option \"" + name + "\".");
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    // Must come first: args[0] and args.back() are used further on without another check.
    if (args.empty()) {
        throw UsageError("No command given.");
    }
    CommandLine line;
    Flags flags;
    CLI::App app("", "lumivex");
    app.set_help_flag("-h,--help");
    // Lets CLI11 collect what it does not recognise instead of raising an error, here and in each
    // subcommand. The checks after the parse rely on these leftovers to say what is wrong.
    app.allow_extras();
    app.add_subcommand("help");
    std::vector<Subcommand> subcommands;
    for (Command command : {Command::list, Command::overview, Command::scan}) {
        CLI::App* sub = app.add_subcommand(commandName(command));
        sub->set_help_flag("-h,--help");
        sub->allow_extras();
        addOptions(*sub, command, line, flags);
        subcommands.push_back({command, sub});
    }

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // The option callbacks run inside this call and fill in the line, so by the time it
        // returns each value has been checked on its own.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        line.command = Command::help;
        return line;
    } catch (const CLI::ParseError& e) {
        throw usageErrorFor(e, args);
    }
    // Tested ahead of the other commands, so help wins even if another one was parsed too, and
    // none of the later checks apply.
    if (app.got_subcommand("help")) {
        line.command = Command::help;
        return line;
    }
    const auto chosen = std::find_if(subcommands.begin(), subcommands.end(),
                                     [](const Subcommand& s) { return s.app->parsed(); });
    if (chosen == subcommands.end()) {
        const std::string& first = args[0];
        if (first.starts_with("-")) {
            throw UsageError("The command (list, overview or scan) comes before \"" + first +
                             "\".");
        }
        throw UsageError("Unknown command \"" + first + "\".");
    }
    // Arguments left with the app itself, not with a subcommand, stood before the command. In
    // "lumivex --virtual scan" that is "--virtual", which only the subcommands know.
    if (auto before = app.remaining(false); !before.empty()) {
        throw UsageError("The command (list, overview or scan) comes before \"" + before[0] +
                         "\".");
    }
    // CLI11 lets a command's words switch to another command; here a command comes once.
    const auto parsedCount = std::count_if(subcommands.begin(), subcommands.end(),
                                           [](const Subcommand& sc) { return sc.app->parsed(); });
    if (parsedCount > 1) {
        // With nothing left over before it, the first command is args[0], so the search for the
        // repeated one starts at index 1. More than one command was parsed, so there is one to
        // find.
        const auto second = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) {
            return a == "list" || a == "overview" || a == "scan";
        });
        throw UsageError("Unexpected argument \"" + *second + "\".");
    }
    line.command = chosen->command;
    // Only the first leftover is reported. The command is set just before, because the message
    // names it.
    if (auto extras = chosen->app->remaining(false); !extras.empty()) {
        refuseExtra(app, line.command, extras[0]);
    }

    // CLI11 counts both spellings of a switch under one option. "--no-flip" gives a count of 1
    // with the flag false, which overrides a stored true; with neither spelling the override stays
    // empty and the stored value is kept. Asking for an option the subcommand lacks throws, hence
    // the test for scan below.
    const auto given = [&](const char* name) { return chosen->app->count(name) > 0; };
    line.virtualScanner.enabled = flags.virtualScanner;
    if (line.command == Command::scan) {
        if (given("--flip")) {
            line.scan.flipHorizontal = flags.flip;
        }
        if (given("--multi-exposure")) {
            line.scan.multiExposure = flags.multiExposure;
        }
        if (given("--open")) {
            line.scan.openAfterScan = flags.open;
        }
        line.scan.dryRun = flags.dryRun;
    }
    if (line.command != Command::list) {
        line.virtualScanner.quiet = flags.quiet;
        line.virtualScanner.reportState = flags.state;
    }
    // Has to follow the copying of the switches above, since it reads the virtual scanner's fields
    // and the multi-exposure override from the line.
    checkCombinations(line);
    return line;
}

// Works on its own copy of the settings, so the caller's are untouched. The crop, the two level
// numbers and dryRun are not carried into the result; the caller takes them from the options.
ScanSettings applyOverrides(ScanSettings settings, const ScanOptions& o) {
    if (o.resolution) {
        settings.resolution = *o.resolution;
    }
    if (o.kind) {
        settings.adjustments.kind = *o.kind;
    }
    // Tests whether a value was given, not whether it is non-zero: "--brightness 0" replaces a
    // stored 0.3.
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
    // The condition asks only whether the switch was given; the value inside may be false and then
    // turns a stored mirroring off.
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

// The last line has to begin with "Run ", because helpText cuts the text there to leave out the
// hint about --help. A later "Run " in this text would move the cut.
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
    // The resolutions and fault names are filled in from the lists the parser checks against.
    // Ranges such as 0…49.9 and -1…1 are plain text, so a changed limit in addOptions has to be
    // changed here as well.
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

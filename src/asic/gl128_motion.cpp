// Carriage motion. The GL128 drives the stepper from acceleration tables in its memory,
// and the carriage can be sent home only by the ASIC itself at the end of a pass
// (AGOHOME). Every move therefore starts at home: check it, feed forward a counted number
// of steps, run the pass, and let AGOHOME bring the carriage back.
#include <algorithm>
#include <cmath>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {

// The values fall from 5854 to 208 without rising anywhere, and the comment on each row is the
// index of its first entry. The array size is fixed at 256: an extra value does not compile, but a
// missing one would silently leave a zero at the end.
const std::array<uint16_t, 256>& fastSlopeTable() {
    static const std::array<uint16_t, 256> table{
        5854, 1755, 1344, 1150, 1030, 945, 881, 830, 788, 754, 724, 698, 675, 654, 636, 619,  // 0
        604,  590,  577,  565,  554,  544, 534, 525, 517, 509, 501, 494, 487, 480, 474, 468,  // 16
        462,  457,  452,  447,  442,  437, 433, 428, 424, 420, 416, 413, 409, 405, 402, 399,  // 32
        396,  392,  389,  386,  384,  381, 378, 375, 373, 370, 368, 365, 363, 361, 358, 356,  // 48
        354,  352,  350,  348,  346,  344, 342, 340, 338, 337, 335, 333, 331, 330, 328, 326,  // 64
        325,  323,  322,  320,  319,  317, 316, 315, 313, 312, 310, 309, 308, 307, 305, 304,  // 80
        303,  302,  300,  299,  298,  297, 296, 295, 294, 293, 292, 290, 289, 288, 287, 286,  // 96
        285,  284,  283,  282,  282,  281, 280, 279, 278, 277, 276, 275, 274, 274, 273, 272,  // 112
        271,  270,  269,  269,  268,  267, 266, 266, 265, 264, 263, 263, 262, 261, 260, 260,  // 128
        259,  258,  258,  257,  256,  256, 255, 254, 254, 253, 252, 252, 251, 251, 250, 249,  // 144
        249,  248,  248,  247,  246,  246, 245, 245, 244, 244, 243, 242, 242, 241, 241, 240,  // 160
        240,  239,  239,  238,  238,  237, 237, 236, 236, 235, 235, 234, 234, 233, 233, 232,  // 176
        232,  231,  231,  230,  230,  230, 229, 229, 228, 228, 227, 227, 227, 226, 226, 225,  // 192
        225,  224,  224,  224,  223,  223, 222, 222, 222, 221, 221, 220, 220, 220, 219, 219,  // 208
        218,  218,  218,  217,  217,  217, 216, 216, 216, 215, 215, 214, 214, 214, 213, 213,  // 224
        213,  212,  212,  212,  211,  211, 211, 210, 210, 210, 209, 209, 209, 208, 208, 208,  // 240
    };
    return table;
}

// Falls more gently than the fast table, from 8116 to 1041, so it ends at about five times the
// fast table's last value. The index comments stand on every second line because 16 entries take
// two lines here.
const std::array<uint16_t, 256>& slowSlopeTable() {
    static const std::array<uint16_t, 256> table{
        8116, 4863, 4006, 3581, 3306, 3105, 2955, 2828,
        2726, 2639, 2561, 2495, 2436, 2383, 2334, 2289,  // 0
        2248, 2210, 2175, 2144, 2113, 2085, 2057, 2032,
        2009, 1985, 1965, 1944, 1924, 1905, 1888, 1871,  // 16
        1854, 1839, 1823, 1808, 1794, 1781, 1768, 1755,
        1743, 1731, 1719, 1708, 1697, 1686, 1676, 1666,  // 32
        1656, 1647, 1638, 1629, 1620, 1611, 1603, 1595,
        1587, 1580, 1572, 1564, 1557, 1549, 1543, 1536,  // 48
        1529, 1523, 1516, 1510, 1504, 1497, 1492, 1486,
        1480, 1474, 1469, 1463, 1458, 1453, 1447, 1442,  // 64
        1437, 1432, 1427, 1422, 1418, 1414, 1409, 1404,
        1400, 1395, 1391, 1387, 1382, 1378, 1375, 1370,  // 80
        1366, 1363, 1358, 1355, 1351, 1347, 1344, 1340,
        1336, 1333, 1329, 1326, 1322, 1319, 1315, 1313,  // 96
        1309, 1306, 1302, 1300, 1296, 1293, 1290, 1287,
        1284, 1281, 1278, 1275, 1272, 1270, 1267, 1264,  // 112
        1261, 1258, 1256, 1253, 1251, 1248, 1245, 1243,
        1240, 1238, 1235, 1233, 1230, 1228, 1226, 1223,  // 128
        1221, 1218, 1216, 1214, 1211, 1209, 1207, 1205,
        1203, 1200, 1198, 1196, 1194, 1192, 1189, 1188,  // 144
        1185, 1183, 1182, 1179, 1177, 1175, 1173, 1172,
        1169, 1168, 1166, 1164, 1162, 1160, 1158, 1156,  // 160
        1154, 1153, 1151, 1149, 1147, 1145, 1144, 1142,
        1140, 1138, 1137, 1135, 1133, 1132, 1130, 1129,  // 176
        1127, 1125, 1124, 1122, 1121, 1119, 1117, 1116,
        1114, 1113, 1111, 1110, 1108, 1107, 1105, 1104,  // 192
        1102, 1101, 1099, 1098, 1096, 1095, 1094, 1092,
        1091, 1089, 1088, 1086, 1085, 1084, 1082, 1081,  // 208
        1079, 1078, 1077, 1076, 1074, 1073, 1072, 1071,
        1069, 1068, 1067, 1065, 1064, 1063, 1062, 1060,  // 224
        1059, 1058, 1057, 1055, 1054, 1053, 1052, 1051,
        1049, 1048, 1047, 1046, 1045, 1044, 1042, 1041,  // 240
    };
    return table;
}

// Written whole when a feed has no pass registers. Otherwise feedRegisterMap takes only 0x01 and
// 0x05 from it, through at(), which throws if either entry is removed.
const RegisterMap& feedRegisterSet() {
    static const RegisterMap table{
        {0x01, 0x22}, {0x04, 0x42}, {0x05, 0x48}, {0x1C, 0x20}, {0x1D, 0x80}, {0x2C, 0x00},
        {0x2D, 0xC8}, {0x7D, 0x00}, {0x7E, 0x36}, {0x7F, 0xB0}, {0x80, 0x00}, {0x81, 0x40},
        {0x82, 0x00}, {0x83, 0x00}, {0x84, 0xF2}, {0x85, 0x00}, {0x86, 0x29}, {0x87, 0x72},
        {0xA4, 0x00}, {0xA5, 0x02}, {0xA6, 0x00}, {0xA7, 0x00}, {0xA8, 0x00}, {0xA9, 0x00},
        {0xAA, 0x00}, {0xAB, 0x02}, {0xAE, 0x00}, {0xAF, 0x7F},
    };
    return table;
}

// Builds the registers for one feed, from a copy of the pass's map or, with a null pointer, from
// the fixed feed set. The caller's map is not changed.
RegisterMap feedRegisterMap(const RegisterMap* passRegisters, bool fast) {
    RegisterMap map;
    if (passRegisters != nullptr) {
        // Feeding with the pass's own registers keeps the sensor and motor set-up the
        // pass will use; only the line count, the feed length and the engine control
        // bytes belong to the feed itself.
        map = *passRegisters;
        // Erasing a register does not reset it: it is just left out of the write, so this map
        // leaves the ASIC's present value alone. feed() writes the feed length itself afterwards.
        for (int reg : {0x02, 0x0D, 0x0F, 0x25, 0x26, 0x27, 0x3D, 0x3E, 0x3F}) {
            map.erase(reg);
        }
        // These two override whatever the pass had. A pass with 0x40 in register 0x05, as in the
        // sensor timing table, feeds with 0x48.
        map[0x01] = feedRegisterSet().at(0x01);
        map[0x05] = feedRegisterSet().at(0x05);
    } else {
        map = feedRegisterSet();
    }
    // Set last so that it wins over a speed value already in either source map.
    map[gl128::kRegMotorSpeed] = fast ? 0xFF : 0x7F;
    return map;
}

// The motion checks in this file go through here instead of a single readStatus, at the price of
// two reads per check.
int Gl128::motionStatus() {
    // The first read after motor activity can return a stale value.
    readStatus();
    return readStatus();
}

// A failed probe becomes an empty optional, which compares unequal to kMotionProbeEnded. Polling
// loops thus take it as "not finished yet" and go on; exceptions other than ScannerError still
// pass through.
std::optional<int> Gl128::tryProbe() {
    try {
        return proto_.probeRegister(gl128::kMotionProbeIndex);
    } catch (const ScannerError&) {
        return std::nullopt;
    }
}

// Runs one counted feed from arming to standstill: registers, feed length, motor control and slope
// table go out first, then START, then the wait. Zero or negative steps return at once, without a
// register write and without the motion check that requireMotion asks for.
void Gl128::feed(int steps, const FeedOptions& options) {
    if (steps <= 0) {
        return;
    }
    // The limit applies to one feed, not to a sum of feeds, and the limit itself, 28292, is
    // allowed.
    if (steps > model_.maxFeedSteps) {
        throw ScannerError::asic(concatText("Refusing FEEDL=", steps,
                                            ": larger than any captured feed (",
                                            model_.maxFeedSteps, ")."));
    }
    // Throws if the motor still runs after two seconds, so none of the writes below reaches an
    // ASIC that is still moving the carriage.
    waitMotorStopped(concatText("before arming a ", steps, "-step feed"));
    writeRegisterMap(feedRegisterMap(options.passRegisters, options.fast));
    // Comes after the register map, so the count holds whatever the map contained.
    writeMultiByte(gl128::kRegFeedl, static_cast<uint32_t>(steps));
    cachedWrite(gl128::kRegMotor, 0x18);
    uploadSlopeTable(options.slowTable ? slowSlopeTable() : fastSlopeTable());

    // A feed that already reads as finished before START cannot prove by its end state
    // that it ran; waitFeedDone needs to know that to word its timeout.
    bool finishedBeforeStart = false;
    // The probe is asked first. If it fails or does not say ended, the status decides: finished
    // and no longer running.
    if (tryProbe() == gl128::kMotionProbeEnded) {
        finishedBeforeStart = true;
    } else {
        int status = motionStatus();
        finishedBeforeStart = (status & gl128::kStatusFeedFinished) != 0 &&
                              (status & gl128::kStatusMotorRunning) == 0;
    }
    int statusBefore = motionStatus();

    cachedWrite(gl128::kRegStart, 0x01);
    double started = clock_.now();
    waitFeedDone(steps, finishedBeforeStart, options.requireMotion, options.skipProbe,
                 options.timeLimit);
    double seconds = clock_.now() - started;

    // Reached only when the feed succeeded, since waitFeedDone throws on a timeout. The feed
    // length goes back to 1 so that the long count does not stay in the ASIC after the move.
    cachedWrite(gl128::kRegMotor, 0x08);
    writeMultiByte(gl128::kRegFeedl, 1);
    // The end of the feed can be reported by the probe alone, so the standstill is checked
    // separately before the caller goes on.
    int statusAfter = waitMotorStopped(concatText("after a ", steps, "-step feed"));
    logInfoF("GL128 feed of %d steps complete in %.2fs (status 0x%02x -> 0x%02x)", steps, seconds,
             statusBefore, statusAfter);
}

// Polls every 15 ms for up to two seconds and returns the last status with bit 0 cleared. On a
// timeout it changes the motor power bit before it throws. The status is read before the time is
// checked, so there is at least one reading.
int Gl128::waitMotorStopped(const std::string& context) {
    constexpr double kLimit = 2.0;
    constexpr double kPoll = 0.015;
    double start = clock_.now();
    while (true) {
        int status = motionStatus();
        if ((status & gl128::kStatusMotorRunning) == 0) {
            return status & 0xFE;
        }
        if (clock_.now() - start >= kLimit) {
            modifyRegister(gl128::kRegMotor, 0, gl128::kMotorPower);
            throw ScannerError::motorTimeout(formatText(
                "The scanner motor stayed on %s (status 0x%02x). Check that the film holder "
                "moves freely.",
                context.c_str(), status));
        }
        clock_.sleep(kPoll);
    }
}

// Waits in two phases and returns the probe or status value that showed the end. With
// requireMotion an end state counts only after the motor has been seen running; without it the
// first finished reading is enough.
int Gl128::waitFeedDone(int steps, bool finishedBeforeStart, bool requireMotion, bool skipProbe,
                        double timeLimit) {
    constexpr double kPhase1Poll = 0.05;
    constexpr double kPhase2Poll = 0.002;
    constexpr double kPhase2StatusInterval = 0.05;
    const double start = clock_.now();
    // Both phases share this one clock: if the motor is first seen after 1 s of a 2.5 s limit, 1.5
    // s remain for the rest.
    auto elapsed = [&] { return clock_.now() - start; };
    bool seenRunning = false;

    // Phase 1: wait for the end of the feed, or (when motion is required) for the motor
    // to be seen running, so that a feed that never started cannot pass as finished.
    while (elapsed() < timeLimit) {
        // With skipProbe the optional stays empty and matches nothing, which leaves the decision
        // to the status.
        std::optional<int> probe = skipProbe ? std::nullopt : tryProbe();
        int status = motionStatus();
        if (!requireMotion) {
            if (probe == gl128::kMotionProbeEnded) {
                return *probe;
            }
            // The mask compares two status bits in one reading, so the other bits of the register
            // cannot disturb the result.
            if ((status & 0x21) == gl128::kStatusFeedFinished) {
                return status;
            }
        } else if ((status & gl128::kStatusMotorRunning) != 0) {
            seenRunning = true;
            break;
        }
        clock_.sleep(kPhase1Poll);
    }

    // Phase 2: the motor runs; watch the probe closely so the end is seen within a few
    // milliseconds, and the status at a gentler pace.
    if (seenRunning) {
        // Far enough in the past that the first pass of the loop reads the status at once.
        double lastStatusRead = -1e300;
        while (elapsed() < timeLimit) {
            if (!skipProbe && tryProbe() == gl128::kMotionProbeEnded) {
                return gl128::kMotionProbeEnded;
            }
            // The probe is asked about every 2 ms but the status only every 50 ms. When the probe
            // is skipped, the end of the feed can therefore be noticed some 50 ms late.
            if (clock_.now() - lastStatusRead >= kPhase2StatusInterval) {
                lastStatusRead = clock_.now();
                int status = motionStatus();
                if ((status & 0x21) == gl128::kStatusFeedFinished) {
                    return status;
                }
            }
            clock_.sleep(kPhase2Poll);
        }
    }

    // Getting here means the time ran out in one of the phases. stopMotor is noexcept, so a
    // failure inside it is logged and does not replace the timeout error thrown below.
    stopMotor();
    modifyRegister(gl128::kRegMotor, 0, gl128::kMotorPower);
    // Says "did not start" only if all three hold: motion was required, the feed read as finished
    // before START, and the motor was never seen running. In the other cases the message is that
    // the position was not reached.
    if (requireMotion && finishedBeforeStart && !seenRunning) {
        throw ScannerError::motorTimeout(
            formatText("The scanner's carriage did not start moving (a feed of %d steps). Check "
                       "that the film holder moves freely, then switch the scanner off and on "
                       "again.",
                       steps));
    }
    throw ScannerError::motorTimeout(
        formatText("The scanner's carriage did not reach its position (a feed of %d steps did "
                   "not finish within %.1f s). Check that the film holder moves freely, then "
                   "switch the scanner off and on again.",
                   steps, timeLimit));
}

// Can be called while another error is being handled, because it lets no exception out. A failure
// is kept in parkOK, which positionFromHome checks before the next move. Before initialisation it
// does nothing and leaves parkOK as it is.
void Gl128::stopMotor() noexcept {
    if (!initialized_) {
        return;
    }
    try {
        int old = 0;
        // The cached value saves a read; the ASIC is asked only when the register has not been
        // cached.
        if (auto it = regCache_.find(gl128::kRegMotor); it != regCache_.end()) {
            old = it->second;
        } else {
            try {
                old = proto_.readRegister(gl128::kRegMotor);
            } catch (const std::exception&) {
                old = 0;  // unknown: treat AGOHOME as clear
            }
        }
        if ((old & gl128::kMotorAgohome) == 0) {
            // Without AGOHOME the carriage stays where it is; just stop the scan.
            modifyRegister(gl128::kRegControl, 0, gl128::kControlScanEnable);
            return;
        }
        // The lamp sequence below ends the pass in a way the ASIC answers with its
        // return home.
        cachedWrite(gl128::kRegLamp, 0x30);
        cachedWrite(gl128::kRegLamp, 0x20);
        cachedWrite(gl128::kRegControl, 0x22);
        // The repeated values are a sequence, not a setting, so they must not be merged into one
        // write. The register is left at 0x30.
        for (int value : {0x10, 0x00, 0x20, 0x30, 0x20, 0x30}) {
            cachedWrite(gl128::kRegLamp, value);
        }
        try {
            waitHome(60.0);
            parkOK = true;
            // Changes only the cached copy. With AGOHOME cleared there, a second stopMotor takes
            // the short branch above and does not run the lamp sequence again for a carriage
            // already at home.
            regCache_[gl128::kRegMotor] = old & ~gl128::kMotorAgohome & 0xFF;
            logInfo("GL128 parked at home after the scan");
        } catch (const std::exception& e) {
            // The cache line above was skipped, so AGOHOME stays set in the cached value and a
            // later stopMotor tries the return home again.
            parkOK = false;
            logError("GL128 did not park at home: ", e.what());
        }
    } catch (const std::exception& e) {
        parkOK = false;
        logError("GL128 stop_motor: ", e.what(), " (carriage position unknown)");
    } catch (...) {
        parkOK = false;
        logError("GL128 stop_motor: unknown error (carriage position unknown)");
    }
}

// Moves the carriage from home to the start of a pass in two feeds: a slow one to the reference
// position, then a fast one of the given steps. It requires enabled moves, a successful last
// parking and the home sensor, tested in that order before anything is written.
void Gl128::positionFromHome(int steps, bool useDefaultSteps, const RegisterMap* passRegisters,
                             double timeLimit) {
    if (!motorMovesEnabled) {
        throw ScannerError::asic("Motor moves are disabled");
    }
    // Tested apart from the home sensor below: after a failed parking the move is refused even if
    // the sensor now reads home. A successful waitHome sets the flag again.
    if (!parkOK) {
        throw ScannerError::asic(
            "The carriage did not park after the previous scan. Power-cycle the scanner before "
            "scanning again.");
    }
    int status = motionStatus();
    if ((status & gl128::kStatusAtHome) == 0) {
        throw ScannerError::asic(
            "The scanner's carriage is not at home, and it cannot be sent home by software. "
            "Switch the scanner off and on again.");
    }
    cachedWrite(gl128::kRegControl, 0x22);
    cachedWrite(gl128::kRegMotor, 0x78);
    // The steps argument is ignored in this case.
    if (useDefaultSteps) {
        steps = model_.feedToScanSteps;
    }
    logInfoF("GL128 positioning from home (status 0x%02x): %d then %d steps", status,
             model_.feedToReferenceSteps, steps);

    // The first, slow feed must start at once: a motor that does not move within
    // 2.5 s is not going to.
    FeedOptions first;
    first.requireMotion = true;
    first.slowTable = true;
    first.fast = false;
    first.skipProbe = false;
    first.passRegisters = passRegisters;
    // Half the time goes to each feed, but the first gets at most 2.5 s: a timeLimit of 4 s gives
    // it 2.0 s, one of 30 s gives it 2.5 s.
    first.timeLimit = std::min(timeLimit / 2, 2.5);
    feed(model_.feedToReferenceSteps, first);

    FeedOptions second;
    second.requireMotion = true;
    second.slowTable = false;
    second.fast = true;
    // The end of this feed is taken from the status register alone.
    second.skipProbe = true;
    second.passRegisters = passRegisters;
    second.timeLimit = timeLimit / 2;
    // With 0 steps this returns without moving, and the carriage stays where the first feed left
    // it.
    feed(steps, second);

    // Cross-checks the feeds against the home sensor: they can both report their end, yet a
    // carriage that still reads at home has not gone anywhere, and the pass must not start.
    if ((motionStatus() & gl128::kStatusAtHome) != 0) {
        throw ScannerError::asic(
            "The scanner still reads at-home after positioning; the carriage did not move.");
    }
}

// Polls every 50 ms until the two bits under mask 0x09 show the home state. Success sets parkOK; a
// timeout throws and leaves the flag alone, so the caller has to clear it, as stopMotor does.
void Gl128::waitHome(double timeLimit) {
    constexpr double kPoll = 0.05;
    double start = clock_.now();
    while (true) {
        int status = motionStatus();
        if ((status & 0x09) == gl128::kStatusAtHome) {
            parkOK = true;
            return;
        }
        if (clock_.now() - start >= timeLimit) {
            throw ScannerError::motorTimeout(
                formatText("Carriage did not reach home within %.0fs", timeLimit));
        }
        clock_.sleep(kPoll);
    }
}

// Checks once, without waiting and without touching parkOK. A carriage still on its way home is
// refused, so a caller that expects one must use waitHome first.
void Gl128::requireAtHome(const std::string& context) {
    if ((motionStatus() & gl128::kStatusAtHome) != 0) {
        return;
    }
    throw ScannerError::scan(
        context +
        ": carriage is not at home - refusing to avoid grinding. Power-cycle the scanner.");
}

}  // namespace lumivex

// Register programming of an image pass: the full register image built from the model's
// tables and the planned geometry, the exposure and motor tables, the AFE codes, and the
// positioning of the carriage at the top of the window.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

void putMultiByte(RegisterMap& map, gl128::WideRegister reg, int64_t value) {
    for (int i = 0; i < reg.bytes; ++i) {
        const int shift = 8 * (reg.bytes - 1 - i);
        map[reg.first + i] = static_cast<int>((value >> shift) & 0xFF);
    }
}

int64_t ceilDiv(int64_t numerator, int64_t denominator) {
    return (numerator + denominator - 1) / denominator;
}

}  // namespace

ImagePassPlan planImagePass(const Gl128Model& model, const ScanGeometry& g,
                            const PassExposure& pass, bool asicShading, bool positioned) {
    const int r = g.resolution;
    const int a = g.asicResolution;
    const int optical = model.opticalResolution;
    ImagePassPlan plan;
    RegisterMap& map = plan.registers;

    map = model.initRegs;
    for (const RegisterMap* overlay :
         {&model.memoryLayoutRegs, &model.gpoRegs, &model.sensorCustomRegs}) {
        for (const auto& [reg, value] : *overlay) {
            map[reg] = value;
        }
    }

    auto dummy = model.dummyByDpi.find(a);
    if (dummy == model.dummyByDpi.end()) {
        throw ScannerError::scan(concatText("No register values for ", r, " dpi on ", model.model));
    }

    const DpiMap& clocks = pass.longClock ? model.pixelClockLongByDpi : model.pixelClockByDpi;
    auto clock = clocks.find(a);
    const int pixelClock = clock == clocks.end() ? 2 : clock->second;
    map[0xA5] = pixelClock;
    map[0xAB] = pixelClock;
    map[0x33] = 0x1F;
    map[gl128::kRegMotorSpeed] = 0xFF;

    // Scan enable and bit 0x10 stay clear until START; shading correction in the ASIC
    // only when a validated shading table is loaded.
    int control = map.contains(0x01) ? map[0x01] | 0x02 : 0x22;
    control &= ~(gl128::kControlScanEnable | 0x10);
    if (!asicShading) {
        control &= ~gl128::kControlDvdset;
    }
    map[gl128::kRegControl] = control;

    // The lamp, register 0x37 and the AFE window are not part of the pass image.
    for (int reg : {0x03, 0x37, 0x51, 0x5D, 0x5E}) {
        map.erase(reg);
    }
    map[gl128::kRegMotor] = gl128::kMotorPower | gl128::kMotorAgohome;

    const int64_t span = static_cast<int64_t>(g.pixelEndx) - g.pixelStartx;
    plan.lincnt = g.registerLincnt != 0 ? g.registerLincnt : g.opticalLineCount;
    const int64_t linePeriod = static_cast<int64_t>(std::floor(
        static_cast<double>(a) * static_cast<double>(span) / optical / (a < 3600 ? 4 : 2) + 10851));
    putMultiByte(map, gl128::kRegLincnt, plan.lincnt);
    putMultiByte(map, gl128::kRegLinePeriod, linePeriod);
    putMultiByte(map, gl128::kRegDpiset, g.registerDpiset);
    putMultiByte(map, gl128::kRegStartPixel, g.pixelStartx);
    putMultiByte(map, gl128::kRegEndPixel, g.pixelEndx);

    if (span != g.opticalPixels || g.lineBytes != 6 * g.pixels) {
        throw ScannerError::scan(concatText("STR/END span ", span, " != optical pixels ",
                                            g.opticalPixels, " at ", r, " dpi"));
    }

    int e = pass.shortExposure ? model.exposureShort : pass.exposure;
    if (e > model.meHardwareMaxExposure) {
        plan.exposureClamped = true;
        e = model.meHardwareMaxExposure;
    }
    plan.exposure = e;
    putMultiByte(map, gl128::kRegExposure, e);
    putMultiByte(map, gl128::kRegFeedl, 1);
    map.erase(gl128::kRegClear);
    map.erase(gl128::kRegStart);

    // At native resolution a short exposure is run as two half lines (line selection
    // bit 0x01), so the motor table then carries twice the exposure.
    const int stepsPerPixel = std::max(optical / a, 1);
    const bool native = optical / a < 2;
    const bool doubled = native && e < 2 * model.exposureShort;
    int64_t motorExposure = (doubled ? 2 : 1) * static_cast<int64_t>(e / stepsPerPixel);
    if (native) {
        motorExposure = std::max<int64_t>(motorExposure, static_cast<int64_t>(model.exposureShort) *
                                                             model.nativeImageExposureFactor);
    }

    const int lineSelect =
        map.contains(gl128::kRegLineSelect) ? map[gl128::kRegLineSelect] & ~0x1F : 0x80;
    map[gl128::kRegLineSelect] = lineSelect | (doubled ? 1 : 0);

    // The timing register: with the carriage positioned by the driver it follows the
    // line's transfer at the working resolution; otherwise the resolution's dummy value,
    // shortened at native resolution when the lines are not doubled.
    if (positioned) {
        const int64_t lines = a < 3600 ? 1 : 2;
        map[gl128::kRegTiming] = static_cast<int>(
            std::ceil(static_cast<double>(lines) * a * 10368 / optical * 6 / 8192));
    } else if (native && !doubled) {
        const int64_t t = std::max<int64_t>(span * 6 * a / optical, 1);
        const int64_t f = static_cast<int64_t>(dummy->second) * 8192 / t;
        map[gl128::kRegTiming] = static_cast<int>(ceilDiv(t * std::max<int64_t>(f - 1, 1), 8192));
    } else {
        map[gl128::kRegTiming] = dummy->second;
    }

    // An exposure the table cannot hold must fail while the carriage is still at home,
    // not after positioning has taken it away.
    plan.motorTable = scanMotorTable(static_cast<int>(std::min<int64_t>(motorExposure, INT32_MAX)));

    if (positioned) {
        if (g.travelLimitLincnt < plan.lincnt) {
            throw ScannerError::scan(formatText(
                "The selection runs past the scanner's travel limit at %d dpi (LINCNT %d > %d).", r,
                plan.lincnt, g.travelLimitLincnt));
        }
        plan.startSteps = g.startSteps;
    }
    return plan;
}

void Gl128::configureImagePass(const ScanGeometry& g, int exposure, bool shortExposure,
                               bool longClock, const std::optional<AfeFrontend>& afe) {
    const PassExposure pass{exposure, shortExposure, longClock};
    const ImagePassPlan plan = planImagePass(model_, g, pass, asicShadingReady, motorMovesEnabled);
    if (plan.exposureClamped) {
        logWarning("REG_EXPOSURE ", shortExposure ? model_.exposureShort : exposure,
                   " above hardware max ", model_.meHardwareMaxExposure, " \u2014 clamping");
    }
    if (plan.startSteps) {
        positionFromHome(*plan.startSteps, false, &plan.registers, 60.0);
    }

    uploadSlopeTable(fastSlopeTable());
    uploadScanMotorTable(plan.motorTable);
    if (afe) {
        writeAfe(*afe);
    }
    writeRegisterMap(plan.registers);

    imagePassSinceInit = true;
    lampOn();
    logInfo("GL128 configured ", g.resolution, "dpi dpiset=", g.registerDpiset,
            " lincnt=", plan.lincnt, " str=", g.pixelStartx, " end=", g.pixelEndx,
            " exposure=", plan.exposure);
}

}  // namespace lumivex

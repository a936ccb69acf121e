// The GL128 core: the register cache, the boot sequence, the clock switch between boot
// and scan settings, the lamp and the scan motor table.
#include <algorithm>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {

Gl128::Gl128(GenesysProtocol& proto, Gl128Model model, DriverClock& clock)
    : proto_(proto), model_(std::move(model)), clock_(clock) {}

Gl128::Gl128(USBTransport& transport, Gl128Model model, DriverClock& clock)
    : ownedProto_(std::make_unique<GenesysProtocol>(transport)),
      proto_(*ownedProto_),
      model_(std::move(model)),
      clock_(clock) {}

int Gl128::cached(int reg, int fallback) const {
    auto it = regCache_.find(reg);
    return it == regCache_.end() ? fallback : it->second;
}

void Gl128::cachedWrite(int reg, int value) {
    proto_.writeRegister(reg, value);
    regCache_[reg] = value & 0xFF;
}

void Gl128::writeMultiByte(gl128::WideRegister reg, uint32_t value) {
    const int firstReg = reg.first;
    const int bytes = reg.bytes;
    RegisterPairs pairs;
    pairs.reserve(static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        int shift = 8 * (bytes - 1 - i);
        pairs.emplace_back(firstReg + i, static_cast<int>((value >> shift) & 0xFF));
    }
    proto_.writeRegisters(pairs, 32);
}

int Gl128::readStatus() {
    try {
        return proto_.readRegister(gl128::kRegStatus);
    } catch (const ScannerError& e) {
        throw ScannerError::asic(std::string("GL128 status read failed: ") + e.what());
    }
}

void Gl128::writeRegisterMap(const RegisterMap& map) {
    // std::map iterates in ascending register order.
    RegisterPairs pairs(map.begin(), map.end());
    proto_.writeRegisters(pairs, 32);
    for (const auto& [reg, value] : map) {
        regCache_[reg] = value & 0xFF;
    }
}

void Gl128::modifyRegister(int reg, int setBits, int clearMask) {
    int old = proto_.readRegister(reg);
    cachedWrite(reg, (old & ~clearMask) | setBits);
}

void Gl128::writeFrontend(const RegisterMap& afeRegisters) {
    // The AFE is reached through a window of three ASIC registers; its own registers
    // are 16 bits wide.
    for (const auto& [address, value] : afeRegisters) {
        proto_.writeRegisters({{0x51, address}, {0x5D, (value >> 8) & 0xFF}, {0x5E, value & 0xFF}},
                              32);
    }
}

void Gl128::writeFrontendDefaults() {
    writeFrontend(model_.frontendRegs);
}

void Gl128::writeSensorRegs(bool withMemoryLayout) {
    if (withMemoryLayout) {
        writeRegisterMap(model_.memoryLayoutRegs);
    }
    // The lamp (0x03) and register 0x37 keep their current state.
    RegisterMap sensor = model_.sensorCustomRegs;
    sensor.erase(0x03);
    sensor.erase(0x37);
    writeRegisterMap(sensor);
}

std::vector<uint8_t> scanMotorTable(int exposure) {
    // Both the exposure and the first word (exposure + 16) must fit the 16-bit words.
    if (exposure < 0 || exposure + 16 > 0xFFFF) {
        throw ScannerError::asic(
            concatText("channel exposure ", exposure,
                       " does not fit the AHB scan motor table's 16-bit words"));
    }
    std::vector<uint8_t> table;
    table.reserve(512);
    for (int i = 0; i < 256; ++i) {
        int word = i == 0 ? exposure + 16 : exposure;
        table.push_back(static_cast<uint8_t>(word & 0xFF));
        table.push_back(static_cast<uint8_t>(word >> 8));
    }
    return table;
}

void Gl128::uploadSlopeTable(const std::array<uint16_t, 256>& table) {
    std::vector<uint8_t> bytes;
    bytes.reserve(512);
    for (uint16_t word : table) {
        bytes.push_back(static_cast<uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    for (uint32_t address : gl128::kSlopeTableAddresses) {
        proto_.ahbWrite(address, bytes);
    }
}

void Gl128::uploadScanMotorTable(const std::vector<uint8_t>& table) {
    for (uint32_t address : gl128::kScanTableAddresses) {
        proto_.ahbWrite(address, table);
    }
}

void Gl128::bootAndUploadTables() {
    // Clear the ASIC's boot area; the second block ends with the byte 0x33 it expects.
    std::vector<uint8_t> zeros(34, 0);
    proto_.ahbWrite(0x000FFF00, zeros);
    std::vector<uint8_t> bootBlock(32, 0);
    bootBlock.push_back(0x33);
    bootBlock.push_back(0x00);
    proto_.ahbWrite(0x000FFF01, bootBlock);

    writeRegisterMap(model_.initRegs);
    proto_.write0x8c(0x10, model_.asicClockBoot0x8c);
    proto_.write0x8c(0x13, model_.asicClockBoot0x8c);
    // The clock setup register is cycled with bit 0x08 clear, then set, around 0x13 = 0x0F.
    cachedWrite(0x0B, model_.asicBoot0x0b & 0xF7);
    cachedWrite(0x13, 0x0F);
    cachedWrite(0x0B, model_.asicBoot0x0b | 0x08);
    writeRegisterMap(model_.memoryLayoutRegs);
    writeFrontendDefaults();
    writeRegisterMap(model_.gpoRegs);

    int top = model_.resolutionsDpi.empty()
                  ? model_.minAsicDpi
                  : *std::max_element(model_.resolutionsDpi.begin(), model_.resolutionsDpi.end());
    top = std::max(top, model_.minAsicDpi);
    uploadSlopeTable(fastSlopeTable());
    int exposure = model_.exposureLperiod / std::max(model_.opticalResolution / top, 1);
    uploadScanMotorTable(scanMotorTable(exposure));
}

void Gl128::initialise(bool force) {
    if (initialized_ && !force) {
        return;
    }
    // A failure part-way leaves the ASIC in an unknown state: the next call starts over.
    initialized_ = false;
    bootAndUploadTables();
    imagePassSinceInit = false;
    asicShadingReady = false;
    usbPlanarRGB = false;
    initialized_ = true;
    logInfo("GL128 initialised (", model_.model, ")");
}

void Gl128::reinitialiseAfterImagePass() {
    if (!imagePassSinceInit) {
        return;
    }
    // An image pass leaves the ASIC in a state in which stationary strips deliver no
    // data; booting it again fixes that. The AFE codes found so far stay valid.
    logInfo("GL128 re-initialising the ASIC before stationary strips (after an image pass)");
    bootAndUploadTables();
    asicShadingReady = false;
    imagePassSinceInit = false;
    setScanClock();
}

void Gl128::setScanClock() {
    if (!initialized_) {
        initialise(false);
    }
    proto_.write0x8c(0x10, model_.asicClockBoot0x8c);
    proto_.write0x8c(0x13, model_.asicClockBoot0x8c);
    proto_.write0x8c(0x10, model_.asicClockScan0x8c);
    proto_.write0x8c(0x13, model_.asicClockScan0x8c);
    cachedWrite(0x0B, model_.sensorCustomRegs.at(0x0B));
    cachedWrite(0x13, model_.initRegs.at(0x13));
}

void Gl128::restoreReg37() {
    auto it = model_.initRegs.find(0x37);
    cachedWrite(0x37, it == model_.initRegs.end() ? 0xC0 : it->second);
}

void Gl128::lampOn() {
    cachedWrite(gl128::kRegLamp, gl128::kLampOn);
    restoreReg37();
}

bool Gl128::lampSwitchedOn() const {
    return cached(gl128::kRegLamp, gl128::kLampOff) != gl128::kLampOff;
}

void Gl128::writeAfe(const AfeFrontend& afe) {
    writeFrontend(frontendRegisters(afe));
}

void Gl128::uploadShadingTable(std::span<const uint8_t> table) {
    if (table.empty()) {
        throw ScannerError::calibration("shading blob is empty");
    }
    proto_.ahbWrite(gl128::kShadingTableAddress, table);
    logInfo("GL128 uploaded shading table (", table.size(), " bytes)");
}

void Gl128::lampOff() {
    if (!initialized_) {
        return;
    }
    cachedWrite(gl128::kRegLamp, gl128::kLampOff);
    restoreReg37();
}

void Gl128::logLampState() {
    int lamp = proto_.readRegister(gl128::kRegLamp);
    int status = readStatus();
    logInfoF("GL128 lamp state 0x03=%#04x LAMPSTS=%s", lamp,
             (status & gl128::kStatusLampOn) != 0 ? "on" : "off");
}

}  // namespace lumivex

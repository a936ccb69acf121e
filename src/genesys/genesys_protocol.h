// GenesysProtocol: frames every exchange with the GL128 on top of a USBTransport:
// register reads and writes (two banks, selected by the request value), batched register
// writes, the 0x8C clock bytes, the motion probe, writes into the ASIC's AHB memory and
// the announcement of bulk reads. It knows nothing of what the registers mean.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "usb/usb_transport.h"

namespace lumivex {

// (register, value) pairs in the order they are to be written.
using RegisterPairs = std::vector<std::pair<int, int>>;

// The 8-byte header of every AHB write and bulk read: two little-endian 32-bit words.
std::vector<uint8_t> ahbHeader(uint32_t first, uint32_t second);

class GenesysProtocol {
  public:
    static constexpr uint8_t kLinkStatusOK = 0x55;
    static constexpr std::size_t kBulkChunkBytes = 61440;  // 0xF000
    static constexpr uint32_t kBulkReadAddress = 0x10000000;
    static constexpr uint16_t kAnnounceStrip = 0x00;
    static constexpr uint16_t kAnnounceImagePass = 0x08;

    explicit GenesysProtocol(USBTransport& transport) : transport_(transport) {}

    USBTransport& transport() { return transport_; }

    // Reads one register (0x00-0x1FF) and checks the link-status byte.
    int readRegister(int reg);
    // Writes the low 8 bits of `value` to one register.
    void writeRegister(int reg, int value);
    // Writes the pairs in order with as few transfers as possible: registers below 0x100
    // in batches of at most `batchLimit` pairs, registers 0x100 and above singly. The first
    // error ends the walk.
    void writeRegisters(const RegisterPairs& pairs, std::size_t batchLimit);
    void write0x8c(int index, int value);
    int probeRegister(int index);
    void announceBulkRead(uint32_t byteCount, uint16_t index);
    void ahbWrite(uint32_t address, std::span<const uint8_t> bytes);
    // Drains an announced stream that was not read to its end; returns the bytes discarded.
    std::size_t abortBulkStream();

  private:
    void writeBatch(std::span<const std::pair<int, int>> batch);
    std::vector<uint8_t> control(const ControlSetup& setup, std::span<const uint8_t> out,
                                 std::size_t inLength);

    USBTransport& transport_;
};

}  // namespace lumivex

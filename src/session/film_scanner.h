// FilmScanner: the driver stack of one opened scanner for one job — the transport, the
// register protocol over it, a GL128 driver with the model adjusted for the unit's serial
// number, and an empty calibrator. Nothing of it outlives the job, so every job boots the
// ASIC and calibrates afresh.
//
// The scanner is released by close (lamp off, carriage parked) and release (close, then
// the transport's own close, which resets the device when a bulk stream had to be drained).
// The destructor releases, so a job that leaves by any path gives the scanner back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "asic/gl128.h"
#include "base/driver_clock.h"
#include "calibration/calibrator.h"
#include "genesys/genesys_protocol.h"
#include "usb/scanner_source.h"
#include "usb/usb_transport.h"

namespace lumivex {

class FilmScanner {
  public:
    // Takes over the opened transport; every driver wait uses `opened.clock` (the system
    // clock for hardware, the twin's virtual clock for the virtual scanner).
    explicit FilmScanner(OpenedScanner opened);
    ~FilmScanner();
    FilmScanner(const FilmScanner&) = delete;
    FilmScanner& operator=(const FilmScanner&) = delete;

    // One read of the status register 0x101; a failure is ScannerError::asic
    // "GL128 status read failed: …".
    int readStatus();

    // Boots the ASIC if needed, insists on the carriage being at home, switches the lamp on.
    void warmUp();

    // Lamp off and carriage parked, once; does nothing before the ASIC was initialised.
    // Never throws: failures are logged.
    void close() noexcept;

    // close, then releases the USB interface. Idempotent; never throws.
    void release() noexcept;

    USBTransport& transport() { return *transport_; }
    DriverClock& clock() { return *clock_; }
    Gl128& asic() { return *asic_; }
    Calibrator& calibrator() { return *calibrator_; }
    const std::optional<std::string>& serialNumber() const { return serialNumber_; }
    bool closed() const { return closed_; }
    bool released() const { return released_; }

  private:
    std::unique_ptr<USBTransport> transport_;
    std::shared_ptr<DriverClock> clock_;
    std::optional<std::string> serialNumber_;
    std::unique_ptr<GenesysProtocol> proto_;
    std::unique_ptr<Gl128> asic_;
    std::unique_ptr<Calibrator> calibrator_;
    bool closed_ = false;
    bool released_ = false;
};

}  // namespace lumivex

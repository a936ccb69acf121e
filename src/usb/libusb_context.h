// What the libusb backend and the libusb device watch share: a context that lives as long
// as anything made from it, and device lists over devices the caller holds references on.
// Only the libusb code of this folder includes this header.
#pragma once

#include <libusb.h>

#include <memory>
#include <vector>

#include "usb/usb_backend.h"

namespace lumivex {

// The context outlives every list and handle made from it: libusb_exit with an open handle
// is undefined, so lists and handles share ownership of it.
class LibusbContext {
  public:
    LibusbContext();
    ~LibusbContext();
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    int initResult() const { return initResult_; }
    libusb_context* get() const { return context_; }

  private:
    libusb_context* context_ = nullptr;
    int initResult_ = LIBUSB_ERROR_OTHER;
};

// A device list over `devices`, taking over one reference on each.
std::unique_ptr<UsbDeviceList> makeLibusbDeviceList(std::shared_ptr<LibusbContext> context,
                                                    std::vector<libusb_device*> devices);

}  // namespace lumivex

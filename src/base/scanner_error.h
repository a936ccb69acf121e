// ScannerError: the one error type every driver, pipeline and file-output layer throws.
// Its message is the complete text the user reads, returned unchanged by what().
#pragma once

#include <exception>
#include <string>

namespace lumivex {

class ScannerError : public std::exception {
  public:
    enum class Kind { usb, asic, scan, calibration, motorTimeout, stuck, notFound, cancelled };

    ScannerError(Kind kind, std::string message);

    static ScannerError usb(std::string message) { return {Kind::usb, std::move(message)}; }
    static ScannerError asic(std::string message) { return {Kind::asic, std::move(message)}; }
    static ScannerError scan(std::string message) { return {Kind::scan, std::move(message)}; }
    static ScannerError calibration(std::string message) {
        return {Kind::calibration, std::move(message)};
    }
    static ScannerError motorTimeout(std::string message) {
        return {Kind::motorTimeout, std::move(message)};
    }
    static ScannerError stuck(std::string message) { return {Kind::stuck, std::move(message)}; }
    static ScannerError notFound(std::string message) {
        return {Kind::notFound, std::move(message)};
    }
    static ScannerError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The user-facing text: the payload, or "The scan was cancelled." for `cancelled`.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The case and the message, for log lines that must say which kind of failure it was.
    std::string describe() const;

    // Equal when of the same kind with the same message.
    friend bool operator==(const ScannerError& a, const ScannerError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

  private:
    Kind kind_;
    std::string message_;
};

const char* kindName(ScannerError::Kind kind) noexcept;

}  // namespace lumivex

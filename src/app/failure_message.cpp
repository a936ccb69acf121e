/*
 * Turns a stored exception into one sentence by rethrowing it and letting the handlers, from
 * specific to general, pick the text.
 */
#include "app/failure_message.h"

#include <filesystem>
#include <new>

#include "base/scanner_error.h"

namespace lumivex {

std::string failureMessage(std::exception_ptr failure) {
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const ScannerError& e) {
        return e.message();
    } catch (const std::filesystem::filesystem_error& e) {
        const std::string path = e.path1().empty() ? std::string() : " " + e.path1().string();
        return "Could not use" + path + ": " + e.code().message() + ".";
    } catch (const std::bad_alloc&) {
        return kOutOfMemoryMessage;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The scan failed.";
    }
}

}  // namespace lumivex

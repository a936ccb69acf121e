/*
 * Formats log lines and passes them to one replaceable hook. The printf-style loggers build their
 * text through formatArguments, then logMessage puts the level word in front and calls the hook.
 * The mutex guards the hook pointer, while the atomic flag lets callers skip formatting when
 * nothing is installed.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace lumivex {
namespace {

// The hook is replaced rarely and read on every log call from any thread: readers take
// a shared reference under a short lock, and the flag spares them even that when unset.
std::atomic<bool> hookInstalled{false};
std::mutex hookMutex;
std::shared_ptr<const LogHook> currentHook;

// The returned copy keeps the hook alive after the lock is released, so setLogHook can replace it
// while a call is still running.
std::shared_ptr<const LogHook> loadHook() {
    std::lock_guard lock(hookMutex);
    return currentHook;
}

const char* levelWord(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "INFO ";
        case LogLevel::warning:
            return "WARNING ";
        case LogLevel::error:
            return "ERROR ";
    }
    return "INFO ";
}

// Measures first, then writes. The measuring call uses up its va_list, so it gets a copy. Empty
// output or a formatting error gives an empty string.
std::string formatArguments(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra byte is the terminator, which lands on the string's own: "abc" has size 3 and 4
    // bytes are written.
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

void logFormatted(LogLevel level, const char* format, va_list arguments) {
    logMessage(level, formatArguments(format, arguments));
}

}  // namespace

void setLogHook(LogHook hook) {
    std::lock_guard lock(hookMutex);
    if (hook) {
        currentHook = std::make_shared<const LogHook>(std::move(hook));
        hookInstalled.store(true);
    } else {
        currentHook.reset();
        hookInstalled.store(false);
    }
}

bool logEnabled() noexcept {
    return hookInstalled.load(std::memory_order_relaxed);
}

void logMessage(LogLevel level, std::string_view text) {
    if (!logEnabled()) {
        return;
    }
    auto hook = loadHook();
    // The hook may have been removed since the flag was read.
    if (!hook) {
        return;
    }
    std::string message = levelWord(level);
    message += text;
    (*hook)(message);
}

std::string formatText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = formatArguments(format, arguments);
    va_end(arguments);
    return text;
}

// va_start must run in the variadic function itself, so a macro produces the bodies.
#define LUMIVEX_DEFINE_LOG_F(name, level)       \
    void name(const char* format, ...) {        \
        if (!logEnabled()) {                    \
            return;                             \
        }                                       \
        va_list arguments;                      \
        va_start(arguments, format);            \
        logFormatted(level, format, arguments); \
        va_end(arguments);                      \
    }

LUMIVEX_DEFINE_LOG_F(logInfoF, LogLevel::info)
LUMIVEX_DEFINE_LOG_F(logWarningF, LogLevel::warning)
LUMIVEX_DEFINE_LOG_F(logErrorF, LogLevel::error)

#undef LUMIVEX_DEFINE_LOG_F

}  // namespace lumivex

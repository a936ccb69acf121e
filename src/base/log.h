// The driver's logging interface. Driver code hands each complete message, beginning
// with its level word ("INFO ", "WARNING ", "ERROR "), to one process-wide hook. When no
// hook is installed a log call costs a single atomic load: nothing is formatted.
#pragma once

#include <charconv>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumivex {

enum class LogLevel { info, warning, error };

using LogHook = std::function<void(const std::string& message)>;

// Installs the hook (an empty function removes it). Set before driver code runs.
void setLogHook(LogHook hook);
bool logEnabled() noexcept;
// Calls the hook with the level word, one blank and the text, when a hook is set.
void logMessage(LogLevel level, std::string_view text);

// printf-style formatting into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style log lines, formatted only when a hook is set.
void logInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarningF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {

inline void appendText(std::string& out, std::string_view text) {
    out += text;
}
inline void appendText(std::string& out, const char* text) {
    out += text;
}
inline void appendText(std::string& out, const std::string& text) {
    out += text;
}
inline void appendText(std::string& out, char c) {
    out += c;
}
inline void appendText(std::string& out, bool value) {
    out += value ? "true" : "false";
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void appendText(std::string& out,
                                                                           T value) {
    out += std::to_string(value);
}

// Shortest text that reads back as the same value, with ".0" on whole numbers.
template <std::floating_point T>
void appendText(std::string& out, T value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".eE") == std::string_view::npos &&
        text.find_first_of("ni") == std::string_view::npos) {
        out += ".0";
    }
}

}  // namespace detail

// Concatenates the parts into one string (strings, integers, reals, Booleans).
template <class... Parts>
std::string concatText(const Parts&... parts) {
    std::string out;
    (detail::appendText(out, parts), ...);
    return out;
}

template <class... Parts>
void logInfo(const Parts&... parts) {
    if (logEnabled()) {
        logMessage(LogLevel::info, concatText(parts...));
    }
}

template <class... Parts>
void logWarning(const Parts&... parts) {
    if (logEnabled()) {
        logMessage(LogLevel::warning, concatText(parts...));
    }
}

template <class... Parts>
void logError(const Parts&... parts) {
    if (logEnabled()) {
        logMessage(LogLevel::error, concatText(parts...));
    }
}

}  // namespace lumivex

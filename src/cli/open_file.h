// Opening a written file in the user's default viewer.
#pragma once

#include <filesystem>
#include <string>

namespace lumivex::cli {

// Starts `xdg-open FILE` without a shell — the path goes to it as one argument, whatever
// blanks or shell characters the name holds — in a session of its own, with standard input
// and output on /dev/null so the printed path stays the only thing on standard output. Does
// not wait for the viewer. Returns an empty string, or why it could not be started.
std::string openInDefaultViewer(const std::filesystem::path& file);

}  // namespace lumivex::cli

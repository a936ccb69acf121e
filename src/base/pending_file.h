// PendingFile: a file written out of sight in its destination folder and given its name only
// once it is complete and on disk, so that no reader ever sees a partial file under the final
// name, a failure leaves nothing behind, and an existing file is replaced only on request.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumivex {

class PendingFile {
  public:
    enum class Kind {
        // An unnamed file (O_TMPFILE) where the file system supports it: it never appears in
        // the folder until published and disappears by itself if the process dies. Falls back
        // to `named`.
        unnamedWherePossible,
        // A hidden file with a unique name (".lumivex-...tmp") in the folder.
        named,
    };

    PendingFile(const std::filesystem::path& folder, Kind kind);
    // Removes the file unless it was published. Never throws.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // The errno of the failure to create the file, when it could not be created.
    int openError() const { return openError_; }
    // Open for reading and writing (encoders may read back what they wrote) until
    // finishWriting.
    int fd() const { return fd_; }
    bool isUnnamed() const { return isOpen() && tempPath_.empty() && !published_; }
    // The hidden file's path (empty for an unnamed file or after publishing).
    const std::filesystem::path& temporaryPath() const { return tempPath_; }

    // Writes all of `bytes` at the current position, retrying short writes.
    bool writeAll(std::string_view bytes);
    // Flushes the contents to disk, so that a crash after publishing cannot leave an empty or
    // partial file under the final name. No more writes after this.
    bool finishWriting();
    // Gives the file its name `name` (in the same folder). Without `replace` an existing file
    // is never replaced: the result is then EEXIST. Returns 0 or the errno of the failure.
    // On success the folder is flushed too, so the name survives a crash.
    int publish(const std::filesystem::path& name, bool replace);

  private:
    int placeWithoutReplacing(const std::filesystem::path& name);

    std::filesystem::path folder_;
    std::filesystem::path tempPath_;
    int fd_ = -1;
    int openError_ = 0;
    bool published_ = false;
};

}  // namespace lumivex

#include "base/pending_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/fault_seams.h"
#include "base/log.h"

namespace lumivex {

namespace fs = std::filesystem;

namespace {

void unlinkQuietly(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logWarning("Could not remove the temporary file ", path.string(), ": ",
                   std::strerror(errno));
    }
}

std::atomic<const char*> dataDevice{nullptr};

// Points the file's descriptor at the device a test chose, so that the encoders meet that
// device's failures (a full disk) while the file itself stays where clean-up expects it.
void redirectData(int fd) {
    const char* device = dataDevice.load(std::memory_order_relaxed);
    if (device == nullptr || fd < 0) {
        return;
    }
    const int deviceFd = ::open(device, O_RDWR | O_CLOEXEC);
    if (deviceFd >= 0) {
        ::dup3(deviceFd, fd, O_CLOEXEC);
        ::close(deviceFd);
    }
}

void syncFolder(const fs::path& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace

void fault_seams::redirectPendingFileData(const char* devicePath) noexcept {
    dataDevice.store(devicePath, std::memory_order_relaxed);
}

PendingFile::PendingFile(const fs::path& folder, Kind kind)
    : folder_(folder.empty() ? fs::path(".") : folder) {
    // An unnamed file is linked through /proc/self/fd, so it is only worth making when that
    // is there.
    if (kind == Kind::unnamedWherePossible && ::access("/proc/self/fd", X_OK) == 0) {
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            redirectData(fd_);
            return;
        }
        openError_ = errno;
    }
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const auto ticks = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        fs::path candidate =
            folder_ / formatText(".lumivex-%d-%u-%llx.tmp", static_cast<int>(::getpid()),
                                 serial.fetch_add(1), ticks & 0xffffffffULL);
        // The mode goes through the umask like that of any file the user creates.
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            tempPath_ = std::move(candidate);
            openError_ = 0;
            redirectData(fd_);
        } else if ((openError_ = errno) != EEXIST) {
            break;
        }
    }
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!tempPath_.empty()) {
        unlinkQuietly(tempPath_);
    }
}

bool PendingFile::writeAll(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PendingFile::finishWriting() {
    if (fd_ < 0) {
        return false;
    }
    bool ok = ::fsync(fd_) == 0;
    if (tempPath_.empty()) {
        return ok;  // an unnamed file is linked through its descriptor, so it stays open
    }
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
}

int PendingFile::publish(const fs::path& name, bool replace) {
    if (published_ || (fd_ < 0 && tempPath_.empty())) {
        return EBADF;
    }
    int error = 0;
    if (replace && tempPath_.empty()) {
        error = EINVAL;  // an unnamed file can only be linked, which never replaces
    } else if (replace) {
        error = ::rename(tempPath_.c_str(), name.c_str()) == 0 ? 0 : errno;
    } else {
        error = placeWithoutReplacing(name);
    }
    if (error == 0) {
        published_ = true;
        tempPath_.clear();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        syncFolder(folder_);
    }
    return error;
}

int PendingFile::placeWithoutReplacing(const fs::path& name) {
    if (tempPath_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    }
    if (::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // The file system cannot rename without replacing; a hard link fails just as surely on a
    // taken name.
    if (::link(tempPath_.c_str(), name.c_str()) == 0) {
        unlinkQuietly(tempPath_);
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // No hard links either (FAT, some network shares): claim the name with an empty file
    // first; replacing our own claim cannot replace anyone else's file.
    const int claim = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (claim < 0) {
        return errno;
    }
    ::close(claim);
    if (::rename(tempPath_.c_str(), name.c_str()) != 0) {
        const int error = errno;
        unlinkQuietly(name);
        return error;
    }
    return 0;
}

}  // namespace lumivex

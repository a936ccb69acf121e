// Running the built `lumivex` program as a child process, as a user's shell would: its own
// home, settings and log folders, standard output and standard error captured (standard
// error optionally on a pseudo-terminal), and signals sent to it while it runs.
//
// The program is found beside the test program's folder (build/lumivex next to
// build/tests/test_cli); LUMIVEX_CLI overrides that.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lumivex::testing {

namespace fs = std::filesystem;

inline fs::path lumivexProgram() {
    if (const char* path = std::getenv("LUMIVEX_CLI")) {
        return path;
    }
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lumivex";
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct CliResult {
    int exitStatus = -1;  // -1 when the program did not exit by itself
    int killedBy = 0;     // the signal that ended it, when one did
    std::string out;
    std::string err;

    std::vector<std::string> errLines() const { return splitLines(err); }
    std::vector<std::string> outLines() const { return splitLines(out); }
    bool errContains(const std::string& text) const { return err.find(text) != std::string::npos; }
    std::string describe() const {
        return "exit " + std::to_string(exitStatus) + " signal " + std::to_string(killedBy) +
               "\n--- stdout\n" + out + "--- stderr\n" + err;
    }
};

// A folder of its own for each test, removed afterwards.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "lumivex-cli-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// The user the program runs as: a home with its own XDG folders, a working folder, and a
// folder of programs placed before the system's on PATH.
struct CliUser {
    TempFolder root;
    fs::path home = root / "home";
    fs::path config = root / "config";
    fs::path state = root / "state";
    fs::path bin = root / "bin";
    fs::path work = root / "work";

    CliUser() {
        for (const auto& p : {home, config, state, bin, work}) {
            fs::create_directories(p);
        }
    }

    fs::path settingsFile() const { return config / "Lumivex" / "defaults.json"; }
    fs::path logFile() const { return state / "Logs" / "Lumivex" / "scanner.log"; }

    std::vector<std::string> environment(const std::string& term) const {
        const char* path = std::getenv("PATH");
        return {"HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + config.string(),
                "XDG_STATE_HOME=" + state.string(),
                "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                "TERM=" + term,
                "LC_ALL=C.UTF-8"};
    }
};

// One run of the program.
class CliProcess {
  public:
    // With `terminal`, standard error is a pseudo-terminal (what a user at a terminal sees);
    // otherwise a pipe. `fileSizeLimit` is the largest file in bytes the program may write
    // (the shell's `ulimit -f`), none for no limit.
    CliProcess(const CliUser& user, const std::vector<std::string>& args, bool terminal = false,
               std::optional<rlim_t> fileSizeLimit = std::nullopt) {
        const fs::path program = lumivexProgram();
        if (!fs::exists(program)) {
            throw std::runtime_error("the lumivex program is not built at " + program.string() +
                                     " (build the lumivex_cli target, or set LUMIVEX_CLI)");
        }
        std::vector<std::string> argStrings = {program.string()};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        const auto envStrings = user.environment(terminal ? "xterm" : "dumb");
        std::vector<char*> argv, envp;
        for (const auto& a : argStrings) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (const auto& e : envStrings) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);

        int outPipe[2];
        int errFds[2];  // [0] read by us, [1] the child's standard error
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (terminal) {
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 30;
            if (::openpty(&errFds[0], &errFds[1], nullptr, nullptr, &size) != 0) {
                throw std::runtime_error("openpty failed");
            }
            ::fcntl(errFds[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(errFds[1], F_SETFD, FD_CLOEXEC);
        } else if (::pipe2(errFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string work = user.work.string();

        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errFds[1], STDERR_FILENO);
            if (fileSizeLimit) {
                const rlimit limit{*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (::chdir(work.c_str()) != 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errFds[1]);
        outFd_ = outPipe[0];
        errFd_ = errFds[0];
    }

    ~CliProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        closeFd(outFd_);
        closeFd(errFd_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void sendSignal(int signal) { ::kill(pid_, signal); }
    pid_t pid() const { return pid_; }

    // Reads both outputs until the program ends. `onErrLine` sees each complete line of
    // standard error as it arrives (and may send signals). A program still running after
    // `limit` is killed and reported as such.
    CliResult wait(const std::function<void(const std::string&)>& onErrLine = {},
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
        CliResult result;
        std::string pendingLine;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (outFd_ >= 0 || errFd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "lumivex did not finish in time; killed";
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
                continue;
            }
            char buffer[4096];
            if (fds[0].revents != 0) {
                const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
                if (n > 0) {
                    result.out.append(buffer, static_cast<std::size_t>(n));
                } else {
                    closeFd(outFd_);
                }
            }
            if (fds[1].revents != 0) {
                // A pseudo-terminal reports EIO once the child's side is closed.
                const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
                if (n > 0) {
                    result.err.append(buffer, static_cast<std::size_t>(n));
                    pendingLine.append(buffer, static_cast<std::size_t>(n));
                    for (auto nl = pendingLine.find('\n'); nl != std::string::npos;
                         nl = pendingLine.find('\n')) {
                        std::string line = pendingLine.substr(0, nl);
                        pendingLine.erase(0, nl + 1);
                        if (onErrLine) {
                            onErrLine(line);
                        }
                    }
                } else {
                    closeFd(errFd_);
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) {
            result.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.killedBy = WTERMSIG(status);
        }
        return result;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
};

// Whether the running process `pid` holds a file open inside `folder` (an unnamed file made
// there shows as "<folder>/#<inode> (deleted)").
inline bool holdsFileIn(pid_t pid, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code readEc;
        const fs::path target = fs::read_symlink(it->path(), readEc);
        if (!readEc && target.string().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Runs the program to its end.
inline CliResult runLumivex(const CliUser& user, const std::vector<std::string>& args) {
    CliProcess process(user, args);
    return process.wait();
}

// The files in a folder (none when it does not exist).
inline std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    return files;
}

inline std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace lumivex::testing

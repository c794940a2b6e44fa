// Helpers for the kestrel-load tests: programs run with their output in
// files (kestrel-load, kestrel-board on a pty), each bounded by a wall-clock
// backstop, and what the flash file must hold after a download.
#pragma once

#include "harness.hpp"
#include "menu_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

// A child process with stdin from /dev/null and stdout/stderr in files.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag)
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
        // Emptied before the child exists: a reader never sees an earlier process's words.
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) {
            const int e = errno;
            close(out);
            close(err);
            throw std::runtime_error("cannot create " + out_path_ + " or " + err_path_ + ": " + std::strerror(e));
        }
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            exec_child(argv);
        }
        close(out);
        close(err);
    }
    ~Process()
    {
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void signal(int sig)
    {
        if (!status_)
            kill(pid_, sig);
    }
    // Exit status (128 + signal when killed) once ended, else nullopt.
    std::optional<int> poll()
    {
        if (status_)
            return status_;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // Waits up to `timeout`; kills the process after it (nullopt then).
    std::optional<int> wait(std::chrono::seconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!poll()) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Waits until `text` is in stdout (or stderr) or the process ends.
    bool wait_for(const std::string &text, std::chrono::seconds timeout, bool in_stderr = false)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if ((in_stderr ? err() : out()).find(text) != std::string::npos)
                return true;
            if (poll() || std::chrono::steady_clock::now() >= end)
                return (in_stderr ? err() : out()).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
    std::optional<int> status_;
};

// kestrel-board on a pty with the firmware, the flash in `flash`, the line
// fast unless `extra` says otherwise, bounded in instructions.
class BoardProcess {
public:
    BoardProcess(const std::string &dir, const std::string &flash, const std::vector<std::string> &extra = {},
                 const std::string &tag = "board")
        : process_(args(flash, extra), dir, tag)
    {
        if (!process_.wait_for("\n", std::chrono::seconds(60), true))
            throw std::runtime_error("kestrel-board did not announce its pty: " + process_.err());
        const std::string err = process_.err();
        const auto at = err.find("serial: ");
        if (at == std::string::npos)
            throw std::runtime_error("kestrel-board: " + err);
        path_ = err.substr(at + 8, err.find('\n', at) - at - 8);
    }
    ~BoardProcess() { process_.signal(SIGTERM); process_.wait(std::chrono::seconds(30)); }
    const std::string &port() const { return path_; }
    Process &process() { return process_; }

private:
    static std::vector<std::string> args(const std::string &flash, const std::vector<std::string> &extra)
    {
        std::vector<std::string> a = {KESTREL_BOARD_EXE, "--firmware", require_firmware_file("kestrel.elf"), "--flash",
                                      flash};
        if (std::find(extra.begin(), extra.end(), "--max-instructions") == extra.end())
            a.insert(a.end(), {"--max-instructions", "60000000000"});
        if (std::find(extra.begin(), extra.end(), "--serial") == extra.end())
            a.insert(a.end(), {"--serial", "pty"});
        if (std::find(extra.begin(), extra.end(), "--line") == extra.end())
            a.insert(a.end(), {"--line", "fast"});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    Process process_;
    std::string path_;
};

// A pty nobody answers on: the loader may open it, and nothing must reach it.
class SilentPort {
public:
    SilentPort()
    {
        if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    ~SilentPort()
    {
        close(master_);
        close(slave_);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    std::string name() const { return name_; }
    bool received_nothing() const
    {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
};

// kestrel-load with `args`.
inline std::vector<std::string> loader(std::vector<std::string> args)
{
    args.insert(args.begin(), KESTREL_LOAD_EXE);
    return args;
}

// Flash file contents from the status block on: the block, the image, then erased to the end.
inline std::string expected_application_region(const ymodem::Bytes &image)
{
    std::string want(0x00400000u - STATUS_ADDR, '\xFF');
    const std::uint32_t words[8] = {MARK, APP_ADDR, static_cast<std::uint32_t>(image.size()), 0, 0, 0, 0, 0};
    std::memcpy(&want[0], words, sizeof words);
    std::copy(image.begin(), image.end(), want.begin() + (APP_ADDR - STATUS_ADDR));
    return want;
}

inline std::string application_region(const std::string &flash_path)
{
    const std::string flash = read_file(flash_path);
    return flash.size() == 0x00400000u ? flash.substr(STATUS_ADDR) : std::string();
}

} // namespace kestrel::test

namespace kestrel::test {

// "" when equal, else where the two first differ (without printing megabytes).
inline std::string first_difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            char text[120];
            std::snprintf(text, sizeof text, "differ at offset 0x%zx: 0x%02x, expected 0x%02x", i,
                          static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]));
            return text;
        }
    }
    return "sizes differ: " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

} // namespace kestrel::test

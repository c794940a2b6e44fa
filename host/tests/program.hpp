// A program run by a test with its stdin, stdout and stderr on descriptors
// the test holds (or on a terminal): kestrel-board by default.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::test {

using namespace std::chrono_literals;

// The program with its stdin, stdout and stderr on descriptors the test holds
// (or stdin and stdout on a terminal), killed at destruction if still running.
class Program {
public:
    // kestrel-board with `args`.
    explicit Program(std::vector<std::string> args, int terminal_slave = -1)
        : Program(KESTREL_BOARD_EXE, std::move(args), terminal_slave)
    {
    }
    // Any program, searched in PATH.
    Program(const std::string &exe, std::vector<std::string> args, int terminal_slave = -1)
    {
        args.insert(args.begin(), exe);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            if (terminal_slave >= 0) {
                setsid();
                ioctl(terminal_slave, TIOCSCTTY, 0);
                dup2(terminal_slave, 0);
                dup2(terminal_slave, 1);
            } else {
                dup2(in[0], 0);
                dup2(out[1], 1);
            }
            dup2(err[1], 2);
            exec_child(args);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Program()
    {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            close(fd);
    }
    void write_stdin(const std::string &s) { ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void close_stdin()
    {
        close(in_);
        in_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // Reads `fd` into `into` until `text` is in it or `timeout` passes.
    static bool read_until(int fd, std::string &into, const std::string &text, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (into.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return into.find(text) != std::string::npos;
            into.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool stdout_until(const std::string &text, std::chrono::milliseconds t = 30s) { return read_until(out_, out, text, t); }
    bool stderr_until(const std::string &text, std::chrono::milliseconds t = 30s) { return read_until(err_, err, text, t); }
    // Exit status, reading the rest of the output; nullopt after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            read_until(out_, out, "\x01never", 5ms);
            read_until(err_, err, "\x01never", 5ms);
        }
        read_until(out_, out, "\x01never", 50ms);
        read_until(err_, err, "\x01never", 50ms);
        return status_;
    }

    std::string out, err;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
};

} // namespace kestrel::test

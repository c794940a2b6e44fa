// The board's terminal console on a real pty: download the sample application
// with C-a C-s (sb, refused before the board waits for a file), upload it back
// with C-a C-v (rb), then quit.
#include "menu_session.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

using namespace kestrel::test;

class PtyTerminal {
public:
    PtyTerminal(const std::vector<std::string> &argv, const std::string &cwd)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            exec_child(argv);
        }
    }
    ~PtyTerminal()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    void type(const std::string &keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Reads until `text` has appeared after the cursor, within `wall`.
    ::testing::AssertionResult expect(const std::string &text, std::chrono::seconds wall = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + wall;
        for (;;) {
            const std::size_t at = seen_.find(text, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + text.size();
                return ::testing::AssertionSuccess();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break; // the program has ended
            seen_.append(buf, static_cast<std::size_t>(n));
        }
        return ::testing::AssertionFailure() << "no " << Line::hex(text) << " in "
                                             << Line::hex(seen_.substr(cursor_, 600));
    }

    // What arrived since the program `name` was started, without the
    // console's line on its end.
    std::string transfer_text(const std::string &name) const
    {
        const std::string start = "*** " + name + " --ymodem", end = "\r\n*** " + name + ": exit status 0\r\n";
        std::string t = seen_.substr(std::min(seen_.rfind(start), seen_.size()));
        const std::size_t at = t.find(end);
        return at == std::string::npos ? t : t.erase(at, end.size());
    }

    int wait_exit(std::chrono::seconds wall)
    {
        const auto until = std::chrono::steady_clock::now() + wall;
        while (std::chrono::steady_clock::now() < until) {
            char buf[256];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::read(master_, buf, sizeof buf) > 0) continue;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string seen_;
    std::size_t cursor_ = 0;
};

TEST(TerminalTransfer, DownloadAndUploadWithEscapeCommands)
{
    TempDir dir;
    const std::string app = require_firmware_file("sample-app.bin");
    PtyTerminal term({KESTREL_BOARD_EXE, "--firmware", require_firmware_file("kestrel.elf"), "--flash",
                      dir.file("flash.img"), "--max-instructions", "8000000000"},
                     dir.path());
    ASSERT_TRUE(term.expect(PROMPT));
    term.type("\r");
    ASSERT_TRUE(term.expect(MENU));
    term.type("\x01\x13"); // at the menu nobody waits for a file: sb is not started
    ASSERT_TRUE(term.expect("*** the board is not waiting for a file"));
    term.type("1");
    ASSERT_TRUE(term.expect(std::string(DOWNLOAD_PROMPT) + "C"));
    term.type("\x01\x13");
    ASSERT_TRUE(term.expect("file to send with YMODEM"));
    term.type(app + "\r");
    // sb may read ahead past its last ACK; the console still shows the whole
    // report, behind its line on the end of the program.
    const std::string report = download_report("sample-app.bin", read_bytes(app).size());
    ASSERT_TRUE(term.expect("*** sb: exit status 0\r\n"));
    ASSERT_TRUE(term.expect(MENU));
    EXPECT_NE(term.transfer_text("sb").find(report + MENU), std::string::npos);

    term.type("2");
    ASSERT_TRUE(term.expect(UPLOAD_PROMPT));
    term.type("\x01\x16");
    ASSERT_TRUE(term.expect("*** rb: exit status 0\r\n"));
    ASSERT_TRUE(term.expect(MENU));
    EXPECT_NE(term.transfer_text("rb").find(std::string(UPLOAD_DONE) + MENU), std::string::npos);

    const std::string sent = read_file(app);
    const std::string back = read_file(dir.file("UploadedApplicationImage.bin"));
    EXPECT_NE(sent.size() % 128, 0u) << "a last packet that rb cuts to the header's size";
    EXPECT_EQ(back, sent);

    term.type("\x01\x18");
    EXPECT_EQ(term.wait_exit(std::chrono::seconds(20)), 0);
}

} // namespace

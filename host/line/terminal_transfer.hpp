// File transfers from the board's terminal console, as terminal programs do
// them: an escape command runs lrzsz (`sb --ymodem -k FILE` to send a file to
// the board, `rb --ymodem -y` to receive one) with its standard input and
// output on the serial line, and gives the line back to the terminal when the
// program ends.
#pragma once

#include "serial.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrel::board {

// Wraps the stdio backend: the line goes to the terminal, or to the transfer
// program while one runs. What the board sends after the program's last
// bytes on the line reaches the terminal when the program ends, also the
// bytes the program read ahead and dropped.
class TerminalTransfer : public SerialBackend {
public:
    explicit TerminalTransfer(std::unique_ptr<StdioSerial> terminal);
    ~TerminalTransfer() override;

    // Escape-command actions: ask for a file name on the terminal and run sb
    // (only while the board's last output is a YMODEM receiver's "C"; else
    // say so), or run rb in the current directory.
    void send_file();
    void receive_file();
    // Runs `argv` (argv[0] searched in PATH) on the line; false when it could
    // not be started (said on the terminal).
    bool start(const std::vector<std::string> &argv);
    bool transferring() const { return pid_ > 0; }

    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    void write(const std::uint8_t *data, std::size_t n) override;
    void flush() override;
    bool closed() const override;
    std::string describe() const override { return terminal_->describe(); }
    Console *console() override { return terminal_->console(); }
    bool is_terminal() const override { return terminal_->is_terminal(); }

    StdioSerial &terminal() { return *terminal_; }

private:
    // Says one line on the terminal (stderr), "*** " in front.
    void say(const std::string &text) const;
    // Reads a line from the terminal with echo; empty when cancelled.
    std::string ask(const std::string &question);
    // The program has ended (or is to be stopped): hand the line back.
    void finish(int status);
    void check_child();
    void abort_on_key();

    std::unique_ptr<StdioSerial> terminal_;
    pid_t pid_ = -1;
    bool ended_ = false; // the program has ended; the line still holds its last bytes
    int status_ = 0;
    std::string program_;
    int child_end_ = -1;               // the program's end of the line, kept open
    std::unique_ptr<FdSerial> line_;   // our end, while a program runs
    // Board output since the program last sent anything, the newest bytes.
    std::vector<std::uint8_t> after_program_wrote_;
    // The board's last byte to the terminal was a YMODEM receiver's "C".
    bool receiver_waits_ = false;
    static constexpr std::size_t AFTER_PROGRAM_KEEP = 4096;
};

} // namespace kestrel::board

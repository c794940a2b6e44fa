// ARM semihosting on the board, when asked for: the firmware's calls through
// SVC 0x123456 (ARM state) or SVC 0xAB (Thumb state), operation in r0,
// parameter in r1, result in r0, are served by the host instead of being
// entered as an SVC. Served: SYS_WRITEC, SYS_WRITE0 and SYS_WRITE (handle 1
// stdout, 2 stderr), SYS_CLOCK, SYS_ELAPSED and SYS_TICKFREQ from emulated
// time (cycles at HCLK since reset), SYS_EXIT and SYS_EXIT_EXTENDED, which
// end the run with the application's exit code (StopReason::Exited). Every
// other operation, handle or form (BKPT 0xAB is the M-profile one) stops the
// board, naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::board {

class Machine;

class Semihosting {
public:
    // Where the writes go: `stream` 1 stdout, 2 stderr.
    using Writer = std::function<void(int stream, std::string_view text)>;

    // Serves the calls on `machine` from now on (takes its exception hook).
    Semihosting(Machine &machine, Writer write);
    ~Semihosting();
    Semihosting(const Semihosting &) = delete;
    Semihosting &operator=(const Semihosting &) = delete;

    // The code SYS_EXIT or SYS_EXIT_EXTENDED ended the run with.
    std::optional<int> exit_code() const { return exit_code_; }

private:
    bool on_exception(std::uint32_t number, std::uint32_t pc);
    void serve(std::uint32_t op, std::uint32_t param);
    std::uint32_t word(std::uint32_t address);
    void refuse(const std::string &why);

    Machine &machine_;
    Writer write_;
    std::optional<int> exit_code_;
};

} // namespace kestrel::board

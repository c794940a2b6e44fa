// The semihosting calls the board serves (see semihosting.hpp).
#include "semihosting.hpp"

#include "board_types.hpp"
#include "engine_regs.hpp"
#include "hex_text.hpp"
#include "machine.hpp"

#include <stdexcept>

namespace kestrel::board {

namespace {

// Answers requests that the firmware makes to its host by a trap instruction. The constructor
// hooks the machine's exceptions, on_exception() tells a request from an ordinary trap by the
// instruction's immediate, and serve() carries it out with the arguments in r0 and r1. Results go
// back through r0 or guest memory, and whatever cannot be served ends in refuse(), which stops the
// board with a message.
constexpr std::uint32_t SVC_ARM = 0x123456u, SVC_THUMB = 0xABu, BKPT_M_PROFILE = 0xABu;
constexpr std::uint32_t SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05, SYS_CLOCK = 0x10,
                        SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20, SYS_ELAPSED = 0x30, SYS_TICKFREQ = 0x31;
constexpr std::uint32_t ADP_Stopped_ApplicationExit = 0x20026u;
// The engine's exception numbers.
constexpr std::uint32_t EXCP_SVC = 2, EXCP_BKPT = 7;
// Longest SYS_WRITE0 text and SYS_WRITE block taken.
constexpr std::uint32_t MAX_TEXT = 1u << 20;

} // namespace

Semihosting::Semihosting(Machine &machine, Writer write) : machine_(machine), write_(std::move(write))
{
    machine_.exceptions().set_hook([this](std::uint32_t number, std::uint32_t pc) { return on_exception(number, pc); });
}

// The hook captures `this`, so it has to go before the object does. The machine must outlive this
// object.
Semihosting::~Semihosting() { machine_.exceptions().set_hook(nullptr); }

// Returns true when the exception is dealt with here, false to leave it to the firmware.
bool Semihosting::on_exception(std::uint32_t number, std::uint32_t pc)
{
    const bool thumb = (machine_.cpu().cpsr() & CPSR_T) != 0;
    std::uint32_t insn = 0;
    if (number == EXCP_SVC) {
        // The PC is past the SVC already.
        if (!machine_.memory().fetch(pc - (thumb ? 2u : 4u), insn))
            return false;
        // A Thumb SVC carries 8 bits and an ARM one 24: 0xDFAB gives 0xAB, 0xEF123456 gives
        // 0x123456.
        const std::uint32_t imm = thumb ? insn & 0xFFu : insn & 0xFFFFFFu;
        if (imm != (thumb ? SVC_THUMB : SVC_ARM))
            return false; // an ordinary SVC: the firmware's vector takes it
        serve(machine_.cpu().reg(0), machine_.cpu().reg(1));
        return true;
    }
    if (number == EXCP_BKPT && machine_.memory().fetch(pc, insn)) {
        // The ARM form splits its immediate over bits 19..8 and 3..0. For 0xE1200A7B the shifted
        // part gives 0xA0 and the low digit 0xB, together 0xAB.
        const std::uint32_t imm = thumb ? insn & 0xFFu : ((insn >> 4) & 0xFFF0u) | (insn & 0xFu);
        if (imm == BKPT_M_PROFILE) {
            refuse("BKPT 0xAB at " + hex(pc) + " is the M-profile form; this core uses SVC 0x123456 (ARM) or SVC 0xAB (Thumb)");
            return true;
        }
    }
    return false;
}

std::uint32_t Semihosting::word(std::uint32_t address) { return machine_.memory().read_u32(address); }

void Semihosting::refuse(const std::string &why)
{
    machine_.stops().stop_now(StopReason::Fault, "semihosting: " + why);
}

void Semihosting::serve(std::uint32_t op, std::uint32_t param)
{
    // The models' time up to now first: what the line has sent by now is out
    // before a write, and the order on a shared stdout is the emulated one.
    machine_.idle().tick_all();
    try {
        switch (op) {
        case SYS_WRITEC: {
            // The parameter is the address of the character, not the character.
            const std::vector<std::uint8_t> c = machine_.memory().read_memory(param, 1);
            write_(1, std::string_view(reinterpret_cast<const char *>(c.data()), 1));
            return;
        }
        case SYS_WRITE0: {
            std::string text;
            for (std::uint32_t a = param;; ++a) {
                // Read byte by byte so that nothing past the terminator is touched, which matters
                // for text at the end of a memory region.
                const std::uint8_t c = machine_.memory().read_memory(a, 1)[0];
                if (c == 0)
                    break;
                // Tested after the terminator, so a text of exactly MAX_TEXT characters still
                // passes. On refusal nothing has been written.
                if (text.size() == MAX_TEXT)
                    return refuse("SYS_WRITE0: no end to the text at " + hex(param) + " within 1 MiB");
                text.push_back(static_cast<char>(c));
            }
            write_(1, text);
            return;
        }
        case SYS_WRITE: {
            const std::uint32_t handle = word(param), data = word(param + 4), length = word(param + 8);
            if (handle != 1 && handle != 2)
                return refuse("SYS_WRITE to handle " + std::to_string(handle) +
                              ": only 1 (stdout) and 2 (stderr) are served");
            // Checked before the read, so a wild length never becomes a huge buffer.
            if (length > MAX_TEXT)
                return refuse("SYS_WRITE of " + std::to_string(length) + " bytes: at most 1 MiB at a time");
            const std::vector<std::uint8_t> bytes = machine_.memory().read_memory(data, length);
            write_(static_cast<int>(handle), std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
            // r0 returns the number of bytes not written.
            machine_.cpu().set_reg(0, 0); // all written
            return;
        }
        // Hundredths of a second: 2.5 emulated seconds give 250.
        case SYS_CLOCK: machine_.cpu().set_reg(0, static_cast<std::uint32_t>(machine_.clock().now() / (HCLK_HZ / 100))); return;
        case SYS_ELAPSED: {
            const std::uint64_t t = machine_.clock().now();
            // Low word first: 0x100000005 cycles are stored as 5 at param and 1 at param + 4.
            const std::uint32_t parts[2] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32)};
            for (int i = 0; i < 2; ++i)
                machine_.memory().write_u32(param + 4u * static_cast<std::uint32_t>(i), parts[i]);
            machine_.cpu().set_reg(0, 0);
            return;
        }
        case SYS_TICKFREQ: machine_.cpu().set_reg(0, static_cast<std::uint32_t>(HCLK_HZ)); return;
        case SYS_EXIT:
        case SYS_EXIT_EXTENDED: {
            // SYS_EXIT on a 32-bit core passes the reason only: an application
            // exit is code 0, any other reason code 1.
            const std::uint32_t reason = op == SYS_EXIT ? param : word(param);
            // An extended exit with reason 0x20026 and second word 3 yields 3. With another reason
            // the code is 1 and the second word is not read.
            exit_code_ = reason != ADP_Stopped_ApplicationExit ? 1
                         : op == SYS_EXIT                      ? 0
                                                               : static_cast<int>(word(param + 4));
            std::string why = "the application exited with code " + std::to_string(*exit_code_);
            if (reason != ADP_Stopped_ApplicationExit)
                why += " (reason " + hex(reason) + ")";
            machine_.stops().stop_now(StopReason::Exited, why);
            return;
        }
        default:
            return refuse("operation " + hex(op, 2) +
                          " is not served (SYS_WRITEC, SYS_WRITE0, SYS_WRITE, SYS_CLOCK, SYS_ELAPSED, SYS_TICKFREQ, "
                          "SYS_EXIT and SYS_EXIT_EXTENDED are)");
        }
    } catch (const std::exception &e) {
        // Exceptions thrown while serving become a stop of the board, so they do not pass through
        // the hook into its caller.
        refuse(std::string("operation ") + hex(op, 2) + " with parameter " + hex(param) + ": " + e.what());
    }
}

} // namespace kestrel::board

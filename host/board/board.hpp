// The virtual LAUNCHXL2-RM57L board: a Cortex-R5F in Unicorn running the
// firmware image from a persistent flash file, with models of the registers
// the firmware touches, a serial line in emulated time and a host-side
// serial backend. A library first (the tests drive it directly); the
// kestrel-board program is a thin command line around it.
//
// Time is the executed instruction count, taken as cycles at HCLK 150 MHz.
// The board builds and wires its parts and hands out the one a caller needs:
// the machine (engine, memory map, run loop in slices), the CPU's registers,
// the images in flash and the firmware's symbols, the line (the SCI's host
// side and the serial backend; runs until output or polls), the pacer
// (emulated against wall time), fast-forward (polling loops) and the
// debugger (breakpoints, steps), with the register models plugged into the
// machine's memory map.
//
// Simplifications of the board as a whole (each model lists its own):
// - One instruction is one cycle; instructions are counted per translated
//   block (size / 4), so Thumb code counts half its instructions, and time
//   inside a block is the time at its end. No wait states, caches or bus timing.
// - The clock tree is fixed at HCLK 150 MHz and VCLK 75 MHz, whatever the
//   firmware programs.
// - Interrupts are wires into the VIM, which drives the core's IRQ and FIQ
//   lines; an asserted, unmasked line is taken at the first block boundary
//   at or after the time it rose (a block ends at every branch, so a few
//   instructions late at most, like the core's own latency). Timers are
//   events: a slice ends at the models' next event. WFI lets emulated time
//   pass at once to the next event. Undefined instruction, SVC, prefetch
//   abort (BKPT included) and data abort are entered as the core does
//   (mode, SPSR, LR, I bit, vector, SCTLR.V/TE/EE); the fault status and
//   address registers (DFSR, DFAR, IFSR, IFAR) are not set.
// - Flash ECC is not modelled: ECC sections of an ELF file are skipped.
//   A CPU write to flash stops the board (flash changes only through the
//   flash controller model).
// - RAM holds a fixed pseudo-random pattern after a power-on reset and keeps
//   its contents over every other reset; every peripheral model returns to its
//   reset values on every reset cause.
// - Word accesses only to peripheral registers; a byte or halfword access is
//   reported like an access to an address no model claims.
// - Machine::call() returns through a page at RETURN_PAGE that the device does not have.
// - Waiting for the host (idle pacing, real time) costs wall time only: the
//   firmware sees the same polls and instructions with and without it.
// - Polling loops (a few blocks that read one status register and branch
//   back) are skipped pass by pass in one step while the register's value is
//   known not to change; registers, time, poll and access counts end up as
//   executing them would leave them (fast_forward = false executes them).
#pragma once

#include "board_types.hpp"
#include "cpu.hpp"
#include "debugger.hpp"
#include "fast_forward.hpp"
#include "flash_file.hpp"
#include "images.hpp"
#include "line.hpp"
#include "machine.hpp"
#include "memory_map.hpp"
#include "pacer.hpp"
#include "peripheral.hpp"
#include "sci.hpp"
#include "serial.hpp"

#include <memory>

namespace kestrel::board {

class FlashController;
class Gio;
class SystemFrame1;
class SystemFrame2;
class Pcr;
class Iomm;
class Vim;
class VimRam;
class Esm;
class Rti;
class CoreInterrupts;

class Board {
public:
    explicit Board(BoardOptions options = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const BoardOptions &options() const { return options_; }

    // The parts.
    Machine &machine() { return machine_; }
    Cpu &cpu() { return machine_.cpu(); }
    MemoryMap &memory() { return machine_.memory(); }
    Diagnostics &diagnostics() { return machine_.diagnostics(); }
    Images &images() { return images_; }
    Line &line() { return line_; }
    Pacer &pacer() { return pacer_; }
    Debugger &debugger() { return debugger_; }
    FastForward &fast_forward() { return fast_forward_; }

    // The register models.
    Sci &sci() { return sci_; }
    FlashController &flash_controller() { return *flash_controller_; }
    Gio &gio() { return *gio_; }
    SystemFrame1 &system1() { return *sys1_; }
    Esm &esm() { return *esm_; }
    Vim &vim() { return *vim_; }
    VimRam &vim_ram() { return *vim_ram_; }
    Iomm &iomm() { return *iomm_; }
    Rti &rti() { return *rti_; }
    // The core's IRQ and FIQ lines and their entry.
    CoreInterrupts &interrupts() { return *interrupts_; }

private:
    BoardOptions options_;
    Machine machine_;
    Images images_;
    Line line_;
    Pacer pacer_;
    Debugger debugger_;
    Sci sci_;
    std::unique_ptr<Gio> gio_;
    std::unique_ptr<SystemFrame1> sys1_;
    std::unique_ptr<SystemFrame2> sys2_;
    std::unique_ptr<Pcr> pcr1_, pcr2_, pcr3_;
    std::unique_ptr<Iomm> iomm_;
    std::unique_ptr<VimRam> vim_ram_;
    std::unique_ptr<Vim> vim_;
    std::unique_ptr<Esm> esm_;
    std::unique_ptr<Rti> rti_;
    std::unique_ptr<CoreInterrupts> interrupts_;
    std::unique_ptr<FlashController> flash_controller_;
    FastForward fast_forward_;
};

} // namespace kestrel::board

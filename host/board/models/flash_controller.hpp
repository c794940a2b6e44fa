// Flash module controller of the virtual board (registers at 0xFFF87000): the
// flash state machine with NOR erase/program rules, modelled command times,
// sector enables, fault injection and a log of the flash operations.
//
// Register protocol (shared with the firmware through HL_reg_map.h):
//   FsmWrEna = 5 unlocks Faddr, FwpCount, FwpWrite0..7, FsmCommand, FsmExecute.
//   FsmCommand = 0x10 ClearStatus, 0x06 EraseSector (the sector holding Faddr),
//   0x02 Program (FwpCount bytes from Faddr, packed little endian from
//   FwpWrite0; all inside one 32-byte flash word). Writing 0x15 to FsmExecute
//   runs the command. FmStat reads BUSY while it runs; the error bits of every
//   command since the last ClearStatus stay set, as on the device (0 = success).
//   Fmac.BANK selects the active bank; Fbse reads and writes the sector enables
//   (one bit per sector) of that bank. A command needs its sector's enable bit
//   in the bank that holds the sector; it may address either bank whatever the
//   active one is, because the firmware erases and programs both banks after
//   activating them in turn.
//
// Simplifications: no ECC array (auto ECC accepted, not stored); no suspend,
// margin reads or EEPROM bank; a failed command (injected) changes no flash;
// a command's effect lands on the flash array when it ends; a reset cancels a
// running command, which then has no effect.
#pragma once

#include "flash_geometry.hpp"
#include "registers.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::board {

enum class FlashOpKind { Erase, Program, SectorEnable };

// One entry of the operation log.
struct FlashOp {
    FlashOpKind kind;
    std::uint32_t address;  // erase: sector start; program: first byte; enable: 0
    std::uint32_t length;   // erase: sector bytes; program: bytes; enable: enable mask
    std::uint32_t bank;     // bank of the sector; for an enable, the active bank
    std::uint32_t sector;   // sector number within its bank (erase and program)
    std::uint32_t status;   // FmStat result bits when the command ended (0 = success)
    std::uint64_t started;  // emulated cycles
    std::uint64_t ended;    // emulated cycles; 0 while the command runs
};

class FlashController : public RegisterModel {
public:
    // Modelled command times, in HCLK cycles (150 MHz).
    // Programming pulses 16 data bytes (plus their ECC) at a time, 40 us each.
    static constexpr std::uint64_t PROGRAM_CYCLES_PER_16_BYTES = 40u * (HCLK_HZ / 1000000u);
    // Sector erase: 20 ms fixed plus 0.5 ms per KiB (16 KiB: 28 ms, 256 KiB: 148 ms),
    // times the slow-erase factor (1 unless set).
    static constexpr std::uint64_t ERASE_BASE_CYCLES = 20u * (HCLK_HZ / 1000u);
    static constexpr std::uint64_t ERASE_CYCLES_PER_KIB = HCLK_HZ / 2000u;
    static constexpr std::uint32_t FLASH_BYTES = kestrel::board::FLASH_BYTES;

    explicit FlashController(BoardServices &services);

    const char *name() const override { return "flash wrapper"; }
    std::uint32_t base() const override { return 0xFFF87000u; }
    std::uint32_t size() const override { return 0x1000u; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    void tick(std::uint64_t now) override;
    // FmStat stays as it is while a command runs.
    bool steady_read(std::uint32_t offset, std::uint64_t now, std::uint32_t &value, std::uint64_t &until) override;

    static std::uint64_t erase_cycles(std::uint32_t sector_bytes);
    static std::uint64_t program_cycles(std::uint32_t bytes);

    // Fault injection. Counts start at the call: nth = 1 is the next command.
    // The chosen erase or program command runs its full time, changes no flash
    // and ends with `bits` in FmStat: by default CSTAT plus EV or PGV; 0 makes
    // a silent failure that only a read-back finds.
    static constexpr std::uint32_t DEFAULT_FAILURE_BITS = 0xFFFFFFFFu;
    void fail_nth(FlashOpKind kind, unsigned nth, std::uint32_t bits = DEFAULT_FAILURE_BITS);
    // Every sector erase from now takes `factor` times its modelled time: a
    // device near its worst case, slower than the typical times above
    // (the factor is the user's; the device's own worst case is not modelled).
    void slow_erase(double factor) { erase_factor_ = factor; }
    // Cut the power when the nth erase or program command from now is started:
    // the board stops at once and that command has no effect. 0 disarms.
    void cut_power_at(unsigned nth);

    const std::vector<FlashOp> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Without a log nothing is recorded: a long-running board would otherwise
    // keep an entry for every 16 bytes ever programmed.
    void set_logging(bool on) { logging_ = on; }
    bool busy() const { return pending_.active; }

private:
    struct Pending {
        bool active;
        FlashOpKind kind;
        const FlashSector *sector;
        std::uint32_t address;
        std::uint32_t count;
        std::array<std::uint8_t, 32> data;
        std::uint32_t result;  // FmStat bits at the end
        bool fail;             // injected: no effect on flash
        std::uint64_t end;
        std::size_t log_index;
    };

    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    std::uint32_t fmstat() const; // with BUSY while a command runs
    void update(std::uint64_t now);
    void execute();
    void start_erase(std::uint64_t now);
    void start_program(std::uint64_t now);
    // Logs a command that the FSM refuses at once with `bits`.
    void refuse(FlashOpKind kind, std::uint32_t address, std::uint32_t length,
                const FlashSector *sector, std::uint32_t bits, std::uint64_t now);
    bool sector_enabled(const FlashSector &s) const;
    bool injected_failure(FlashOpKind kind);
    bool write_locked(const char *register_name);
    std::uint8_t *flash_array();

    BoardServices &services_;
    std::array<std::uint32_t, 8> fbse_{}; // sector enables per bank number
    Pending pending_{};
    std::vector<FlashOp> log_;
    bool logging_ = true;
    static constexpr std::size_t NOT_LOGGED = static_cast<std::size_t>(-1);
    // Appends `op` to the log if there is one; its index, or NOT_LOGGED.
    std::size_t record(const FlashOp &op);
    // One bit per 64-bit flash word: programmed since its sector was last erased.
    std::vector<bool> programmed_;
    unsigned fail_erase_in_ = 0;
    unsigned fail_program_in_ = 0;
    std::uint32_t fail_erase_bits_ = 0;
    std::uint32_t fail_program_bits_ = 0;
    unsigned cut_in_ = 0;
    double erase_factor_ = 1.0;
};

} // namespace kestrel::board

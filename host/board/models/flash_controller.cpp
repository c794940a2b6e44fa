// Flash module controller model: register file, flash state machine with its
// timing, the NOR rules the device imposes, fault injection and the log.
#include "flash_controller.hpp"

#include "hex_text.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <cstddef>
#include <cstring>

namespace kestrel::board {

namespace {

// These offsets fill the register table and also serve as case labels in the hooks, so they have
// to stay compile-time constants.
constexpr std::uint32_t OFF_FRDCNTL = KREG(flashWBASE_t, FRDCNTL);
constexpr std::uint32_t OFF_FBSE = KREG(flashWBASE_t, Fbse);
constexpr std::uint32_t OFF_FMAC = KREG(flashWBASE_t, Fmac);
constexpr std::uint32_t OFF_FMSTAT = KREG(flashWBASE_t, FmStat);
constexpr std::uint32_t OFF_FADDR = KREG(flashWBASE_t, Faddr);
constexpr std::uint32_t OFF_FWPCOUNT = KREG(flashWBASE_t, FwpCount);
constexpr std::uint32_t OFF_FWPWRITE = KREG(flashWBASE_t, FwpWrite);
constexpr std::uint32_t OFF_FSMCOMMAND = KREG(flashWBASE_t, FsmCommand);
constexpr std::uint32_t OFF_FSMWRENA = KREG(flashWBASE_t, FsmWrEna);
constexpr std::uint32_t OFF_FSMSECTOR = KREG(flashWBASE_t, FsmSector);
constexpr std::uint32_t OFF_FSMEXECUTE = KREG(flashWBASE_t, FsmExecute);
constexpr std::uint32_t FWPWRITE_WORDS = 8u;

// The command registers (hooks marked "locked") take writes only while
// FsmWrEna holds the key and no command runs.
constexpr Reg FLASH_REGS[] = {
    rw("FRDCNTL", OFF_FRDCNTL).resets_to(0x00000200u), // RWAIT 2 out of reset
    hook("Fbse", OFF_FBSE),                           // the sector enables of the active bank
    rw("Fmac", OFF_FMAC).bits(FLASH_FMAC_BANK),
    hook("FmStat", OFF_FMSTAT),                       // result bits and BUSY; read-only
    hook("Faddr", OFF_FADDR),                         // locked
    hook("FwpCount", OFF_FWPCOUNT),                   // locked
    hook("FwpWrite", OFF_FWPWRITE).times(FWPWRITE_WORDS), // locked
    hook("FsmCommand", OFF_FSMCOMMAND),               // locked
    rw("FsmWrEna", OFF_FSMWRENA).bits(0x7u).resets_to(FLASH_FSM_WR_DISA_KEY),
    rw("FsmSector", OFF_FSMSECTOR),
    hook("FsmExecute", OFF_FSMEXECUTE),               // reads 0; the start key runs the command
    rw("EepromConfig", KREG(flashWBASE_t, EepromConfig)).resets_to(0x00020002u),
    rw("FsmSector1", KREG(flashWBASE_t, FsmSector1)),
    rw("FsmSector2", KREG(flashWBASE_t, FsmSector2)),
};
static_assert(well_formed(FLASH_REGS));

constexpr std::uint32_t KIB = 1024u;
constexpr std::uint32_t ECC_WORD_BYTES = 8u; // the flash allows one programming per 64-bit word

} // namespace

// programmed_ holds one flag per 64-bit word of the array, so byte address a belongs to flag a /
// 8. It is sized here because reset() refills it at its present size.
FlashController::FlashController(BoardServices &services)
    : RegisterModel(FLASH_REGS), services_(services), programmed_(FLASH_BYTES / ECC_WORD_BYTES, false)
{
    reset();
}

std::uint64_t FlashController::erase_cycles(std::uint32_t sector_bytes)
{
    // The division drops a started KiB: 1536 bytes count as 1.
    return ERASE_BASE_CYCLES + ERASE_CYCLES_PER_KIB * (sector_bytes / KIB);
}

std::uint64_t FlashController::program_cycles(std::uint32_t bytes)
{
    // Rounds up to whole 16-byte steps: 1 to 16 bytes cost one step, 17 to 32 bytes two.
    return PROGRAM_CYCLES_PER_16_BYTES * ((bytes + 15u) / 16u);
}

void FlashController::reset()
{
    // Read before pending_ is cleared: a running command has made the flash inaccessible, and once
    // it is dropped update() will not open it again. The dropped command leaves the array as it
    // was, and its log entry keeps an end time of 0.
    const bool was_busy = pending_.active;
    RegisterModel::reset();
    fbse_.fill(0);
    pending_ = Pending{};
    // A fresh device knows nothing of earlier programming; the content check
    // still sees bytes that are not erased.
    programmed_.assign(programmed_.size(), false);
    if (was_busy)
        services_.set_flash_accessible(true);
}

void FlashController::tick(std::uint64_t now) { update(now); }

// Answers for FmStat alone. The value given holds until `until`, when the running command ends and
// BUSY falls; with no command running nothing changes by time alone, hence UINT64_MAX.
bool FlashController::steady_read(std::uint32_t offset, std::uint64_t now, std::uint32_t &value,
                                  std::uint64_t &until)
{
    if (offset != OFF_FMSTAT)
        return false;
    update(now);
    value = fmstat();
    until = pending_.active ? pending_.end : UINT64_MAX;
    return true;
}

void FlashController::update(std::uint64_t now)
{
    // A command ends at the first look at or after its end time; up to then the array keeps its
    // old content. The whole effect is applied in one go here, not spread over the running time.
    if (!pending_.active || now < pending_.end)
        return;
    Pending &p = pending_;
    std::uint8_t *flash = flash_array();
    // A command with an injected failure takes its full time and reports its bits, but changes
    // nothing in the array.
    if (!p.fail && flash != nullptr) {
        if (p.kind == FlashOpKind::Erase) {
            std::memset(flash + p.sector->start, 0xFF, p.sector->length);
            // The erase makes the sector's words programmable again. A sector at 0x8000 of 0x8000
            // bytes clears flags 4096 to 8191.
            for (std::uint32_t w = p.sector->start / ECC_WORD_BYTES;
                 w < (p.sector->start + p.sector->length) / ECC_WORD_BYTES; ++w)
                programmed_[w] = false;
            // Sector 3, for example, maps to bit 11. The bit is ORed in, so those of sectors
            // erased earlier stay.
            reg(OFF_FSMSECTOR) |= (1u << (8u + p.sector->number)) & FLASH_FSMSECTOR_SECT_ERASED;
        } else {
            for (std::uint32_t i = 0; i < p.count; ++i) {
                // Programming can clear bits but not set them: 0x3C over 0xF0 leaves 0x30. This
                // also runs when start_program() has found unreachable bits, so such a command
                // still changes the array.
                flash[p.address + i] &= p.data[i];
                programmed_[(p.address + i) / ECC_WORD_BYTES] = true;
            }
        }
        services_.flash_written(p.address, p.count);
    }
    reg(OFF_FMSTAT) |= p.result; // error bits stay until a ClearStatus command
    // The entry gets the planned end, not `now`, since the access that completes the command may
    // come later than that.
    if (p.log_index != NOT_LOGGED) {
        log_[p.log_index].status = p.result;
        log_[p.log_index].ended = p.end;
    }
    p.active = false;
    services_.set_flash_accessible(true);
}

// The index returned is kept in the pending command so that update() can fill in status and end
// time; NOT_LOGGED tells it that there is no entry.
std::size_t FlashController::record(const FlashOp &op)
{
    if (!logging_)
        return NOT_LOGGED;
    log_.push_back(op);
    return log_.size() - 1;
}

// Null means that the array is missing or too small, which is reported on the spot. Callers then
// skip the array work but still carry the command through.
std::uint8_t *FlashController::flash_array()
{
    if (services_.flash() == nullptr || services_.flash_size() < FLASH_BYTES) {
        services_.violation("flash controller: the board offers no 4 MiB flash array");
        return nullptr;
    }
    return services_.flash();
}

// BUSY is derived from pending_ instead of being stored, so it falls with the command and needs no
// clearing.
std::uint32_t FlashController::fmstat() const
{
    return reg(OFF_FMSTAT) | (pending_.active ? FLASH_FMSTAT_BUSY : 0u);
}

// Commands end in emulated time: every access sees the state of now.
bool FlashController::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    update(services_.now());
    return RegisterModel::read(offset, size, value);
}

bool FlashController::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    // Has to come first: a command whose time is up would otherwise still count as running, and
    // write_locked() would report a write that is in order.
    update(services_.now());
    return RegisterModel::write(offset, size, value);
}

std::uint32_t FlashController::read_hook(const Reg &r, unsigned index)
{
    switch (r.offset) {
    // One Fbse offset stands for a value per bank; Fmac selects which one is seen.
    case OFF_FBSE: return fbse_[reg(OFF_FMAC) & FLASH_FMAC_BANK];
    case OFF_FMSTAT: return fmstat();
    case OFF_FSMEXECUTE: return 0;
    default: return RegisterModel::read_hook(r, index);
    }
}

// The command registers take writes only while FsmWrEna holds the key and no
// command runs; anything else is a fault of the flash library.
bool FlashController::write_locked(const char *register_name)
{
    // True means that the write is to be dropped. The key is checked first, so a write that breaks
    // both rules is reported once, for the key.
    if (reg(OFF_FSMWRENA) != FLASH_FSM_WR_ENA_KEY) {
        services_.violation(std::string("flash controller: ") + register_name +
                            " written while FsmWrEna is not unlocked");
        return true;
    }
    if (pending_.active) {
        services_.violation(std::string("flash controller: ") + register_name +
                            " written while a flash command runs");
        return true;
    }
    return false;
}

void FlashController::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    switch (r.offset) {
    // Not a locked register: it takes writes without the key and while a command runs. A running
    // command is not affected, as the enables are checked at its start. In the log entry the
    // length field carries the enable bits.
    case OFF_FBSE: {
        const std::uint32_t bank = reg(OFF_FMAC) & FLASH_FMAC_BANK;
        fbse_[bank] = value & FLASH_FBSE_BSE;
        const std::uint64_t now = services_.now();
        record(FlashOp{FlashOpKind::SectorEnable, 0, fbse_[bank], bank, 0, 0, now, now});
        return;
    }
    case OFF_FMSTAT: return; // read-only
    case OFF_FSMEXECUTE:
        // The lock is checked before the value, so a wrong key written while locked is reported as
        // a lock fault.
        if (write_locked(r.name))
            return;
        if (value != FLASH_FSM_EXECUTE_KEY) {
            services_.violation("flash controller: FsmExecute written with " + hex(value) +
                                ", not the start key");
            return;
        }
        execute();
        return;
    default: // the command registers
        if (!write_locked(r.name))
            RegisterModel::write_hook(r, index, value);
        return;
    }
}

void FlashController::execute()
{
    const std::uint64_t now = services_.now();
    switch (reg(OFF_FSMCOMMAND)) {
    case FLASH_FSM_CMD_CLEAR_STATUS:
        reg(OFF_FMSTAT) = 0;
        return;
    case FLASH_FSM_CMD_ERASE_SECTOR:
    case FLASH_FSM_CMD_PROGRAM: {
        // Counts erase and program commands together, before their address and sector checks, so
        // refused ones count too; ClearStatus does not. With cut_in_ at 3 two commands go through
        // and the third is cut before it is logged or started. 0 means that no cut is armed.
        if (cut_in_ != 0 && --cut_in_ == 0) {
            const bool erase = reg(OFF_FSMCOMMAND) == FLASH_FSM_CMD_ERASE_SECTOR;
            services_.power_cut(std::string("power cut at the start of the flash ") +
                                (erase ? "erase at " : "program at ") + hex(reg(OFF_FADDR)));
            return;
        }
        if (reg(OFF_FSMCOMMAND) == FLASH_FSM_CMD_ERASE_SECTOR)
            start_erase(now);
        else
            start_program(now);
        return;
    }
    default:
        // A command this model does not implement fails at once.
        reg(OFF_FMSTAT) |= FLASH_FMSTAT_CSTAT;
        return;
    }
}

bool FlashController::sector_enabled(const FlashSector &s) const
{
    // With 0x6 in the bank's enables, sectors 1 and 2 may be changed and sector 0 may not.
    return (fbse_[s.bank] & (1u << s.number)) != 0u;
}

bool FlashController::injected_failure(FlashOpKind kind)
{
    // Has a side effect, so it may be asked just once per command. A count of 2 gives false, then
    // true, and then stays at 0, which is disarmed. Refused commands return before they get here
    // and do not use up the count.
    unsigned &count = kind == FlashOpKind::Erase ? fail_erase_in_ : fail_program_in_;
    return count != 0 && --count == 0;
}

void FlashController::refuse(FlashOpKind kind, std::uint32_t address, std::uint32_t length,
                             const FlashSector *sector, std::uint32_t bits, std::uint64_t now)
{
    // A refused command takes no time: pending_ stays untouched, BUSY does not show, the flash
    // stays accessible and the log entry starts and ends at `now`.
    reg(OFF_FMSTAT) |= bits;
    record(FlashOp{kind, address, length, sector ? sector->bank : 0u, sector ? sector->number : 0u, bits, now, now});
}

void FlashController::start_erase(std::uint64_t now)
{
    // An address anywhere inside the sector selects the whole of it.
    const FlashSector *sector = flash_sector_at(reg(OFF_FADDR));
    if (sector == nullptr) {
        refuse(FlashOpKind::Erase, reg(OFF_FADDR), 0, nullptr, FLASH_FMSTAT_ILA | FLASH_FMSTAT_CSTAT, now);
        return;
    }
    if (!sector_enabled(*sector)) {
        refuse(FlashOpKind::Erase, sector->start, sector->length, sector,
               FLASH_FMSTAT_SLOCK | FLASH_FMSTAT_CSTAT, now);
        return;
    }
    Pending p{};
    p.active = true;
    p.kind = FlashOpKind::Erase;
    p.sector = sector;
    p.address = sector->start;
    p.count = sector->length;
    p.fail = injected_failure(FlashOpKind::Erase);
    p.result = p.fail ? fail_erase_bits_ : 0u;
    // The factor stretches or shortens erases alone, not programming; the product is cut to whole
    // cycles, so 1001 cycles at 0.5 become 500.
    p.end = now + static_cast<std::uint64_t>(static_cast<double>(erase_cycles(sector->length)) * erase_factor_);
    p.log_index = record(FlashOp{FlashOpKind::Erase, sector->start, sector->length, sector->bank,
                                 sector->number, 0, now, 0});
    pending_ = p;
    // From here until update() completes the command, or reset() drops it, the flash array is
    // closed to accesses.
    services_.set_flash_accessible(false);
}

void FlashController::start_program(std::uint64_t now)
{
    const std::uint32_t address = reg(OFF_FADDR);
    const std::uint32_t count = reg(OFF_FWPCOUNT);
    const FlashSector *sector = flash_sector_at(address);
    // One command stays inside one aligned flash word.
    if (sector == nullptr || count == 0u || count > FLASH_WORD_BYTES ||
        (address % FLASH_WORD_BYTES) + count > FLASH_WORD_BYTES) {
        // The sector may be null here, which refuse() logs as bank 0, sector 0. The limit on count
        // also bounds the copy loop below.
        refuse(FlashOpKind::Program, address, count, sector, FLASH_FMSTAT_ILA | FLASH_FMSTAT_CSTAT, now);
        return;
    }
    if (!sector_enabled(*sector)) {
        refuse(FlashOpKind::Program, address, count, sector, FLASH_FMSTAT_SLOCK | FLASH_FMSTAT_CSTAT, now);
        return;
    }
    Pending p{};
    p.active = true;
    p.kind = FlashOpKind::Program;
    p.sector = sector;
    p.address = address;
    p.count = count;
    // The lowest byte of a data word goes to the lowest address: byte 5 comes from bits 8 to 15 of
    // the second word.
    for (std::uint32_t i = 0; i < count; ++i)
        p.data[i] = static_cast<std::uint8_t>(reg(OFF_FWPWRITE + 4u * (i / 4u)) >> (8u * (i % 4u)));

    // The NOR rules: each byte must be erased, each 64-bit word programmed once.
    std::uint8_t *flash = flash_array();
    if (flash != nullptr) {
        std::string fault;
        bool unreachable = false; // a 1 asked where a 0 is stored
        // Only the first fault is kept for the message, but the loop runs on because a later byte
        // may still hold an unreachable bit.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t a = address + i;
            if (fault.empty() && programmed_[a / ECC_WORD_BYTES])
                fault = "second programming of the 64-bit word at " +
                        hex(a & ~(ECC_WORD_BYTES - 1u)) + " without an erase";
            if (fault.empty() && flash[a] != 0xFFu)
                fault = "programming the byte at " + hex(a) + ", which is not erased";
            // Storing 0x0F over 0xF0 asks for four such bits. Storing 0x00 there asks for none, so
            // it breaks the erased rule above without setting INVDAT.
            if ((p.data[i] & ~flash[a]) != 0u)
                unreachable = true;
        }
        // No early return follows: the command still starts and takes its time.
        if (!fault.empty())
            services_.violation("flash controller: " + fault);
        if (unreachable)
            p.result = FLASH_FMSTAT_INVDAT | FLASH_FMSTAT_CSTAT;
    }
    // Comes after the NOR checks, so injected bits replace an INVDAT result instead of adding to
    // it.
    p.fail = injected_failure(FlashOpKind::Program);
    if (p.fail)
        p.result = fail_program_bits_;
    p.end = now + program_cycles(count);
    p.log_index = record(FlashOp{FlashOpKind::Program, address, count, sector->bank, sector->number, 0, now, 0});
    pending_ = p;
    services_.set_flash_accessible(false);
}

void FlashController::fail_nth(FlashOpKind kind, unsigned nth, std::uint32_t bits)
{
    // nth counts from this call: 1 hits the next command of that kind to pass its checks, 0
    // disarms. Erase and program have separate counters, and a new call replaces the earlier
    // setting; other kinds are ignored.
    const bool erase = kind == FlashOpKind::Erase;
    if (bits == DEFAULT_FAILURE_BITS)
        bits = FLASH_FMSTAT_CSTAT | (erase ? FLASH_FMSTAT_EV : FLASH_FMSTAT_PGV);
    if (erase) {
        fail_erase_in_ = nth;
        fail_erase_bits_ = bits;
    } else if (kind == FlashOpKind::Program) {
        fail_program_in_ = nth;
        fail_program_bits_ = bits;
    }
}

// 1 cuts at the next erase or program command, 0 takes back a cut not yet reached. reset() leaves
// the count alone.
void FlashController::cut_power_at(unsigned nth) { cut_in_ = nth; }

} // namespace kestrel::board

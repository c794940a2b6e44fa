// The memory map: flash (from the flash file), RAM and the return page
// mapped into the engine, the peripheral pages dispatched to the models that
// claim them (with a count of the accesses to each word), accesses no model
// claims, flash locked while a flash command runs, and the flash pages code
// has run from (whose translated code a change of flash drops).
#pragma once

#include "board_types.hpp"
#include "flash_file.hpp"
#include "peripheral.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

struct uc_struct;

namespace kestrel::board {

class FastForward;
class Machine;

class MemoryMap {
public:
    static constexpr std::uint32_t FLASH_BASE = 0x00000000u;
    static constexpr std::uint32_t FLASH_SIZE = FlashFile::SIZE;
    static constexpr std::uint32_t RAM_BASE = 0x08000000u;
    static constexpr std::uint32_t RAM_SIZE = 0x00080000u;
    // A page outside the device's map that Machine::call() returns to.
    static constexpr std::uint32_t RETURN_PAGE = 0x0FFFF000u;

    // Peripheral dispatch per 4 KiB page.
    struct Page {
        MemoryMap *map;
        std::uint32_t base;
        std::vector<Peripheral *> claims;
        std::vector<AccessCount> counts = std::vector<AccessCount>(0x1000 / 4);
    };

    // `engine` is the machine's engine handle, which a reset replaces.
    MemoryMap(Machine &machine, uc_struct *const &engine, const BoardOptions &options);
    ~MemoryMap();
    MemoryMap(const MemoryMap &) = delete;
    MemoryMap &operator=(const MemoryMap &) = delete;

    void connect(FastForward &fast_forward) { fast_forward_ = &fast_forward; }
    // Claims the model's pages.
    void claim(Peripheral &p);
    // At a reset: RAM gets its power-on pattern (`power_on`) or keeps its
    // contents, and flash is accessible again.
    void reset(bool power_on);
    // Maps everything into a new engine (no code of it has run yet).
    void map_into_engine();

    // ---- contents (throw on an address outside flash and RAM)
    // Whether `length` bytes from `address` lie wholly in flash, or in RAM.
    static bool in_flash(std::uint32_t address, std::size_t length);
    static bool in_ram(std::uint32_t address, std::size_t length);
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length);
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    std::uint32_t read_u32(std::uint32_t address);
    void write_u32(std::uint32_t address, std::uint32_t value);
    // A word of code as the CPU would fetch it now (false outside flash and RAM,
    // or in flash while a command runs).
    bool fetch(std::uint32_t address, std::uint32_t &word) const;
    std::uint8_t *ram() { return ram_.get(); }
    std::uint8_t *flash() { return flash_file_->data(); }
    FlashFile &flash_file() { return *flash_file_; }
    // The RAM initialisation the system module starts: all zero.
    void ram_init();

    // ---- flash as the flash controller changes it
    // While false, any instruction fetch or data read from flash is a violation.
    void set_flash_accessible(bool accessible);
    // The flash array changed in [offset, offset + length) behind the CPU's
    // back: code translated from there is dropped.
    void flash_written(std::uint32_t offset, std::uint32_t length);
    // Counts the changes of flash contents and of its accessibility (and
    // engine restarts): flash code that was compared under the same epoch is
    // still the same.
    std::uint64_t code_epoch() const { return code_epoch_; }
    // Code of [address, address + size) has been translated.
    void mark_code(std::uint64_t address, std::uint32_t size)
    {
        if (address < FLASH_SIZE) {
            code_pages_[address >> CODE_PAGE_SHIFT] = 1;
            code_pages_[std::min<std::uint64_t>(address + size, FLASH_SIZE - 1) >> CODE_PAGE_SHIFT] = 1;
        }
    }

    // ---- accesses to peripheral registers
    // Accesses to any word of [address, address + length).
    AccessCount accesses(std::uint32_t address, std::uint32_t length = 4) const;
    void clear_access_counts();

    // Engine callbacks (public so that the C hooks can reach them).
    std::uint64_t mmio_read(Page &page, std::uint32_t offset, unsigned size);
    void mmio_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value);
    bool on_unmapped(int type, std::uint64_t address, int size, std::int64_t value);
    bool on_protection(int type, std::uint64_t address, int size, std::int64_t value);

private:
    Machine &machine_;
    uc_struct *const &uc_;
    const BoardOptions &options_;
    FastForward *fast_forward_ = nullptr;
    std::unique_ptr<FlashFile> flash_file_;
    std::unique_ptr<std::uint8_t[]> ram_;
    std::unique_ptr<std::uint8_t[]> return_page_;
    std::vector<std::unique_ptr<Page>> pages_;
    bool flash_accessible_ = true;
    std::uint64_t code_epoch_ = 0;
    // Flash pages of 4 KiB that code has run from since their last change.
    static constexpr unsigned CODE_PAGE_SHIFT = 12;
    std::vector<std::uint8_t> code_pages_;
};

} // namespace kestrel::board

// The memory map: flash, RAM and the return page mapped into the engine,
// peripheral pages dispatched to the models, accesses no model claims, flash
// protection while a command runs, and dropping translated flash code.
#include "memory_map.hpp"

#include "engine_regs.hpp"
#include "fast_forward.hpp"
#include "hex_text.hpp"
#include "machine.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrel::board {

namespace {

// The offset field holds -2 words, which cancels the 8 bytes by which the ARM PC reads ahead:
// target = address + 8 - 8, the instruction itself.
constexpr std::uint32_t ARM_B_SELF = 0xEAFFFFFEu; // b .

std::uint64_t cb_mmio_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
{
    // The user pointer is the Page handed to uc_mmio_map. Pages are held by unique_ptr, so this
    // pointer stays good while pages_ grows and moves its elements.
    auto *page = static_cast<MemoryMap::Page *>(user);
    return page->map->mmio_read(*page, static_cast<std::uint32_t>(offset), size);
}

void cb_mmio_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
{
    auto *page = static_cast<MemoryMap::Page *>(user);
    page->map->mmio_write(*page, static_cast<std::uint32_t>(offset), size, value);
}

// Whether n bytes from a lie inside the region. It compares offsets, never a + n, so nothing can
// wrap. With base 0x1000 and size 0x100, a = 0x10FE leaves 2 bytes: n = 2 fits, n = 4 does not.
bool in_range(std::uint32_t a, std::size_t n, std::uint32_t base, std::uint32_t size)
{
    return a >= base && a - base <= size && n <= size - (a - base);
}

} // namespace

MemoryMap::MemoryMap(Machine &machine, uc_struct *const &engine, const BoardOptions &options)
    : machine_(machine), uc_(engine), options_(options)
{
    flash_file_ = std::make_unique<FlashFile>(options_.flash_path);
    ram_.reset(new std::uint8_t[RAM_SIZE]());
    // Left uninitialised because the loop below fills it word by word. Machine::call puts this
    // page's address in LR and runs until the PC gets there; a core that does execute the page
    // stays on the spot.
    return_page_.reset(new std::uint8_t[0x1000]);
    for (std::uint32_t i = 0; i < 0x1000; i += 4)
        std::memcpy(&return_page_[i], &ARM_B_SELF, 4);
}

MemoryMap::~MemoryMap() = default;

// Records the model on each 4 KiB page its registers touch; the engine learns of a new page in
// map_into_engine. Several models may share a page, and the order of claiming is the order in
// which an access searches them.
void MemoryMap::claim(Peripheral &p)
{
    // 64 bits wide, so a region that ends at the top of the address space does not wrap to 0 and
    // end the loop early.
    const std::uint64_t end = static_cast<std::uint64_t>(p.base()) + p.size();
    // Starts at the page boundary below the base: base 0x40001800 with size 0x1000 gives the pages
    // 0x40001000 and 0x40002000.
    for (std::uint64_t a = p.base() & ~0xFFFull; a < end; a += 0x1000) {
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](const auto &pg) { return pg->base == a; });
        if (it == pages_.end()) {
            pages_.push_back(std::make_unique<Page>());
            pages_.back()->map = this;
            pages_.back()->base = static_cast<std::uint32_t>(a);
            // push_back may have moved the vector's storage, so the iterator has to be taken
            // again.
            it = pages_.end() - 1;
        }
        (*it)->claims.push_back(&p);
    }
}

// Without power_on the RAM keeps its contents, as over a warm reset. Flash becomes accessible in
// the flag alone; map_into_engine turns the flag into a page protection.
void MemoryMap::reset(bool power_on)
{
    if (power_on) {
        // RAM holds no defined values at power-up: a fixed pseudo-random pattern.
        std::uint32_t x = 0x9E3779B9u;
        // A xorshift step per word. Each of the three steps is reversible, so a nonzero seed never
        // reaches 0, and the fixed seed gives the same RAM at each power-on, which keeps runs
        // repeatable.
        for (std::uint32_t i = 0; i < RAM_SIZE; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::memcpy(&ram_[i], &x, 4);
        }
    }
    flash_accessible_ = true;
}

// Expects an engine with none of these ranges mapped, since Unicorn refuses overlapping maps.
// Flash and RAM are mapped by pointer: guest and host share the same bytes, so host code that
// changes them directly must also see to the translated code.
void MemoryMap::map_into_engine()
{
    ++code_epoch_;
    // Nothing has been translated from the new mapping yet, so no page is marked as having run.
    code_pages_.assign(FLASH_SIZE >> CODE_PAGE_SHIFT, 0);
    // Never mapped writable: a guest store to flash thus ends up in on_protection instead of
    // changing the image.
    check_engine(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE,
                                flash_accessible_ ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_NONE, flash_file_->data()),
                 "map flash");
    check_engine(uc_mem_map_ptr(uc_, RAM_BASE, RAM_SIZE, UC_PROT_ALL, ram_.get()), "map RAM");
    check_engine(uc_mem_map_ptr(uc_, RETURN_PAGE, 0x1000, UC_PROT_READ | UC_PROT_EXEC, return_page_.get()),
                 "map the return page");
    for (auto &page : pages_)
        check_engine(uc_mmio_map(uc_, page->base, 0x1000, cb_mmio_read, page.get(), cb_mmio_write, page.get()),
                     "map a peripheral page");
}

// ------------------------------------------------------------- contents

bool MemoryMap::in_flash(std::uint32_t address, std::size_t length)
{
    return in_range(address, length, FLASH_BASE, FLASH_SIZE);
}

bool MemoryMap::in_ram(std::uint32_t address, std::size_t length)
{
    return in_range(address, length, RAM_BASE, RAM_SIZE);
}

std::vector<std::uint8_t> MemoryMap::read_memory(std::uint32_t address, std::size_t length)
{
    // Copies from the host buffers, so a running flash command does not get in the way here,
    // unlike in fetch. The range must lie wholly in flash or wholly in RAM.
    std::vector<std::uint8_t> out(length);
    if (in_flash(address, length))
        std::memcpy(out.data(), flash_file_->data() + address, length);
    else if (in_ram(address, length))
        std::memcpy(out.data(), ram_.get() + (address - RAM_BASE), length);
    else
        throw std::out_of_range("read_memory: " + hex(address) + " is not in flash or RAM");
    return out;
}

void MemoryMap::write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    if (in_ram(address, bytes.size())) {
        // Through the engine, so that code translated from there is dropped.
        check_engine(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "write RAM");
    } else if (in_flash(address, bytes.size())) {
        // The engine does not notice a copy into the buffer behind its back; flash_written has to
        // follow, or old translations of these bytes could still run.
        std::memcpy(flash_file_->data() + address, bytes.data(), bytes.size());
        flash_written(address, static_cast<std::uint32_t>(bytes.size()));
    } else {
        throw std::out_of_range("write_memory: " + hex(address) + " is not in flash or RAM");
    }
}

std::uint32_t MemoryMap::read_u32(std::uint32_t address)
{
    const auto b = read_memory(address, 4);
    // Little-endian whatever the host is: bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void MemoryMap::write_u32(std::uint32_t address, std::uint32_t value)
{
    write_memory(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

// Reads a word as the core could fetch it now: locked flash fails here. On false, w is left as it
// was.
bool MemoryMap::fetch(std::uint32_t a, std::uint32_t &w) const
{
    // The - 3 leaves room for the whole word: the last address accepted is FLASH_SIZE - 4. The RAM
    // test below works the same way on the offset.
    if (a < FLASH_SIZE - 3 && flash_accessible_)
        std::memcpy(&w, flash_file_->data() + a, 4);
    else if (a >= RAM_BASE && a - RAM_BASE < RAM_SIZE - 3)
        std::memcpy(&w, ram_.get() + (a - RAM_BASE), 4);
    else
        return false;
    return true;
}

void MemoryMap::ram_init()
{
    // This clears the buffer without the engine's knowledge, so translations made from the old RAM
    // contents must go as well.
    std::memset(ram_.get(), 0, RAM_SIZE);
    if (uc_ != nullptr)
        check_engine(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(RAM_BASE),
                                         static_cast<std::uint64_t>(RAM_BASE) + RAM_SIZE),
                     "drop translated RAM code");
}

// Locks flash against reads and fetches, or opens it again. Without an engine the flag alone
// changes, and map_into_engine applies it later.
void MemoryMap::set_flash_accessible(bool accessible)
{
    // Repeated calls with the same state cost nothing: no protection change in the engine and no
    // new epoch.
    if (accessible == flash_accessible_)
        return;
    flash_accessible_ = accessible;
    ++code_epoch_;
    if (uc_ == nullptr)
        return;
    check_engine(uc_mem_protect(uc_, FLASH_BASE, FLASH_SIZE, accessible ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_NONE),
                 "change flash protection");
}

void MemoryMap::flash_written(std::uint32_t offset, std::uint32_t length)
{
    ++code_epoch_;
    // A length of 0 would make length - 1 below wrap around, and an offset past the end would
    // index beyond code_pages_.
    if (uc_ == nullptr || length == 0 || offset >= FLASH_SIZE)
        return;
    // Only pages code has run from hold translated code: a download into the
    // application region then costs no look into the engine's caches.
    const std::uint32_t last = std::min(offset + (length - 1), FLASH_SIZE - 1) >> CODE_PAGE_SHIFT;
    bool ran = false;
    for (std::uint32_t page = offset >> CODE_PAGE_SHIFT; page <= last; ++page) {
        ran = ran || code_pages_[page] != 0;
        code_pages_[page] = 0;
    }
    if (ran)
        check_engine(
            uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset) + length),
            "drop translated flash code");
}

// ------------------------------------------------------------- accesses

AccessCount MemoryMap::accesses(std::uint32_t address, std::uint32_t length) const
{
    AccessCount sum;
    // Counts are kept per word, so the start is rounded down: address 0x40001002 with length 4
    // sums the words at 0x40001000 and 0x40001004. The 64-bit counter keeps the loop finite at the
    // top of the address space.
    for (std::uint64_t a = address & ~3u; a < static_cast<std::uint64_t>(address) + length; a += 4) {
        for (const auto &page : pages_) {
            if (page->base == (a & ~0xFFFull)) {
                const AccessCount &c = page->counts[(a & 0xFFF) / 4];
                sum.reads += c.reads;
                sum.writes += c.writes;
            }
        }
    }
    return sum;
}

void MemoryMap::clear_access_counts()
{
    for (auto &page : pages_)
        std::fill(page->counts.begin(), page->counts.end(), AccessCount{});
}

// ------------------------------------------------------------- engine callbacks

std::uint64_t MemoryMap::mmio_read(Page &page, std::uint32_t offset, unsigned size)
{
    const std::uint32_t address = page.base + offset;
    // Counted before a model is looked for, so unclaimed reads show up in accesses() too. Offset
    // 0x14 is entry 5.
    ++page.counts[offset / 4].reads;
    for (Peripheral *p : page.claims) {
        if (address >= p->base() && address - p->base() < p->size()) {
            // The run loop ticks the models between slices; in the middle of one, this brings the
            // model up to the present before its register is read.
            p->tick(machine_.clock().now());
            std::uint32_t value = 0;
            // A read of another width, or one the model turns down, counts as unclaimed, just like
            // an address without a model.
            if (size == Peripheral::ACCESS_BYTES && p->read(address - p->base(), size, value)) {
                if (options_.fast_forward)
                    fast_forward_->note_read(page, offset, *p);
                return value;
            }
            // The first claim that covers the address decides; later claims on the page are not
            // asked.
            break;
        }
    }
    const std::string what = "unclaimed " + machine_.diagnostics().describe_access("read", address, size, 0, false);
    if (options_.strict)
        machine_.stops().stop_now(StopReason::Unclaimed, what);
    else
        machine_.diagnostics().warn(what + "; read as 0");
    // Strict mode comes here too: the stop is asked for, but the callback still has to hand the
    // engine a value.
    return 0;
}

void MemoryMap::mmio_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value)
{
    const std::uint32_t address = page.base + offset;
    ++page.counts[offset / 4].writes;
    // Reported ahead of the search, so fast-forward hears of unclaimed writes as well, whereas
    // note_read is told of accepted reads alone.
    if (options_.fast_forward)
        fast_forward_->note_write();
    for (Peripheral *p : page.claims) {
        if (address >= p->base() && address - p->base() < p->size()) {
            p->tick(machine_.clock().now());
            if (size == Peripheral::ACCESS_BYTES &&
                p->write(address - p->base(), size, static_cast<std::uint32_t>(value))) {
                // run_slice chose the slice's end from the events known at its start. A write that
                // arms an earlier one must pull the end in, or the slice would run past it.
                machine_.clock().end_slice_by(p->next_event()); // an access may schedule an event
                return;
            }
            break;
        }
    }
    const std::string what = "unclaimed " + machine_.diagnostics().describe_access("write", address, size, value, true);
    if (options_.strict)
        machine_.stops().stop_now(StopReason::Unclaimed, what);
    else
        machine_.diagnostics().warn(what + "; ignored");
}

// Returning true makes Unicorn try the access again, so a page must be mapped by then; false lets
// the access fail and ends the run.
bool MemoryMap::on_unmapped(int type, std::uint64_t address, int size, std::int64_t value)
{
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
    const bool is_write = type == UC_MEM_WRITE_UNMAPPED;
    const char *kind = fetch ? "fetch" : is_write ? "write" : "read";
    const std::uint32_t a = static_cast<std::uint32_t>(address);
    const std::string what =
        "unclaimed " + machine_.diagnostics().describe_access(kind, a, static_cast<unsigned>(size),
                                                              static_cast<std::uint64_t>(value), is_write);
    // A fetch stops in either mode: a page that reads as 0 would only feed the core made-up
    // instructions.
    if (options_.strict || fetch) {
        machine_.stops().stop_now(StopReason::Unclaimed, what);
        return false;
    }
    // Not strict: a page that reads 0 and ignores writes, then the access again.
    machine_.diagnostics().warn(what + (is_write ? "; ignored" : "; read as 0"));
    // The page has no claims, so the repeated access and later ones go through the unclaimed path
    // of mmio_read or mmio_write. It stays in pages_, and map_into_engine maps it again into a new
    // engine.
    pages_.push_back(std::make_unique<Page>());
    Page &page = *pages_.back();
    page.map = this;
    page.base = a & ~0xFFFu;
    if (uc_mmio_map(uc_, page.base, 0x1000, cb_mmio_read, &page, cb_mmio_write, &page) != UC_ERR_OK) {
        // An entry that is not mapped must not stay behind. The text in what was built beforehand
        // and does not depend on the page.
        pages_.pop_back();
        machine_.stops().stop_now(StopReason::Fault, "cannot map a page for " + what);
        return false;
    }
    return true;
}

bool MemoryMap::on_protection(int type, std::uint64_t address, int size, std::int64_t value)
{
    const std::uint32_t a = static_cast<std::uint32_t>(address);
    const bool in_flash = a < FLASH_SIZE;
    // Writes stop the run whether strict or not. In flash this is a Violation by the firmware,
    // elsewhere a Fault.
    if (type == UC_MEM_WRITE_PROT) {
        machine_.stops().stop_now(
            in_flash ? StopReason::Violation : StopReason::Fault,
            machine_.diagnostics().describe_access("write", a, static_cast<unsigned>(size),
                                                   static_cast<std::uint64_t>(value), true) +
                (in_flash ? ": flash changes only through the flash controller" : ": write-protected memory"));
        return false;
    }
    if (!in_flash) {
        machine_.stops().stop_now(StopReason::Fault,
                                  machine_.diagnostics().describe_access(type == UC_MEM_FETCH_PROT ? "fetch" : "read",
                                                                         a, static_cast<unsigned>(size), 0, false) +
                                      ": protected memory");
        return false;
    }
    // Flash is locked while a command runs; the command may have ended by now.
    machine_.idle().tick_all();
    if (flash_accessible_)
        return true; // set_flash_accessible restored the mapping: retry
    // Still locked after the models caught up, so the command really is running: strict mode stops
    // here, otherwise the whole of flash is opened and the access repeated.
    const std::string what = machine_.diagnostics().describe_access(type == UC_MEM_FETCH_PROT ? "fetch" : "read", a,
                                                                    static_cast<unsigned>(size), 0, false) +
                             " while a flash command runs";
    if (options_.strict) {
        machine_.stops().stop_now(StopReason::Violation, what);
        return false;
    }
    machine_.diagnostics().warn(what + "; allowed (not strict)");
    check_engine(uc_mem_protect(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC), "lift flash protection");
    flash_accessible_ = true; // the next command locks it again
    return true;
}

} // namespace kestrel::board

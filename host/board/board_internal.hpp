// Internals shared by the board's source files: the peripheral page, the
// run target, a pending exception and core constants.
#pragma once

#include "board.hpp"
#include "hex_text.hpp"
#include "poll_loop.hpp"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel::board {

struct Board::Page {
    Board *board;
    std::uint32_t base;
    std::vector<Peripheral *> claims;
    std::vector<AccessCount> counts = std::vector<AccessCount>(0x1000 / 4);
};

struct Board::Target {
    enum Kind { None, Output, Pc, Polls, Instructions, Step } kind = None;
    std::string text;
    std::size_t from = 0;
    std::uint32_t pc = 0;
    std::uint64_t polls_end = 0;
    std::uint64_t instructions_end = 0;
    bool matched = false;
};

struct Board::Exception {
    std::uint32_t number;
    std::uint32_t pc;
};

// What fast-forward has seen of the recent blocks, and the loops it decoded.
struct Board::Skipper {
    static constexpr std::size_t MAX_BLOCKS = 4; // blocks of one pass, at most
    std::uint64_t read_block = ~0ull;  // the block of the last register read
    std::uint32_t read_address = 0;
    Page *page = nullptr;
    Peripheral *peripheral = nullptr;
    unsigned reads = 0;                // register reads since read_block was entered
    bool spoiled = false;              // another register access happened since
    std::vector<PollLoop::Block> trail; // blocks since read_block was entered
    struct Entry {
        PollLoop loop;
        bool ok;
    };
    std::unordered_map<std::uint32_t, Entry> loops; // by head address
};

// The engine's numbers of r0..r15.
inline constexpr int CORE_REGS[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};

inline constexpr std::uint32_t NEVER = 0xFFFFFFFFu; // no instruction lives at an odd address
inline constexpr std::uint32_t CPSR_T = 1u << 5, CPSR_F = 1u << 6, CPSR_I = 1u << 7, CPSR_A = 1u << 8;
inline constexpr std::uint32_t CPSR_E = 1u << 9, CPSR_MODE = 0x1Fu;
inline constexpr std::uint32_t CPSR_IT = 0x0600FC00u, CPSR_J = 1u << 24;
inline constexpr std::uint32_t SCTLR_V = 1u << 13, SCTLR_EE = 1u << 25, SCTLR_TE = 1u << 30;

} // namespace kestrel::board

// Flash geometry, the image placement check, and erase, program, read-back and
// verify of flash blocks on top of the flash library. The whole module runs
// from RAM (section flashAPI), so it keeps working while the flash is busy.
#include "bl_flash.h"

#include <cstdint>

#include "F021.h"
#include "HL_reg_map.h"
#include "bl_config.h"

namespace {

// HCLK in MHz as the start-up sets it; the library times the flash pulses from it.
constexpr std::uint32_t HCLK_MHZ = 150u;
constexpr std::uint32_t ALL_SECTORS = 0xFFFFu;
constexpr std::uint32_t PROGRAM_CHUNK = FAPI_FLASH_WORD_BYTES;
constexpr std::uint32_t READ_CHUNK = 16u;
constexpr std::uint32_t ERASED_WORD = 0xFFFFFFFFu;

struct SectorRow {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t bank;
    std::uint32_t sector;
};

// Bank 0: 2 MiB in sectors of 16, 32, 128 and 256 KiB; bank 1: sixteen of 128 KiB.
constexpr SectorRow kRows[FLASH_SECTOR_COUNT] = {
    {0x00000000u, 0x04000u, 0u, 0u},  {0x00004000u, 0x04000u, 0u, 1u},
    {0x00008000u, 0x04000u, 0u, 2u},  {0x0000C000u, 0x04000u, 0u, 3u},
    {0x00010000u, 0x04000u, 0u, 4u},  {0x00014000u, 0x04000u, 0u, 5u},
    {0x00018000u, 0x08000u, 0u, 6u},  {0x00020000u, 0x20000u, 0u, 7u},
    {0x00040000u, 0x20000u, 0u, 8u},  {0x00060000u, 0x20000u, 0u, 9u},
    {0x00080000u, 0x40000u, 0u, 10u}, {0x000C0000u, 0x40000u, 0u, 11u},
    {0x00100000u, 0x40000u, 0u, 12u}, {0x00140000u, 0x40000u, 0u, 13u},
    {0x00180000u, 0x40000u, 0u, 14u}, {0x001C0000u, 0x40000u, 0u, 15u},
    {0x00200000u, 0x20000u, 1u, 0u},  {0x00220000u, 0x20000u, 1u, 1u},
    {0x00240000u, 0x20000u, 1u, 2u},  {0x00260000u, 0x20000u, 1u, 3u},
    {0x00280000u, 0x20000u, 1u, 4u},  {0x002A0000u, 0x20000u, 1u, 5u},
    {0x002C0000u, 0x20000u, 1u, 6u},  {0x002E0000u, 0x20000u, 1u, 7u},
    {0x00300000u, 0x20000u, 1u, 8u},  {0x00320000u, 0x20000u, 1u, 9u},
    {0x00340000u, 0x20000u, 1u, 10u}, {0x00360000u, 0x20000u, 1u, 11u},
    {0x00380000u, 0x20000u, 1u, 12u}, {0x003A0000u, 0x20000u, 1u, 13u},
    {0x003C0000u, 0x20000u, 1u, 14u}, {0x003E0000u, 0x20000u, 1u, 15u},
};

// Ascending and contiguous from 0 to 4 MiB; bank 0 then bank 1, each
// numbering its sectors from 0.
constexpr bool rows_are_sound()
{
    std::uint32_t expectedStart = 0u;
    std::uint32_t bankFirstRow = 0u;
    for (std::uint32_t i = 0u; i < FLASH_SECTOR_COUNT; ++i) {
        const SectorRow &r = kRows[i];
        if (r.start != expectedStart || r.length == 0u) {
            return false;
        }
        if (i > 0u && r.bank != kRows[i - 1u].bank) {
            if (r.bank != kRows[i - 1u].bank + 1u) {
                return false;
            }
            bankFirstRow = i;
        }
        if (r.sector != i - bankFirstRow || r.bank >= FLASH_BANK_COUNT) {
            return false;
        }
        expectedStart = r.start + r.length;
    }
    return expectedStart == FAPI_MAIN_FLASH_END && kRows[0].bank == 0u &&
           kRows[FLASH_SECTOR_COUNT - 1u].bank == FLASH_BANK_COUNT - 1u;
}
static_assert(rows_are_sound(), "sector table must cover 0 to 4 MiB in ascending, contiguous rows");
static_assert(kRows[16].start == 0x00200000u && kRows[16].bank == 1u, "bank 1 starts at 2 MiB");
static_assert(APP_START_ADDRESS % PROGRAM_CHUNK == 0u, "an image starts a flash word");
static_assert(IMAGE_FIRST_WORD_BYTES < PROGRAM_CHUNK, "the held-back word lies within the first flash word");

std::uint32_t address_of(const void *p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

template <typename T> T *pointer_to(std::uint32_t address)
{
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(address));
}

std::uint32_t row_start(std::uint32_t i)
{
    return address_of(flash_sector[i].start);
}

std::uint32_t row_end(std::uint32_t i)
{
    return address_of(flash_sector[i].start) + flash_sector[i].length;
}

// The sector walk of an erase. The row that holds `address`: the row before
// the first one that starts above it; row 31 when none does.
std::uint32_t first_row(std::uint32_t address)
{
    for (std::uint32_t i = 1u; i < FLASH_SECTOR_COUNT; ++i) {
        if (row_start(i) > address) {
            return i - 1u; // row 0 starts at 0
        }
    }
    return FLASH_SECTOR_COUNT - 1u;
}

// The first row from `first` on that reaches `endAddr` (the byte behind the
// range); an empty range ends in its first row.
std::uint32_t last_row(std::uint32_t first, std::uint32_t endAddr)
{
    for (std::uint32_t i = first; i < FLASH_SECTOR_COUNT; ++i) {
        if (row_end(i) >= endAddr) {
            return i;
        }
    }
    return FLASH_SECTOR_COUNT - 1u;
}

// Waits for the state machine to finish its command. Returns 0 when it ended
// cleanly, else FmStat with the error bits that it left.
std::uint32_t WaitForFsm()
{
    for (;;) {
        const std::uint32_t status = flashWREG->FmStat;
        if ((status & FLASH_FMSTAT_BUSY) != 0u) {
            continue;
        }
        if (status == 0u) {
            return 0u;
        }
        if ((status & FLASH_FMSTAT_ERRORS) != 0u) {
            return status;
        }
    }
}

// Byte for byte, so that lengths that are no multiple of 4 verify exactly.
bool flash_holds(std::uint32_t flashAddress, std::uint32_t dataAddress, std::uint32_t count)
{
    const volatile std::uint8_t *stored = pointer_to<const volatile std::uint8_t>(flashAddress);
    const volatile std::uint8_t *wanted = pointer_to<const volatile std::uint8_t>(dataAddress);
    for (std::uint32_t i = 0u; i < count; ++i) {
        if (stored[i] != wanted[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::uint8_t g_ucStartBank;
std::uint8_t g_ucEndBank;
// Initialised data of the RAM-resident section: the copy at start-up resets it.
__attribute__((section(".data.g_ulBankInitialized"))) std::uint32_t g_ulBankInitialized = 0u;

// The start address passes through a template argument so that it is a
// literal to the compiler: the table then stays plain initialised data, where
// a cast of a table read would need an initialiser run at start-up.
template <std::uint32_t Address> struct Literal {
    static constexpr std::uint32_t value = Address;
};
#define FLASH_ROW(i)                                                                  \
    {                                                                                 \
        reinterpret_cast<void *>(Literal<kRows[i].start>::value), kRows[i].length,    \
            kRows[i].bank, kRows[i].sector, FLASH_WRAPPER_BASE                        \
    }
SECTORS flash_sector[FLASH_SECTOR_COUNT] = {
    FLASH_ROW(0),  FLASH_ROW(1),  FLASH_ROW(2),  FLASH_ROW(3),  FLASH_ROW(4),  FLASH_ROW(5),
    FLASH_ROW(6),  FLASH_ROW(7),  FLASH_ROW(8),  FLASH_ROW(9),  FLASH_ROW(10), FLASH_ROW(11),
    FLASH_ROW(12), FLASH_ROW(13), FLASH_ROW(14), FLASH_ROW(15), FLASH_ROW(16), FLASH_ROW(17),
    FLASH_ROW(18), FLASH_ROW(19), FLASH_ROW(20), FLASH_ROW(21), FLASH_ROW(22), FLASH_ROW(23),
    FLASH_ROW(24), FLASH_ROW(25), FLASH_ROW(26), FLASH_ROW(27), FLASH_ROW(28), FLASH_ROW(29),
    FLASH_ROW(30), FLASH_ROW(31),
};
#undef FLASH_ROW

std::uint32_t BLInternalFlashFirstSectorSizeGet(void)
{
    return row_end(0u);
}

std::uint32_t BLInternalFlashSizeGet(void)
{
    return row_end(FLASH_SECTOR_COUNT - 1u);
}

std::uint32_t BLInternalFlashStartAddrCheck(std::uint32_t ulAddr, std::uint32_t ulImgSize)
{
    const std::uint32_t ulWholeFlashSize = BLInternalFlashSizeGet();
    std::uint32_t hits = 0u;
    for (std::uint32_t i = 0u; i < FLASH_SECTOR_COUNT; ++i) {
        if (row_start(i) <= ulAddr && ulAddr < row_end(i)) {
            ++hits;
        }
    }
    if (hits == 0u) {
        return 0u;
    }
    // ulAddr lies in the flash, so the subtraction cannot wrap.
    const bool fits = ulImgSize <= ulWholeFlashSize - ulAddr;
    return (ulAddr == APP_START_ADDRESS && fits && (ulAddr % 4u) == 0u) ? 1u : 0u;
}

std::uint32_t Fapi_Init(std::uint32_t ucStartBank, std::uint32_t ucEndBank)
{
    // A bank the device does not have cannot be initialised.
    if (ucEndBank >= FAPI_BANK_COUNT) {
        return 1u;
    }
    if (Fapi_initializeFlashBanks(HCLK_MHZ) != Fapi_Status_Success) {
        return 1u;
    }
    for (std::uint32_t bank = ucStartBank; bank <= ucEndBank; ++bank) {
        (void)Fapi_setActiveFlashBank(static_cast<Fapi_FlashBankType>(bank));
        (void)Fapi_enableMainBankSectors(static_cast<std::uint16_t>(ALL_SECTORS));
        if (WaitForFsm() != 0u) {
            return 1u;
        }
    }
    g_ulBankInitialized = 1u;
    return 0u;
}

std::uint32_t Fapi_BlockErase(std::uint32_t ulAddr, std::uint32_t Size)
{
    const std::uint32_t flashEnd = BLInternalFlashSizeGet();
    if (ulAddr >= flashEnd || Size > flashEnd - ulAddr) {
        return BL_FLASH_ERR_RANGE;
    }
    const std::uint32_t first = first_row(ulAddr);
    const std::uint32_t last = last_row(first, ulAddr + Size);
    g_ucStartBank = static_cast<std::uint8_t>(flash_sector[first].bankNumber);
    g_ucEndBank = static_cast<std::uint8_t>(flash_sector[last].bankNumber);

    if (Fapi_Init(g_ucStartBank, g_ucEndBank) != 0u) {
        return BL_FLASH_ERR_INIT;
    }
    for (std::uint32_t i = first; i <= last; ++i) {
        if (Fapi_issueAsyncCommandWithAddress(Fapi_EraseSector,
                                              static_cast<std::uint32_t *>(flash_sector[i].start)) !=
            Fapi_Status_Success) {
            return BL_FLASH_ERR_REFUSED;
        }
        if (WaitForFsm() != 0u) {
            return BL_FLASH_ERR_FSM;
        }
    }
    return 0u;
}

std::uint32_t Fapi_BlockProgram(std::uint32_t Flash_Address, std::uint32_t Data_Address,
                                std::uint32_t SizeInBytes)
{
    if (g_ulBankInitialized != 1u && Fapi_Init(g_ucStartBank, g_ucEndBank) != 0u) {
        return BL_FLASH_ERR_INIT;
    }
    std::uint32_t remaining = SizeInBytes;
    while (remaining != 0u) {
        const std::uint32_t chunk = (remaining < PROGRAM_CHUNK) ? remaining : PROGRAM_CHUNK;
        if (Fapi_issueProgrammingCommand(pointer_to<std::uint32_t>(Flash_Address),
                                         pointer_to<std::uint8_t>(Data_Address),
                                         static_cast<std::uint8_t>(chunk), nullptr, 0u,
                                         Fapi_AutoEccGeneration) != Fapi_Status_Success) {
            return BL_FLASH_ERR_REFUSED;
        }
        if (WaitForFsm() != 0u) {
            return BL_FLASH_ERR_FSM;
        }
        if (!flash_holds(Flash_Address, Data_Address, chunk)) {
            return BL_FLASH_ERR_VERIFY;
        }
        Flash_Address += chunk;
        Data_Address += chunk;
        remaining -= chunk;
    }
    return 0u;
}

std::uint32_t Fapi_ImageBegin(IMAGE_WRITE *psImage, std::uint32_t ulAddr, std::uint32_t ulSize)
{
    psImage->start = ulAddr;
    psImage->erasedEnd = 0u;
    psImage->failedAt = ulAddr;
    for (std::uint8_t &b : psImage->firstWord) {
        b = 0xFFu;
    }
    if (BLInternalFlashStartAddrCheck(ulAddr, ulSize) == 0u) {
        return BL_FLASH_ERR_PLACEMENT;
    }
    const std::uint32_t result = Fapi_BlockErase(ulAddr, ulSize);
    if (result == 0u) {
        psImage->erasedEnd = row_end(last_row(first_row(ulAddr), ulAddr + ulSize));
    }
    return result;
}

std::uint32_t Fapi_ImageWrite(IMAGE_WRITE *psImage, std::uint32_t ulOffset, std::uint32_t ulDataAddr,
                              std::uint32_t ulLength)
{
    const std::uint32_t at = psImage->start + ulOffset;
    psImage->failedAt = at;
    // Never program flash that the image's erase did not cover.
    if (at >= psImage->erasedEnd) {
        return BL_FLASH_ERR_BEYOND;
    }
    const std::uint32_t room = psImage->erasedEnd - at;
    const std::uint32_t length = (ulLength < room) ? ulLength : room;
    if (ulOffset != 0u) {
        return Fapi_BlockProgram(at, ulDataAddr, length);
    }
    // The first field: its first word waits for the commit; the rest of the
    // image's first flash word goes in a command of its own.
    const std::uint8_t *data = pointer_to<const std::uint8_t>(ulDataAddr);
    const std::uint32_t held = (length < IMAGE_FIRST_WORD_BYTES) ? length : IMAGE_FIRST_WORD_BYTES;
    for (std::uint32_t i = 0u; i < held; ++i) {
        psImage->firstWord[i] = data[i];
    }
    const std::uint32_t headEnd = (length < PROGRAM_CHUNK) ? length : PROGRAM_CHUNK;
    const std::uint32_t result = Fapi_BlockProgram(at + held, ulDataAddr + held, headEnd - held);
    if (result != 0u || length == headEnd) {
        return result;
    }
    return Fapi_BlockProgram(at + PROGRAM_CHUNK, ulDataAddr + PROGRAM_CHUNK, length - PROGRAM_CHUNK);
}

std::uint32_t Fapi_ImageCommit(IMAGE_WRITE *psImage, std::uint32_t ulStatusAddr, std::uint32_t ulStatusData,
                               std::uint32_t ulStatusLength)
{
    // The whole image is in flash: its first word now makes it startable.
    psImage->failedAt = psImage->start;
    const std::uint32_t result =
        Fapi_BlockProgram(psImage->start, address_of(psImage->firstWord), IMAGE_FIRST_WORD_BYTES);
    if (result != 0u) {
        return result;
    }
    psImage->failedAt = ulStatusAddr;
    return Fapi_BlockProgram(ulStatusAddr, ulStatusData, ulStatusLength);
}

std::uint32_t Fapi_UpdateStatusProgram(std::uint32_t Flash_Start_Address,
                                       std::uint32_t Data_Start_Address,
                                       std::uint32_t Size_In_Bytes)
{
    if (Size_In_Bytes == 0u) {
        return 0u; // nothing to program; the library would refuse an empty command
    }
    // One command only: up to 31 bytes whole, anything longer as its first 16.
    const std::uint32_t chunk = (Size_In_Bytes < PROGRAM_CHUNK) ? Size_In_Bytes : 16u;
    if (Fapi_issueProgrammingCommand(pointer_to<std::uint32_t>(Flash_Start_Address),
                                     pointer_to<std::uint8_t>(Data_Start_Address),
                                     static_cast<std::uint8_t>(chunk), nullptr, 0u,
                                     Fapi_AutoEccGeneration) != Fapi_Status_Success) {
        return BL_FLASH_ERR_REFUSED;
    }
    if (WaitForFsm() != 0u) {
        return BL_FLASH_ERR_FSM;
    }
    return 0u;
}

std::uint32_t Flash_Program_Check(std::uint32_t Program_Start_Address,
                                  std::uint32_t Source_Start_Address, std::uint32_t No_Of_Bytes)
{
    const volatile std::uint32_t *stored = pointer_to<const volatile std::uint32_t>(Program_Start_Address);
    const volatile std::uint32_t *wanted = pointer_to<const volatile std::uint32_t>(Source_Start_Address);
    // Whole words only: a remainder of 1 to 3 bytes is not compared.
    while (No_Of_Bytes >= 4u) {
        if (*stored != *wanted) {
            return 1u;
        }
        ++stored;
        ++wanted;
        No_Of_Bytes -= 4u;
    }
    return 0u;
}

std::uint32_t Flash_Erase_Check(std::uint32_t Start_Address, std::uint32_t Bytes)
{
    const volatile std::uint32_t *word = pointer_to<const volatile std::uint32_t>(Start_Address);
    std::uint32_t result = 0u;
    for (std::uint32_t i = 0u; i < Bytes / 4u; ++i) {
        if (word[i] != ERASED_WORD) {
            result = 2u;
        }
    }
    return result;
}

// Copies Size_In_Bytes from Data_Start_Address (the source) to the buffer at
// Flash_Start_Address (the destination), through the library's read path.
std::uint32_t Fapi_BlockRead(std::uint32_t Flash_Start_Address, std::uint32_t Data_Start_Address,
                             std::uint32_t Size_In_Bytes)
{
    while (Size_In_Bytes != 0u) {
        const std::uint32_t chunk = (Size_In_Bytes < READ_CHUNK) ? Size_In_Bytes : READ_CHUNK;
        (void)Fapi_doMarginReadByByte(pointer_to<std::uint8_t>(Data_Start_Address),
                                      pointer_to<std::uint8_t>(Flash_Start_Address), chunk,
                                      Fapi_NormalRead);
        Flash_Start_Address += chunk;
        Data_Start_Address += chunk;
        Size_In_Bytes -= chunk;
    }
    return 0u;
}

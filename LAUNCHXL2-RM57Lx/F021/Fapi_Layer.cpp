// Kestrel's flash library layer: turns the flash API calls into commands of the
// flash module controller's state machine. Linked into the RAM-resident
// section, so it may run while the flash is busy; it calls nothing in flash.
#include "F021.h"

#include <cstdint>

#include "HL_reg_map.h"

static_assert(Fapi_ProgramData == FLASH_FSM_CMD_PROGRAM, "program command code");
static_assert(Fapi_EraseSector == FLASH_FSM_CMD_ERASE_SECTOR, "erase command code");
static_assert(Fapi_ClearStatus == FLASH_FSM_CMD_CLEAR_STATUS, "clear status command code");
static_assert(FAPI_FLASH_WORD_BYTES == FLASH_WORD_BYTES, "one flash word per programming command");
static_assert(FAPI_FLASH_WORD_BYTES == sizeof(flashWBASE_t::FwpWrite), "the data registers hold a flash word");
static_assert(FAPI_BANK_COUNT - 1u <= FLASH_FMAC_BANK, "every bank number fits Fmac");

namespace {

std::uint32_t address_of(const void *p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

bool fsm_busy()
{
    return (flashWREG->FmStat & FLASH_FMSTAT_BUSY) != 0u;
}

// The command registers take writes only while FsmWrEna holds the key.
void fsm_unlock()
{
    flashWREG->FsmWrEna = FLASH_FSM_WR_ENA_KEY;
}

void fsm_lock()
{
    flashWREG->FsmWrEna = FLASH_FSM_WR_DISA_KEY;
}

void fsm_execute(std::uint32_t command)
{
    flashWREG->FsmCommand = command;
    flashWREG->FsmExecute = FLASH_FSM_EXECUTE_KEY;
}

// Result bits of an earlier command stay until cleared; a new command starts clean.
void fsm_clear_status()
{
    fsm_execute(FLASH_FSM_CMD_CLEAR_STATUS);
}

} // namespace

extern "C" Fapi_StatusType Fapi_initializeFlashBanks(std::uint32_t u32HclkFrequency)
{
    if (u32HclkFrequency == 0u || u32HclkFrequency > FAPI_MAX_HCLK_MHZ) {
        return Fapi_Error_InvalidHclkValue;
    }
    // The state machine cannot be set up under a running command.
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    fsm_unlock();
    fsm_clear_status();
    fsm_lock();
    return Fapi_Status_Success;
}

extern "C" Fapi_StatusType Fapi_setActiveFlashBank(Fapi_FlashBankType oNewFlashBank)
{
    const std::uint32_t bank = static_cast<std::uint32_t>(oNewFlashBank);
    if (bank >= FAPI_BANK_COUNT) {
        return Fapi_Error_InvalidBank;
    }
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    flashWREG->Fmac = (flashWREG->Fmac & ~FLASH_FMAC_BANK) | bank;
    return Fapi_Status_Success;
}

extern "C" Fapi_StatusType Fapi_enableMainBankSectors(std::uint16_t u16SectorsEnables)
{
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    flashWREG->Fbse = u16SectorsEnables & FLASH_FBSE_BSE;
    return Fapi_Status_Success;
}

extern "C" Fapi_StatusType Fapi_issueAsyncCommandWithAddress(Fapi_FlashStateCommandsType oCommand,
                                                             std::uint32_t *pu32StartAddress)
{
    if (oCommand != Fapi_EraseSector) {
        return Fapi_Error_InvalidCommand;
    }
    const std::uint32_t address = address_of(pu32StartAddress);
    if (address >= FAPI_MAIN_FLASH_END) {
        return Fapi_Error_InvalidAddress;
    }
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    fsm_unlock();
    fsm_clear_status();
    flashWREG->Faddr = address;
    fsm_execute(static_cast<std::uint32_t>(oCommand));
    fsm_lock();
    return Fapi_Status_Success;
}

extern "C" Fapi_StatusType Fapi_issueProgrammingCommand(std::uint32_t *pu32StartAddress,
                                                        std::uint8_t *pu8DataBuffer,
                                                        std::uint8_t u8DataBufferSizeInBytes,
                                                        std::uint8_t *pu8EccBuffer,
                                                        std::uint8_t u8EccBufferSizeInBytes,
                                                        Fapi_FlashProgrammingCommandsType oMode)
{
    if (oMode != Fapi_AutoEccGeneration) {
        return Fapi_Error_FeatureNotAvailable;
    }
    if (pu8DataBuffer == nullptr) {
        return Fapi_Error_NullPointer;
    }
    // The controller makes the ECC itself; a buffer of our own would be ignored.
    if (pu8EccBuffer != nullptr || u8EccBufferSizeInBytes != 0u) {
        return Fapi_Error_AsyncIncorrectEccBufferLength;
    }
    const std::uint32_t address = address_of(pu32StartAddress);
    const std::uint32_t count = u8DataBufferSizeInBytes;
    if (address >= FAPI_MAIN_FLASH_END) {
        return Fapi_Error_InvalidAddress;
    }
    // The bytes must lie inside one aligned flash word.
    if (count == 0u || (address % FAPI_FLASH_WORD_BYTES) + count > FAPI_FLASH_WORD_BYTES) {
        return Fapi_Error_AsyncIncorrectDataBufferLength;
    }
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    fsm_unlock();
    fsm_clear_status();
    flashWREG->Faddr = address;
    flashWREG->FwpCount = count;
    // Pack the bytes little endian, byte 0 first, into the data registers: a
    // whole word at a time, then the bytes of a last partial word.
    const std::uint8_t *bytes = pu8DataBuffer;
    std::uint32_t i = 0u;
    for (; i + 4u <= count; i += 4u) {
        flashWREG->FwpWrite[i / 4u] = static_cast<std::uint32_t>(bytes[i]) |
                                      (static_cast<std::uint32_t>(bytes[i + 1u]) << 8u) |
                                      (static_cast<std::uint32_t>(bytes[i + 2u]) << 16u) |
                                      (static_cast<std::uint32_t>(bytes[i + 3u]) << 24u);
    }
    if (i < count) {
        std::uint32_t word = 0u;
        for (std::uint32_t k = 0u; i + k < count; ++k) {
            word |= static_cast<std::uint32_t>(bytes[i + k]) << (8u * k);
        }
        flashWREG->FwpWrite[i / 4u] = word;
    }
    fsm_execute(FLASH_FSM_CMD_PROGRAM);
    fsm_lock();
    return Fapi_Status_Success;
}

extern "C" Fapi_StatusType Fapi_doMarginReadByByte(std::uint8_t *pu8StartAddress,
                                                   std::uint8_t *pu8ReadBuffer,
                                                   std::uint32_t u32Length,
                                                   Fapi_FlashReadMarginModeType oReadMode)
{
    if (oReadMode != Fapi_NormalRead) {
        return Fapi_Error_InvalidReadMode;
    }
    if (pu8ReadBuffer == nullptr) {
        return Fapi_Error_NullPointer;
    }
    // Flash cannot be read while the state machine works on it.
    if (fsm_busy()) {
        return Fapi_Status_FsmBusy;
    }
    // Byte loads through a volatile pointer: one flash read each, never a
    // library copy routine (which lives in flash).
    const volatile std::uint8_t *source = pu8StartAddress;
    for (std::uint32_t i = 0u; i < u32Length; ++i) {
        pu8ReadBuffer[i] = source[i];
        (void)Fapi_serviceWatchdogTimer();
    }
    return Fapi_Status_Success;
}

// Kestrel's own flash library layer: the flash API calls the bootloader makes,
// with the library's names, C linkage, types and enumerator values, so that
// the chip maker's library can be linked in its place (KESTREL_FLASH_LIBRARY).
//
// Our layer drives the flash module controller at 0xFFF87000 through the
// protocol described beside flashWBASE_t in HL_reg_map.h: every command first
// clears the FSM's result bits, then writes Faddr (and FwpCount/FwpWrite for
// programming) and FsmCommand, and starts it with the execute key, all with
// FsmWrEna unlocked. Commands return as soon as the FSM has started; callers
// poll FmStat for the end. Everything here runs from RAM and touches no flash
// while a command runs.
#ifndef F021_H
#define F021_H

#include <cstdint>

typedef enum {
    Fapi_Status_Success = 0,
    Fapi_Status_FsmBusy,
    Fapi_Status_FsmReady,
    Fapi_Error_Fail,
    Fapi_Error_NullPointer,
    Fapi_Error_InvalidCommand,
    Fapi_Error_InvalidEccAddress,
    Fapi_Error_OtpChecksumMismatch,
    Fapi_Error_InvalidHclkValue,
    Fapi_Error_InvalidBank,
    Fapi_Error_InvalidAddress,
    Fapi_Error_InvalidReadMode,
    Fapi_Error_AsyncIncorrectDataBufferLength,
    Fapi_Error_AsyncIncorrectEccBufferLength,
    Fapi_Error_AsyncDataEccBufferLengthMismatch,
    Fapi_Error_FeatureNotAvailable
} Fapi_StatusType;

typedef enum {
    Fapi_FlashBank0 = 0,
    Fapi_FlashBank1 = 1,
    Fapi_FlashBank2 = 2,
    Fapi_FlashBank3 = 3,
    Fapi_FlashBank4 = 4,
    Fapi_FlashBank5 = 5,
    Fapi_FlashBank6 = 6,
    Fapi_FlashBank7 = 7
} Fapi_FlashBankType;

// Command codes as the FSM takes them in FsmCommand.
typedef enum {
    Fapi_ProgramData = 0x0002,
    Fapi_EraseSector = 0x0006,
    Fapi_EraseBank = 0x0008,
    Fapi_ValidateSector = 0x000E,
    Fapi_ClearStatus = 0x0010,
    Fapi_ProgramResume = 0x0014,
    Fapi_EraseResume = 0x0016,
    Fapi_ClearMore = 0x0018
} Fapi_FlashStateCommandsType;

typedef enum {
    Fapi_AutoEccGeneration = 0, // the controller computes the ECC of the data
    Fapi_DataOnly = 1,
    Fapi_EccOnly = 2,
    Fapi_DataAndEcc = 3
} Fapi_FlashProgrammingCommandsType;

typedef enum {
    Fapi_NormalRead = 0x0,
    Fapi_RM0 = 0x1,
    Fapi_RM1 = 0x2
} Fapi_FlashReadMarginModeType;

// Main flash as this layer knows it: two banks of 2 MiB from address 0.
constexpr std::uint32_t FAPI_MAIN_FLASH_END = 0x00400000u;
constexpr std::uint32_t FAPI_BANK_COUNT = 2u;
constexpr std::uint32_t FAPI_MAX_HCLK_MHZ = 150u;
// Bytes one programming command may carry: one flash word of the bank.
constexpr std::uint32_t FAPI_FLASH_WORD_BYTES = 32u;

extern "C" {

// Library set-up for the given HCLK in MHz; fails while a command runs.
Fapi_StatusType Fapi_initializeFlashBanks(std::uint32_t u32HclkFrequency);
// The bank whose sector enables the next Fapi_enableMainBankSectors sets.
Fapi_StatusType Fapi_setActiveFlashBank(Fapi_FlashBankType oNewFlashBank);
// One bit per sector of the active bank; a set bit allows erase and program.
Fapi_StatusType Fapi_enableMainBankSectors(std::uint16_t u16SectorsEnables);
// Starts an address command (this layer implements Fapi_EraseSector).
Fapi_StatusType Fapi_issueAsyncCommandWithAddress(Fapi_FlashStateCommandsType oCommand,
                                                  std::uint32_t *pu32StartAddress);
// Starts programming 1 to 32 bytes that lie inside one 32-byte flash word
// (this layer implements Fapi_AutoEccGeneration without an ECC buffer).
Fapi_StatusType Fapi_issueProgrammingCommand(std::uint32_t *pu32StartAddress,
                                             std::uint8_t *pu8DataBuffer,
                                             std::uint8_t u8DataBufferSizeInBytes,
                                             std::uint8_t *pu8EccBuffer,
                                             std::uint8_t u8EccBufferSizeInBytes,
                                             Fapi_FlashProgrammingCommandsType oMode);
// Copies bytes out of flash (this layer implements Fapi_NormalRead).
Fapi_StatusType Fapi_doMarginReadByByte(std::uint8_t *pu8StartAddress, std::uint8_t *pu8ReadBuffer,
                                        std::uint32_t u32Length,
                                        Fapi_FlashReadMarginModeType oReadMode);

// Supplied by the library's user (Boot/Fapi_UserDefinedFunctions.cpp).
Fapi_StatusType Fapi_serviceWatchdogTimer(void);
Fapi_StatusType Fapi_setupEepromSectorEnable(void);
Fapi_StatusType Fapi_setupBankSectorEnable(void);

} // extern "C"

#endif // F021_H

// Flash geometry queries, the image placement check and the flash block
// operations (erase, program, read back, verify). All of them run from RAM.
#ifndef BL_FLASH_H
#define BL_FLASH_H

#include <cstdint>

#include "flash_defines.h"

// Non-zero results of Fapi_BlockErase, Fapi_BlockProgram and
// Fapi_UpdateStatusProgram; 0 is success.
constexpr std::uint32_t BL_FLASH_ERR_INIT    = 1u; // the flash library did not initialise
constexpr std::uint32_t BL_FLASH_ERR_RANGE   = 2u; // the range starts or ends outside the flash
constexpr std::uint32_t BL_FLASH_ERR_REFUSED = 3u; // the library refused the command
constexpr std::uint32_t BL_FLASH_ERR_FSM     = 4u; // the command ended with error bits in FmStat
constexpr std::uint32_t BL_FLASH_ERR_VERIFY  = 5u; // flash differs from the data after programming

extern std::uint8_t g_ucStartBank;
extern std::uint8_t g_ucEndBank;
extern std::uint32_t g_ulBankInitialized;

std::uint32_t BLInternalFlashFirstSectorSizeGet(void);
std::uint32_t BLInternalFlashSizeGet(void);
std::uint32_t BLInternalFlashStartAddrCheck(std::uint32_t ulAddr, std::uint32_t ulImgSize);

std::uint32_t Fapi_Init(std::uint32_t ucStartBank, std::uint32_t ucEndBank);
std::uint32_t Fapi_BlockErase(std::uint32_t ulAddr, std::uint32_t Size);
std::uint32_t Fapi_BlockProgram(std::uint32_t Flash_Address, std::uint32_t Data_Address,
                                std::uint32_t SizeInBytes);
std::uint32_t Fapi_UpdateStatusProgram(std::uint32_t Flash_Start_Address,
                                       std::uint32_t Data_Start_Address,
                                       std::uint32_t Size_In_Bytes);
std::uint32_t Flash_Program_Check(std::uint32_t Program_Start_Address,
                                  std::uint32_t Source_Start_Address, std::uint32_t No_Of_Bytes);
std::uint32_t Flash_Erase_Check(std::uint32_t Start_Address, std::uint32_t Bytes);
std::uint32_t Fapi_BlockRead(std::uint32_t Flash_Start_Address, std::uint32_t Data_Start_Address,
                             std::uint32_t Size_In_Bytes);

#endif // BL_FLASH_H

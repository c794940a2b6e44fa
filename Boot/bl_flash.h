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
// Non-zero results of the image writer besides those above.
constexpr std::uint32_t BL_FLASH_ERR_PLACEMENT = 6u; // the range check refused the image
constexpr std::uint32_t BL_FLASH_ERR_BEYOND    = 7u; // the data start behind the erased sectors

// The image's first 64-bit word (one ECC unit of the flash): the image writer
// holds it back until the commit, so an image that never completed stays
// erased there and is never started.
constexpr std::uint32_t IMAGE_FIRST_WORD_BYTES = 8u;

// One image being written while it arrives; its writer keeps it for the length
// of one transfer.
typedef struct ImageWrite {
    std::uint32_t start;     // flash address of the image's first byte
    std::uint32_t erasedEnd; // first byte behind the sectors erased for it; 0 before
    std::uint32_t failedAt;  // flash address of the step that failed last
    std::uint8_t firstWord[IMAGE_FIRST_WORD_BYTES]; // held back until the commit
} IMAGE_WRITE;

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
// The image writer. Begin: check the placement of `ulSize` bytes at `ulAddr`
// and erase the sectors the range touches. Write: program one data field at
// `ulOffset` from the image's start, cut at the end of the erased sectors,
// holding the first word back. Commit: program the first word, then the
// status block. Each returns 0 or a BL_FLASH_ERR_ result and then sets
// psImage->failedAt.
std::uint32_t Fapi_ImageBegin(IMAGE_WRITE *psImage, std::uint32_t ulAddr, std::uint32_t ulSize);
std::uint32_t Fapi_ImageWrite(IMAGE_WRITE *psImage, std::uint32_t ulOffset, std::uint32_t ulDataAddr,
                              std::uint32_t ulLength);
std::uint32_t Fapi_ImageCommit(IMAGE_WRITE *psImage, std::uint32_t ulStatusAddr, std::uint32_t ulStatusData,
                               std::uint32_t ulStatusLength);

std::uint32_t Fapi_UpdateStatusProgram(std::uint32_t Flash_Start_Address,
                                       std::uint32_t Data_Start_Address,
                                       std::uint32_t Size_In_Bytes);
std::uint32_t Flash_Program_Check(std::uint32_t Program_Start_Address,
                                  std::uint32_t Source_Start_Address, std::uint32_t No_Of_Bytes);
std::uint32_t Flash_Erase_Check(std::uint32_t Start_Address, std::uint32_t Bytes);
std::uint32_t Fapi_BlockRead(std::uint32_t Flash_Start_Address, std::uint32_t Data_Start_Address,
                             std::uint32_t Size_In_Bytes);

#endif // BL_FLASH_H

// The callbacks that the flash library expects its user to supply. They run
// from RAM beside the library and touch only the flash module controller.
#include "F021.h"
#include "HL_reg_map.h"

// No watchdog runs in the bootloader, so there is nothing to service.
extern "C" Fapi_StatusType Fapi_serviceWatchdogTimer(void)
{
    return Fapi_Status_Success;
}

// Enables every sector of the active bank and clears the FSM's sector registers 1 and 2.
extern "C" Fapi_StatusType Fapi_setupEepromSectorEnable(void)
{
    flashWREG->Fbse = FLASH_FBSE_BSE;
    flashWREG->FsmSector1 = 0u;
    flashWREG->FsmSector2 = 0u;
    return Fapi_Status_Success;
}

// Forgets which sectors the FSM reported erased, then enables every sector.
extern "C" Fapi_StatusType Fapi_setupBankSectorEnable(void)
{
    flashWREG->FsmSector &= ~FLASH_FSMSECTOR_SECT_ERASED;
    flashWREG->Fbse = FLASH_FBSE_BSE;
    return Fapi_Status_Success;
}

// Operator menu on SCI1 and the busy-wait pause.
#include "bl_uart.h"

#include "HL_sci.h"
#include "bl_config.h"
#include "bl_flash.h"
#include "bl_ymodem.h"
#include "main.h"
#include "sci_common.h"
#include "uartstdio.h"

std::uint32_t JumpAddress;
unsigned char tab_1024[1024];

namespace {

constexpr std::uint32_t ERASED_WORD = 0xFFFFFFFFu;
constexpr std::uint32_t TEST_ERASE_LENGTH = 0x20000u;
constexpr std::uint32_t TEST_PROGRAM_LENGTH = 0x400u;
constexpr int TEST_CYCLES = 10;
constexpr std::uint32_t TEST_PAUSE = 10000000u;
constexpr char UPLOAD_FILE_NAME[] = "UploadedApplicationImage.bin";

const char *const MENU_TEXTS[] = {
    "\r\n================== Main Menu ==========================\r\n",
    "  1. Download Application Image To the Internal Flash \r\n",
    "  2. Upload The Application Image From the Internal Flash \r\n",
    "  3. Execute The Application Code \r\n",
    "  4. Get Bootloader Version \r\n",
    "\r\n",
    "  9. Test Flash Write\r\n",
    "=======================================================\r\n\n",
};

const unsigned char *text(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

const volatile std::uint32_t *flash_words(std::uint32_t address)
{
    return reinterpret_cast<const volatile std::uint32_t *>(address);
}

} // namespace

std::uint32_t CheckApplicationPresent(void)
{
    if (*flash_words(APP_START_ADDRESS) == ERASED_WORD) {
        uPrintf(text("No application to start: the application region is erased.\r\n"));
        return 0u;
    }
    return 1u;
}

void UpdaterUART(void)
{
    for (;;) {
        for (const char *line : MENU_TEXTS) {
            uPrintf(text(line));
        }
        const unsigned char key = UART_getKey(SCI1);
        switch (key) {
        case '1':
            UART_Download();
            break;
        case '2':
            UART_Upload();
            break;
        case '3':
            if (CheckApplicationPresent() != 0u) {
                uPrintf(text("The application is running now !! \n\r\n\r"));
                JumpAddress = APP_START_ADDRESS;
                reinterpret_cast<void (*)(void)>(JumpAddress)();
            }
            break;
        case '4':
            get_software_Version();
            break;
        case '9':
            test_falsh_write();
            break;
        default:
            uPrintf(text("Invalid Number !! \n\r\n\r"));
            break;
        }
    }
}

void UART_Download(void)
{
    int Size = 0;
    uPrintf(text("\n\r Waiting for the file to be sent ... "));
    uPrintf(text("\n\r Use Transfer->Send File and Ymodem Protocol from HyperTerminal \n\r"));
    Size = Ymodem_Receive(SCI1, tab_1024);
    if (Size > 0) {
        // What the flash holds now, not the RAM image.
        const volatile std::uint32_t *updateInfo = flash_words(g_ulUpdateStatusAddr);
        uPrintf(text("\n\r The application image has been programmed successfully!\n\r"));
        uPrintf(text("---------------------------\n\r"));
        uPrintf(text(" Name: %s\r\n"), fileName);
        uPrintf(text(" Size: %d Bytes\r\n"), Size);
        uPrintf(text("---------------------------\n\r"));
        uPrintf(text(" Status: %08X\r\n"), updateInfo[0]);
        uPrintf(text(" Start : %08X\r\n"), updateInfo[1]);
        uPrintf(text(" Size  : %08X\r\n"), updateInfo[2]);
        uPrintf(text("---------------------------\n\n\n\n\r"));
    } else {
        uPrintf(text("\n\rFailed to receive the file!\n\r"));
    }
}

void UART_Upload(void)
{
    std::uint32_t status = 0;
    const volatile std::uint32_t *updateInfo = flash_words(g_ulUpdateStatusAddr);
    const std::uint32_t imageAddress = updateInfo[1];
    const std::uint32_t imageSize = updateInfo[2];

    // Send only what the status block describes as an image in the application region.
    if (updateInfo[0] != UPDATE_VALID_MARK || imageAddress != APP_START_ADDRESS
        || BLInternalFlashStartAddrCheck(imageAddress, imageSize) == 0u) {
        uPrintf(text("\n\rNo valid application image in flash: nothing to upload.\n\r"));
        return;
    }

    uPrintf(text("\n\n\rSelect Receive File and Ymodem protocol in the drop-down menu... (press any key to abort)\n\r"));
    if (UART_getKey(SCI1) != CRC16) {
        uPrintf(text("\r\n\nAborted by user.\n\r"));
        return;
    }
    status = Ymodem_Transmit(SCI1, reinterpret_cast<const std::uint8_t *>(imageAddress),
                             UPLOAD_FILE_NAME, imageSize);
    if (status != 0u) {
        uPrintf(text("\n\rError occured while transmitting\n\r"));
    } else {
        uPrintf(text("\n\rApplication image has been transmitted successfully \n\n\n\r"));
    }
}

void get_software_Version(void)
{
    uPrintf(text("\n\r The BootLoader Version: V1.0 \n\r"));
}

void test_falsh_write(void)
{
    const std::uint32_t FlashDestination = APP_START_ADDRESS;
    const std::uint32_t dataLength = TEST_ERASE_LENGTH;
    int oReturnCheck = 0;
    unsigned char buf[TEST_PROGRAM_LENGTH];
    for (std::uint32_t n = 0; n < TEST_PROGRAM_LENGTH; ++n) {
        buf[n] = static_cast<unsigned char>(n); // any pattern serves
    }

    uPrintf(text("Address:%08X, size:%08X\n\r"), FlashDestination, dataLength);
    for (int i = 0; i < TEST_CYCLES; ++i) {
        // A failed step is reported and the cycle goes on.
        uPrintf(text("Flash Start Addr Check\r\n"));
        if (BLInternalFlashStartAddrCheck(FlashDestination, dataLength) == 0u) {
            uPrintf(text("BLInternalFlashStartAddrCheck: AbortHeader\n\r"));
        }
        uPrintf(text("Fapi_BlockErase\n\r"));
        oReturnCheck = static_cast<int>(Fapi_BlockErase(FlashDestination, dataLength));
        if (oReturnCheck != 0) {
            uPrintf(text("Fapi_BlockErase: AbortHeader\n\r"));
        }
        uPrintf(text("Fapi_BlockProgram\n\r"));
        oReturnCheck = static_cast<int>(Fapi_BlockProgram(
            FlashDestination, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf)),
            TEST_PROGRAM_LENGTH));
        if (oReturnCheck != 0) {
            uPrintf(text("Fapi_BlockProgram: AbortHeader\n\r"));
        }
        delay(TEST_PAUSE);
    }
}

void delay(std::uint32_t delayval)
{
    // Test, then decrement; the empty asm hides the counter from the optimiser,
    // so the loop makes exactly delayval passes.
    while (delayval-- != 0u) {
        asm volatile("" : "+r"(delayval));
    }
}

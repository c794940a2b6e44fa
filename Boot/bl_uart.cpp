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
constexpr std::uint32_t UNBOUNDED_BYTES = 0xFFFFFFFFu;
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

// An application begins with its vector table: the entry at APP_START_ADDRESS
// is a branch (B, always) or a load of the PC relative to the PC
// (LDR PC, [PC, #+/-imm12]).
bool is_vector_entry(std::uint32_t word)
{
    constexpr std::uint32_t B_MASK = 0xFF000000u, B_ALWAYS = 0xEA000000u;
    constexpr std::uint32_t LDR_PC_MASK = 0xFF7FF000u, LDR_PC_PC = 0xE51FF000u; // bit 23: offset up
    return (word & B_MASK) == B_ALWAYS || (word & LDR_PC_MASK) == LDR_PC_PC;
}

// A download holds the image's first 64-bit word back until the whole file is
// in flash: behind an erased first word, anything programmed in the rest of
// the first data field is what an unfinished download left.
bool rest_of_first_field_erased()
{
    const volatile std::uint32_t *words = flash_words(APP_START_ADDRESS);
    for (std::uint32_t i = IMAGE_FIRST_WORD_BYTES / 4u; i < PACKET_SIZE / 4u; ++i) {
        if (words[i] != ERASED_WORD) {
            return false;
        }
    }
    return true;
}

// Waits until the peer has stopped sending, dropping what it sends (bounded).
void drain_line()
{
    (void)UART_drainInput(SCI1, LINE_QUIET_POLLS, LINE_DRAIN_MAX_BYTES);
}

void print_receive_failure(const YmodemRxOutcome &o)
{
    switch (o.reason) {
    case RxEmptyBatch: uPrintf(text("The batch carried no file.\n\r")); break;
    case RxNoSize: uPrintf(text("The header gives no file size (0 or not a number).\n\r")); break;
    case RxTooLarge:
        // The largest image the range check accepts at APP_START_ADDRESS.
        uPrintf(text("The file is larger than the application region (%d bytes at most).\n\r"),
                BLInternalFlashSizeGet() - APP_START_ADDRESS);
        break;
    case RxElfFile:
        uPrintf(text("The file is an ELF file: send the raw binary image (objcopy -O binary).\n\r"));
        break;
    case RxErasedStart:
        uPrintf(text("The file begins with an erased word (FFFFFFFF): an image begins with its vector table.\n\r"));
        break;
    case RxLongerThanSize: uPrintf(text("The file is longer than the size in its header.\n\r")); break;
    case RxEraseFailed: uPrintf(text("Flash erase failed at 0x%08X.\n\r"), o.address); break;
    case RxProgramFailed: uPrintf(text("Flash programming failed at 0x%08X.\n\r"), o.address); break;
    case RxTooManyErrors: uPrintf(text("Too many errors on the line.\n\r")); break;
    case RxEndedEarly:
        uPrintf(text("The sender ended the file early (%d of %d bytes).\n\r"), o.received, o.expected);
        break;
    case RxSenderSilent: uPrintf(text("The sender stopped sending.\n\r")); break;
    case RxNoHeader: uPrintf(text("The sender sends no file header: choose YMODEM, not XMODEM.\n\r")); break;
    case RxCancelled: uPrintf(text("Cancelled by the sender.\n\r")); break;
    case RxSecondFile: // comes with a stored file, reported with it
    case RxNone: break;
    }
}

void print_transmit_failure(std::uint32_t status)
{
    switch (status) {
    case YMODEM_TX_ABORTED: uPrintf(text("The receiver did not take the header.\n\r")); break;
    case YMODEM_TX_DATA_LOST: uPrintf(text("The receiver answered a data packet out of turn.\n\r")); break;
    case YMODEM_TX_NO_EOT: uPrintf(text("The receiver did not acknowledge the end of the file.\n\r")); break;
    case YMODEM_TX_CANCELLED: uPrintf(text("Cancelled by the receiver.\n\r")); break;
    case YMODEM_TX_SILENT: uPrintf(text("The receiver stopped answering.\n\r")); break;
    case YMODEM_TX_NO_BATCH_END:
        uPrintf(text("The receiver did not acknowledge the end of the batch.\n\r"));
        break;
    default: break;
    }
}

} // namespace

std::uint32_t CheckApplicationPresent(void)
{
    const std::uint32_t word = *flash_words(APP_START_ADDRESS);
    if (word == ERASED_WORD) {
        uPrintf(text(rest_of_first_field_erased()
                         ? "No application to start: the application region is erased.\r\n"
                         : "No application to start: the stored image is incomplete (a download did not finish); download it again.\r\n"));
        return 0u;
    }
    if (!is_vector_entry(word)) {
        uPrintf(text("No application to start: 0x00020020 holds no branch or load of the PC (%08X).\r\n"), word);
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
        // A person's key comes alone. One with more bytes right behind it is
        // part of a burst (a file sent raw, a sender that ignored a cancel,
        // noise): none of it is a command, all of it is dropped.
        if (UART_getChar(SCI1, KEY_ALONE_POLLS) >= 0) {
            const std::uint32_t dropped = 2u + UART_drainInput(SCI1, LINE_QUIET_POLLS, UNBOUNDED_BYTES);
            uPrintf(text("Ignored %d bytes that arrived together: press one key at a time.\r\n"), dropped);
            continue;
        }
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
    YmodemRxOutcome outcome;
    Size = Ymodem_Receive(SCI1, tab_1024, &outcome);
    // The sender may still be sending (a cancel sequence, a resent packet or
    // end-of-batch header), and a terminal program that ran it shows our text
    // only once it has stopped: wait for a quiet line, whatever the result.
    drain_line();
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
        if (outcome.reason == RxSecondFile) {
            uPrintf(text("The batch's second file was refused: only %s is stored; send one file at a time.\n\r"),
                    fileName);
        }
    } else {
        uPrintf(text("\n\rFailed to receive the file!\n\r"));
        print_receive_failure(outcome);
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
        drain_line();
        uPrintf(text("\n\rError occured while transmitting\n\r"));
        print_transmit_failure(status);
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

// YMODEM receiver (image into flash while it arrives) and sender (stored
// image back to the host), both polled on one SCI port.
#include "bl_ymodem.h"

#include <cstddef>
#include <cstring>

#include "bl_config.h"
#include "bl_flash.h"
#include "bl_uart.h"
#include "main.h"
#include "sci_common.h"
#include "ymodem_crc16.h"

unsigned char fileName[FILE_NAME_LENGTH];

namespace {

constexpr std::uint32_t HEADER_DELAY = 5000000u; // pause between a header's ACK and the "C"
constexpr unsigned char TAIL_FILL = 0x1Au;       // stands in for bytes behind the flash
static_assert(PACKET_SIZE >= FLASH_WORD_BYTES, "a data field fills the image's first flash word");

static_assert(PACKET_SIZE >= FILE_NAME_LENGTH + 1u + 10u, "a sent header fits its packet");

std::uint32_t address_of(const void *p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

void SendPacket(sciBASE_t *sci, const unsigned char *data, unsigned int packetNum)
{
    const std::uint32_t size = (packetNum == 0u) ? PACKET_SIZE : PACKET_1K_SIZE;
    const unsigned int block = packetNum & 0xFFu;
    UART_txByte(sci, (packetNum == 0u) ? SOH : STX);
    UART_txByte(sci, static_cast<int>(block));
    UART_txByte(sci, static_cast<int>(0xFFu - block));
    for (std::uint32_t i = 0; i < size; ++i) {
        UART_txByte(sci, data[i]);
    }
    const int crc = _cal_crc16_(data, static_cast<int>(size));
    UART_txByte(sci, (crc >> 8) & 0xFF);
    UART_txByte(sci, crc & 0xFF);
}

// ---- the packet reader

// What arrived where a packet should start, and how a started packet ended.
enum Arrival {
    ArrivedPacket,  // SOH or STX: stored at index 0, the field's size set; then whole and checked
    ArrivedEot,
    ArrivedCancel,  // CAN twice
    ArrivedNothing, // no byte within BYTE_TIMEOUT
    ArrivedOther,   // any other byte, or a CAN that another byte follows
    ArrivedCut,     // a packet whose next byte did not come within BYTE_TIMEOUT
    ArrivedDamaged, // a whole packet whose complement or CRC is wrong
};

Arrival read_packet_start(sciBASE_t *sci, unsigned char *packet, std::uint16_t &size)
{
    const int c = UART_getChar(sci, BYTE_TIMEOUT);
    if (c == SOH || c == STX) {
        packet[0] = static_cast<unsigned char>(c);
        size = (c == SOH) ? PACKET_SIZE : PACKET_1K_SIZE;
        return ArrivedPacket;
    }
    if (c == EOT) {
        return ArrivedEot;
    }
    if (c == CAN) {
        return (UART_getChar(sci, BYTE_TIMEOUT) == CAN) ? ArrivedCancel : ArrivedOther;
    }
    return (c < 0) ? ArrivedNothing : ArrivedOther;
}

// The rest of the packet behind its start byte: block number, complement,
// data field, CRC. ArrivedPacket when all of it arrived and it checks. `packet` is
// word-aligned: the bytes are stored a word at a time as each word fills,
// the start byte with the first (a quarter of the stores per character).
Arrival read_packet_rest(sciBASE_t *sci, unsigned char *packet, std::uint16_t size)
{
    unsigned char *const words = static_cast<unsigned char *>(__builtin_assume_aligned(packet, 4));
    const std::uint32_t end = size + PACKET_OVERHEAD;
    std::uint32_t word = packet[0];
    for (std::uint32_t i = 1; i < end; ++i) {
        const int c = UART_getChar(sci, BYTE_TIMEOUT);
        if (c < 0) {
            return ArrivedCut;
        }
        word |= static_cast<std::uint32_t>(c & 0xFF) << (8u * (i % 4u));
        if (i % 4u == 3u) {
            std::memcpy(words + (i - 3u), &word, sizeof word);
            word = 0u;
        }
    }
    for (std::uint32_t i = end & ~3u; i < end; ++i) {
        packet[i] = static_cast<unsigned char>(word >> (8u * (i % 4u)));
    }
    const bool checks = packet[1] + packet[2] == 0xFF
                        && _cal_crc16_(packet + PACKET_HEADER, size + PACKET_TRAILER) == 0;
    return checks ? ArrivedPacket : ArrivedDamaged;
}

// Whatever is left of a damaged packet would be met byte by byte as ten more
// errors: drop it before the packet is asked for again.
void purge_packet(sciBASE_t *sci)
{
    (void)UART_drainInput(sci, PACKET_PURGE_POLLS, LINE_DRAIN_MAX_BYTES);
}

// The CRC bytes as sent, which tell a repeated packet from another one.
std::uint16_t crc_of(const unsigned char *packet, std::uint32_t size)
{
    return static_cast<std::uint16_t>((packet[PACKET_HEADER + size] << 8) | packet[PACKET_HEADER + size + 1u]);
}

// ---- the header and the answers of the state machine

// Name and size text of a header's data field, read within the field only:
// the name into fileName (cut to 95 characters), the size text up to a NUL
// or a blank through Str2Int into *imageSize. True when the size text is valid.
bool take_header(const unsigned char *field, std::uint32_t size, int *imageSize)
{
    unsigned char fileSize[FILE_SIZE_LENGTH];
    std::uint32_t n = 0;
    while (n < size && field[n] != 0u) {
        if (n < FILE_NAME_LENGTH - 1u) {
            fileName[n] = field[n];
        }
        ++n;
    }
    fileName[(n < FILE_NAME_LENGTH - 1u) ? n : FILE_NAME_LENGTH - 1u] = 0u;
    std::uint32_t k = 0;
    for (std::uint32_t s = n + 1u; s < size && k < FILE_SIZE_LENGTH - 1u; ++s) {
        if (field[s] == 0u || field[s] == ' ') {
            break;
        }
        fileSize[k++] = field[s];
    }
    fileSize[k] = 0u;
    return Str2Int(fileSize, imageSize) != 0u;
}

// The reply to an accepted header: ACK once the erase is done, a pause, then
// "C" for the first data packet.
void answer_header(sciBASE_t *sci)
{
    UART_txByte(sci, ACK);
    delay(HEADER_DELAY);
    UART_txByte(sci, CRC16);
}

void cancel(sciBASE_t *sci)
{
    UART_txByte(sci, CAN);
    UART_txByte(sci, CAN);
}

// The whole file is in flash: its first word makes it startable, then the
// status block records it. False, with the reason, when either fails.
bool commit_file(IMAGE_WRITE *image, YmodemRxOutcome &out)
{
    if (Fapi_ImageCommit(image, g_ulUpdateStatusAddr, address_of(g_pulUpdateSuccess), g_ulUpdateBufferSize) != 0u) {
        out.reason = RxProgramFailed;
        out.address = image->failedAt;
        return false;
    }
    return true;
}

// The result for a reply that ends the transfer: silence and CAN say so,
// anything else is `otherwise`.
unsigned char failure_of(int reply, unsigned char otherwise)
{
    return (reply < 0) ? YMODEM_TX_SILENT : (reply == CAN) ? YMODEM_TX_CANCELLED : otherwise;
}

// Files refused at their first data field, before anything is programmed: an
// ELF file, and an image whose first word reads erased, which could never be
// started and, once stored, would look like a download that did not finish.
YmodemRxReason refused_start(const unsigned char *data)
{
    if (data[0] == 0x7Fu && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
        return RxElfFile;
    }
    if (data[0] == 0xFFu && data[1] == 0xFFu && data[2] == 0xFFu && data[3] == 0xFFu) {
        return RxErasedStart;
    }
    return RxNone;
}

} // namespace

// The state machine: reads packets through the reader, places the image
// through the flash module's image writer, and answers the sender.
int Ymodem_Receive(sciBASE_t *sci, unsigned char *buf, YmodemRxOutcome *outcome)
{
    alignas(4) unsigned char packet_data[PACKET_1K_SIZE + PACKET_OVERHEAD];
    unsigned char *const field = packet_data + PACKET_HEADER;
    IMAGE_WRITE image;
    std::uint16_t packet_size = 0;
    int packets_received = 0;
    int errors = 0;
    bool onlySilence = false;      // every counted error of the file: the sender gone silent
    int headerless = 0;            // whole data packets before any header
    int imageSize = 0;
    std::uint16_t headerCrc = 0;   // of the accepted header, to know a repeat of it
    std::uint16_t headerSize = 0;
    bool fileAccepted = false;     // a header with a name was accepted in this call
    bool fileDone = false;
    bool batchOn = true;
    Arrival arrival = ArrivedNothing;
    rcvstates state = AskHeader;
    YmodemRxOutcome scratch;
    YmodemRxOutcome &out = (outcome != nullptr) ? *outcome : scratch;
    out = YmodemRxOutcome{RxNone, 0u, 0u, 0u};

    std::memset(packet_data, 0, sizeof packet_data);
    g_pulUpdateSuccess[1] = APP_START_ADDRESS;

    while (batchOn) {
        fileDone = false;
        packets_received = 0;
        errors = 0;
        state = AskHeader;
        while (!fileDone) {
            switch (state) {
            case AskHeader:
                UART_txByte(sci, CRC16);
                state = WaitHeader;
                break;

            case WaitHeader:
                arrival = read_packet_start(sci, packet_data, packet_size);
                if (arrival == ArrivedPacket) {
                    state = GetPacketData;
                } else if (arrival == ArrivedEot) {
                    // Before the header's size has arrived, EOT is a damaged start
                    // byte or a sender that stopped early: a packet error.
                    const bool early = packets_received != 0 && out.received < out.expected;
                    state = early ? PacketErrors : EOTHeader;
                } else {
                    state = (arrival == ArrivedCancel) ? CANHeader : PacketErrors;
                }
                break;

            case EOTHeader:
                UART_txByte(sci, ACK);
                fileDone = true;
                break;

            case EndSession:
                UART_txByte(sci, ACK);
                fileDone = true;
                batchOn = false;
                break;

            case CANHeader:
                UART_txByte(sci, ACK);
                out.reason = RxCancelled;
                return 0;

            case AbortHeader:
                cancel(sci);
                return 0;

            case PacketErrors:
                // Errors count only once the file's header has been accepted.
                if (packets_received != 0) {
                    // A sender that stopped may have cut its last packet short;
                    // after that it sends nothing at all.
                    const bool silence = arrival == ArrivedNothing || (errors == 0 && arrival == ArrivedCut);
                    onlySilence = silence && (errors == 0 || onlySilence);
                    if (++errors >= MAX_ERRORS) {
                        out.reason = (arrival == ArrivedEot) ? RxEndedEarly
                                   : onlySilence             ? RxSenderSilent
                                                             : RxTooManyErrors;
                        state = AbortHeader;
                        break;
                    }
                }
                if (arrival != ArrivedNothing) {
                    purge_packet(sci);
                }
                UART_txByte(sci, CRC16);
                state = WaitHeader;
                break;

            case GetPacketData: {
                arrival = read_packet_rest(sci, packet_data, packet_size);
                if (arrival != ArrivedPacket) {
                    state = PacketErrors;
                    break;
                }
                const unsigned int expected = static_cast<unsigned int>(packets_received) & 0xFFu;
                const unsigned int previous = static_cast<unsigned int>(packets_received - 1) & 0xFFu;
                if (packet_data[1] != expected) {
                    if (packets_received == 1 && packet_data[1] == 0u && packet_size == headerSize
                        && crc_of(packet_data, packet_size) == headerCrc) {
                        // The header again before any data: our ACK was lost. The
                        // erase is done; answer as the first time.
                        answer_header(sci);
                    } else if (!fileAccepted && ++headerless >= MAX_HEADERLESS) {
                        // Whole data packets and never a header: an XMODEM sender,
                        // which would resend each for ever.
                        out.reason = RxNoHeader;
                        state = AbortHeader;
                        break;
                    } else {
                        // A repeat of the data packet just accepted means our ACK was
                        // lost: acknowledge it again but program nothing.
                        UART_txByte(sci, (packets_received >= 2 && packet_data[1] == previous) ? ACK : NAK);
                    }
                    state = WaitHeader;
                    break;
                }
                state = (packets_received == 0) ? Packet0 : DataPacket;
                ++packets_received;
                break;
            }

            case Packet0: {
                if (field[0] == 0u) {
                    state = EndSession;
                    break;
                }
                state = AbortHeader;
                // A second file would be erased over the first: refuse it, but
                // keep the first, which is whole (its EOT came after its size).
                if (fileAccepted) {
                    const bool kept = commit_file(&image, out);
                    cancel(sci);
                    if (!kept) {
                        return 0;
                    }
                    out.reason = RxSecondFile;
                    return imageSize;
                }
                const bool sizeValid = take_header(field, packet_size, &imageSize);
                const std::uint32_t size = static_cast<std::uint32_t>(imageSize);
                g_pulUpdateSuccess[2] = size;
                out.expected = size;
                // Without a size nothing could tell a complete file: refuse it
                // before the stored application is erased.
                if (!sizeValid || size == 0u) {
                    out.reason = RxNoSize;
                    break;
                }
                const std::uint32_t begun = Fapi_ImageBegin(&image, APP_START_ADDRESS, size);
                if (begun != 0u) {
                    out.reason = (begun == BL_FLASH_ERR_PLACEMENT) ? RxTooLarge : RxEraseFailed;
                    out.address = image.failedAt;
                    break;
                }
                fileAccepted = true;
                headerSize = packet_size;
                headerCrc = crc_of(packet_data, packet_size);
                answer_header(sci);
                state = WaitHeader;
                break;
            }

            case DataPacket: {
                state = AbortHeader;
                out.reason = (out.received == 0u) ? refused_start(field) : RxNone;
                if (out.reason != RxNone) {
                    break;
                }
                std::memcpy(buf, field, packet_size);
                const std::uint32_t written = Fapi_ImageWrite(&image, out.received, address_of(buf), packet_size);
                if (written != 0u) {
                    out.reason = (written == BL_FLASH_ERR_BEYOND) ? RxLongerThanSize : RxProgramFailed;
                    out.address = image.failedAt;
                    break;
                }
                out.received += packet_size;
                UART_txByte(sci, ACK);
                state = WaitHeader;
                break;
            }
            }
        }
    }

    // A batch without a file erased nothing, so the status block stays as it is.
    if (!fileAccepted) {
        out.reason = RxEmptyBatch;
        return 0;
    }
    return commit_file(&image, out) ? imageSize : 0;
}

unsigned char Ymodem_Transmit(sciBASE_t *sci, const std::uint8_t *pImage,
                              const char *fileName, unsigned int imageSize)
{
    unsigned char packet_data[PACKET_SIZE];
    std::memset(packet_data, 0, sizeof packet_data);

    std::uint32_t n = 0;
    while (n < FILE_NAME_LENGTH && fileName[n] != '\0') {
        packet_data[n] = static_cast<unsigned char>(fileName[n]);
        ++n;
    }
    ++n; // the NUL behind the name is already there
    const unsigned char *sizeText = U32toStr(imageSize);
    for (std::uint32_t i = 0; sizeText[i] != 0u; ++i) {
        packet_data[n++] = sizeText[i];
    }

    bool isFirst = true;
    for (;;) {
        SendPacket(sci, packet_data, 0u);
        const int reply = UART_getChar(sci, BYTE_TIMEOUT);
        if (reply == ACK) {
            if (UART_getChar(sci, BYTE_TIMEOUT) == CRC16) {
                return SendDataPacket(sci, pImage, imageSize);
            }
        } else if (reply == CRC16 && isFirst) {
            isFirst = false;
        } else if (reply == NAK && !isFirst) {
            // the receiver wants the header again
        } else {
            cancel(sci);
            return failure_of(reply, YMODEM_TX_ABORTED);
        }
    }
}

unsigned char SendDataPacket(sciBASE_t *sci, const std::uint8_t *data, unsigned int size)
{
    static const unsigned char endOfBatch[PACKET_SIZE] = {};
    const std::uint32_t flashEnd = BLInternalFlashSizeGet();
    unsigned char tail[PACKET_1K_SIZE]; // last packet, where the flash ends inside it
    unsigned int packetNum = 1;
    unsigned int remaining = size;

    while (remaining != 0u) {
        const unsigned int share = (remaining < PACKET_1K_SIZE) ? remaining : PACKET_1K_SIZE;
        const std::uint32_t at = address_of(data);
        const unsigned char *field = data;
        if (at < flashEnd && flashEnd - at < PACKET_1K_SIZE) {
            const std::uint32_t readable = flashEnd - at;
            std::memcpy(tail, data, readable);
            std::memset(tail + readable, TAIL_FILL, PACKET_1K_SIZE - readable);
            field = tail;
        }
        SendPacket(sci, field, packetNum);
        const int reply = UART_getChar(sci, BYTE_TIMEOUT);
        if (reply == ACK) {
            ++packetNum;
            data += share;
            remaining -= share;
        } else if (reply != NAK && reply != CRC16) {
            return failure_of(reply, YMODEM_TX_DATA_LOST);
        }
    }

    for (int tries = 0; tries < MAX_EOT_TRIES; ++tries) {
        UART_txByte(sci, EOT);
        const int reply = UART_getChar(sci, END_OF_FILE_TIMEOUT);
        if (reply == NAK || reply < 0) {
            continue;
        }
        if (reply == ACK && UART_getChar(sci, END_OF_FILE_TIMEOUT) == CRC16) {
            // Resent for every reply but ACK, ten times at most; silence ends it,
            // the file itself having been acknowledged at its EOT.
            for (int sent = 0; sent < MAX_END_OF_BATCH_TRIES; ++sent) {
                SendPacket(sci, endOfBatch, 0u);
                const int answer = UART_getChar(sci, BYTE_TIMEOUT);
                if (answer < 0 || answer == ACK) {
                    return 0u;
                }
            }
            return YMODEM_TX_NO_BATCH_END;
        }
        return 0u;
    }
    return YMODEM_TX_NO_EOT;
}

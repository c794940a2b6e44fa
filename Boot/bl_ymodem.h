// YMODEM over one SCI port: the receiver that writes an image into flash as
// it arrives, and the sender that returns the stored image.
#ifndef BL_YMODEM_H
#define BL_YMODEM_H

#include <cstdint>

#include "HL_reg_map.h"

// Control bytes on the wire.
constexpr unsigned char SOH = 0x01u; // packet with a 128-byte data field
constexpr unsigned char STX = 0x02u; // packet with a 1024-byte data field
constexpr unsigned char EOT = 0x04u;
constexpr unsigned char ACK = 0x06u;
constexpr unsigned char NAK = 0x15u;
constexpr unsigned char CAN = 0x18u;
constexpr unsigned char CRC16 = 0x43u; // "C": ask for a header or the first data packet

constexpr std::uint32_t PACKET_SIZE     = 128u;
constexpr std::uint32_t PACKET_1K_SIZE  = 1024u;
constexpr std::uint32_t PACKET_HEADER   = 3u;  // start byte, block number, complement
constexpr std::uint32_t PACKET_TRAILER  = 2u;  // CRC bits 15..8, then 7..0
constexpr std::uint32_t PACKET_OVERHEAD = PACKET_HEADER + PACKET_TRAILER;

constexpr std::uint32_t FILE_NAME_LENGTH = 96u; // 95 characters and a NUL
constexpr std::uint32_t FILE_SIZE_LENGTH = 16u; // 15 characters and a NUL

// Ten counted packet errors end a file's transfer.
constexpr int MAX_ERRORS = 10;
// Ten whole data packets before any header end the call: the sender speaks
// XMODEM only and would resend each for ever.
constexpr int MAX_HEADERLESS = 10;
// EOT is sent at most this often before the sender gives up.
constexpr int MAX_EOT_TRIES = 10;
// The sender's wait, in polls, for each answer of the end-of-file exchange:
// the ACK to EOT and the "C" after it. A receiver may first check that the
// line stays quiet (lrzsz's rb waits a second before each of the two); an EOT
// sent again inside that second starts its check over, and ten of them make it
// give up. 0x3000000 polls last 2 s at the fastest poll of the device class
// (six cycles at 150 MHz) and longer on the device.
constexpr std::uint32_t END_OF_FILE_TIMEOUT = 0x3000000u;

// The end-of-batch header is sent at most this often without an ACK.
constexpr int MAX_END_OF_BATCH_TRIES = 10;

// Results of Ymodem_Transmit and SendDataPacket other than 0 (success).
constexpr unsigned char YMODEM_TX_ABORTED      = 1u; // the receiver did not take the header (CAN CAN sent)
constexpr unsigned char YMODEM_TX_DATA_LOST    = 2u; // a data packet answered out of turn
constexpr unsigned char YMODEM_TX_NO_EOT       = 3u; // EOT never acknowledged
constexpr unsigned char YMODEM_TX_CANCELLED    = 4u; // the receiver sent CAN
constexpr unsigned char YMODEM_TX_SILENT       = 5u; // no reply within BYTE_TIMEOUT
constexpr unsigned char YMODEM_TX_NO_BATCH_END = 6u; // end-of-batch header never acknowledged

// Why Ymodem_Receive ended without a file.
enum YmodemRxReason {
    RxNone = 0,        // a file was received
    RxEmptyBatch,      // the batch carried no file
    RxNoSize,          // the header's size is 0 or not a number
    RxTooLarge,        // the size does not fit the application region
    RxElfFile,         // the data begin with an ELF header
    RxErasedStart,     // the data begin with an erased word, which no start takes for an image
    RxSecondFile,      // a second file in the batch, refused after the first was stored
    RxLongerThanSize,  // data beyond the sectors erased for the header's size
    RxEraseFailed,     // at `address`
    RxProgramFailed,   // at `address`
    RxTooManyErrors,   // the tenth counted packet error
    RxEndedEarly,      // the tenth error was an EOT before the header's size had arrived
    RxSenderSilent,    // every counted error was a wait for the sender that ran out
    RxNoHeader,        // whole data packets but no header: an XMODEM sender
    RxCancelled,       // CAN CAN from the sender
};

// What a receive call leaves for its caller's report.
struct YmodemRxOutcome {
    YmodemRxReason reason;
    std::uint32_t address;  // flash address of a failed erase or programming
    std::uint32_t received; // data bytes accepted for the file
    std::uint32_t expected; // the file size from the header
};

// States of the receiver; the values are fixed.
enum rcvstates {
    AskHeader     = 0,
    WaitHeader    = 1,
    EOTHeader     = 2,
    EndSession    = 3,
    CANHeader     = 4,
    AbortHeader   = 5,
    PacketErrors  = 6,
    GetPacketData = 7,
    Packet0       = 8,
    DataPacket    = 9,
};
static_assert(DataPacket == 9, "state values are fixed");

// Name of the latest file header with a name, NUL-terminated.
extern unsigned char fileName[FILE_NAME_LENGTH];

// Receives one batch into flash from APP_START_ADDRESS; `buf` holds at least
// 1024 bytes. Returns the file size after a completed batch, 0 otherwise; says
// why through `outcome` when given. A second file's header is refused with
// CAN CAN once the first file is stored as a completed batch stores it: the
// result is then the first file's size, the reason RxSecondFile. The image's first 64-bit word is
// programmed only once the whole file has arrived, just before the status
// block, so an interrupted download leaves it erased.
int Ymodem_Receive(sciBASE_t *sci, unsigned char *buf, YmodemRxOutcome *outcome = nullptr);

// Sends `imageSize` bytes from `pImage` as one file named `fileName`, after the
// caller has read the receiver's first "C". Returns 0 on success.
unsigned char Ymodem_Transmit(sciBASE_t *sci, const std::uint8_t *pImage,
                              const char *fileName, unsigned int imageSize);

// Sends the data packets and the end-of-file exchange. Returns 0 on success.
unsigned char SendDataPacket(sciBASE_t *sci, const std::uint8_t *data, unsigned int size);

#endif // BL_YMODEM_H

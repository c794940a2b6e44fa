// CRC-16/XMODEM of YMODEM packet data fields (polynomial 0x1021, initial 0,
// MSB first, no reflection, no final XOR).
#ifndef YMODEM_CRC16_H
#define YMODEM_CRC16_H

// CRC over length bytes of buffer, in bits 15..0 of the result (the upper bits
// are 0). Length 0 (or less) gives 0 and reads nothing. Running it over a data
// field followed by its CRC, high byte first, gives 0 for an intact field.
int _cal_crc16_(const unsigned char *buffer, int length);

#endif // YMODEM_CRC16_H

// Serial console common module: byte I/O on an SCI port and the conversions
// between 32-bit numbers and ASCII text.
#include "sci_common.h"

// --- Byte I/O ---

unsigned char UART_getKey(sciBASE_t *sci)
{
    while ((sci->FLR & SCI_RX_INT) == 0u)
    {
    }
    return static_cast<unsigned char>(sci->RD & 0xFFu);
}

int UART_getChar(sciBASE_t *sci, std::uint32_t timeout)
{
    while (timeout-- != 0u)
    {
        if ((sci->FLR & SCI_RX_INT) != 0u)
        {
            return static_cast<int>(sci->RD & 0xFFu);
        }
    }
    return -1;
}

int UART_rxByte(sciBASE_t *sci, unsigned char *c, std::uint32_t timeout)
{
    while (timeout-- != 0u)
    {
        if ((sci->FLR & SCI_RX_INT) != 0u)
        {
            *c = static_cast<unsigned char>(sci->RD & 0xFFu);
            return 0;
        }
        *c = 0u;
    }
    return -1;
}

std::uint32_t UART_drainInput(sciBASE_t *sci, std::uint32_t quietPolls, std::uint32_t maxBytes)
{
    std::uint32_t dropped = 0u;
    while (dropped < maxBytes && UART_getChar(sci, quietPolls) >= 0)
    {
        ++dropped;
    }
    return dropped;
}

std::uint32_t UART_txByte(sciBASE_t *sci, int c)
{
    // TX empty, not just TXRDY: the previous byte has left the shift register.
    while ((sci->FLR & SCI_TX_EMPTY) == 0u)
    {
    }
    sci->TD = static_cast<std::uint32_t>(c) & 0xFFu;
    return 0u;
}

void UART_putChar(sciBASE_t *sci, int c)
{
    (void)UART_txByte(sci, c);
}

void UART_putString(sciBASE_t *sci, unsigned char *s)
{
    while (*s != 0u)
    {
        UART_putChar(sci, *s);
        ++s;
    }
}

void UART_send32BitData(sciBASE_t *sci, std::uint32_t data)
{
    for (int i = 0; i < 8; i++)
    {
        std::uint32_t digit = data >> 28;
        if (digit > 9u)
        {
            digit += 7u; // from '9' + 1 on to 'A'
        }
        digit += '0';
        // TXRDY only: one digit may wait in TD while the previous shifts out.
        while ((sci->FLR & SCI_TX_INT) == 0u)
        {
        }
        sci->TD = digit;
        data <<= 4;
    }
}

// --- Numeric text ---

namespace
{
// Ten digit places and the NUL at index 10; holds the latest U32toStr text.
unsigned char num_str[11];
constexpr unsigned char zero_str[] = "0";

constexpr std::uint32_t STR2INT_LIMIT = 11u; // index at which a text is too long

constexpr bool is_dec(unsigned char c)
{
    return (c >= '0') && (c <= '9');
}
} // namespace

std::uint32_t Str2Int(const unsigned char *inputstr, int *intnum)
{
    std::uint32_t val = 0u;

    if ((inputstr[0] == '0') && ((inputstr[1] == 'x') || (inputstr[1] == 'X')))
    {
        if (inputstr[2] == 0u)
        {
            return 0u;
        }
        for (std::uint32_t i = 2u; i < STR2INT_LIMIT; i++)
        {
            const unsigned char c = inputstr[i];
            if (c == 0u)
            {
                *intnum = static_cast<int>(val);
                return 1u;
            }
            std::uint32_t digit;
            if (is_dec(c))
            {
                digit = static_cast<std::uint32_t>(c - '0');
            }
            else if ((c >= 'A') && (c <= 'F'))
            {
                digit = static_cast<std::uint32_t>(c - 'A') + 10u;
            }
            else if ((c >= 'a') && (c <= 'f'))
            {
                digit = static_cast<std::uint32_t>(c - 'a') + 10u;
            }
            else
            {
                return 0u;
            }
            val = (val * 16u) + digit;
        }
        return 0u;
    }

    for (std::uint32_t i = 0u; i < STR2INT_LIMIT; i++)
    {
        const unsigned char c = inputstr[i];
        if (c == 0u)
        {
            *intnum = static_cast<int>(val);
            return 1u;
        }
        // A suffix ends the text; whatever follows it is not looked at.
        if (((c == 'k') || (c == 'K')) && (i > 0u))
        {
            *intnum = static_cast<int>(val << 10);
            return 1u;
        }
        if (((c == 'm') || (c == 'M')) && (i > 0u))
        {
            *intnum = static_cast<int>(val << 20);
            return 1u;
        }
        if (!is_dec(c))
        {
            return 0u;
        }
        val = (val * 10u) + static_cast<std::uint32_t>(c - '0');
    }
    return 0u;
}

const unsigned char *U32toStr(std::uint32_t val)
{
    num_str[10] = 0u;
    if (val == 0u)
    {
        return zero_str;
    }
    std::uint32_t pos = 10u;
    while ((val != 0u) && (pos > 0u))
    {
        pos--;
        num_str[pos] = static_cast<unsigned char>('0' + (val % 10u));
        val /= 10u;
    }
    return &num_str[pos];
}

void Int2Str(unsigned char *str, int intnum)
{
    std::uint32_t value = static_cast<std::uint32_t>(intnum);
    std::uint32_t div = 1000000000u;
    std::uint32_t j = 0u;
    bool seen = false;

    for (int i = 0; i < 10; i++)
    {
        str[j] = static_cast<unsigned char>('0' + (value / div));
        j++;
        value %= div;
        div /= 10u;
        // Leading zeros are overwritten by the next digit.
        if ((str[j - 1u] == '0') && !seen)
        {
            j = 0u;
        }
        else
        {
            seen = true;
        }
    }
}

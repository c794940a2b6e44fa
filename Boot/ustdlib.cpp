// Kestrel's own small C library: the console formatter (uvsnprintf and its
// front ends) and the string, calendar and pseudo-random helpers.
#include "ustdlib.h"

#include <cstring>

namespace
{
constexpr unsigned char g_aucHexDigits[] = "0123456789abcdef";
constexpr unsigned char g_aucError[] = "ERROR";
constexpr std::uint32_t ERROR_LENGTH = sizeof(g_aucError) - 1u;

// Fill runs at or above this count are taken as a width that wrapped below 0.
constexpr std::uint32_t FILL_LIMIT = 0x10000u;

static_assert(sizeof(g_aucHexDigits) == 17u, "sixteen digits and a NUL");
static_assert(ERROR_LENGTH == 5u, "the error text is five characters");
} // namespace

const unsigned char *const g_pcHex = g_aucHexDigits;

const std::int16_t g_psDaysToMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

std::uint32_t g_ulRandomSeed = 1u;

int uvsnprintf(unsigned char *pcBuf, std::uint32_t ulSize, const unsigned char *pcString,
               va_list vaArgP)
{
    // ulSize is the room left, not counting the place kept for the NUL.
    if (ulSize != 0u)
    {
        ulSize--;
    }
    // Counted unsigned so that a huge width wraps instead of overflowing; the
    // result is its 32-bit pattern as int.
    std::uint32_t iConvertCount = 0u;

    while (*pcString != 0u)
    {
        // Literal run up to the next '%' or the end, copied as one block.
        std::uint32_t ulRun = 0u;
        while ((pcString[ulRun] != 0u) && (pcString[ulRun] != '%'))
        {
            ulRun++;
        }
        const std::uint32_t ulStore = (ulRun < ulSize) ? ulRun : ulSize;
        std::memcpy(pcBuf, pcString, ulStore);
        pcBuf += ulStore;
        ulSize -= ulStore;
        iConvertCount += ulRun;
        pcString += ulRun;

        if (*pcString != '%')
        {
            continue;
        }
        pcString++;

        std::uint32_t ulCount = 0u;
        unsigned char cFill = ' ';
        std::uint32_t ulValue = 0u;
        std::uint32_t ulBase = 10u;
        bool ulNeg = false;
        bool bNumber = false;

        // Width digits, then one conversion character.
        for (bool bMore = true; bMore;)
        {
            const unsigned char c = *pcString;
            // A NUL right after '%' or the width is not consumed: the outer loop ends on it.
            if (c != 0u)
            {
                pcString++;
            }
            bMore = false;
            switch (c)
            {
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if ((c == '0') && (ulCount == 0u))
                {
                    cFill = '0';
                }
                ulCount = (ulCount * 10u) + static_cast<std::uint32_t>(c - '0');
                bMore = true;
                break;

            case 'c':
                ulValue = static_cast<std::uint32_t>(va_arg(vaArgP, int));
                if (ulSize != 0u)
                {
                    *pcBuf++ = static_cast<unsigned char>(ulValue & 0xFFu);
                    ulSize--;
                }
                iConvertCount++;
                break;

            case 'd':
                ulValue = static_cast<std::uint32_t>(va_arg(vaArgP, int));
                if ((ulValue & 0x80000000u) != 0u)
                {
                    ulValue = 0u - ulValue; // magnitude; INT_MIN gives 2147483648
                    ulNeg = true;
                }
                ulBase = 10u;
                bNumber = true;
                break;

            case 'u':
                ulValue = va_arg(vaArgP, unsigned int);
                ulBase = 10u;
                bNumber = true;
                break;

            case 'x':
            case 'X':
            case 'p':
                ulValue = va_arg(vaArgP, unsigned int);
                ulBase = 16u;
                bNumber = true;
                break;

            case 's':
            {
                const unsigned char *pcStr = va_arg(vaArgP, const unsigned char *);
                const std::uint32_t ulLen =
                    static_cast<std::uint32_t>(std::strlen(reinterpret_cast<const char *>(pcStr)));
                // The fill is counted whether or not it fits.
                if (ulLen < ulCount)
                {
                    iConvertCount += ulCount - ulLen;
                }
                if (ulSize < ulLen)
                {
                    std::memcpy(pcBuf, pcStr, ulSize);
                    pcBuf += ulSize;
                    ulSize = 0u;
                }
                else
                {
                    std::memcpy(pcBuf, pcStr, ulLen);
                    pcBuf += ulLen;
                    ulSize -= ulLen;
                    if (ulLen < ulCount)
                    {
                        std::uint32_t ulFill = ulCount - ulLen;
                        if (ulFill > ulSize)
                        {
                            ulFill = ulSize;
                        }
                        std::memset(pcBuf, ' ', ulFill);
                        pcBuf += ulFill;
                        ulSize -= ulFill;
                    }
                }
                iConvertCount += ulLen;
                break;
            }

            case '%':
                if (ulSize != 0u)
                {
                    *pcBuf++ = '%';
                    ulSize--;
                }
                iConvertCount++;
                break;

            default:
            {
                // Unknown conversion (or the end of the format): no argument is taken.
                const std::uint32_t ulStoreErr = (ERROR_LENGTH < ulSize) ? ERROR_LENGTH : ulSize;
                std::memcpy(pcBuf, g_aucError, ulStoreErr);
                pcBuf += ulStoreErr;
                ulSize -= ulStoreErr;
                iConvertCount += ERROR_LENGTH;
                break;
            }
            }
        }

        if (!bNumber)
        {
            continue;
        }

        // Largest power of the base not above the value, stopping before the
        // product overflows. ulCount ends as the number of fill places plus one
        // and may wrap below 0 on purpose.
        std::uint32_t ulIdx = 1u;
        while (((ulIdx * ulBase) <= ulValue) && (((ulIdx * ulBase) / ulBase) == ulIdx))
        {
            ulIdx *= ulBase;
            ulCount--;
        }
        if (ulNeg)
        {
            ulCount--;
        }
        // With zero fill the sign goes ahead of the zeros.
        if (ulNeg && (ulSize != 0u) && (cFill == '0'))
        {
            *pcBuf++ = '-';
            ulSize--;
            iConvertCount++;
            ulNeg = false;
        }
        if ((ulCount > 1u) && (ulCount < FILL_LIMIT))
        {
            for (ulCount--; ulCount != 0u; ulCount--)
            {
                if (ulSize != 0u)
                {
                    *pcBuf++ = cFill;
                    ulSize--;
                }
                iConvertCount++;
            }
        }
        if (ulNeg)
        {
            if (ulSize != 0u)
            {
                *pcBuf++ = '-';
                ulSize--;
            }
            iConvertCount++;
        }
        for (; ulIdx != 0u; ulIdx /= ulBase)
        {
            if (ulSize != 0u)
            {
                *pcBuf++ = g_pcHex[(ulValue / ulIdx) % ulBase];
                ulSize--;
            }
            iConvertCount++;
        }
    }

    *pcBuf = 0u;
    return static_cast<int>(iConvertCount);
}

int usnprintf(unsigned char *pcBuf, std::uint32_t ulSize, const unsigned char *pcString, ...)
{
    va_list vaArgP;
    va_start(vaArgP, pcString);
    const int iRet = uvsnprintf(pcBuf, ulSize, pcString, vaArgP);
    va_end(vaArgP);
    return iRet;
}

int usprintf(unsigned char *pcBuf, const unsigned char *pcString, ...)
{
    va_list vaArgP;
    va_start(vaArgP, pcString);
    const int iRet = uvsnprintf(pcBuf, 0xFFFFu, pcString, vaArgP);
    va_end(vaArgP);
    return iRet;
}

void ulocaltime(std::uint32_t ulTime, tTime *psTime)
{
    psTime->ucSec = static_cast<std::uint8_t>(ulTime % 60u);
    ulTime /= 60u;
    psTime->ucMin = static_cast<std::uint8_t>(ulTime % 60u);
    ulTime /= 60u;
    psTime->ucHour = static_cast<std::uint8_t>(ulTime % 24u);
    ulTime /= 24u;

    // 1 January 1970 was a Thursday.
    psTime->ucWday = static_cast<std::uint8_t>((ulTime + 4u) % 7u);

    // Count from 1 January 1968, the leap year that starts the four-year cycles.
    ulTime += 731u;

    std::uint32_t ulLeapDays = ulTime / 1461u;
    std::uint32_t ulMonths = 2u;
    if ((ulTime % 1461u) > 59u)
    {
        // Past 29 February of the cycle: its leap day is taken off too.
        ulLeapDays++;
        ulMonths = 12u;
    }

    const std::uint32_t ulYears = (ulTime - ulLeapDays) / 365u;
    psTime->usYear = static_cast<std::uint16_t>(ulYears + 1968u);

    // Up to day 59 (29 February) in the first two months of a leap year.
    const std::uint32_t ulDay = ulTime - ulLeapDays - (ulYears * 365u);

    std::uint32_t ulMon = 0u;
    while ((ulMon < ulMonths) &&
           (static_cast<std::uint32_t>(g_psDaysToMonth[ulMon]) <= ulDay))
    {
        ulMon++;
    }
    psTime->ucMon = static_cast<std::uint8_t>(ulMon - 1u);
    psTime->ucMday = static_cast<std::uint8_t>(
        ulDay - static_cast<std::uint32_t>(g_psDaysToMonth[ulMon - 1u]) + 1u);
}

std::uint32_t ustrtoul(const unsigned char *pcStr, const unsigned char **ppcStrRet, int iBase)
{
    const unsigned char *pcPos = pcStr;
    while ((*pcPos == ' ') || (*pcPos == '\t'))
    {
        pcPos++;
    }

    bool bNeg = false;
    if (*pcPos == '-')
    {
        bNeg = true;
        pcPos++;
    }
    else if (*pcPos == '+')
    {
        pcPos++;
    }

    if (((iBase == 0) || (iBase == 16)) && (pcPos[0] == '0') &&
        ((pcPos[1] == 'x') || (pcPos[1] == 'X')))
    {
        iBase = 16;
        pcPos += 2;
    }
    if (iBase == 0)
    {
        // The leading 0 stays: it is read as an octal digit.
        iBase = (*pcPos == '0') ? 8 : 10;
    }
    // Any other base is used as given; digit and base compare as unsigned.
    const std::uint32_t ulBase = static_cast<std::uint32_t>(iBase);

    std::uint32_t ulValue = 0u;
    bool bValid = false;
    for (;;)
    {
        const unsigned char c = *pcPos;
        std::uint32_t ulDigit;
        if ((c >= '0') && (c <= '9'))
        {
            ulDigit = static_cast<std::uint32_t>(c - '0');
        }
        else if ((c >= 'A') && (c <= 'Z'))
        {
            ulDigit = static_cast<std::uint32_t>(c - 'A') + 10u;
        }
        else if ((c >= 'a') && (c <= 'z'))
        {
            ulDigit = static_cast<std::uint32_t>(c - 'a') + 10u;
        }
        else
        {
            break;
        }
        if (ulDigit >= ulBase)
        {
            break;
        }
        ulValue = (ulValue * ulBase) + ulDigit;
        bValid = true;
        pcPos++;
    }

    if (ppcStrRet != nullptr)
    {
        *ppcStrRet = bValid ? pcPos : pcStr;
    }
    return bNeg ? (0u - ulValue) : ulValue;
}

unsigned char *ustrstr(const unsigned char *pcHaystack, const unsigned char *pcNeedle)
{
    const char *pcN = reinterpret_cast<const char *>(pcNeedle);
    const std::size_t ulLen = std::strlen(pcN);
    for (; *pcHaystack != 0u; pcHaystack++)
    {
        if (std::strncmp(reinterpret_cast<const char *>(pcHaystack), pcN, ulLen) == 0)
        {
            return const_cast<unsigned char *>(pcHaystack);
        }
    }
    return nullptr;
}

int ustrnicmp(const unsigned char *pcStr1, const unsigned char *pcStr2, int iCount)
{
    while (iCount != 0)
    {
        if ((*pcStr1 == 0u) && (*pcStr2 == 0u))
        {
            return 0;
        }
        unsigned char c1 = *pcStr1;
        unsigned char c2 = *pcStr2;
        if ((c1 >= 'A') && (c1 <= 'Z'))
        {
            c1 = static_cast<unsigned char>(c1 + 32u);
        }
        if ((c2 >= 'A') && (c2 <= 'Z'))
        {
            c2 = static_cast<unsigned char>(c2 + 32u);
        }
        if (c1 > c2)
        {
            return 1;
        }
        if (c1 < c2)
        {
            return -1;
        }
        pcStr1++;
        pcStr2++;
        // A negative count is no limit; leaving it as it is never reaches 0.
        if (iCount > 0)
        {
            iCount--;
        }
    }
    return 0;
}

int ustrcasecmp(const unsigned char *pcStr1, const unsigned char *pcStr2)
{
    return ustrnicmp(pcStr1, pcStr2, -1);
}

void usrand(std::uint32_t ulSeed)
{
    g_ulRandomSeed = ulSeed;
}

int urand(void)
{
    g_ulRandomSeed = (g_ulRandomSeed * 1664525u) + 1013904223u;
    return static_cast<int>(g_ulRandomSeed);
}

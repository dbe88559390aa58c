// Logging helpers, status mapping and the exception guard of the SKF frame.
#include "SKFFrame.h"

#include <cstdarg>
#include <cstring>
#include <string>

#if __has_include("Log.h")
#include "Log.h"
#define SKF_HAVE_LOG 1
#endif

// Formats into a 4096-byte buffer, so vsnprintf cuts longer messages. The logger gets the text
// through "%s", so percent signs inside it are not read again. Without Log.h the message is
// formatted and dropped.
void SkfLog(int nLevel, const char* szFormat, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
#ifdef SKF_HAVE_LOG
    LOG(nLevel, const_cast<char*>(__FILE__), __LINE__).WriteLog(const_cast<char*>("%s"), buf);
#else
    (void)nLevel;
#endif
}

// The caption is logged even when the data is null or empty. The dump stops at 2047 bytes, so a
// 3000-byte buffer shows only its first 2047.
void SkfLogHex(int nLevel, const char* szCaption, const void* pData, size_t ulLen) {
    if (szCaption) SkfLog(nLevel, "%s\n", szCaption);
    if (!pData || ulLen == 0) return;
    size_t n = ulLen > 2047 ? 2047 : ulLen;
#ifdef SKF_HAVE_LOG
    WriteBinLog(nLevel, static_cast<unsigned char*>(const_cast<void*>(pData)), static_cast<int>(n));
#else
    (void)n;
#endif
}

// Always logs at level 4. Only the mask or an empty string reaches szFormat, and a null secret
// counts as empty.
void SkfLogSecret(const char* szFormat, const char* szSecret) {
    // A fixed mask: not even the length is shown; empty stays empty.
    SkfLog(4, szFormat, szSecret && *szSecret ? "********" : "");
}

// The low 16 bits are tested first, then 0 and 0x9000, then the table. Example: 0x63C3 masks to
// 0x63C0 with a non-zero low nibble, giving SAR_PIN_INCORRECT; 0x63C0 gives SAR_PIN_LOCKED.
ULONG CF_GetRet(uint64_t ulCode) {
    uint32_t low = static_cast<uint32_t>(ulCode & 0xFFFF);
    if ((low & 0xFFF0) == 0x63C0) return (low & 0x0F) == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    if ((low & 0xFF00) == 0x6100 || (low & 0xFF00) == 0x6C00) return SAR_FAIL;
    if (ulCode == 0 || ulCode == 0x9000) return SAR_OK;
    struct Row {
        uint32_t code;
        ULONG sar;
    };
    static const Row kTable[] = {
        {0x80000000, SAR_FAIL},          {0x80000006, SAR_REACH_MAX_CONTAINER_COUNT},
        {0x80000007, SAR_RSAMODULUSLENERR}, {0x80000008, SAR_FILE_ALREADY_EXIST},
        {0x80000009, SAR_FILE_NOT_EXIST}, {0x8000000A, SAR_NOTINITIALIZEERR},
        {0x8000000B, SAR_MEMORYERR},     {0x8000000C, SAR_BUFFER_TOO_SMALL},
        {0x8000000D, SAR_NOTSUPPORTYETERR}, {0x8000000E, SAR_INVALIDPARAMERR},
        {0x8000000F, SAR_DEVICE_REMOVED}, {0x80000010, SAR_FAIL},
        {0x80000011, SAR_NO_ROOM},       {0x80000012, SAR_NO_ROOM},
        {0x80000013, SAR_NO_ROOM},       {0x80000014, SAR_NO_ROOM},
        {0x80006B00, SAR_MEMORYERR},     {0x80006D00, SAR_FAIL},
        {0x80006E00, SAR_FAIL},          {0x80006F00, SAR_FAIL},
        {0x80009302, SAR_TIMEOUTERR},    {0x80006700, SAR_INDATALENERR},
        {0x80006900, SAR_FAIL},          {0x80006901, SAR_FAIL},
        {0x80006981, SAR_FAIL},          {0x80006986, SAR_FAIL},
        {0x80006988, SAR_FAIL},          {0x80006982, SAR_USER_NOT_LOGGED_IN},
        {0x80006983, SAR_PIN_LOCKED},    {0x80006984, SAR_INDATAERR},
        {0x80006985, SAR_CONDITIONS_NOT_SATISFIED}, {0x80006A80, SAR_INDATAERR},
        {0x80006A81, SAR_FAIL},          {0x80006A82, SAR_FILE_NOT_EXIST},
        {0x80006A83, SAR_PIN_LOCKED},    {0x80006A84, SAR_NO_ROOM},
        {0x80006A86, SAR_INVALIDPARAMERR}, {0x80006A89, SAR_FILE_ALREADY_EXIST},
        {0x80006A8B, SAR_KEYNOTFOUNTERR}, {0x80009401, SAR_FAIL},
        {0x80009403, SAR_FAIL},          {0x80009406, SAR_FAIL},
    };
    // Codes wider than 32 bits skip the table. The top bit is forced on, so 0x6A82 and 0x80006A82
    // both hit the 0x80006A82 row. A code matching nothing, such as 0x1234, is returned unchanged.
    if (ulCode <= 0xFFFFFFFFu) {
        uint32_t key = static_cast<uint32_t>(ulCode) | 0x80000000u;
        for (const Row& r : kTable)
            if (r.code == key) return r.sar;
    }
    return static_cast<ULONG>(ulCode);
}

// Trims trailing spaces only, in place: "ab  " becomes "ab". A null pointer is returned as is, and
// an all-space string is left untouched.
char* CF_FilterOutBlank(char* szText) {
    if (!szText) return szText;
    size_t n = strlen(szText);
    size_t end = n;
    while (end > 0 && szText[end - 1] == ' ') --end;
    if (end > 0) szText[end] = '\0';
    return szText;
}

// Adds each of count names' length plus one, plus one final byte, never reading past cap, and
// clamps the total to cap. Example: "ab\0c\0", count 2, cap 10 gives 1+3+2 = 6.
size_t CF_NameListSize(const char* buf, size_t cap, uint32_t count) {
    size_t total = 1, pos = 0;
    for (uint32_t i = 0; i < count && pos < cap; ++i) {
        size_t n = strnlen(buf + pos, cap - pos);
        total += n + 1;
        pos += n + 1;
    }
    return total > cap ? cap : total;
}

namespace skf {

// The guard keeps a throw from the logger inside this function; SAR_FAIL is returned whatever was
// caught.
ULONG OnException(const char* szName, const char* szWhat) {
    try {
        SkfLog(1, "%s exception: %s\n", szName, szWhat ? szWhat : "");
    } catch (...) {
    }
    return SAR_FAIL;
}

}  // namespace skf

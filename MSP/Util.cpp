#include "Util.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Closes a descriptor on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

const char kLogDir[] = "/tmp/qxlogfile/";
const char kLogFile[] = "MSP.txt";
// A trace line never grows beyond this; longer texts are cut.
constexpr size_t kMaxLine = 16384;

// Opens the trace directory without following a planted symlink, creating it
// when missing.
int OpenLogDir() {
    int dfd = open(kLogDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) return dfd;
    if (errno != ENOENT) return -1;
    if (mkdir(kLogDir, 0775) != 0 && errno != EEXIST) return -1;
    return open(kLogDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

CUtil::~CUtil() = default;

int CUtil::HexToAsc(unsigned char* pDst, char* pSrc, int nSrcLen) {
    if (!pDst || !pSrc || nSrcLen <= 0) return 0;
    for (int i = 0; i + 1 < nSrcLen; i += 2)
        pDst[i / 2] = static_cast<unsigned char>((HexVal(pSrc[i]) << 4) | HexVal(pSrc[i + 1]));
    return nSrcLen / 2;
}

int CUtil::AscToHex(char* pDst, unsigned char* pSrc, int SrcLen) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!pDst) return 0;
    if (!pSrc || SrcLen <= 0) {
        pDst[0] = '\0';
        return 0;
    }
    for (int i = 0; i < SrcLen; ++i) {
        pDst[2 * i] = kDigits[pSrc[i] >> 4];
        pDst[2 * i + 1] = kDigits[pSrc[i] & 0x0F];
    }
    pDst[2 * SrcLen] = '\0';
    return 2 * SrcLen;
}

int CUtil::TrimSpace(char* pInData, int InDataLen, char* pOutData, int* OutDataLen) {
    if (!pInData || InDataLen <= 0) return 0;
    int n = 0;
    for (int i = 0; i < InDataLen; ++i)
        if (pInData[i] != ' ') ++n;
    if (pOutData && OutDataLen && *OutDataLen >= n) {
        int j = 0;
        for (int i = 0; i < InDataLen; ++i)
            if (pInData[i] != ' ') pOutData[j++] = pInData[i];
        *OutDataLen = n;
    }
    return n;
}

void CUtil::DebugPrint(int nTabNum, const char* format, ...) {
    if (!format) return;
    int dfd = OpenLogDir();
    if (dfd < 0) return;
    Fd dir(dfd);
    struct stat st;
    if (fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Fd file(openat(dir.fd, kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;

    char line[kMaxLine];
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    int len = snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d Pid:[%#lx]]:",
                       tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
                       tmNow.tm_min, tmNow.tm_sec, static_cast<unsigned long>(pthread_self()));
    if (len < 0) return;
    size_t pos = static_cast<size_t>(len);
    if (nTabNum > 16) nTabNum = 16;
    for (int i = 0; i < nTabNum && pos < sizeof line - 2; ++i) line[pos++] = '\t';
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + pos, sizeof line - pos - 1, format, ap);
    va_end(ap);
    if (n > 0) pos += std::min(static_cast<size_t>(n), sizeof line - pos - 2);
    line[pos++] = '\n';
    // One write per line: O_APPEND keeps lines of concurrent writers whole.
    ssize_t w = write(file.fd, line, pos);
    (void)w;
}

bool CUtil::ApduCarriesSecret(const unsigned char* pbHeader, size_t cbHeader) {
    if (!pbHeader || cbHeader < 2) return false;
    unsigned char cla = pbHeader[0], ins = pbHeader[1];
    if (cla == 0xE0) return ins == 0x12;  // key import
    if (cla != 0x00 && cla != 0x04 && cla != 0x80 && cla != 0x84) return false;
    switch (ins) {
        case 0x20:  // VERIFY
        case 0x24:  // CHANGE REFERENCE DATA / UNBLOCK
        case 0x2C:  // RESET RETRY COUNTER
        case 0x5E:  // change / reload PIN
        case 0xD4:  // WRITE KEY
        case 0x82:  // EXTERNAL AUTHENTICATE
        case 0xDA:  // PUT DATA
            return true;
        default:
            return false;
    }
}

char* CUtil::MaskApduForTrace(const char* szApdu, char* szOut, size_t cbOut) {
    if (!szOut || cbOut == 0) return szOut;
    szOut[0] = '\0';
    if (!szApdu) return szOut;
    size_t len = strnlen(szApdu, cbOut - 1);
    memcpy(szOut, szApdu, len);
    szOut[len] = '\0';
    if (len <= 10) return szOut;  // no data field
    unsigned char hdr[5];
    for (int i = 0; i < 5; ++i)
        hdr[i] = static_cast<unsigned char>((HexVal(szApdu[2 * i]) << 4) | HexVal(szApdu[2 * i + 1]));
    if (!ApduCarriesSecret(hdr, sizeof hdr)) return szOut;
    // Data field: Lc bytes after the header; mask everything after the
    // header when Lc does not fit the text.
    size_t end = 10 + 2 * static_cast<size_t>(hdr[4]);
    if (hdr[4] == 0 || end > len) end = len;
    for (size_t i = 10; i < end; ++i) szOut[i] = '*';
    return szOut;
}

char* CUtil::MaskApduForTrace(const unsigned char* pbApdu, size_t cbApdu, char* szOut,
                              size_t cbOut) {
    if (!szOut || cbOut == 0) return szOut;
    szOut[0] = '\0';
    if (!pbApdu) return szOut;
    std::string hex;
    try {
        hex.resize(2 * cbApdu + 1);
    } catch (...) {
        return szOut;
    }
    AscToHex(hex.data(), const_cast<unsigned char*>(pbApdu), static_cast<int>(cbApdu));
    return MaskApduForTrace(hex.c_str(), szOut, cbOut);
}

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

#include "tolva_keptlog.h"

namespace {

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// The fuzz targets compile this file with their own trace directory so that
// a long run never fills the shared one.
#ifdef TOLVA_MSP_TRACE_DIR
constexpr char kLogDirText[] = TOLVA_MSP_TRACE_DIR;
#else
constexpr char kLogDirText[] = "/tmp/qxlogfile/";
#endif
constexpr char kLogFile[] = "MSP.txt";

// The folder without trailing slashes (with one, open(O_NOFOLLOW) and lstat
// follow a symlink).
struct LogPaths {
    char dir[sizeof kLogDirText];
};
constexpr LogPaths MakeLogPaths() {
    LogPaths p{};
    size_t n = sizeof kLogDirText - 1;
    while (n > 1 && kLogDirText[n - 1] == '/') --n;
    for (size_t k = 0; k < n; ++k) p.dir[k] = kLogDirText[k];
    return p;
}
constexpr LogPaths kLogPaths = MakeLogPaths();
constexpr const char* kLogDir = kLogPaths.dir;
// A trace line never grows beyond this; longer texts are cut.
constexpr size_t kMaxLine = 16384;
// Every exchange is traced, so the file (in /tmp, often memory) is bounded:
// past this size it becomes MSP.txt.1 and a new one starts.
constexpr off_t kMaxTraceBytes = 64 << 20;

// One descriptor kept open for all lines of the process (see
// tolva_keptlog.h). Plain data: usable from any start-up code.
tolva::KeptLogFile g_trace;
thread_local tolva::LogCheckMemo t_traceMemo;

// One write per call: O_APPEND keeps the lines of concurrent writers (and
// processes) whole, and other readers see them at once.
void AppendTrace(const char* text, size_t len) {
    tolva::RegisterForkOnce<&g_trace>();
    g_trace.Append(kLogDir, kLogFile, 0775, t_traceMemo, text, len, kMaxTraceBytes);
}

// Lines held by an open TraceBatch of this thread (the lines of one
// exchange fit; a longer one is written on its own).
thread_local unsigned t_batchDepth = 0;
thread_local char t_pending[8192];
thread_local size_t t_pendingLen = 0;

void FlushPending() {
    if (t_pendingLen == 0) return;
    AppendTrace(t_pending, t_pendingLen);
    t_pendingLen = 0;
}

// "[date time Pid:[thread]]:" of this thread, formatted once per second.
thread_local time_t t_stampTime = static_cast<time_t>(-1);
thread_local char t_stamp[96];
thread_local size_t t_stampLen = 0;

size_t LinePrefix(char* out, size_t cap) {
    time_t now = time(nullptr);
    if (now != t_stampTime || t_stampLen == 0) {
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        int len = snprintf(t_stamp, sizeof t_stamp, "[%04d-%02d-%02d %02d:%02d:%02d Pid:[%#lx]]:",
                           tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
                           tmNow.tm_sec, static_cast<unsigned long>(pthread_self()));
        if (len < 0) return 0;
        t_stampLen = std::min(static_cast<size_t>(len), sizeof t_stamp - 1);
        t_stampTime = now;
    }
    size_t n = std::min(t_stampLen, cap);
    memcpy(out, t_stamp, n);
    return n;
}

// The per-thread marker set by the command layer for its next command.
thread_local bool t_nextApduSecret = false;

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
    char line[kMaxLine];
    size_t pos = LinePrefix(line, sizeof line / 2);
    if (nTabNum > 16) nTabNum = 16;
    for (int i = 0; i < nTabNum && pos < sizeof line - 2; ++i) line[pos++] = '\t';
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + pos, sizeof line - pos - 1, format, ap);
    va_end(ap);
    if (n > 0) pos += std::min(static_cast<size_t>(n), sizeof line - pos - 2);
    line[pos++] = '\n';

    // Lines of a batch wait for its flush (see CUtil::TraceBatch).
    if (t_batchDepth > 0) {
        if (t_pendingLen + pos > sizeof t_pending) FlushPending();
        if (pos <= sizeof t_pending) {
            memcpy(t_pending + t_pendingLen, line, pos);
            t_pendingLen += pos;
            return;
        }
    }
    AppendTrace(line, pos);
}

CUtil::TraceBatch::TraceBatch() { ++t_batchDepth; }

CUtil::TraceBatch::~TraceBatch() {
    if (--t_batchDepth == 0) FlushPending();
}

CUtil::TraceUnbatched::TraceUnbatched() : m_depth(t_batchDepth) {
    FlushPending();
    t_batchDepth = 0;
}

CUtil::TraceUnbatched::~TraceUnbatched() { t_batchDepth = m_depth; }

bool CUtil::ApduCarriesSecret(const unsigned char* pbHeader, size_t cbHeader) {
    if (!pbHeader || cbHeader < 2) return false;
    unsigned char cla = pbHeader[0], ins = pbHeader[1];
    // Key import (PUT DATA of keys), SCB2 and SM1 (E0A0) and SSF33 (E088)
    // with the key in the data field.
    if (cla == 0xE0) return ins == 0x12 || ins == 0xA0 || ins == 0x88;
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

void CUtil::MarkNextApduSecret() { t_nextApduSecret = true; }

bool CUtil::TakeNextApduSecret() {
    bool marked = t_nextApduSecret;
    t_nextApduSecret = false;
    return marked;
}

char* CUtil::MaskApduForTrace(const char* szApdu, char* szOut, size_t cbOut, bool bForceSecret) {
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
    if (!bForceSecret && !ApduCarriesSecret(hdr, sizeof hdr)) return szOut;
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

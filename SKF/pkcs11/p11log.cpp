#include "p11log.h"

#include <cstdarg>
#include <cstdio>

#include "Log.h"

namespace {
// A longer message is cut to 1023 characters plus the terminator. It is then passed as a %s
// argument, so format characters inside it are not read again.
void Write(int level, const char* file, int line, const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    LOG(level, file, line).WriteLog("%s", buf);
}
}  // namespace

void DebugMsg(const char* szFile, int nLine, const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    Write(LOG_LEVEL_DEBUG, szFile, nLine, szFormat, ap);
    va_end(ap);
}

void P11Log(int nLevel, const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    Write(nLevel, "../SKF/uPVPKCS11.cpp", 0, szFormat, ap);
    va_end(ap);
}

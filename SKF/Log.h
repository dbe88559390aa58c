// Levelled diagnostic log: one file per hour under /tmp/qxlogfile/, shared by
// every process of the library and by the manager. Never pass PINs, PIN
// blocks or keys to these writers; print LOG_MASK in their place.
#pragma once

#include "tolva_export.h"

#define LOG_LEVEL_ERROR 1
#define LOG_LEVEL_WARN  2
#define LOG_LEVEL_INFO  3
#define LOG_LEVEL_DEBUG 4

// What a log line shows in place of a secret.
#define LOG_MASK "********"

extern int g_nLogLevel;
extern char g_szPrefix[260];
extern char g_szLogFile[260];

void LOG_INIT(int level, const char* prefix, const char* logFile);

// The deliverable's tag in line headers and file names: "SKF" (default) or
// "TOLVAUserTool" (the manager sets it at start-up).
void LOG_SetTag(const char* tag);
// Directory of the hourly files (default "/tmp/qxlogfile/", must end in '/').
// Only tests move it.
void LOG_SetDirectory(const char* dir);
// Full name of the hourly file that a record written now goes to.
void LOG_CurrentFileName(char* out, unsigned long cap);

class LOG {
public:
    LOG(int level, const char* file, int line);
    ~LOG() {}
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    int m_nLogLev;
    char m_szFile[260];
    [[maybe_unused]] int m_nLine;
};

void WriteBinLog(int level, const unsigned char* data, int len);

// Kept for clients that link against them; they write nothing.
TOLVA_API void WriteLog(int level, char* format, ...);
TOLVA_API void WriteLogHex(char* title, unsigned char* data, int len);

#include "Log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "tolva_keptlog.h"
int g_nLogLevel = 4;
char g_szPrefix[260] = "";
char g_szLogFile[260] = "";

namespace {

constexpr size_t kLineMax = 4096;

std::mutex g_cfgMutex;
std::string g_tag = "SKF";
std::string g_dir = "/tmp/qxlogfile/";

void Config(std::string* tag, std::string* dir) {
    std::lock_guard<std::mutex> lk(g_cfgMutex);
    *tag = g_tag;
    *dir = g_dir;
}

const char* LevelTag(int level) {
    switch (level) {
    case 1: return "[ERROR] ";
    case 2: return "[WARN] ";
    case 3: return "[INFO] ";
    case 4: return "[DEBUG] ";
    default: return nullptr;
    }
}

// The hourly file stays open between records (see tolva_keptlog.h); it is
// opened again when the hour, the folder or the file at the path changes.
tolva::KeptLogFile g_file;
thread_local tolva::LogCheckMemo t_fileMemo;

void HourlyName(const std::string& tag, const struct tm& t, char* out, size_t cap) {
    snprintf(out, cap, "%s_%04d-%02d-%02d-%02d.log", tag.c_str(), t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour);
}

// Appends one buffer to the hourly file with a single write, so records of
// several processes interleave as whole records. The folder must be a real
// folder (no symlink) owned by us or root, not writable by others unless
// sticky, and the file a private regular file of ours; otherwise nothing is
// logged.
void AppendRecord(std::string dir, const std::string& tag, const struct tm& t, const char* text, size_t len) {
    // A trailing slash would make the kernel follow a symlink.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    char name[128];
    HourlyName(tag, t, name, sizeof(name));
    tolva::RegisterForkOnce<&g_file>();
    g_file.Append(dir.c_str(), name, 0755, t_fileMemo, text, len);
}

void LocalNow(struct tm* t) {
    time_t now = time(nullptr);
    localtime_r(&now, t);
}

}  // namespace

void LOG_INIT(int level, const char* prefix, const char* logFile) {
    if (logFile == nullptr) return;
    g_nLogLevel = level;
    snprintf(g_szPrefix, sizeof(g_szPrefix), "%s", prefix ? prefix : "");
    snprintf(g_szLogFile, sizeof(g_szLogFile), "%s", logFile);
}

void LOG_SetTag(const char* tag) {
    if (tag == nullptr || *tag == '\0' || strlen(tag) > 32 || strchr(tag, '/')) return;
    std::lock_guard<std::mutex> lk(g_cfgMutex);
    g_tag = tag;
}

void LOG_SetDirectory(const char* dir) {
    if (dir == nullptr || *dir == '\0' || strlen(dir) > 200) return;
    std::lock_guard<std::mutex> lk(g_cfgMutex);
    g_dir = dir;
    if (g_dir.back() != '/') g_dir += '/';
}

void LOG_CurrentFileName(char* out, unsigned long cap) {
    if (out == nullptr || cap == 0) return;
    std::string tag, dir;
    Config(&tag, &dir);
    struct tm t;
    LocalNow(&t);
    char name[128];
    HourlyName(tag, t, name, sizeof(name));
    snprintf(out, cap, "%s%s", dir.c_str(), name);
}

LOG::LOG(int level, const char* file, int line) : m_nLogLev(level), m_nLine(line) {
    snprintf(m_szFile, sizeof(m_szFile), "%s", file ? file : "");
}

void LOG::WriteLog(const char* format, ...) {
    if (m_nLogLev > g_nLogLevel || format == nullptr) return;
    const char* lvl = LevelTag(m_nLogLev);
    if (lvl == nullptr) return;
    std::string tag, dir;
    Config(&tag, &dir);
    struct tm t;
    LocalNow(&t);

    char line[kLineMax];
    int n = snprintf(line, sizeof(line), "%s%s_%04d-%02d-%02d %02d:%02d:%02d Pid:[%#lx] ", lvl, tag.c_str(),
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<unsigned long>(pthread_self()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) return;
    va_list ap;
    va_start(ap, format);
    // A longer message is cut at the buffer's end.
    vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), format, ap);
    va_end(ap);
    AppendRecord(dir, tag, t, line, strlen(line));
}

void WriteBinLog(int level, const unsigned char* data, int len) {
    if (level > g_nLogLevel || data == nullptr || len <= 0) return;
    std::string tag, dir;
    Config(&tag, &dir);
    struct tm t;
    LocalNow(&t);
    // 4096 characters of text at most: 2047 bytes, the newline, the NUL.
    char text[kLineMax + 1];
    static const char kHex[] = "0123456789ABCDEF";
    size_t count = static_cast<size_t>(len) > (kLineMax - 1) / 2 ? (kLineMax - 1) / 2 : static_cast<size_t>(len);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        text[pos++] = kHex[data[i] >> 4];
        text[pos++] = kHex[data[i] & 15];
    }
    text[pos++] = '\n';
    text[pos] = '\0';
    AppendRecord(dir, tag, t, text, pos);
}

void WriteLog(int, char*, ...) {}
void WriteLogHex(char*, unsigned char*, int) {}

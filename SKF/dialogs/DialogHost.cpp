/*
 * Decides whether this library can show a Qt dialog, and shows simple message boxes.
 * EnsureDialogApp reuses the client's QApplication only when it is a widget application and the
 * call comes from its GUI thread. Otherwise it first probes the display that the chosen or default
 * Qt platform would use, because Qt aborts the process when its platform cannot start, and only
 * then creates a QApplication that lives for the rest of the process. DialogTickMs keeps a tick
 * length that stays 1000 ms unless a positive value is set.
 */
#include "DialogHost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTextCodec>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "SKFFrame.h"

namespace {

std::atomic<int> g_tickMs{1000};

// An X display that accepts a connection (local socket of ":N").
bool xDisplayReachable(const char* display) {
    const char* colon = strrchr(display, ':');
    if (!colon) return false;
    // Text before the colon names a host, as in 'host:0', which is not probed. For ':1' or ':1.0'
    // the socket X1 is tried, since atoi stops at the dot.
    if (colon != display) return true;  // a remote display: left to Qt
    int n = atoi(colon + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", n);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool unixSocketAccepts(const std::string& path) {
    struct sockaddr_un addr;
    // The path must leave room for the terminating NUL in sun_path, which memset zeroed.
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A Wayland compositor that accepts a connection.
bool waylandReachable() {
    const char* name = getenv("WAYLAND_DISPLAY");
    // An absolute WAYLAND_DISPLAY is used as the socket path. A bare name, 'wayland-0' by default,
    // is looked up under XDG_RUNTIME_DIR, and without that variable the probe fails.
    std::string display = name && *name ? name : "wayland-0";
    if (display[0] == '/') return unixSocketAccepts(display);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    return unixSocketAccepts(std::string(runtime) + "/" + display);
}

bool xcbReachable() {
    const char* display = getenv("DISPLAY");
    return display && *display && xDisplayReachable(display);
}

// A platform list chosen by the client ("name[:options]", ';'-separated,
// tried in order): Qt aborts when none of them starts.
bool chosenPlatformStarts(const char* list) {
    std::string rest = list;
    size_t pos = 0;
    // For 'wayland;xcb:opt', wayland is probed first, then xcb with its options cut off. Empty
    // entries are skipped, and the loop ends when pos moves past the end after the last entry.
    while (pos <= rest.size()) {
        size_t end = rest.find(';', pos);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(pos, end - pos);
        name = name.substr(0, name.find(':'));
        if (name == "xcb") {
            if (xcbReachable()) return true;
        } else if (name.compare(0, 7, "wayland") == 0) {
            if (waylandReachable()) return true;
        } else if (!name.empty()) {
            return true;  // offscreen, minimal, vnc...: no display server needed
        }
        pos = end + 1;
    }
    return false;
}

// Qt aborts the process when its platform cannot start: check first.
bool platformAvailable(const char** why) {
    const char* platform = getenv("QT_QPA_PLATFORM");
    if (platform && *platform) {
        if (chosenPlatformStarts(platform)) return true;
        *why = "the display of the chosen Qt platform cannot be reached";
        return false;
    }
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        *why = "no display (DISPLAY and QT_QPA_PLATFORM unset)";
        return false;
    }
    if (!xDisplayReachable(display)) {
        *why = "the display cannot be reached";
        return false;
    }
    return true;
}

// QApplication keeps references to argc and argv, so they are static storage that lives as long as
// the application.
int g_argc = 1;
char g_arg0[] = "tolva";
char* g_argv[] = {g_arg0, nullptr};

}  // namespace

int DialogTickMs() { return g_tickMs.load(); }
// Zero or a negative value resets the tick to 1000 ms.
void SetDialogTickMs(int ms) { g_tickMs.store(ms > 0 ? ms : 1000); }

bool EnsureDialogApp() {
    static std::mutex m;
    // The mutex stops two threads from both finding no application and each creating one.
    std::lock_guard<std::mutex> g(m);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(app)) {
            SkfLog(1, "dialog not shown: the client's Qt application has no widgets\n");
            return false;
        }
        if (app->thread() != QThread::currentThread()) {
            SkfLog(1, "dialog not shown: called outside the client's GUI thread\n");
            return false;
        }
        return true;
    }
    const char* why = "";
    if (!platformAvailable(&why)) {
        SkfLog(1, "dialog not shown: %s\n", why);
        return false;
    }
    // Lives for the rest of the process, as the client's own would.
    new QApplication(g_argc, g_argv);
    // Closing the last dialog then does not quit the created application.
    QApplication::setQuitOnLastWindowClosed(false);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    return true;
}

void ShowDialogMessage(bool bError, const char* szTitleUtf8, const char* szTextUtf8) {
    QMessageBox box(bError ? QMessageBox::Critical : QMessageBox::Information, QString::fromUtf8(szTitleUtf8),
                    QString::fromUtf8(szTextUtf8), QMessageBox::Ok);
    // exec runs a local event loop until the box is dismissed.
    box.exec();
}

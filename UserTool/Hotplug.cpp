#include "Hotplug.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "UserToolData.h"

namespace {

// A burst of uevents (one per interface and node) settles within this time;
// the nodes exist by then.
constexpr int kSettleMs = 300;
// Without a socket, or when it keeps failing, look once a second.
constexpr int kIdleMs = 1000;

struct ThreadArgs {
    int sock;
    int stopFd;
};

void RaiseChange() {
    pthread_mutex_lock(&g_lock);
    g_bIsDeviceChange = 1;
    pthread_mutex_unlock(&g_lock);
}

// Waits up to ms for the stop descriptor; true when asked to stop.
bool WaitStop(int stopFd, int ms) {
    struct pollfd p = {stopFd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Lets a burst of events settle while reading them, so that the small
// receive buffer never fills. True when asked to stop.
bool SettleDraining(int sock, int stopFd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return WaitStop(stopFd, static_cast<int>(left.count()));
        if (p[1].revents) return true;
        if (p[0].revents & POLLIN) {
            char buf[4096];
            if (recv(sock, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
                return WaitStop(stopFd, static_cast<int>(left.count()));
        } else if (p[0].revents) {
            return WaitStop(stopFd, static_cast<int>(left.count()));
        }
    }
}

}  // namespace

int InitHotplug() {
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0) {
        perror("socket");
        return -1;
    }
    int rcv = 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // the kernel picks a free port (the process id may be taken)
    addr.nl_groups = 1;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        perror("bind");
        close(s);
        return -1;
    }
    return s;
}

void* DeviceMonitorThread(void* pSocket) {
    const ThreadArgs* a = static_cast<const ThreadArgs*>(pSocket);
    const int sock = a->sock, stopFd = a->stopFd;
    for (;;) {
        if (sock < 0) {
            if (WaitStop(stopFd, kIdleMs)) break;
            RaiseChange();
            continue;
        }
        struct pollfd p[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (p[1].revents) break;
        char buf[4096];
        ssize_t r = (n > 0) ? recv(sock, buf, sizeof(buf), MSG_DONTWAIT) : -1;
        if (r < 0 && p[0].revents == POLLIN && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (r < 0) {
            // Lost events (ENOBUFS) count like an event; a socket that keeps
            // failing is not allowed to spin.
            if (WaitStop(stopFd, kIdleMs)) break;
        } else if (SettleDraining(sock, stopFd)) {
            break;
        }
        RaiseChange();
    }
    return nullptr;
}

bool CHotplugMonitor::Start(int nSocket) {
    if (m_thread.joinable()) return false;
    m_nStopFd = eventfd(0, EFD_CLOEXEC);
    if (m_nStopFd < 0) {
        if (nSocket >= 0) close(nSocket);
        return false;
    }
    m_nSocket = nSocket;
    int sock = m_nSocket, stop = m_nStopFd;
    m_thread = std::thread([sock, stop] {
        ThreadArgs a = {sock, stop};
        DeviceMonitorThread(&a);
    });
    return true;
}

void CHotplugMonitor::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        ssize_t w = write(m_nStopFd, &one, sizeof(one));
        (void)w;
        m_thread.join();
    }
    if (m_nStopFd >= 0) close(m_nStopFd);
    if (m_nSocket >= 0) close(m_nSocket);
    m_nStopFd = m_nSocket = -1;
}

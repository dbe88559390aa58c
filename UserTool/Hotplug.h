// Kernel uevents tell the manager that USB devices came or went; the device
// tick then enumerates again. Only the fact of an event is used.
#pragma once

#include <thread>

// Netlink uevent socket, or -1 (the reason is printed with perror).
int InitHotplug();

// Runs DeviceMonitorThread on its own thread until Stop().
class CHotplugMonitor {
public:
    CHotplugMonitor() = default;
    ~CHotplugMonitor() { Stop(); }
    CHotplugMonitor(const CHotplugMonitor&) = delete;
    CHotplugMonitor& operator=(const CHotplugMonitor&) = delete;

    // Takes the socket (may be -1: then the tick is raised once a second).
    bool Start(int nSocket);
    void Stop();

private:
    int m_nSocket = -1;
    int m_nStopFd = -1;
    std::thread m_thread;
};

// The thread body: pSocket points at the socket and the stop descriptor.
void* DeviceMonitorThread(void* pSocket);

// The manager program's side of the pipes to the library: the reader thread
// that takes requests, the popup tick that serves them one at a time on the
// GUI thread, and the handlers that answer them.
//
// Hosting it (the manager's main window, or a small test host):
//   1. Derive from tolvamgr::BridgeHost and implement the four pure calls:
//        ChosenDeviceString()  device string of the token selected in the
//                              device tree (the table entry m_nChosenDevice),
//                              empty when none is selected;
//        Refresh()             re-enumerate and select a token (the
//                              manager's Refresh action); used when an
//                              initialisation request finds none selected;
//        UpdateTreeList()      rebuild the tree (a "Refresh" request);
//        ActivateMainWindow()  bring the window up (an "Active" request).
//      Optional overrides: SetMainWindowHidden (requests that hide the main
//      window while a box is up), SetAllSubWindowsEnabled (a locked PIN
//      disables the actions), DialogParent (parent of formatting's prompt),
//      and the dialogs AskPin, AskChangePin, PressKeyWait and Message, whose
//      defaults are plain dialogs of this component; a main window overrides
//      them with its own look.
//   2. Create one ManagerBridge with the host, call Start() once (reader
//      thread), and either call PopupTick() from the window's 400 ms timer
//      or StartPopupTimer() to let the bridge keep its own timer.
//   3. Pipe paths and the wait bound default to the system's; a test build
//      sets its own with SetManagerBridgePaths() before Start().
// The flags between the reader thread and the GUI thread are atomics; the
// request parameters are kept under a lock and written before their flag.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <thread>

class QWidget;

// Sends "Active" on the request pipe: 0, 1 (no pipe), 2 (open), 3 (write).
int ActiveByFIFO();
// Reader thread entry; arg: a std::atomic<bool> that stops it when set (or
// null: runs while the request pipe can be opened).
void* ReadFIFOThread(void* arg);

namespace tolvamgr {

// Pending requests, set by the reader thread and cleared by the popup tick.
extern std::atomic<unsigned char> g_bIsVerifyPINFIFOToRead;
extern std::atomic<unsigned char> g_bIsChangePINFiFOToRead;
extern std::atomic<unsigned char> g_bIsSetTipParamFIFOToRead;
extern std::atomic<unsigned char> g_bIsPINTipFIFOToRead;
extern std::atomic<unsigned char> g_bIsSignTipFIFOToRead;
extern std::atomic<unsigned char> g_bActive;
extern std::atomic<unsigned char> g_bIsRetryTipFIFOToRead;
extern std::atomic<unsigned char> g_bIsInitializeDeviceFiFOToRead;
extern std::atomic<unsigned char> g_bIsRefreshFiFOToRead;
extern std::atomic<unsigned char> g_bIsUserPin;          // 0 while an administrator change is pending
extern std::atomic<unsigned char> g_bIsMainWindowsHide;

// Request parameters (a copy taken under the lock).
struct RequestParams {
    char szTipContainerName[64];
    bool bTipNameTooLong;  // a name of 64 bytes or more was announced
    int32_t g_nWaitTime;
    unsigned char g_bKeyUsage;
    unsigned char g_bPINID;
    unsigned char g_bSecureMsg;
    int32_t g_nRetryCount;
};
RequestParams CurrentParams();

// One key-press wait: what the prompt polls and what it got.
struct PressKeyRequest {
    int nShowType;          // 1 PIN verification, 2 PIN change, 3 signing, 4 initialisation
    void* hDevice;
    int nWaitTime;          // seconds
    int nPinType;
    unsigned char bSecureMsg;
    void* hContainer;
    unsigned char bKeyUsage;
};
struct PressKeyOutcome {
    unsigned char sig[4096];
    unsigned long sigLen;
};

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual QString ChosenDeviceString() = 0;
    virtual void Refresh() = 0;
    virtual void UpdateTreeList() = 0;
    virtual void ActivateMainWindow() = 0;
    virtual void SetMainWindowHidden(bool bHidden) { (void)bHidden; }
    virtual void SetAllSubWindowsEnabled(bool bEnabled) { (void)bEnabled; }
    virtual QWidget* DialogParent() { return nullptr; }
    // True with the PIN typed; false when cancelled.
    virtual bool AskPin(QString* pin);
    // True with the PINs; the old one only when bShowOldPin.
    virtual bool AskChangePin(bool bShowOldPin, QString* oldPin, QString* newPin);
    // The countdown while the owner presses the key; returns the last token status.
    virtual int PressKeyWait(const PressKeyRequest& req, PressKeyOutcome* out);
    // kind 0 critical, 1 information, 2 about; modal, without parent.
    virtual void Message(int kind, const QString& title, const QString& text);
};

class ManagerBridge : public QObject {
    Q_OBJECT
public:
    explicit ManagerBridge(BridgeHost* host, QObject* parent = nullptr);
    ~ManagerBridge() override;
    // Starts the reader thread (once); false when the request pipe cannot be made.
    bool Start();
    void Stop();
    void StartPopupTimer(int ms = 400);
    // Serves at most one pending request (and an activation).
    void PopupTick();

    uint32_t SendPinToFIFO();
    uint32_t SendSetTipParamToFIFO();
    uint32_t SendPINTipToFIFO();
    uint32_t SendSignTipToFIFO();
    uint32_t ShowRetryTip();
    uint32_t SendInitDeviceToFIFO();

private:
    uint32_t SendVerifyPin();
    uint32_t SendChangePin();
    void CloseTipHandles();

    BridgeHost* m_host;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    QTimer m_popup;
    void* m_hTipDevice = nullptr;
    void* m_hTipContainer = nullptr;
};

// Paths of the two pipes and the wait bound (null / 0: keep).
void SetManagerBridgePaths(const char* szRequestFifo, const char* szReplyFifo, int nWaitMs);
// Milliseconds of one countdown second of the default prompt (tests shorten it).
void SetManagerTickMs(int ms);

}  // namespace tolvamgr

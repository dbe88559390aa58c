// The manager's main window: the device tree, the owner's actions, the tray
// icon, and the two ticks that serve token changes and pending requests.
#pragma once

#include <QMainWindow>
#include <QModelIndex>
#include <QSystemTrayIcon>

#include <atomic>
#include <memory>

#include "Hotplug.h"
#include "UserToolData.h"
#ifdef USERTOOL_WITH_BRIDGE
#include "ManagerBridge.h"
#define USERTOOL_BRIDGE_HOST , public tolvamgr::BridgeHost
#else
#define USERTOOL_BRIDGE_HOST
#endif

class QLabel;
class QStatusBar;
class QStandardItemModel;
class QStandardItem;
class QLocalServer;
class QMenu;
class QAction;
class QPushButton;
class QTreeView;
class QGroupBox;
class ChangePINDlg;
class ChangeNameDlg;
class CheckDlg;
class ChangeWebDlg;
class GentleHintDlg;
class verifydlg;
class ViewCertDlg;

// The window also hosts the manager's side of the pipes to the library (the
// bridge component), when it is built in: it answers PIN, key-press, retry
// and initialisation requests with this window's dialogs.
class MainWindow : public QMainWindow USERTOOL_BRIDGE_HOST {
    Q_OBJECT
public:
    explicit MainWindow(bool bIsShow, QWidget* parent = nullptr);
    ~MainWindow() override;

    // False when the constructor stopped early (picture missing, lock init).
    bool IsReady() const { return m_bReady; }
    int ChosenDevice() const { return m_nChosenDevice; }
    int ChosenCert() const { return m_nChosenCert; }
    int MainDlgDeviceCount() const { return m_nMainDlgDeviceCount; }
    QSystemTrayIcon* TrayIcon() const { return m_SysIcon; }
    QStandardItemModel* Model() const { return m_model; }
    // While set (by a request served for another process) the device tick
    // keeps the window hidden.
    void SetHiddenByRequest(bool b) { m_bHiddenByRequest = b; }
    // The window comes to the front (a second instance, the tray icon, "Active").
    void ActivateMainWindow();

    // Device tables.
    int GetNewDeviceStrs(int* pnCount);
    void UpdateDevList();
    void ClearUnuseDevice();
    void UpdateTreeList();
    int GetContainterNames(void* hDevice, int nDevIndex, int* pnCount);
    int GetCertFromContainer(void* hDevice, int nDevIndex, char* pContainerName, int nConIndex);
    int GetCertFromContainerForDev(void* hDevice, int nDevIndex, char* pContainerName, int nCertIndex);
    static int GetCertName(unsigned char* Certificate, int CertificateLen, _CERT_NAME type,
                           unsigned char* certName);
    static int GetCertInfo(unsigned char* Certificate, int CertificateLen, _TVCOMCERTDATA* pStructCert);
    static int ReadWebURLFromDev(void* hDevice, char* pszURL);
    static int ReadOrWriteFriendlyName(void* hDevice, char* szName, int bRWFlag);

    // Window state.
    void CloseAllChildWindow();
    void SetCertWindowsEnabled();
    void SetAllSubWindowsEnabled(bool bFlag);
    int CheckPinLocked();
    void OpenInitPinTipDlg(bool bIsInitJustNow);
    void OpenWeb();
    void ReadAllOptionsFromIni();
    void ShowSystemTrayMessage(int nDeviceEvent);
    // Makes the first top-level item current and the chosen device.
    void SelectFirstDevice();

#ifdef USERTOOL_WITH_BRIDGE
    // The bridge's host calls (UpdateTreeList, Refresh, ActivateMainWindow
    // and SetAllSubWindowsEnabled are the window's own).
    QString ChosenDeviceString() override;
    void SetMainWindowHidden(bool bHidden) override;
    QWidget* DialogParent() override { return this; }
    bool AskPin(QString* pin) override;
    bool AskChangePin(bool bShowOldPin, QString* oldPin, QString* newPin) override;
    int PressKeyWait(const tolvamgr::PressKeyRequest& req, tolvamgr::PressKeyOutcome* out) override;
    void Message(int kind, const QString& title, const QString& text) override;
#endif

public slots:
    void ChangePIN();
    void ViewCert();
    void SystemCheck();
    void Hint();
    void on_treeView_clicked(const QModelIndex& index);
    void on_treeView_pressed(QModelIndex index);
    void TimerUpdate();
    void OpenLoginWeb();
    void ChangeName();
    void ChangeWeb();
    void DownLoadCert();
    void Refresh();
    void InitializeDevice();
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void onNewConnection();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildForm();
    void DeviceTick();
    bool InstallationPresent();
    void ShowChosenLabels();
    void RunWebCommand(const char* url);
    int SlotOfItem(const QStandardItem* top) const;
    void FreeDeviceInfo();

    bool m_bReady = false;
    bool m_bInTick = false;  // a modal box inside the tick runs the timers again
    int m_nTimerToken = 0;
    int m_nTimerPopup = 0;
    int m_waitTime = 0;
    QStandardItemModel* m_model = nullptr;
    QStandardItem* m_itemDevice = nullptr;
    QStandardItem* m_itemContainer[MAX_CONTAINERS_PER_DEVICE] = {};
    QStandardItem* m_itemSignCert = nullptr;
    QStandardItem* m_itemExchageCert = nullptr;
    int m_nDeviceCount = 0;
    int m_nMainDlgDeviceCount = 0;
    int m_nChosenDevice = -1;
    int m_nChosenContainer = -1;
    int m_nChosenCert = -1;
    ChangePINDlg* m_changePINDlg = nullptr;
    ChangeNameDlg* m_changeNameDlg = nullptr;
    CheckDlg* m_checkDlg = nullptr;
    ChangeWebDlg* m_changeWebDlg = nullptr;
    GentleHintDlg* m_gentleHintDlg = nullptr;
    verifydlg* m_verifyDlg = nullptr;
    ViewCertDlg* m_viewCertDlg = nullptr;
    QStatusBar* m_statusBr = nullptr;
    QLabel* m_deviceLabel = nullptr;
    QLabel* m_SNLabel = nullptr;
    QString m_serverName;
    QLocalServer* m_server = nullptr;
    bool m_bIsShow = false;
    long m_pid = 0;

public:
    void* m_hTipDevice = nullptr;
    void* m_hTipContainer = nullptr;

private:
    QSystemTrayIcon* m_SysIcon = nullptr;
    QAction* m_SysIconQuit = nullptr;
    QMenu* m_SysIconMenu = nullptr;

    // Form widgets.
    QTreeView* m_tree = nullptr;
    QLabel* m_ownerLabel = nullptr;
    QLabel* m_caLabel = nullptr;
    QLabel* m_timeLabel = nullptr;
    QLabel* m_picture = nullptr;
    QPushButton* m_changePINButton = nullptr;
    QPushButton* m_viewCertButton = nullptr;
    QPushButton* m_checkButton = nullptr;
    QPushButton* m_gentleHintButton = nullptr;
    QPushButton* m_downloadCertButton = nullptr;
    QPushButton* m_loginButton = nullptr;

    CHotplugMonitor m_hotplug;
#ifdef USERTOOL_WITH_BRIDGE
    std::unique_ptr<tolvamgr::ManagerBridge> m_bridge;
#endif
    std::atomic<bool> m_bHiddenByRequest{false};
    // The installation picture last decoded: identity of the file.
    struct FileStamp {
        unsigned long long dev = 0, ino = 0, size = 0;
        long long mtimeNs = -1;
    } m_installStamp;
};

// Opens and locks the manager's lock file for the life of the process; true
// for the first instance.
bool CheckStart();

/*
 * Main window of the manager. It builds its form in code and keeps a single running instance
 * through a file lock plus a local socket that later instances use to raise it. Two timers then
 * drive it. The 500 ms tick rebuilds the device list and tree whenever g_bIsDeviceChange is set,
 * enables or disables the action buttons by device presence and PIN-lock state, and quits when the
 * installed picture cannot be found or decoded. The 400 ms tick serves the request bridge when
 * that is built in. Closing or minimizing only hides the window. A tree click maps its top-level
 * item back to a device slot, and from there shows that device's labels and the chosen
 * certificate's fields.
 */
#include "mainwindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTextCodec>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "Log.h"
#include "UserToolData.h"
#include "device.h"
#include "dialogs.h"
#include "zini.h"

// Each use builds a debug-level LOG entry tagged with the calling file and line and passes the
// arguments to WriteLog.
#define LOGD LOG(LOG_LEVEL_DEBUG, __FILE__, __LINE__).WriteLog

namespace {

// Both titles are UTF-8 literals and are converted with QString::fromUtf8 where used.
const char kTitle[] = "青禾联社网上银行证书管理工具（5.0.5.27）";
const char kTrayTitle[] = "青禾联社网上银行证书管理工具（澄岳）";
// Resource paths: the icon is used for both the window and the tray. The picture goes into the
// fixed 160x220 label, and if it cannot be loaded the constructor stops early.
const char kIcon[] = ":/new/title/QXRes/Lumera.png";
const char kPicture[] = ":/new/title/QXRes/lumera.bmp";

}  // namespace

namespace {

// Current tokens ask for the key before they erase their application.
uint32_t FormatPrompt(int nType, HDEVICE hDevice, unsigned int ulWaitTime, void* pParent) {
    PressKeyTipDlg dlg(static_cast<QWidget*>(pParent));
    dlg.setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint | Qt::Dialog |
                       Qt::FramelessWindowHint);
    dlg.setAttribute(Qt::WA_ShowModal, true);
    // When SetType refuses (its picture is missing), 0 is returned without the dialog ever being
    // shown. Otherwise the dialog runs modally, frameless and on top, and its result is returned.
    if (!dlg.SetType(nType, hDevice, static_cast<int>(ulWaitTime))) return 0;
    dlg.exec();
    return static_cast<uint32_t>(dlg.getResult());
}

}  // namespace

// Takes a non-blocking exclusive lockf on the lock file from offset 0. It returns false when the
// file cannot be opened or another process already holds the lock; main() treats either case as a
// second instance.
bool CheckStart() {
    // O_NOFOLLOW: a symlink planted at the shared name must not be locked through.
    int fd = open(g_szUserToolLockFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (lockf(fd, F_TLOCK, 0) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor (and the lock) stays for the process's life
}

// Only creates and lays out the widgets. Connections, texts and the tree model are set up in the
// constructor.
void MainWindow::BuildForm() {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Quorvanta用户版"));
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    setCentralWidget(central);

    auto* treeGroup = new QGroupBox(QStringLiteral("设备和证书列表"), central);
    treeGroup->setObjectName(QStringLiteral("groupBox"));
    m_tree = new QTreeView(treeGroup);
    m_tree->setObjectName(QStringLiteral("treeView"));
    m_tree->setHeaderHidden(true);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setMinimumSize(300, 220);
    (new QVBoxLayout(treeGroup))->addWidget(m_tree);

    auto* infoGroup = new QGroupBox(QStringLiteral("证书信息"), central);
    infoGroup->setObjectName(QStringLiteral("groupBox_2"));
    m_ownerLabel = new QLabel(QStringLiteral("颁发给："), infoGroup);
    m_ownerLabel->setObjectName(QStringLiteral("ownerLabel"));
    m_caLabel = new QLabel(QStringLiteral("颁发者："), infoGroup);
    m_caLabel->setObjectName(QStringLiteral("caLabel"));
    m_timeLabel = new QLabel(QStringLiteral("证书有效期："), infoGroup);
    m_timeLabel->setObjectName(QStringLiteral("timeLabel"));
    auto* infoLayout = new QVBoxLayout(infoGroup);
    infoLayout->addWidget(m_ownerLabel);
    infoLayout->addWidget(m_caLabel);
    infoLayout->addWidget(m_timeLabel);

    // Button captions carry the Alt-style letters that keyPressEvent maps to Ctrl shortcuts.
    auto button = [central](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), central);
        b->setObjectName(QLatin1String(name));
        return b;
    };
    m_changePINButton = button("changePINButton", "修改密码(P)");
    m_viewCertButton = button("viewCertButton", "查看证书(C)");
    m_checkButton = button("checkButton", "系统检测(S)");
    m_gentleHintButton = button("gentleHintButton", "温馨提示(H)");
    m_downloadCertButton = button("downloadCertButton", "下载证书(D)");
    m_loginButton = button("loginButton", "登陆网银(L)");
    m_picture = new QLabel(central);
    m_picture->setObjectName(QStringLiteral("label"));
    m_picture->setFixedSize(160, 220);

    auto* buttons = new QVBoxLayout;
    for (QPushButton* b : {m_changePINButton, m_viewCertButton, m_checkButton, m_gentleHintButton,
                           m_downloadCertButton, m_loginButton})
        buttons->addWidget(b);
    buttons->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(m_picture);
    top->addWidget(treeGroup, 1);
    top->addLayout(buttons);
    auto* v = new QVBoxLayout(central);
    v->addLayout(top, 1);
    v->addWidget(infoGroup);

    // The menu bar and both toolbars exist only to carry their object names. The constructor hides
    // all of them.
    auto* mb = new QMenuBar(this);
    mb->setObjectName(QStringLiteral("menuBar"));
    setMenuBar(mb);
    auto* tb1 = new QToolBar(this);
    tb1->setObjectName(QStringLiteral("mainToolBar"));
    addToolBar(tb1);
    auto* tb2 = new QToolBar(this);
    tb2->setObjectName(QStringLiteral("toolBar"));
    addToolBar(tb2);
    m_statusBr = new QStatusBar(this);
    m_statusBr->setObjectName(QStringLiteral("statusBar"));
    setStatusBar(m_statusBr);
    resize(720, 460);
}

MainWindow::MainWindow(bool bIsShow, QWidget* parent) : QMainWindow(parent), m_bIsShow(bIsShow) {
    BuildForm();
    m_serverName = QString::fromUtf8(g_szUserToolServer);
    m_pid = static_cast<long>(getpid());
    if (g_szUserToolLogDir[0]) LOG_SetDirectory(g_szUserToolLogDir);
    LOG_SetTag("TOLVAUserTool");

    if (bIsShow) {
        // Before listening, the first instance removes a socket name left behind by an earlier run
        // that ended without closing it, since listen() would fail on a stale name.
        QLocalServer::removeServer(m_serverName);
        m_server = new QLocalServer(this);
        m_server->listen(m_serverName);
        connect(m_server, &QLocalServer::newConnection, this, &MainWindow::onNewConnection);
    } else {
        // A second instance only wakes the first one up.
        QLocalSocket socket;
        // Any successful connection raises the first window, since onNewConnection does not look
        // at what was sent. This object is never shown, and main() returns right after
        // constructing it.
        socket.connectToServer(m_serverName, QIODevice::ReadWrite);
        if (socket.waitForConnected(1000)) {
            socket.write("Active");
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return;
    }

    // The first display is minimized, which changeEvent turns into hidden. Later constructions
    // show the window maximized with its title-bar buttons.
    if (g_bIsFirstShow) {
        showMinimized();
        g_bIsFirstShow = 0;
    } else {
        setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                       Qt::WindowCloseButtonHint);
        activateWindow();
        show();
        raise();
        showMaximized();
    }
    LOGD("TOLVAUserTool start...\n");

    connect(m_viewCertButton, &QPushButton::clicked, this, &MainWindow::ViewCert);
    connect(m_changePINButton, &QPushButton::clicked, this, &MainWindow::ChangePIN);
    connect(m_checkButton, &QPushButton::clicked, this, &MainWindow::SystemCheck);
    connect(m_gentleHintButton, &QPushButton::clicked, this, &MainWindow::Hint);
    // Options are zeroed first, so any key missing from the ini reads as 0.
    memset(&OptionData_Struct, 0, sizeof(OptionData_Struct));
    ReadAllOptionsFromIni();

    menuBar()->hide();
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(QIcon(QString::fromLatin1(kIcon)));

    QPixmap pic(QString::fromLatin1(kPicture));
    if (pic.isNull()) {
        QMessageBox::information(this, QStringLiteral("Error"),
                                 QStringLiteral("Tip image is not found!Please confirm the image is in crurent path.!"));
        // Returning here leaves the tray icon, timers, hotplug watcher, bridge and device list
        // unset. m_SysIcon is checked for null where it is used.
        return;
    }
    m_picture->setPixmap(pic.scaled(m_picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));

    m_SysIcon = new QSystemTrayIcon(this);
    m_SysIcon->setIcon(QIcon(QString::fromLatin1(kIcon)));
    m_SysIcon->setToolTip(QString::fromUtf8(kTrayTitle));
    m_SysIconMenu = new QMenu(this);
    m_SysIconMenu->setObjectName(QStringLiteral("trayMenu"));
    m_SysIconMenu->addSeparator();
    m_SysIconQuit = new QAction(QStringLiteral("退出"), this);
    m_SysIconQuit->setObjectName(QStringLiteral("quitAction"));
    connect(m_SysIconQuit, &QAction::triggered, this, &MainWindow::close);
    m_SysIconMenu->addAction(m_SysIconQuit);
    m_SysIcon->setContextMenu(m_SysIconMenu);
    connect(m_SysIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_activatedSysTrayIcon);
    m_SysIcon->show();

    m_statusBr->setStyleSheet(QStringLiteral("QStatusBar::item{border:0px}"));
    auto* company = new QLabel(QStringLiteral("澄岳股份"), this);
    company->setObjectName(QStringLiteral("companyLabel"));
    m_statusBr->addPermanentWidget(company);
    m_deviceLabel = new QLabel(QStringLiteral("当前设备："), this);
    m_deviceLabel->setObjectName(QStringLiteral("deviceLabel"));
    m_SNLabel = new QLabel(QStringLiteral("SN:"), this);
    m_SNLabel->setObjectName(QStringLiteral("SNLabel"));
    m_statusBr->addWidget(m_deviceLabel);
    m_statusBr->addWidget(m_SNLabel);

    m_hotplug.Start(InitHotplug());
#ifdef USERTOOL_WITH_BRIDGE
    if (g_szUserToolRequestFifo[0] && g_szUserToolReplyFifo[0])
        tolvamgr::SetManagerBridgePaths(g_szUserToolRequestFifo, g_szUserToolReplyFifo, 0);
    m_bridge.reset(new tolvamgr::ManagerBridge(this));
    if (!m_bridge->Start()) LOGD("request pipe not available\n");
#endif
    // The returned IDs are the only way timerEvent tells the two timers apart.
    m_nTimerToken = startTimer(500, Qt::CoarseTimer);
    m_nTimerPopup = startTimer(400, Qt::CoarseTimer);
    connect(m_tree, &QTreeView::pressed, this, &MainWindow::on_treeView_pressed);
    connect(m_tree, &QTreeView::clicked, this, &MainWindow::on_treeView_clicked);
    for (QToolBar* tb : findChildren<QToolBar*>()) tb->hide();
    BSP_SetDeviceFilter(USERTOOL_DEVICE_FILTER);
    // Device code that needs the key pressed before erasing calls FormatPrompt, which shows the
    // press-key dialog.
    SetFormatPromptHandler(FormatPrompt);
    // Hides the window; main() shows it again (in the state chosen above).
    setWindowFlags(Qt::WindowFlags() & ~Qt::WindowMaximizeButtonHint);
    // The model is parented to the tree, so it is destroyed along with the tree.
    m_model = new QStandardItemModel(m_tree);
    m_tree->setModel(m_model);

    UpdateDevList();
    // The initial device count becomes the baseline that TimerUpdate compares against. With no
    // device the tray icon is hidden and every action button is disabled.
    if (m_nDeviceCount > 0) {
        m_nMainDlgDeviceCount = m_nDeviceCount;
        UpdateTreeList();
        SelectFirstDevice();
        OpenWeb();
        if (CheckPinLocked()) {
            SetAllSubWindowsEnabled(false);
        } else {
            SetAllSubWindowsEnabled(true);
            OpenInitPinTipDlg(false);
        }
    } else {
        m_SysIcon->hide();
        SetAllSubWindowsEnabled(false);
    }
    m_downloadCertButton->hide();
    m_loginButton->hide();
    m_bReady = true;
}

// Stops the bridge and the hotplug watcher before closing child windows and freeing the device
// records.
MainWindow::~MainWindow() {
#ifdef USERTOOL_WITH_BRIDGE
    if (m_bridge) m_bridge->Stop();
#endif
    m_hotplug.Stop();
    CloseAllChildWindow();
    FreeDeviceInfo();
}

// Deletes each tree entry's device record and sets it to null, so a second call is harmless and
// ShowChosenLabels' null test sees no record.
void MainWindow::FreeDeviceInfo() {
    for (auto& k : KeyDataForTree) {
        delete k.pDeviceInfo;
        k.pDeviceInfo = nullptr;
    }
}

void MainWindow::ActivateMainWindow() {
    activateWindow();
    // Clears only the minimized bit and keeps the other state bits. The tray icon is shown again
    // because closeEvent and device removal hide it.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    showNormal();
    if (m_SysIcon) m_SysIcon->show();
}

void MainWindow::onNewConnection() {
    // The socket's data is drained unread, so any connection raises the window whatever it sent.
    // The socket deletes itself once the peer disconnects.
    QLocalSocket* s = m_server ? m_server->nextPendingConnection() : nullptr;
    if (s) {
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        s->readAll();
    }
    LOGD("activated by another instance\n");
    ActivateMainWindow();
}

void MainWindow::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason) {
    // Only a double click or a plain activation (Trigger) raises the window. Context-menu and
    // middle clicks are ignored.
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
#ifdef USERTOOL_WITH_BRIDGE
    // Through the request pipe like every other activation; the popup tick
    // serves it. Without a working pipe the window comes up at once.
    if (ActiveByFIFO() == 0) return;
#endif
    ActivateMainWindow();
}

void MainWindow::ShowSystemTrayMessage(int nDeviceEvent) {
    if (!m_SysIcon) return;
    const char* text = nDeviceEvent == 1 ? "青禾联社（澄岳）设备已经拔除" : "青禾联社（澄岳）设备已经插入";
    // 1 means removed and 2 means inserted; any other value shows nothing. The balloon is
    // requested for 10 000 ms, and the tray icon is set again afterwards.
    if (nDeviceEvent != 1 && nDeviceEvent != 2) return;
    m_SysIcon->showMessage(QString::fromUtf8(kTrayTitle), QString::fromUtf8(text), QSystemTrayIcon::Information,
                           10000);
    m_SysIcon->setIcon(QIcon(QString::fromLatin1(kIcon)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window and the process alive. The tray's quit action is
    // connected to close() and ends here too, hiding both the window and the icon.
    event->ignore();
    hide();
    if (m_SysIcon) m_SysIcon->hide();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimizing also hides the window, so it leaves the taskbar. ActivateMainWindow brings it
    // back.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) hide();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Requires exactly Ctrl with no other modifier. A matching key whose button is disabled is
    // consumed without calling its slot.
    if (event->modifiers() == Qt::ControlModifier) {
        struct {
            int key;
            QPushButton* button;
            void (MainWindow::*slot)();
        } keys[] = {{Qt::Key_P, m_changePINButton, &MainWindow::ChangePIN},
                    {Qt::Key_C, m_viewCertButton, &MainWindow::ViewCert},
                    {Qt::Key_S, m_checkButton, &MainWindow::SystemCheck},
                    {Qt::Key_H, m_gentleHintButton, &MainWindow::Hint}};
        for (const auto& k : keys) {
            if (event->key() == k.key) {
                if (k.button->isEnabled()) (this->*k.slot)();
                return;
            }
        }
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_nTimerToken) {
        DeviceTick();
    } else if (event->timerId() == m_nTimerPopup) {
#ifdef USERTOOL_WITH_BRIDGE
        if (m_bridge) m_bridge->PopupTick();
#endif
    } else {
        QMainWindow::timerEvent(event);
    }
}

// Looks for the picture under QXRes in the current directory when USERTOOL_INI exists there, and
// in g_szUserToolInstallBin otherwise. The image is decoded again only when the file's device,
// inode, size or nanosecond mtime differ from the last successful decode, so an unchanged file
// costs one stat per tick.
bool MainWindow::InstallationPresent() {
    QString base = QFile::exists(QStringLiteral(USERTOOL_INI)) ? QDir::currentPath()
                                                               : QString::fromUtf8(g_szUserToolInstallBin);
    QByteArray path = (base + QStringLiteral("/QXRes/lumera.bmp")).toLocal8Bit();
    struct stat st;
    if (stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FileStamp now;
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = static_cast<unsigned long long>(st.st_size);
    now.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (now.dev == m_installStamp.dev && now.ino == m_installStamp.ino && now.size == m_installStamp.size &&
        now.mtimeNs == m_installStamp.mtimeNs)
        return true;  // decoded before and unchanged since
    QImage img;
    if (!img.load(QString::fromLocal8Bit(path))) return false;
    // The stamp is stored only after a successful load. A file that fails to decode is retried on
    // every tick and keeps returning false.
    m_installStamp = now;
    return true;
}

void MainWindow::DeviceTick() {
    bool hidden = m_bHiddenByRequest;
#ifdef USERTOOL_WITH_BRIDGE
    hidden = hidden || tolvamgr::g_bIsMainWindowsHide;
#endif
    // A hide request is applied again on every tick, so a window shown in between is hidden again
    // within 500 ms.
    if (hidden) hide();
    if (!InstallationPresent()) {
        LOGD("Uninstall...\n");
        QCoreApplication::exit(0);
        return;
    }
    // A tick delivered while TimerUpdate is still running, which can only come from a nested event
    // loop, skips the update instead of re-entering it.
    if (g_bIsDeviceChange && !m_bInTick) {
        m_bInTick = true;
        TimerUpdate();
        m_bInTick = false;
    }
}

void MainWindow::TimerUpdate() {
    // Events during the rebuild raise the flag again and are served next tick.
    g_bIsDeviceChange = 0;
    UpdateDevList();
    // Changes are judged by device count alone. More devices rebuild the tree, select the first
    // one, announce the insertion and raise the window. An unchanged count leaves everything as it
    // is.
    if (m_nDeviceCount > m_nMainDlgDeviceCount) {
        m_nMainDlgDeviceCount = m_nDeviceCount;
        UpdateTreeList();
        SelectFirstDevice();
        if (CheckPinLocked()) {
            SetAllSubWindowsEnabled(false);
        } else {
            SetAllSubWindowsEnabled(true);
            OpenInitPinTipDlg(false);
        }
        OpenWeb();
        ShowSystemTrayMessage(2);
        ActivateMainWindow();
    } else if (m_nDeviceCount < m_nMainDlgDeviceCount) {
        m_nMainDlgDeviceCount = m_nDeviceCount;
        // Child windows are closed before the records of removed devices are cleared.
        // gl_bKeyRemoveFlag is set only for the duration of this tree rebuild.
        CloseAllChildWindow();
        ClearUnuseDevice();
        gl_bKeyRemoveFlag = 1;
        UpdateTreeList();
        gl_bKeyRemoveFlag = 0;
        // When no device is left, the buttons are disabled and both the window and the tray icon
        // are hidden.
        if (m_model->rowCount() > 0) {
            SelectFirstDevice();
        } else {
            SetAllSubWindowsEnabled(false);
            hide();
            if (m_SysIcon) m_SysIcon->hide();
        }
        ShowSystemTrayMessage(1);
    }
}

// Finds a top-level item's device slot by comparing its AccessibleTextRole string, as UTF-8, with
// each non-empty g_DeviceStrList entry. Returns -1 for a null item or when nothing matches.
int MainWindow::SlotOfItem(const QStandardItem* top) const {
    if (top == nullptr) return -1;
    QByteArray dev = top->data(Qt::AccessibleTextRole).toString().toUtf8();
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i)
        if (g_DeviceStrList[i][0] && dev == g_DeviceStrList[i]) return i;
    return -1;
}

// With no chosen device or no record, both labels show just their captions. The friendly name is
// read as UTF-8 and the serial as Latin-1, each at most 64 bytes.
void MainWindow::ShowChosenLabels() {
    QString name, sn;
    if (m_nChosenDevice >= 0 && KeyDataForTree[m_nChosenDevice].pDeviceInfo) {
        const PDEVICE_INFOMATION info = KeyDataForTree[m_nChosenDevice].pDeviceInfo;
        name = QString::fromUtf8(info->szFriendName, static_cast<int>(strnlen(info->szFriendName, 64)));
        sn = QString::fromLatin1(info->szCFCASerialNumber, static_cast<int>(strnlen(info->szCFCASerialNumber, 64)));
    }
    m_deviceLabel->setText(QStringLiteral("当前设备：") + name);
    m_SNLabel->setText(QStringLiteral("SN:") + sn);
}

void MainWindow::SelectFirstDevice() {
    m_nChosenCert = -1;
    // An empty tree leaves no device chosen. The certificate choice is always reset.
    if (m_model == nullptr || m_model->rowCount() == 0) {
        m_nChosenDevice = -1;
        ShowChosenLabels();
        return;
    }
    QStandardItem* first = m_model->item(0);
    m_tree->setCurrentIndex(first->index());
    m_nChosenDevice = SlotOfItem(first);
    ShowChosenLabels();
}

void MainWindow::on_treeView_pressed(QModelIndex) { m_tree->resizeColumnToContents(0); }

void MainWindow::on_treeView_clicked(const QModelIndex& index) {
    // Sets the process-wide locale codec to UTF-8 on every click.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    m_nChosenCert = -1;
    if (!index.isValid()) return;
    QStandardItem* item = m_model->itemFromIndex(index);
    QStandardItem* top = item;
    while (top && top->parent()) top = top->parent();
    m_nChosenDevice = SlotOfItem(top);
    ShowChosenLabels();
    // The buttons end up enabled only for a found device whose PIN is not locked. Both calls also
    // reset the certificate labels to their captions.
    if (m_nChosenDevice >= 0) SetAllSubWindowsEnabled(true);
    const bool locked = CheckPinLocked() != 0;
    if (locked) SetAllSubWindowsEnabled(false);
    // A click on the device row itself, or on an unknown device, stops here with the certificate
    // labels blank.
    if (item == top || m_nChosenDevice < 0) return;
    if (locked) SetCertWindowsEnabled();
    m_nChosenCert = index.row();
    const QString kind = item->data(Qt::AccessibleTextRole).toString();
    // Only children marked Sign or Exchange carry a certificate. Any other child leaves the labels
    // blank.
    if (kind != QLatin1String("Sign") && kind != QLatin1String("Exchange")) return;
    if (m_nChosenCert >= MAX_CERTS_PER_DEVICE) return;
    // Certificates sit in one flat array with MAX_CERTS_PER_DEVICE entries per slot. Device slot
    // 1, row 2 reads entry MAX_CERTS_PER_DEVICE + 2.
    const _TVCOMCERTDATA& c = DevCertDataForTree[m_nChosenDevice * MAX_CERTS_PER_DEVICE + m_nChosenCert].Cert;
    auto text = [](const void* s, size_t cap) {
        return QString::fromUtf8(static_cast<const char*>(s), static_cast<int>(strnlen(static_cast<const char*>(s), cap)));
    };
    // Joins year, month and day as "YYYY/MM/DD", each part bounded by its field's size.
    auto date = [&text](const _CERTDATE& d) {
        return text(d.szYear, sizeof(d.szYear)) + QLatin1Char('/') + text(d.szMonth, sizeof(d.szMonth)) +
               QLatin1Char('/') + text(d.szDay, sizeof(d.szDay));
    };
    m_ownerLabel->setText(QStringLiteral("颁发给：  ") + text(c.szCertName, sizeof(c.szCertName)));
    m_caLabel->setText(QStringLiteral("颁发者：  ") + text(c.szCertIssureName, sizeof(c.szCertIssureName)));
    m_timeLabel->setText(QStringLiteral("证书有效期：  ") + date(c.stStartTime) + QStringLiteral(" 至 ") +
                         date(c.stEndTime));
}

// Enabling and disabling both reset the three certificate labels to their captions, so the caller
// must set them again afterwards.
void MainWindow::SetAllSubWindowsEnabled(bool bFlag) {
    for (QPushButton* b : {m_changePINButton, m_checkButton, m_gentleHintButton, m_viewCertButton})
        b->setEnabled(bFlag);
    m_ownerLabel->setText(QStringLiteral("颁发给：  "));
    m_caLabel->setText(QStringLiteral("颁发者：  "));
    m_timeLabel->setText(QStringLiteral("证书有效期：  "));
}

// Disables only the PIN, login and view-certificate buttons. System check and hints stay as they
// were.
void MainWindow::SetCertWindowsEnabled() {
    for (QPushButton* b : {m_changePINButton, m_loginButton, m_viewCertButton}) b->setEnabled(false);
    m_ownerLabel->setText(QStringLiteral("颁发给：  "));
    m_caLabel->setText(QStringLiteral("颁发者：  "));
    m_timeLabel->setText(QStringLiteral("证书有效期：  "));
}

// A nonzero value becomes 1, and a missing key gives the default 0.
void MainWindow::ReadAllOptionsFromIni() {
    OptionData_Struct.bTools_InitPinDlgFlag =
        static_cast<unsigned char>(ZIni::readInt("TOOLS", "InitPinDlg", 0, USERTOOL_INI) != 0);
    OptionData_Struct.bTools_AutoOpenWebFlag =
        static_cast<unsigned char>(ZIni::readInt("TOOLS", "AutoOpenWeb", 0, USERTOOL_INI) != 0);
}

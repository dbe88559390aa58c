/*
 * Shared setup for the window tests. One process-wide testbed and QApplication (offscreen unless a
 * platform is already set) serve all tests. A per-process work directory holds the bitmap, the
 * settings file and a web-opener script that logs pages instead of starting a browser. Tokens are
 * plugged through the BSP calls, optionally with a container and two certificates, and the
 * manager's global tables are reset between windows. ModalAnswer polls for the active modal dialog
 * every 25 ms and answers each new one with the next action, recording titles, texts and key-press
 * prompts. WindowTest::SetUp prepares all of this in order, and TearDown destroys the window
 * before unplugging tokens and clearing the tables.
 */
#include "usertool_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "BSPProvider.h"
#include "KeyPair.h"
#include "UserToolData.h"
#include "test_certs.h"

namespace uttest {

// Created on first use and never deleted, so it stays valid until the process ends.
vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();
    return *bed;
}

// argc and argv are static because QApplication keeps references to them for its whole life.
// Quitting on the last closed window is turned off so that closing a test window does not end the
// event loop.
void App() {
    static QApplication* app = nullptr;
    if (app) return;
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "usertool_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
}

namespace {

// Keeps everything before the last '/'. A path without '/' comes back whole.
std::string Dirname(const std::string& p) { return p.substr(0, p.rfind('/')); }
std::string TestDir() { return Dirname(g_szUserToolLockFile); }

void MkdirP(const std::string& d) {
    std::string cmd = "mkdir -p '" + d + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot create " << d;
}

}  // namespace

std::string WorkDir() {
    static std::string dir;
    if (!dir.empty()) return dir;
    MkdirP(TestDir());
    // The "x" added to the log directory makes Dirname keep the log path up to its last '/'. An
    // empty log setting falls back to the test directory.
    MkdirP(Dirname(g_szUserToolLogDir[0] ? std::string(g_szUserToolLogDir) + "x" : TestDir() + "/x"));
    // Computed once per process and cached. The chdir below makes relative paths resolve inside
    // this directory.
    dir = TestDir() + "/work_" + std::to_string(getpid());
    MkdirP(dir + "/QXRes");
    std::string cmd = "cp '" USERTOOL_SOURCE_DIR "/QXRes/lumera.bmp' '" + dir + "/QXRes/' && cp '" USERTOOL_SOURCE_DIR
                      "/QXTOLVA.ini' '" + dir + "/'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot prepare " << dir;
    // The test opener records the pages instead of starting a browser.
    std::ofstream(g_szUserToolWebOpener) << "#!/bin/sh\necho \"$@\" >> '" << TestDir() << "/web-opened.log'\n";
    chmod(g_szUserToolWebOpener, 0755);
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    return dir;
}

void WriteOptions(int initPinDlg, int autoOpenWeb) {
    std::ofstream(WorkDir() + "/QXTOLVA.ini", std::ios::trunc)
        << "[TOOLS]\nInitPinDlg = " << initPinDlg << "\nAutoOpenWeb = " << autoOpenWeb << "\n";
}

// One line per run of the opener script, holding its arguments. A missing log gives an empty list.
std::vector<std::string> OpenedPages() {
    std::vector<std::string> out;
    std::ifstream in(TestDir() + "/web-opened.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void ClearOpenedPages() { unlink((TestDir() + "/web-opened.log").c_str()); }

// A token with an empty owner is returned right after it is added. Otherwise the user PIN is
// verified, a container "con-<name>" is created, and a type-2 certificate (serial 00 8A 3F,
// skipped when exchangeOnly) and then a type-1 certificate (serial 11 22) are imported for that
// owner. Any failed step gives -1.
int PlugToken(const PlugFields& fields) {
    vt::TokenConfig cfg;
    cfg.name = fields.name;
    cfg.link = vt::Link::Bot;
    cfg.card.profile = "current";
    cfg.card.name = fields.name;
    int id = Bed().AddToken(cfg);
    if (id < 0 || fields.owner.empty()) return id;
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(DeviceStr(id).c_str(), &h) != 0) return -1;
    bool ok = BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8) == 0;
    HCONTAINER c = nullptr;
    ok = ok && BSP_CreateContainer(h, ("con-" + fields.name).c_str(), &c) == 0;
    CertFields cs;
    cs.subjectCN = fields.owner;
    cs.serial = {0x00, 0x8A, 0x3F};
    cs.notBefore = "191231230000Z";
    cs.notAfter = "291231000000Z";
    if (ok && !fields.exchangeOnly) {
        Bytes der = MakeCert(cs);
        ok = !der.empty() && BSP_ImportCert(c, 2, der.data(), static_cast<uint32_t>(der.size())) == 0;
    }
    if (ok) {
        cs.serial = {0x11, 0x22};
        Bytes der = MakeCert(cs);
        ok = !der.empty() && BSP_ImportCert(c, 1, der.data(), static_cast<uint32_t>(der.size())) == 0;
    }
    if (c) BSP_FreeContainer(c);
    BSP_CloseDevice(h);
    return ok ? id : -1;
}

void UnplugAll() {
    for (int id : Bed().Tokens())
        if (Bed().IsPlugged(id)) Bed().Unplug(id);
}

std::string DeviceStr(int id) { return Bed().MspDeviceString(id); }

// pDeviceInfo is deleted before the memset, because zeroing the table would drop those pointers.
void ResetTables() {
    for (auto& k : KeyDataForTree) delete k.pDeviceInfo;
    memset(KeyDataForTree, 0, sizeof(KeyDataForTree));
    memset(g_DeviceStrList, 0, sizeof(g_DeviceStrList));
    memset(g_DeviceStrListInner, 0, sizeof(g_DeviceStrListInner));
    memset(g_DeviceStatusList, 0, sizeof(g_DeviceStatusList));
    g_bIsDeviceChange = 0;
    gl_bKeyRemoveFlag = 0;
    g_bIsFirstShow = 1;  // each window starts as in a fresh process
}

// qWait keeps the event loop running while polling every 20 ms. The condition is checked one last
// time after the time runs out.
bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond()) return true;
        QTest::qWait(20);
    }
    return cond();
}

// last holds the dialog handled most recently, so the same dialog is not answered twice. It
// becomes null when that dialog is destroyed. left counts the idle ticks that remain.
struct ModalAnswer::Impl {
    QTimer timer;
    int left = 0;
    std::vector<ModalAnswer::Act> acts;
    size_t next = 0;
    QPointer<QWidget> last;
    QStringList titles, texts, prompts;
};

ModalAnswer::ModalAnswer(Act act, int ms) : ModalAnswer(std::vector<Act>{std::move(act)}, ms) {}

ModalAnswer::ModalAnswer(std::vector<Act> acts, int ms) : d(new Impl) {
    // The idle budget is counted in 25 ms ticks, so 20000 ms gives 800 ticks. Only ticks without a
    // new dialog use it up.
    d->left = ms / 25;
    d->acts = std::move(acts);
    d->timer.setInterval(25);
    Impl* p = d.get();
    QObject::connect(&d->timer, &QTimer::timeout, [p] {
        QWidget* w = QApplication::activeModalWidget();
        if (w && w->isVisible() && w != p->last) {
            // A key-press tip is only recorded as a prompt. It consumes no action and adds no
            // title.
            if (w->objectName() == QLatin1String("PressKeyTipDlg")) {
                if (auto* cap = w->findChild<QLabel*>(QStringLiteral("Label_cap"))) p->prompts << cap->text();
                p->last = w;
                return;
            }
            p->last = w;
            p->titles << w->windowTitle();
            if (getenv("UT_DEBUG_MODAL")) fprintf(stderr, "modal %d: %s\n", int(p->next), w->windowTitle().toUtf8().constData());
            auto* box = qobject_cast<QMessageBox*>(w);
            p->texts << (box ? box->text() : QString());
            ModalAnswer::Act act = p->acts[p->next++];
            // The timer stops once the last action has been taken, so next never indexes past
            // acts.
            if (p->next >= p->acts.size()) p->timer.stop();
            // Later: an action may open a nested box, which this timer must see.
            QPointer<QWidget> target(w);
            // The action runs on a later turn of the event loop, and only if the dialog still
            // exists by then.
            QTimer::singleShot(0, [act, target] {
                if (target) act(target);
            });
        } else if (--p->left <= 0) {
            p->timer.stop();
        }
    });
    d->timer.start();
}

// Stops the polling before the Impl goes away.
ModalAnswer::~ModalAnswer() { d->timer.stop(); }
// True only when every action has been handed to a dialog. Title and Text give an empty string
// past what was recorded, and Text is also empty for dialogs that are not message boxes.
bool ModalAnswer::Answered() const { return d->next >= d->acts.size(); }
int ModalAnswer::Count() const { return static_cast<int>(d->next); }
QString ModalAnswer::Title(int i) const { return i < d->titles.size() ? d->titles[i] : QString(); }
QString ModalAnswer::Text(int i) const { return i < d->texts.size() ? d->texts[i] : QString(); }
QStringList ModalAnswer::Prompts() const { return d->prompts; }

// The first button whose object name or visible text matches is clicked.
void ClickButton(QWidget* w, const QString& textOrName) {
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        if (b->objectName() == textOrName || b->text() == textOrName) {
            b->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << textOrName.toStdString() << " in " << w->objectName().toStdString();
    // Rejecting the dialog when no button matches lets a modal exec return instead of blocking the
    // test.
    if (auto* dlg = qobject_cast<QDialog*>(w)) dlg->reject();
}

// Every test starts with no tokens plugged, empty tables, both options at 0 and no recorded pages.
void WindowTest::SetUp() {
    App();
    WorkDir();
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    UnplugAll();
    ResetTables();
    WriteOptions(0, 0);
    ClearOpenedPages();
}

void WindowTest::TearDown() {
    win_.reset();
    UnplugAll();
    ResetTables();
}

MainWindow* WindowTest::Make() {
    // Resetting deletes any window left from an earlier Make before the new one is built.
    win_.reset(new MainWindow(true));
    return win_.get();
}

}  // namespace uttest

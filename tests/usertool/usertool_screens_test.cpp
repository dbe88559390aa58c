// A real X server (Xvfb, started by xvfb-screens.sh): the main window with
// two tokens and their certificates, the change-PIN dialog and a tray
// message, each taken as a screenshot into the build's artefacts.
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QSystemTrayIcon>
#include <QImage>
#include <QLabel>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "BSPProvider.h"
#include "usertool_fixture.h"

using namespace uttest;

namespace {

std::string ShotDir() {
    const char* d = getenv("USERTOOL_SHOT_DIR");
    return d && *d ? d : ".";
}

// Takes the whole screen into name.png; the picture must show something.
void Shot(const char* name) {
    std::string path = ShotDir() + "/" + name + ".png";
    std::string cmd = "import -window root '" + path + "'";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
    QImage img(QString::fromStdString(path));
    ASSERT_FALSE(img.isNull()) << path;
    // Not a blank screen: many different colours.
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << path;
    printf("screenshot %s\n", path.c_str());
}

// Gives the friendly name (stored in GBK on the token).
void Rename(int id, const char* utf8) {
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    ASSERT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
    char name[64] = {0};
    strncpy(name, utf8, sizeof(name) - 1);
    EXPECT_EQ(1, MainWindow::ReadOrWriteFriendlyName(h, name, 0));
    BSP_CloseDevice(h);
}

}  // namespace

class Screens : public WindowTest {};

TEST_F(Screens, MainWindowChangePinDialogAndTrayMessage) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run through xvfb-screens.sh";
    int a = PlugToken({"scrA", "张伟"});
    int b = PlugToken({"scrB", "Li Na"});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Rename(a, "青禾密匣一号");
    Rename(b, "Key B");
    // Without a window manager on the display a window that started
    // minimised stays iconic: start as a later construction does.
    g_bIsFirstShow = 0;
    MainWindow* w = Make();
    w->show();
    QStandardItemModel* m = w->Model();
    ASSERT_EQ(2, m->rowCount());
    EXPECT_EQ(QStringLiteral("青禾密匣一号"), m->item(0)->text());  // GBK on the token, UTF-8 on screen
    EXPECT_EQ(QStringLiteral("Key B"), m->item(1)->text());
    w->ActivateMainWindow();
    w->on_treeView_clicked(m->item(0)->child(0)->index());
    ASSERT_TRUE(WaitFor([w] { return w->isVisible() && !w->isMinimized(); }, 3000));
    QTest::qWait(800);
    Shot("usertool-main");

    ModalAnswer dlg([](QWidget* d) {
        QTest::qWait(600);
        Shot("usertool-changepin");
        static_cast<QDialog*>(d)->reject();
    });
    w->ChangePIN();
    EXPECT_TRUE(dlg.Answered());

    w->ShowSystemTrayMessage(2);
    QTest::qWait(1200);
    Shot("usertool-tray");
    printf("system tray available: %d\n", QSystemTrayIcon::isSystemTrayAvailable());
}

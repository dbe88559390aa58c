// The manager's window in the test process, on the offscreen platform,
// against virtual tokens plugged into this process's umockdev testbed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTest>

#include "Testbed.h"
#include "mainwindow.h"

class QWidget;

namespace enginetest {
// Formats a blank legacy token as the owner's formatting tool does.
bool FormatLegacy(vt::Testbed& bed, int id, const std::string& devStr, const char* userPin, std::string* why);
}

namespace uttest {

vt::Testbed& Bed();
// The default user PIN of a delivered virtual token.
constexpr const char* kUserPin = "36052917";

// Creates the application once (offscreen unless a platform is chosen).
void App();
// Scratch working directory with the settings file and the installation
// picture, made current; the manager's test places exist.
std::string WorkDir();
// Sets the two options in the working directory's settings file.
void WriteOptions(int initPinDlg, int autoOpenWeb);
// Lines the test web opener recorded (one per page opened).
std::vector<std::string> OpenedPages();
void ClearOpenedPages();

struct PlugFields {
    std::string name;                 // token name (unique per test process)
    std::string owner = "";           // signing + exchange certificates for this owner; "" none
    bool exchangeOnly = false;        // only an exchange certificate
};

// Plugs a current bulk-only token (with certificates); its id or -1.
int PlugToken(const PlugFields& fields);
void UnplugAll();
std::string DeviceStr(int id);

// Forgets what an earlier window left in the process-wide tables.
void ResetTables();

// Runs the event loop until cond holds or ms pass.
bool WaitFor(const std::function<bool()>& cond, int ms);

// Answers the modal widgets that appear within ms (on the event loop of
// whatever opens them), one action per widget in order; each action must
// close its widget. Key-press prompts close themselves and are only noted.
class ModalAnswer {
public:
    using Act = std::function<void(QWidget*)>;
    explicit ModalAnswer(Act act, int ms = 10000);
    explicit ModalAnswer(std::vector<Act> acts, int ms = 10000);
    ~ModalAnswer();
    bool Answered() const;   // every action ran
    int Count() const;       // actions that ran
    QString Title(int i = 0) const;
    QString Text(int i = 0) const;  // a message box's text
    QStringList Prompts() const;    // first lines of key-press prompts seen

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Clicks the button with this text in a message box / the named button of a dialog.
void ClickButton(QWidget* w, const QString& textOrName);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    MainWindow* Make();
    std::unique_ptr<MainWindow> win_;
};

// Runs a client call on its own thread while this thread serves the
// windows; the call must end within ms.
template <class F>
auto Client(F f, int ms = 60000) -> decltype(f()) {
    auto fut = std::async(std::launch::async, f);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end)
        QTest::qWait(10);
    EXPECT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(0)));
    return fut.get();
}

}  // namespace uttest

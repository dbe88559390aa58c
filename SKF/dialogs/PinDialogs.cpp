/*
 * Builds the PIN entry and PIN change dialogs and decides when each may close as accepted. Each
 * keystroke only updates a length count that enables or disables the confirm button. The contents
 * are judged once, in ChangePINDialog::accept. That call either closes the dialog as accepted or
 * shows an error box, clears the fields and stays open. The entry dialog checks no contents and
 * accepts any 6 to 16 characters.
 */
#include "PinDialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCodec>
#include <QVBoxLayout>

#include "DialogHost.h"

namespace {

// The initial user PIN: accept() refuses it as a new PIN, so setting or changing a PIN always
// moves away from it.
const char kDefaultUserPin[] = "590417";

// Every PIN field masks its echo and caps its length. That cap is the only upper bound on a new
// PIN, because accept() checks no maximum for it.
QLineEdit* pinEdit(QWidget* parent, const char* name, int maxLen) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(maxLen);
    return e;
}

// Auto-default is off, so a button does not become the dialog's default when it takes focus, and
// Enter in a field does not press it.
QPushButton* button(QWidget* parent, const char* name, const char* textUtf8) {
    auto* b = new QPushButton(QString::fromUtf8(textUtf8), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

// Plain ASCII ranges. After toLatin1 any character outside Latin-1 has become '?', and accented
// Latin-1 letters lie outside these ranges as well, so both fail here.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Letters and digits only, both present, never three alike in a row.
bool meetsRequirements(const QByteArray& pin) {
    if (pin.isEmpty()) return false;
    bool digit = false, letter = false;
    for (int i = 0; i < pin.size(); ++i) {
        char c = pin[i];
        if (!isAsciiAlnum(c)) return false;
        // Example: "aaa1b2" fails at index 2, where 'a' equals both earlier characters, while
        // "aab1ab" passes; "123456" passes the loop but sets no letter flag, so the final test
        // refuses it.
        if (i >= 2 && c == pin[i - 1] && c == pin[i - 2]) return false;
        if (c >= '0' && c <= '9') digit = true;
        else letter = true;
    }
    return digit && letter;
}

}  // namespace

VerifyPINDialog::VerifyPINDialog(QWidget* parent) : QDialog(parent) {
    // Sets the codec for the whole process, not only for this dialog, and does so again on each
    // construction.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    setObjectName(QStringLiteral("VerifyPINDialog"));
    setWindowTitle(QString::fromUtf8("验证UKey安全密码"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(QString::fromUtf8("请输入USBKey密码"), this);
    prompt->setObjectName(QStringLiteral("promptLabel"));
    PINEdit = pinEdit(this, "PINEdit", 16);
    auto* note = new QLabel(QString::fromUtf8("注意：USBKey密码有效长度为6到16个字符"), this);
    note->setObjectName(QStringLiteral("noteLabel"));
    confirmButton = button(this, "confirmButton", "确定");
    cancelButton = button(this, "cancelButton", "取消");
    // Confirm stays disabled until onTextChanged sees at least 6 characters; the edit's cap of 16
    // bounds the other end.
    confirmButton->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    layout->addWidget(prompt);
    layout->addWidget(PINEdit);
    layout->addWidget(note);
    layout->addLayout(buttons);
    connect(PINEdit, &QLineEdit::textChanged, this, &VerifyPINDialog::onTextChanged);
    connect(confirmButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

QString VerifyPINDialog::getPIN() const { return PINEdit->text(); }

void VerifyPINDialog::onTextChanged(const QString& text) { confirmButton->setEnabled(text.length() >= 6); }

ChangePINDialog::ChangePINDialog(bool bShowOldPin, bool bEntKey, QWidget* parent)
    : QDialog(parent), m_bIsShowOldPin(bShowOldPin), m_bIsEntKey(bEntKey), m_nOldLen(0), m_nNewLen(0),
      m_nConfirmLen(0) {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    setObjectName(QStringLiteral("ChangePINDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    oldLabel = new QLabel(QString::fromUtf8("原USBKey密码："), this);
    oldLabel->setObjectName(QStringLiteral("oldPINLabel"));
    auto* newLabel = new QLabel(QString::fromUtf8("新USBKey密码："), this);
    newLabel->setObjectName(QStringLiteral("newPINLabel"));
    auto* confirmLabel = new QLabel(QString::fromUtf8("确认新USBKey密码："), this);
    confirmLabel->setObjectName(QStringLiteral("confirmnewPINLabel"));
    oldPINEdit = pinEdit(this, "oldPINEdit", 12);
    newPINEdit = pinEdit(this, "newPINEdit", 12);
    confirmnewPINEdit = pinEdit(this, "confirmnewPINEdit", 12);
    grid->addWidget(oldLabel, 0, 0);
    grid->addWidget(oldPINEdit, 0, 1);
    grid->addWidget(newLabel, 1, 0);
    grid->addWidget(newPINEdit, 1, 1);
    grid->addWidget(confirmLabel, 2, 0);
    grid->addWidget(confirmnewPINEdit, 2, 1);
    auto* note = new QLabel(QString::fromUtf8("注意：新USBKey密码须由数字、字母及或字符组成，字母区分大小写。"), this);
    note->setObjectName(QStringLiteral("noteLabel"));
    confirmButton = button(this, "confirmButton", "修改");
    cancelButton = button(this, "cancelButton", "取消");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(grid);
    layout->addWidget(note);
    layout->addLayout(buttons);
    if (m_bIsShowOldPin) {
        setWindowTitle(QString::fromUtf8("修改USBKey密码"));
        oldPINEdit->setFocus();
    } else {
        oldPINEdit->hide();
        oldLabel->hide();
        // With the old field hidden, its count is preset to 6, so the old-length test in
        // updateConfirm passes and only the new and confirm lengths decide.
        m_nOldLen = 6;
        setWindowTitle(QString::fromUtf8("设置USBKey密码"));
        newPINEdit->setFocus();
    }
    connect(oldPINEdit, &QLineEdit::textChanged, this, &ChangePINDialog::onOldChanged);
    connect(newPINEdit, &QLineEdit::textChanged, this, &ChangePINDialog::onNewChanged);
    connect(confirmnewPINEdit, &QLineEdit::textChanged, this, &ChangePINDialog::onConfirmChanged);
    connect(confirmButton, &QPushButton::clicked, this, &ChangePINDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Runs once so that the button starts disabled: both new counts are still 0.
    updateConfirm();
}

QString ChangePINDialog::oldPIN() const { return oldPINEdit->text(); }
QString ChangePINDialog::newPIN() const { return newPINEdit->text(); }

void ChangePINDialog::onOldChanged(const QString& text) {
    m_nOldLen = text.length();
    updateConfirm();
}
void ChangePINDialog::onNewChanged(const QString& text) {
    m_nNewLen = text.length();
    updateConfirm();
}
void ChangePINDialog::onConfirmChanged(const QString& text) {
    m_nConfirmLen = text.length();
    updateConfirm();
}

void ChangePINDialog::updateConfirm() {
    // Compares lengths only, so "abc123" and "xyz789" enable the button; accept() compares the
    // contents.
    confirmButton->setEnabled(m_nOldLen >= 6 && m_nNewLen >= 6 && m_nNewLen == m_nConfirmLen);
}

// Clearing a field emits textChanged, which drops its count to 0 and disables the button until the
// user retypes. When the old field is hidden it is not cleared, and its preset 6 remains.
void ChangePINDialog::refuse(const char* szTextUtf8) {
    ShowDialogMessage(true, "错误", szTextUtf8);
    newPINEdit->clear();
    confirmnewPINEdit->clear();
    if (m_bIsShowOldPin) {
        oldPINEdit->clear();
        oldPINEdit->setFocus();
    } else {
        newPINEdit->setFocus();
    }
}

// The checks run in this fixed order and the first failure ends the call through refuse(), so each
// attempt shows one message. QDialog::accept is reached only after all of them pass.
void ChangePINDialog::accept() {
    QByteArray oldPin = oldPINEdit->text().toLatin1();
    QByteArray newPin = newPINEdit->text().toLatin1();
    QByteArray confirm = confirmnewPINEdit->text().toLatin1();
    if (!meetsRequirements(newPin))
        return refuse("密码不符合要求，网盾密码需为6-12位，需包含字母和数字，字母区分大小写，不允许连续3个字符相同");
    // The old PIN is judged only when its field is shown: it must be 6 to 12 characters and must
    // differ from the new one.
    if (m_bIsShowOldPin) {
        if (oldPin.isEmpty()) return refuse("请输入原USBKey密码");
        if (oldPin.size() < 6 || oldPin.size() > 12) return refuse("原USBKey密码长度应该6-12位");
        if (oldPin == newPin) return refuse("USBKey新密码与USBKey原密码不能相同");
    }
    if (newPin.size() < 6) return refuse("新USBKey密码长度应该6-12位");
    if (confirm.isEmpty()) return refuse("请输入确认新USBKey密码");
    if (confirm.size() < 6) return refuse("确认新USBKey安全密码长度应该6-12位");
    if (confirm != newPin) return refuse("确认新USBKey密码长度应该6-12位");
    // Runs last, after the confirmation has matched, so the initial PIN is refused only once
    // everything else is right.
    if (newPin == kDefaultUserPin) return refuse("您输入的新USBKey密码不能与初始USBKey密码相同，请重新输入！");
    QDialog::accept();
}

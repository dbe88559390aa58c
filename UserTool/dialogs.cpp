/*
 * Builds the manager's dialogs in code from a few shared helpers, which give every widget the
 * object name it is looked up by. ChangePINDlg, verifydlg and ChangeNameDlg override accept().
 * When a check fails they show an error box and return with the dialog still open. They call
 * QDialog::accept() only after every check passes, so an Accepted result from exec() always means
 * the input passed. The caller fills fields through the setters before exec() and reads the
 * entered values through the getters afterwards. ChangePINDlg also keeps its confirm button
 * enabled only while the field lengths allow an attempt, and recomputes this on every text change.
 */
#include "dialogs.h"

#include <string.h>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "GBKToUTF8.h"
#include "UserToolData.h"

// Returns 1 at the first character that is not an ASCII digit or letter, so a space or any byte of
// a multi-byte character counts. An empty string and a null pointer both give 0.
int IsIlleagleStr(char* str) {
    if (str == nullptr) return 0;
    for (const char* p = str; *p; ++p) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 1;
    }
    return 0;
}

// With no parent the box is not tied to the dialog that raised it. about() returns only after the
// box is dismissed.
void ShowErrorBox(const QString& text) {
    QMessageBox::about(nullptr, QStringLiteral("错误"), text);
}

void ShowInfoBox(const QString& title, const QString& text, QWidget* parent) {
    QMessageBox::about(parent, title, text);
}

namespace {

// Masked entry capped at 32 characters by the widget itself; each dialog's accept() checks the
// tighter limits.
QLineEdit* PinEdit(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(32);
    return e;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

// With autoDefault off, a focused button does not become the dialog's default, so Enter in a field
// does not press it implicitly.
QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}

// A leading stretch pushes the buttons to the right. cancel may be null for the single-button
// dialogs (CheckDlg, ViewCertDlg). The layout is returned without a parent and is owned by
// whichever layout it is added to.
QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    if (cancel) row->addWidget(cancel);
    return row;
}

}  // namespace

// ---- ChangePINDlg ----

ChangePINDlg::ChangePINDlg(QWidget* parent, bool bIsEntKey, bool bIsShowOldPin)
    : QDialog(parent), m_bIsShowOldPin(bIsShowOldPin), m_bIsEntKey(bIsEntKey) {
    setObjectName(QStringLiteral("ChangePINDlg"));
    setWindowTitle(QStringLiteral("修改UKey安全密码"));
    auto* grid = new QGridLayout;
    m_oldLabel = Label(this, "oldPINLabel", QStringLiteral("原USBKey密码："));
    m_old = PinEdit(this, "oldPINEdit");
    m_new = PinEdit(this, "newPINEdit");
    m_confirm = PinEdit(this, "confirmPINEdit");
    grid->addWidget(m_oldLabel, 0, 0);
    grid->addWidget(m_old, 0, 1);
    grid->addWidget(Label(this, "label_3", QStringLiteral("新USBKey密码：")), 1, 0);
    grid->addWidget(m_new, 1, 1);
    grid->addWidget(Label(this, "label_4", QStringLiteral("确认新USBKey密码：")), 2, 0);
    grid->addWidget(m_confirm, 2, 1);
    QLabel* note = Label(this, "label", QStringLiteral("请注意新密码应为6-12位数字与字母组合并区分大小写。"));
    note->setWordWrap(true);
    m_ok = Button(this, "confirmButton", QStringLiteral("修改"));
    QPushButton* cancel = Button(this, "cancelButton", QStringLiteral("取消"));
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addWidget(note);
    v->addLayout(ButtonRow(m_ok, cancel));
    if (bIsShowOldPin) {
        setWindowTitle(QStringLiteral("修改USBKey密码"));
    } else {
        m_oldLabel->hide();
        m_old->hide();
        // With the old-PIN row hidden, UpdateConfirm no longer reads the hidden edit. Its cached
        // length is pinned at 6 so the old-PIN term of the enable test always passes.
        m_nOldPINEditLen = 6;
        setWindowTitle(QStringLiteral("设置USBKey密码"));
        m_ok->setText(QStringLiteral("设置"));
    }
    connect(m_ok, &QPushButton::clicked, this, &ChangePINDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &ChangePINDlg::reject);
    // Every edit, the hidden one included, reruns the enable test on each change. The direct call
    // sets the initial state, which is disabled because all fields start empty.
    for (QLineEdit* e : {m_old, m_new, m_confirm}) connect(e, &QLineEdit::textChanged, this, &ChangePINDlg::UpdateConfirm);
    UpdateConfirm();
}

// Enables the confirm button when the old PIN (if shown) and the new PIN have at least 6
// characters and the confirmation is exactly as long as the new PIN. Only lengths are compared
// here: new "abc123" with confirm "abc124" enables the button, and accept() then refuses the
// mismatch.
void ChangePINDlg::UpdateConfirm() {
    if (m_bIsShowOldPin) m_nOldPINEditLen = m_old->text().length();
    m_nNewPINEditLen = m_new->text().length();
    m_nConfirmPINEditLen = m_confirm->text().length();
    m_ok->setEnabled(m_nOldPINEditLen >= 6 && m_nNewPINEditLen >= 6 && m_nNewPINEditLen == m_nConfirmPINEditLen);
}

QString ChangePINDlg::getOldPIN() const { return m_old->text(); }
QString ChangePINDlg::getNewPIN() const { return m_new->text(); }

void ChangePINDlg::clearEdit() {
    m_old->clear();
    m_new->clear();
    m_confirm->clear();
}

// Shows the message, then empties all three edits. Through textChanged this reruns UpdateConfirm,
// which disables the button again.
void ChangePINDlg::Refuse(const QString& text) {
    ShowErrorBox(text);
    clearEdit();
}

void ChangePINDlg::accept() {
    const QString rule = QStringLiteral(
        "密码不符合要求，网盾密码需为6-12位，需包含字母和数字，字母区分大小写，不允许连续3个字符相同");
    // Any character that is not an ASCII letter or digit, whatever toLatin1 turns it into, fails
    // the test below.
    const QByteArray np = m_new->text().toLatin1();
    bool digit = false, letter = false;
    for (int i = 0; i < np.size(); ++i) {
        char c = np[i];
        bool d = c >= '0' && c <= '9';
        bool l = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Refuses at the first character that is not an ASCII digit or letter, or that completes a
        // run of three equal characters. "aa1aab" passes; "a111bc" fails at index 3, where np[1],
        // np[2] and np[3] are all '1'.
        if ((!d && !l) || (i >= 2 && np[i - 1] == c && np[i - 2] == c)) return Refuse(rule);
        digit |= d;
        letter |= l;
    }
    // The PIN needs at least one digit and one letter, so "abcdef" and "123456" are both refused.
    if (!digit || !letter) return Refuse(rule);
    // The remaining checks run in this order and stop at the first failure, so the user sees one
    // message at a time. The composition rule above is applied before the old PIN is looked at.
    const QString oldPin = m_old->text(), newPin = m_new->text(), conf = m_confirm->text();
    // The old-PIN checks run only when its row is shown. In set-PIN mode the old edit stays empty
    // and is never tested.
    if (m_bIsShowOldPin) {
        if (oldPin.isEmpty()) return Refuse(QStringLiteral("请输入原USBKey密码"));
        if (oldPin.length() < 6) return Refuse(QStringLiteral("原USBKey安全密码长度应该不小于6位"));
        if (oldPin.length() > 12) return Refuse(QStringLiteral("原USBKey密码长度应该6-12位"));
        if (oldPin == newPin) return Refuse(QStringLiteral("USBKey新密码与USBKey原密码不能相同"));
    }
    if (newPin.isEmpty()) return Refuse(QStringLiteral("请输入新USBKey密码"));
    if (newPin.length() < 6) return Refuse(QStringLiteral("新USBKey密码长度应该6-16位"));
    if (conf.isEmpty()) return Refuse(QStringLiteral("请输入确认新USBKey密码"));
    if (conf.length() < 6) return Refuse(QStringLiteral("确认新USBKey密码长度应该6-12位"));
    if (conf != newPin) return Refuse(QStringLiteral("新USBKey密码和确认新USBKey密码输入不一致，请重新输入"));
    // Refuses a new PIN equal to USERTOOL_DEFAULT_USER_PIN. bIsEntKey only chooses between the two
    // wordings of the message.
    if (newPin == QLatin1String(USERTOOL_DEFAULT_USER_PIN)) {
        return Refuse(m_bIsEntKey ? QStringLiteral("您输入的新USBKey密码不能与初始UKey安全密码相同，请重新输入！")
                                  : QStringLiteral("您输入的新USBKey密码不能与初始USBKey密码相同，请重新输入！"));
    }
    // Reached only when every check has passed. The caller then reads getOldPIN() and getNewPIN().
    QDialog::accept();
}

// ---- verifydlg ----

verifydlg::verifydlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("verifydlg"));
    setWindowTitle(QStringLiteral("验证UKey安全密码"));
    m_pin = PinEdit(this, "PINEdit");
    m_ok = Button(this, "confirmButton", QStringLiteral("确定"));
    QPushButton* cancel = Button(this, "cancelButton", QStringLiteral("取消"));
    auto* v = new QVBoxLayout(this);
    v->addWidget(Label(this, "label", QStringLiteral("请输入USBKey密码")));
    v->addWidget(m_pin);
    v->addWidget(Label(this, "label_2", QStringLiteral("注意：USBKey密码有效长度为6到16个字符")));
    v->addLayout(ButtonRow(m_ok, cancel));
    // The button starts disabled, and the lambda only ever enables it. Once six characters have
    // been typed the button stays enabled even if the text is shortened, so accept() repeats the
    // length test.
    m_ok->setEnabled(false);
    connect(m_pin, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t.length() >= 6) m_ok->setEnabled(true);
    });
    connect(m_ok, &QPushButton::clicked, this, &verifydlg::accept);
    connect(cancel, &QPushButton::clicked, this, &verifydlg::reject);
}

// Empties the entry and gives it focus, so a dialog shown again starts blank.
void verifydlg::active() {
    m_pin->clear();
    m_pin->setFocus();
}

QString verifydlg::getPIN() const { return m_pin->text(); }

// Accepts 6 to 16 characters. Outside that range the error box is shown and the dialog stays open
// with the text kept.
void verifydlg::accept() {
    int n = m_pin->text().length();
    if (n < 6 || n > 16) {
        ShowErrorBox(QStringLiteral("长度错误：6-16"));
        return;
    }
    QDialog::accept();
}

// ---- CheckDlg ----

CheckDlg::CheckDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CheckDlg"));
    setWindowTitle(QStringLiteral("系统设备信息"));
    // Five rows of check name and status. NoEditTriggers makes every cell read-only.
    m_tableWidget = new QTableWidget(5, 2, this);
    m_tableWidget->setObjectName(QStringLiteral("tableWidget"));
    m_tableWidget->setFixedSize(531, 211);
    m_tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableWidget->setHorizontalHeaderLabels({QStringLiteral("系统检测"), QStringLiteral("状态")});
    m_tableWidget->setColumnWidth(0, 180);
    m_tableWidget->horizontalHeader()->setStretchLastSection(true);
    m_tableWidget->verticalHeader()->setVisible(false);
    QPushButton* ok = Button(this, "confirmButton", QStringLiteral("确认"));
    connect(ok, &QPushButton::clicked, this, &CheckDlg::accept);
    auto* v = new QVBoxLayout(this);
    v->addWidget(m_tableWidget);
    v->addLayout(ButtonRow(ok, nullptr));
    // With a parent, the dialog is first sized from its layout so that rect() is final, then
    // centred on the parent's geometry.
    if (parent) {
        adjustSize();
        move(parent->geometry().center() - rect().center());
    }
}

// ---- ViewCertDlg ----

ViewCertDlg::ViewCertDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ViewCertDlg"));
    setWindowTitle(QStringLiteral("显示证书"));
    auto* grid = new QGridLayout;
    const char* captions[][2] = {{"label", "颁发给："}, {"label_2", "颁发者："}, {"label_3", "序列号："},
                                 {"label_4", "颁发时间："}, {"label_5", "到期时间："}};
    // fields[i] is the address of the member that receives row i's value label. captions, fields
    // and names are indexed by the same row, so all three must stay in the same order.
    QLabel** fields[] = {&m_own, &m_ca, &m_sn, &m_start, &m_end};
    const char* names[] = {"ownLabel", "caLabel", "snLabel", "startLabel", "endLabel"};
    for (int i = 0; i < 5; ++i) {
        grid->addWidget(Label(this, captions[i][0], QString::fromUtf8(captions[i][1])), i, 0);
        *fields[i] = Label(this, names[i], QString());
        (*fields[i])->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(*fields[i], i, 1);
    }
    QPushButton* ok = Button(this, "confirmButton", QStringLiteral("确定"));
    connect(ok, &QPushButton::clicked, this, &ViewCertDlg::accept);
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addLayout(ButtonRow(ok, nullptr));
}

// A null pointer is ignored. Each field is measured with strnlen up to its own size, so a field
// filled to capacity without a terminator is shown without reading past it; all fields are decoded
// as UTF-8.
void ViewCertDlg::SetCertInfo(_CERTINFO* p) {
    if (p == nullptr) return;
    auto text = [](const char* s, size_t cap) { return QString::fromUtf8(s, static_cast<int>(strnlen(s, cap))); };
    m_sn->setText(text(p->SerialNo, sizeof(p->SerialNo)));
    m_own->setText(text(reinterpret_cast<const char*>(p->szCertName), sizeof(p->szCertName)));
    m_ca->setText(text(p->szCertIssureName, sizeof(p->szCertIssureName)));
    m_start->setText(text(p->stStartTime, sizeof(p->stStartTime)));
    m_end->setText(text(p->stEndTime, sizeof(p->stEndTime)));
}

// ---- GentleHintDlg ----

GentleHintDlg::GentleHintDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("GentleHintDlg"));
    setWindowTitle(QStringLiteral("使用温馨提示"));
    // Removes the minimize and maximize buttons from the title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint & ~Qt::WindowMaximizeButtonHint);
    static const char* const kLines[] = {
        "1. 为了确保您的资金安全，便捷地使用USBKey进行网速上银行各项功能操作，请妥善保管USBKey并牢记USBKey口令；",
        "2. 在正确使用USBKey之前，请先按照如下设置浏览器：",
        "     1）将网上交易站点设置为可信任站点；",
        "     2）关闭浏览器弹出窗口拦截功能；",
        "     3）启用“ActiveX控件和插件”下所有项目；",
        "     4）设置完成后，请重新启动浏览器；",
        "3. 在使用USBKey过程中，若口令连续输入错误6次，则USBKey将被锁定，暂时不能使用，需到银行柜台办理初始化相关事宜。"
        "若口令未超过6次错误输入时，期间只要有一次输入正确的口令，则USBKey中的错误输入计数器清零，仍恢复为允许6次错误输入的状态；",
        "4. 在您退出网上银行系统后，请务必从计算机移除USBKey并妥善保管。",
    };
    auto* v = new QVBoxLayout(this);
    int i = 1;
    for (const char* line : kLines) {
        // Labels are named label_1, label_2 and so on in line order. The temporary QByteArray
        // holding the name lives to the end of the full expression, which covers the Label call
        // that copies it into the object name.
        QLabel* l = Label(this, QStringLiteral("label_%1").arg(i++).toLatin1().constData(), QString::fromUtf8(line));
        l->setWordWrap(true);
        l->setMinimumWidth(520);
        v->addWidget(l);
    }
}

// ---- ChangeNameDlg ----

ChangeNameDlg::ChangeNameDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ChangeNameDlg"));
    setWindowTitle(QStringLiteral("修改好友名称"));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("nameEdit"));
    m_pin = PinEdit(this, "pinEdit");
    auto* grid = new QGridLayout;
    grid->addWidget(Label(this, "label", QStringLiteral("友好名称：")), 0, 0);
    grid->addWidget(m_name, 0, 1);
    grid->addWidget(Label(this, "label_2", QStringLiteral("USBKey密码：")), 1, 0);
    grid->addWidget(m_pin, 1, 1);
    m_ok = Button(this, "confirmButton", QStringLiteral("修改"));
    QPushButton* cancel = Button(this, "cancelButton", QStringLiteral("取消"));
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addWidget(Label(this, "label_3", QStringLiteral("注意：友好名称应不多于16个汉字或32个字符！")));
    v->addLayout(ButtonRow(m_ok, cancel));
    m_ok->setEnabled(false);
    // Unlike verifydlg, the button follows the PIN length both ways, so it disables again below
    // six characters.
    connect(m_pin, &QLineEdit::textChanged, this, [this](const QString& t) { m_ok->setEnabled(t.length() >= 6); });
    connect(m_ok, &QPushButton::clicked, this, &ChangeNameDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &ChangeNameDlg::reject);
}

void ChangeNameDlg::setNameEdit(const QString& name) { m_name->setText(name); }
QString ChangeNameDlg::getName() const { return m_name->text(); }
QString ChangeNameDlg::getPIN() const { return m_pin->text(); }

void ChangeNameDlg::clearEdit() {
    m_name->clear();
    m_pin->clear();
}

// The name's length is measured in GBK bytes after converting from UTF-8. This matches the
// on-screen note: 32 ASCII characters or 16 two-byte Chinese characters fit.
void ChangeNameDlg::accept() {
    QByteArray utf8 = m_name->text().toUtf8();
    char gbk[64];
    UTFtoGBK(utf8.data(), static_cast<unsigned long>(utf8.size()), gbk, sizeof(gbk));
    size_t n = strnlen(gbk, sizeof(gbk));
    // strnlen caps the count at the 64-byte buffer. "abc" gives 3 and passes; 17 Chinese
    // characters give 34 and are refused; an empty name gives 0 and is refused.
    if (n < 1 || n > 32) {
        ShowErrorBox(QStringLiteral("友好名称长度错误"));
        return;
    }
    QDialog::accept();
}

// ---- ChangeWebDlg ----

ChangeWebDlg::ChangeWebDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ChangeWebDlg"));
    setWindowTitle(QStringLiteral("设置"));
    auto* group = new QGroupBox(QStringLiteral("配置"), this);
    group->setObjectName(QStringLiteral("groupBox"));
    m_pinBox = new QCheckBox(QStringLiteral("修改初始口令对话框提示"), group);
    m_pinBox->setObjectName(QStringLiteral("pinCheckBox"));
    m_webBox = new QCheckBox(QStringLiteral("插入设备时自动打开网址"), group);
    m_webBox->setObjectName(QStringLiteral("webCheckBox"));
    m_url = new QLineEdit(group);
    m_url->setObjectName(QStringLiteral("lineEdit"));
    auto* g = new QGridLayout(group);
    // The two checkboxes span both grid columns. The URL row puts its caption in column 0 and the
    // edit in column 1.
    g->addWidget(m_pinBox, 0, 0, 1, 2);
    g->addWidget(m_webBox, 1, 0, 1, 2);
    g->addWidget(Label(group, "label", QStringLiteral("网址：")), 2, 0);
    g->addWidget(m_url, 2, 1);
    QPushButton* ok = Button(this, "confirmButton", QStringLiteral("确认"));
    QPushButton* cancel = Button(this, "cancelButton", QStringLiteral("取消"));
    connect(ok, &QPushButton::clicked, this, &ChangeWebDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &ChangeWebDlg::reject);
    auto* v = new QVBoxLayout(this);
    v->addWidget(group);
    v->addLayout(ButtonRow(ok, cancel));
}

// The setters seed the controls before exec(). The getters read the user's choices afterwards.
void ChangeWebDlg::SetInitPinDlg(bool b) { m_pinBox->setChecked(b); }
void ChangeWebDlg::SetAutoOpenWeb(bool b) { m_webBox->setChecked(b); }
// A null URL leaves the field empty. Otherwise the text is decoded as UTF-8.
void ChangeWebDlg::SetWeb(char* url) { m_url->setText(url ? QString::fromUtf8(url) : QString()); }
bool ChangeWebDlg::GetInitPinDlg() const { return m_pinBox->isChecked(); }
bool ChangeWebDlg::GetAutoOpenWeb() const { return m_webBox->isChecked(); }

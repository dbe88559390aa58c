// The manager's dialogs. Widgets carry the object names the tests and the
// accessibility tools look them up by.
#pragma once

#include <QDialog>
#include <QString>

// Forward declarations are enough here because the classes hold these widgets only through
// pointers.
class QLabel;
class QLineEdit;
class QPushButton;
class QCheckBox;
class QTableWidget;
class QTimer;

// 1 when a character is outside 0-9, A-Z, a-z.
int IsIlleagleStr(char* str);

// Error box ("错误") without parent, modal.
void ShowErrorBox(const QString& text);
// The caller chooses the title. Without a parent the box is not tied to any window.
void ShowInfoBox(const QString& title, const QString& text, QWidget* parent = nullptr);

class ChangePINDlg : public QDialog {
    Q_OBJECT
public:
    // bIsShowOldPin false gives the set-PIN form without the old-PIN row. bIsEntKey only picks the
    // wording used when the new PIN equals the default PIN.
    ChangePINDlg(QWidget* parent, bool bIsEntKey, bool bIsShowOldPin);
    QString getOldPIN() const;
    QString getNewPIN() const;
    void clearEdit();
    // Closes only when every PIN rule holds. Otherwise it shows the reason and clears all three
    // edits.
    void accept() override;

private slots:
    void UpdateConfirm();

private:
    void Refuse(const QString& text);
    bool m_bIsShowOldPin;
    bool m_bIsEntKey;
    // Lengths cached by UpdateConfirm for the enable test. The old-PIN length is fixed at 6 when
    // its row is hidden.
    int m_nOldPINEditLen = 0;
    int m_nNewPINEditLen = 0;
    int m_nConfirmPINEditLen = 0;
    QLabel* m_oldLabel;
    QLineEdit* m_old;
    QLineEdit* m_new;
    QLineEdit* m_confirm;
    QPushButton* m_ok;
};

class verifydlg : public QDialog {
    Q_OBJECT
public:
    explicit verifydlg(QWidget* parent = nullptr);
    // Call before showing the dialog again so it starts with an empty, focused entry.
    void active();
    QString getPIN() const;
    // Closes only for 6 to 16 characters.
    void accept() override;

private:
    QLineEdit* m_pin;
    QPushButton* m_ok;
};

class CheckDlg : public QDialog {
    Q_OBJECT
public:
    explicit CheckDlg(QWidget* parent = nullptr);
    void SetDeviceInfo(int nPINLeftTime);
    // Public so code outside the dialog can fill the five rows directly.
    QTableWidget* m_tableWidget;
};

// Fixed-size text fields read by ViewCertDlg::SetCertInfo. Each is bounded by its own size there,
// so a field filled to capacity needs no terminator.
typedef struct _CERTINFO {
    char SerialNo[32];
    char szCertIssureName[260];
    unsigned char szCertName[260];
    char stStartTime[16];
    char stEndTime[16];
} _CERTINFO;

class ViewCertDlg : public QDialog {
    Q_OBJECT
public:
    explicit ViewCertDlg(QWidget* parent = nullptr);
    void SetCertInfo(_CERTINFO* pInfo);

private:
    QLabel* m_own;
    QLabel* m_ca;
    QLabel* m_sn;
    QLabel* m_start;
    QLabel* m_end;
};

class GentleHintDlg : public QDialog {
    Q_OBJECT
public:
    explicit GentleHintDlg(QWidget* parent = nullptr);
};

class ChangeNameDlg : public QDialog {
    Q_OBJECT
public:
    explicit ChangeNameDlg(QWidget* parent = nullptr);
    void setNameEdit(const QString& name);
    QString getName() const;
    QString getPIN() const;
    void clearEdit();
    // Closes only when the name converts to 1 to 32 GBK bytes.
    void accept() override;

private:
    QLineEdit* m_name;
    QLineEdit* m_pin;
    QPushButton* m_ok;
};

class ChangeWebDlg : public QDialog {
    Q_OBJECT
public:
    explicit ChangeWebDlg(QWidget* parent = nullptr);
    void SetInitPinDlg(bool b);
    void SetAutoOpenWeb(bool b);
    void SetWeb(char* url);
    bool GetInitPinDlg() const;
    bool GetAutoOpenWeb() const;

private:
    QCheckBox* m_pinBox;
    QCheckBox* m_webBox;
    QLineEdit* m_url;
};

// Press-the-key prompt: polls the token once a second until the owner
// answered on the token or the time ran out.
class PressKeyTipDlg : public QDialog {
    Q_OBJECT
public:
    explicit PressKeyTipDlg(QWidget* parent = nullptr);
    // False (after the "Error" box) when its picture is missing.
    bool SetType(int nShowType, void* hDevice, int nWaitTime);
    void SetPinType(int nPinType, unsigned char bSecureMsg);
    void SetDealParam(void* hContainer, unsigned char bKeyUsage);
    // The value FormatPrompt returns to its caller after exec().
    int getResult() const { return m_Ret; }
    unsigned long GetSignResult(unsigned char* pOut) const;

public slots:
    void update();

private:
    QTimer* m_timer;
    int m_waitTime = 0;
    int m_nShowType = 0;
    int m_Ret = 0;
    int m_nPinType = 0;
    int m_bSecureMsg = 0;
    unsigned char m_ucSignedBuf[4096];
    unsigned long m_ulSignedBufLen = 4096;
    unsigned char m_bKeyUsage = 0;
    void* m_hContainer = nullptr;
    void* m_hDevice = nullptr;
    QLabel* m_cap;
    QLabel* m_tip;
    QLabel* m_left;
    QLabel* m_key;
};

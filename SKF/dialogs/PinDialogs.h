// The library's PIN entry and PIN change dialogs.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QLabel;

// PIN entry: confirm is enabled from 6 characters on (16 at most).
class VerifyPINDialog : public QDialog {
    Q_OBJECT
public:
    explicit VerifyPINDialog(QWidget* parent = nullptr);
    QString getPIN() const;

private slots:
    void onTextChanged(const QString& text);

private:
    QLineEdit* PINEdit;
    QPushButton* confirmButton;
    QPushButton* cancelButton;
};

// PIN change; without the old-PIN field it sets a PIN in place of the
// initial one. accept() checks the entries in a fixed order and stays open
// with an error box on the first rule that fails.
class ChangePINDialog : public QDialog {
    Q_OBJECT
public:
    ChangePINDialog(bool bShowOldPin, bool bEntKey, QWidget* parent = nullptr);
    QString oldPIN() const;
    QString newPIN() const;

public slots:
    void accept() override;

private slots:
    void onOldChanged(const QString& text);
    void onNewChanged(const QString& text);
    void onConfirmChanged(const QString& text);

private:
    void updateConfirm();
    void refuse(const char* szTextUtf8);

    QLineEdit* oldPINEdit;
    QLineEdit* newPINEdit;
    QLineEdit* confirmnewPINEdit;
    QLabel* oldLabel;
    QPushButton* confirmButton;
    QPushButton* cancelButton;
    bool m_bIsShowOldPin;
    bool m_bIsEntKey;
    int m_nOldLen;
    int m_nNewLen;
    int m_nConfirmLen;
};

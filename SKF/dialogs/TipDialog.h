// The library's countdown while the owner presses the token's key: polls
// the token every second and closes on its answer or when time is up. The
// result is the last token status (normally 6Cxx after a countdown).
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;

class TipDialog : public QDialog {
    Q_OBJECT
public:
    explicit TipDialog(QWidget* parent = nullptr);
    // 1 PIN verification, 2 PIN change, 3 signing; starts the countdown.
    void SetType(int nType, void* hDevice, int nWaitTime);
    void SetPinType(int nPinType, unsigned char bSecureMsg);
    void SetDealParam(void* hContainer, unsigned char bKeyUsage);
    int getResult() const { return result; }
    // Seconds still left when the dialog closed (0 after a full countdown).
    int TimeLeft() const { return waitTime > 0 ? waitTime : 0; }
    // Copies the signature (type 3); returns its length.
    unsigned int GetSignResult(unsigned char* pOut) const;

private slots:
    void TimerUpdate();

private:
    void showLeft();

    int result;
    int waitTime;
    int type;
    void* hDevice;
    int pinType;
    unsigned char secureMsg;
    unsigned char signBuf[4096];
    unsigned int signLen;
    unsigned char keyUsage;
    void* hContainer;
    QTimer timer;
    QLabel* checkLabel;
    QLabel* tipLabel;
    QLabel* timerLabel;
};

// The library's key-press prompt with its picture: PIN change (type 2) and
// token initialisation (type 4, which formats again on each tick until the
// token stops waiting); other types only count down.
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;

class PressKeyTipDlg : public QDialog {
    Q_OBJECT
public:
    explicit PressKeyTipDlg(QWidget* parent = nullptr);
    void SetType(int nShowType, void* hDevice, int nWaitTime);
    int getResult() const { return m_Ret; }

private slots:
    void update();

private:
    QTimer m_timer;
    int m_waitTime;
    int m_nShowType;
    int m_Ret;
    void* m_hDevice;
    bool m_bImage;
    QLabel* label_key;
    QLabel* Label_cap;
    QLabel* label_tip;
    QLabel* label_lefttime;
};

// The facade through which the SKF layer runs the library's own dialogs on
// the calling thread: PIN change, PIN entry and the key-press countdown.
// Without a usable display every dialog answers as cancelled.
#pragma once

class PopWindows {
public:
    PopWindows();
    void SetParam(void* hDevice, int nPinType, unsigned char bSecureMsg);
    void SetDealParam(void* hContainer, unsigned char bKeyUsage);
    // 0 accepted (PINs copied as Latin-1, no terminator written; the old one
    // only when bShowOldPin), 1 cancelled.
    int ChangePinShow(char* pOldPIN, char* pNewPIN, bool bShowOldPin, bool bEntKey);
    int VerifyPinShow(char* pPIN);
    // Runs the countdown (1 verification, 2 change, 3 signing).
    void TipShow(int nType, int nWaitTime);
    int GetResult() const { return nResult; }
    // Seconds the countdown had left when it closed.
    int GetTimeLeft() const { return nTimeLeft; }
    // With room for the signature: copies it and returns the result;
    // otherwise returns the signature's length. *pLen is the length.
    int GetSignResult(unsigned char* pOut, unsigned int* pLen) const;

private:
    void* hDevice;
    int nPinType;
    unsigned char bSecureMsg;
    int nResult;
    int nTimeLeft;
    unsigned char bKeyUsage;
    void* hContainer;
    unsigned char signBuf[4096];
    unsigned int signLen;
};

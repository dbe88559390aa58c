// The scanner variant whose empty elements inside K add their k="..." value
// to the display text, one line each.
#pragma once

#include "uXMLBase.h"

class TYXML : public TBXML {
public:
    void XML_Cinit() override;
    int SetOneSingleDisplayStatus(const char* pTag, int nLen) override;
    int GetDiaplayLen() override;
    int GetTextAreaLen() override;
    int GetDiaplayStr(char* pszOut, int nCap) override;
    int GetTextAreaStr(char* pszOut, int nCap) override;
    // Recognise an element named "Fields"; the scan does not call them.
    int SetHeadDisplayStatus(const char* pTag, int nLen) override;
    int SetTrailDisplayStatus(const char* pTag, int nLen) override;
};

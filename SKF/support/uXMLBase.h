// Incremental scanner of the bank's transaction-display document: collects
// the text of V elements (display) and K elements (text area) inside
// KVDFILE / T / M. Fixed buffers; input may come in pieces.
#pragma once

// Result codes.
#define XML_NO_TAG (-32767)        // no tag found
#define XML_BAD_TAG (-32766)       // incomplete or mismatched tag
#define XML_LIMIT (-32765)         // a buffer limit
#define XML_SHORT (-32764)         // too short to tell
#define XML_COMMENT (-32763)       // comment bounds found (internal)
#define XML_CDATA (-32762)         // CDATA bounds found (internal)
#define XML_NO_QUOTE (-32666)      // a quote or string not found

#define XML_INPUT_MAX 1024
#define XML_STACK_MAX 126
#define XML_TEXT_MAX 2048

class TBXML {
public:
    TBXML();
    virtual ~TBXML() = default;

    virtual void XML_Cinit();
    virtual int SetOneSingleDisplayStatus(const char* pTag, int nLen);
    virtual int GetDiaplayLen();
    virtual int GetTextAreaLen();
    // Copies the text with a NUL (at most cap - 1 characters); its length.
    virtual int GetDiaplayStr(char* pszOut, int nCap);
    virtual int GetTextAreaStr(char* pszOut, int nCap);
    virtual int SetHeadDisplayStatus(const char* pTag, int nLen);
    virtual int SetTrailDisplayStatus(const char* pTag, int nLen);

    void XML_init();
    // Appends and scans as far as possible; 0, or a negative code (the
    // document is then invalid). Unconsumed bytes wait for the next call.
    int ParseALLXML(const char* pData, int nLen);
    bool IsValidXML() const;
    bool IsValidDispay() const;

protected:
    int ParseALLXML1();
    // One step: 1 when something was consumed, 0 when more input is needed,
    // or a negative code.
    int ParseOneXML();
    // Locates the next tag: its start and end (index of '>') in the input,
    // or XML_NO_TAG / XML_SHORT / XML_BAD_TAG (no '>' yet) / XML_COMMENT /
    // XML_CDATA.
    int FindXMLTag(int* pStart, int* pEnd);
    int OnStartTag(const char* pName, int nLen);
    int OnEndTag(const char* pName, int nLen);
    int OnText(const char* p, int n);
    int AppendText(char* pBuf, int* pLen, const char* p, int n);
    void Consume(int n);
    int Fail(int code);

    char m_szIn[XML_INPUT_MAX];
    int m_nInLen;
    char m_szStack[XML_STACK_MAX];
    int m_nStackLen;
    bool m_bInComment;
    bool m_bInCData;
    int m_nSkipStart;
    bool m_bRoot, m_bT, m_bM, m_bV, m_bK;
    char m_szDisplay[XML_TEXT_MAX];
    int m_nDisplayLen;
    char m_szTextArea[XML_TEXT_MAX];
    int m_nTextAreaLen;
    // Text since the last tag, kept until the end tag of V or K.
    char m_szPending[XML_TEXT_MAX];
    int m_nPendingLen;
    bool m_bValid;
};

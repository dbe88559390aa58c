/*
 * Scans XML handed over in chunks and collects the text of V and K elements that sit inside
 * KVDFILE, T and M elements. ParseALLXML appends each chunk to the input buffer and ParseALLXML1
 * calls ParseOneXML until it reports no progress; each step uses FindXMLTag to locate the next
 * tag, passes text before it to OnText, and removes handled bytes from the front with Consume, so
 * an incomplete tag waits for the next chunk. Start tags push their names onto a "\r\n"-separated
 * stack that end tags must match, while one-letter flags track which elements are open. Any
 * negative result clears m_bValid and later chunks are refused until XML_init or XML_Cinit resets
 * everything.
 */
#include "uXMLBase.h"

#include <cctype>
#include <cstring>

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One-character names only, compared case-insensitively, so "v" and "V" both count as V while "VV"
// counts as nothing.
bool IsLetter(const char* p, int n, char c) {
    return n == 1 && std::toupper(static_cast<unsigned char>(p[0])) == c;
}

// Plain left-to-right search; -1 when what does not occur, including when it is longer than the n
// bytes.
int Find(const char* p, int n, const char* what, int from = 0) {
    const int w = static_cast<int>(strlen(what));
    for (int i = from; i + w <= n; ++i)
        if (memcmp(p + i, what, static_cast<size_t>(w)) == 0) return i;
    return -1;
}

// True when p[0..n) is a (possibly complete) prefix of `what`.
bool PrefixOf(const char* p, int n, const char* what) {
    // Comparing only min(n, w) bytes lets a buffer that ends early, such as "<!-", still count as
    // a possible "<!--".
    const int w = static_cast<int>(strlen(what));
    return memcmp(p, what, static_cast<size_t>(n < w ? n : w)) == 0;
}
}  // namespace

TBXML::TBXML() { XML_init(); }

void TBXML::XML_init() {
    memset(m_szIn, 0, sizeof m_szIn);
    m_nInLen = 0;
    memset(m_szStack, 0, sizeof m_szStack);
    m_nStackLen = 0;
    m_bInComment = m_bInCData = false;
    m_nSkipStart = 0;
    m_bRoot = m_bT = m_bM = m_bV = m_bK = false;
    memset(m_szDisplay, 0, sizeof m_szDisplay);
    m_nDisplayLen = 0;
    memset(m_szTextArea, 0, sizeof m_szTextArea);
    m_nTextAreaLen = 0;
    m_nPendingLen = 0;
    m_bValid = true;
}

void TBXML::XML_Cinit() { XML_init(); }

// Every error goes through here, so one failure latches the parser into the refusing state.
int TBXML::Fail(int code) {
    m_bValid = false;
    return code;
}

int TBXML::ParseALLXML(const char* pData, int nLen) {
    // After a failure no further data is examined until a reset.
    if (!m_bValid) return XML_BAD_TAG;
    if (nLen < 0 || (nLen && !pData)) return Fail(XML_SHORT);
    // Written as a subtraction so the check cannot overflow; the limit covers bytes left
    // unconsumed by earlier calls as well as the new chunk.
    if (nLen > XML_INPUT_MAX - m_nInLen) return Fail(XML_LIMIT);
    memcpy(m_szIn + m_nInLen, pData, static_cast<size_t>(nLen));
    m_nInLen += nLen;
    return ParseALLXML1();
}

int TBXML::ParseALLXML1() {
    // ParseOneXML returns 1 after consuming something, 0 when it needs more input, and a negative
    // code on error.
    for (;;) {
        int r = ParseOneXML();
        if (r < 0) return Fail(r);
        if (r == 0) return 0;
    }
}

// Moving the rest to the front keeps unparsed data starting at m_szIn[0], which ParseOneXML relies
// on when it reads a tag from there.
void TBXML::Consume(int n) {
    if (n <= 0) return;
    if (n > m_nInLen) n = m_nInLen;
    memmove(m_szIn, m_szIn + n, static_cast<size_t>(m_nInLen - n));
    m_nInLen -= n;
}

int TBXML::AppendText(char* pBuf, int* pLen, const char* p, int n) {
    // The same XML_TEXT_MAX bound is applied to the pending, display and text-area buffers; on
    // overflow nothing is copied.
    if (n > XML_TEXT_MAX - *pLen) return XML_LIMIT;
    memcpy(pBuf + *pLen, p, static_cast<size_t>(n));
    *pLen += n;
    return 0;
}

int TBXML::OnText(const char* p, int n) {
    // Text outside V and K is of no interest.
    if (!m_bV && !m_bK) return 0;
    return AppendText(m_szPending, &m_nPendingLen, p, n);
}

int TBXML::FindXMLTag(int* pStart, int* pEnd) {
    // Inside a comment or CDATA section only the terminator matters; *pEnd is set to its final
    // '>', two bytes past where "-->" or "]]>" starts.
    if (m_bInComment || m_bInCData) {
        int at = Find(m_szIn, m_nInLen, m_bInComment ? "-->" : "]]>");
        if (at < 0) return XML_SHORT;
        *pStart = m_nSkipStart;
        *pEnd = at + 2;
        return m_bInComment ? XML_COMMENT : XML_CDATA;
    }
    const char* lt = static_cast<const char*>(memchr(m_szIn, '<', static_cast<size_t>(m_nInLen)));
    if (!lt) return XML_NO_TAG;
    const int start = static_cast<int>(lt - m_szIn);
    *pStart = start;
    // At least two bytes after '<' are needed before the tag can be classified.
    if (m_nInLen - start - 1 < 2) return XML_SHORT;
    const char* p = m_szIn + start;
    const int avail = m_nInLen - start;
    if (PrefixOf(p, avail, "<!--")) {
        // "<!-" at the end of the buffer is a prefix of "<!--" but too short to confirm, so it
        // waits for more input.
        if (avail < 4) return XML_SHORT;
        *pEnd = start + 3;
        return XML_COMMENT;
    }
    if (PrefixOf(p, avail, "<![CDATA")) {
        if (avail < 8) return XML_SHORT;
        *pEnd = start + 7;
        return XML_CDATA;
    }
    const char* gt = static_cast<const char*>(memchr(p, '>', static_cast<size_t>(avail)));
    // A missing '>' is reported as a bad tag, but ParseOneXML treats it like an incomplete tag
    // unless the buffer is full.
    if (!gt) return XML_BAD_TAG;
    *pEnd = static_cast<int>(gt - m_szIn);
    return 0;
}

int TBXML::ParseOneXML() {
    if (m_nInLen == 0) return 0;
    int start = 0, end = 0;
    int r = FindXMLTag(&start, &end);
    if (m_bInComment || m_bInCData) {
        if (r == XML_SHORT) {
            // Skipped text; keep two bytes that may begin the terminator.
            if (m_nInLen <= 2) return 0;
            Consume(m_nInLen - 2);
            return 1;
        }
        m_bInComment = m_bInCData = false;
        Consume(end + 1);
        return 1;
    }
    // With no '<' at all the whole buffer is text and is consumed at once.
    if (r == XML_NO_TAG) {
        int n = m_nInLen;
        int t = OnText(m_szIn, n);
        if (t < 0) return t;
        Consume(n);
        return 1;
    }
    // Text before the tag is handled in its own step; the next step then finds the tag at offset
    // 0.
    if (start > 0) {
        int t = OnText(m_szIn, start);
        if (t < 0) return t;
        Consume(start);
        return 1;
    }
    if (r == XML_SHORT || r == XML_BAD_TAG) {
        // A tag not complete yet; a full buffer will never complete it.
        return m_nInLen >= XML_INPUT_MAX ? XML_BAD_TAG : 0;
    }
    if (r == XML_COMMENT || r == XML_CDATA) {
        (r == XML_COMMENT ? m_bInComment : m_bInCData) = true;
        m_nSkipStart = 0;
        Consume(end + 1);
        return 1;
    }
    const char* tag = m_szIn;
    const int len = end + 1;  // through '>'
    int rv = 0;
    if (tag[1] == '?' || tag[1] == '!') {
        rv = 0;  // processing instruction or declaration: skipped
    } else if (tag[1] == '/') {
        int n = 0;
        while (2 + n < end && !IsSpace(tag[2 + n])) ++n;
        rv = OnEndTag(tag + 2, n);
    } else if (len >= 3 && tag[end - 1] == '/') {
        rv = SetOneSingleDisplayStatus(tag, len);
    } else {
        int n = 0;
        while (1 + n < end && !IsSpace(tag[1 + n])) ++n;
        rv = OnStartTag(tag + 1, n);
    }
    if (rv < 0) return rv;
    Consume(len);
    return 1;
}

int TBXML::OnStartTag(const char* pName, int nLen) {
    // The two extra bytes are the "\r\n" written after the name.
    if (nLen + 2 > XML_STACK_MAX - m_nStackLen) return XML_LIMIT;
    memcpy(m_szStack + m_nStackLen, pName, static_cast<size_t>(nLen));
    m_nStackLen += nLen;
    m_szStack[m_nStackLen++] = '\r';
    m_szStack[m_nStackLen++] = '\n';
    if (nLen == 7 && memcmp(pName, "KVDFILE", 7) == 0) m_bRoot = true;
    if (IsLetter(pName, nLen, 'T')) m_bT = true;
    if (IsLetter(pName, nLen, 'M')) m_bM = true;
    if (IsLetter(pName, nLen, 'V')) m_bV = true;
    if (IsLetter(pName, nLen, 'K')) m_bK = true;
    // Pending text restarts at every start tag, so "<V>ab<x>cd</x>ef</V>" leaves only "ef" in the
    // display buffer.
    m_nPendingLen = 0;
    return 0;
}

int TBXML::OnEndTag(const char* pName, int nLen) {
    if (m_nStackLen < 2) return XML_BAD_TAG;
    // The innermost name: after the previous "\r\n" (or the start).
    int top = m_nStackLen - 2;
    int begin = top;
    while (begin > 0 && m_szStack[begin - 1] != '\n') --begin;
    if (top - begin != nLen || memcmp(m_szStack + begin, pName, static_cast<size_t>(nLen)) != 0) return XML_BAD_TAG;
    m_nStackLen = begin;
    int rv = 0;
    // Taken before any flag is cleared, so closing V or K inside T, M and KVDFILE still sees them
    // open; the flags are booleans, so a nested element with the same letter clears them on its
    // first close.
    const bool inside = m_bRoot && m_bT && m_bM;
    if (IsLetter(pName, nLen, 'T')) m_bT = false;
    if (IsLetter(pName, nLen, 'M')) m_bM = false;
    if (nLen == 7 && memcmp(pName, "KVDFILE", 7) == 0) m_bRoot = false;
    if (IsLetter(pName, nLen, 'V')) {
        if (inside) rv = AppendText(m_szDisplay, &m_nDisplayLen, m_szPending, m_nPendingLen);
        m_bV = false;
    }
    if (IsLetter(pName, nLen, 'K')) {
        if (inside) rv = AppendText(m_szTextArea, &m_nTextAreaLen, m_szPending, m_nPendingLen);
        m_bK = false;
    }
    m_nPendingLen = 0;
    return rv;
}

// These handlers accept any tag and report success.
int TBXML::SetOneSingleDisplayStatus(const char*, int) { return 0; }
int TBXML::SetHeadDisplayStatus(const char*, int) { return 0; }
int TBXML::SetTrailDisplayStatus(const char*, int) { return 0; }

int TBXML::GetDiaplayLen() { return m_nDisplayLen; }
int TBXML::GetTextAreaLen() { return m_nTextAreaLen; }

namespace {
int CopyOut(const char* src, int len, char* out, int cap) {
    if (!out || cap <= 0) return 0;
    // Truncates to cap - 1 bytes and always NUL-terminates; length 10 with cap 5 copies 4
    // characters and returns 4.
    int n = len < cap - 1 ? len : cap - 1;
    memcpy(out, src, static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}
}  // namespace

int TBXML::GetDiaplayStr(char* pszOut, int nCap) { return CopyOut(m_szDisplay, m_nDisplayLen, pszOut, nCap); }
int TBXML::GetTextAreaStr(char* pszOut, int nCap) { return CopyOut(m_szTextArea, m_nTextAreaLen, pszOut, nCap); }

bool TBXML::IsValidXML() const {
    // True only with no error, every start tag closed, and both display and text-area text
    // collected.
    return m_bValid && m_nStackLen == 0 && m_nDisplayLen > 0 && m_nTextAreaLen > 0;
}

bool TBXML::IsValidDispay() const {
    // True when the display text has at least one character other than space, tab, CR or LF.
    for (int i = 0; i < m_nDisplayLen; ++i)
        if (!IsSpace(m_szDisplay[i])) return true;
    return false;
}

/*
 * TYXML keeps the base scanner's buffers and getters and changes only how a tag met inside a K
 * element is handled: the first quoted value after a 'k' in that tag is appended to the display
 * text, followed by CRLF. The head and trail hooks only test whether a tag is a Fields start or
 * end tag.
 */
#include "uYXML.h"

#include <cstring>

void TYXML::XML_Cinit() { XML_init(); }

int TYXML::SetOneSingleDisplayStatus(const char* pTag, int nLen) {
    // Outside a K element the tag is ignored and the call succeeds with 0.
    if (!m_bK) return 0;
    const char* end = pTag + nLen;
    // This is the first 'k' byte anywhere in the tag text, and it does not have to be an attribute
    // name.
    const char* k = static_cast<const char*>(memchr(pTag, 'k', static_cast<size_t>(nLen)));
    if (!k) return XML_NO_QUOTE;
    const char* q1 = static_cast<const char*>(memchr(k, '"', static_cast<size_t>(end - k)));
    if (!q1) return XML_NO_QUOTE;
    const char* q2 = static_cast<const char*>(memchr(q1 + 1, '"', static_cast<size_t>(end - q1 - 1)));
    if (!q2) return XML_NO_QUOTE;
    // For example, the tag <f k="12"/> appends "12" and then "\r\n", and AppendText's result code
    // is returned.
    int rv = AppendText(m_szDisplay, &m_nDisplayLen, q1 + 1, static_cast<int>(q2 - q1 - 1));
    // The line break is added only when the value itself fitted, so a buffer limit stops the call
    // before the CRLF.
    if (rv == 0) rv = AppendText(m_szDisplay, &m_nDisplayLen, "\r\n", 2);
    return rv;
}

int TYXML::GetDiaplayLen() { return TBXML::GetDiaplayLen(); }
int TYXML::GetTextAreaLen() { return TBXML::GetTextAreaLen(); }
int TYXML::GetDiaplayStr(char* pszOut, int nCap) { return TBXML::GetDiaplayStr(pszOut, nCap); }
int TYXML::GetTextAreaStr(char* pszOut, int nCap) { return TBXML::GetTextAreaStr(pszOut, nCap); }

namespace {
// 1 when the tag is <Fields ...> or </Fields>, else 0.
int IsFields(const char* pTag, int nLen) {
    // A tag needs at least '<' and one more byte, and an end tag skips the '/'.
    if (!pTag || nLen < 2 || pTag[0] != '<') return 0;
    int i = pTag[1] == '/' ? 2 : 1;
    if (nLen - i < 6 || memcmp(pTag + i, "Fields", 6) != 0) return 0;
    // When the name reaches the end of the given bytes, it counts as closed by '>', so "<Fields"
    // matches. "</Fields>" matches with i = 2, but "<FieldsX>" does not.
    char c = i + 6 < nLen ? pTag[i + 6] : '>';
    return c == '>' || c == ' ' || c == '/' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

int TYXML::SetHeadDisplayStatus(const char* pTag, int nLen) { return IsFields(pTag, nLen); }
int TYXML::SetTrailDisplayStatus(const char* pTag, int nLen) { return IsFields(pTag, nLen); }

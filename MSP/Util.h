// Small helpers of the transport and message-service layers: hexadecimal
// conversion, space trimming and the trace file /tmp/qxlogfile/MSP.txt.
#pragma once

#include <cstddef>

class CUtil {
public:
    virtual ~CUtil();

    // nSrcLen hex digits (0-9, A-F, a-f) into nSrcLen/2 bytes; returns nSrcLen/2.
    static int HexToAsc(unsigned char* pDst, char* pSrc, int nSrcLen);
    // SrcLen bytes into 2*SrcLen upper-case hex digits and a NUL; returns 2*SrcLen.
    static int AscToHex(char* pDst, unsigned char* pSrc, int SrcLen);
    // Copies pInData without its spaces when *OutDataLen is large enough;
    // returns the number of non-space characters.
    static int TrimSpace(char* pInData, int InDataLen, char* pOutData, int* OutDataLen);
    // Appends one line to the trace file: time, thread, nTabNum tabs, text.
    static void DebugPrint(int nTabNum, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // While one is open on a thread, its trace lines are held and written
    // together (one write) when the outermost batch ends.
    class TraceBatch {
    public:
        TraceBatch();
        ~TraceBatch();
        TraceBatch(const TraceBatch&) = delete;
        TraceBatch& operator=(const TraceBatch&) = delete;
    };
    // Around a call that may wait (an exchange with the token): the held
    // lines go out first, and lines written inside go out at once.
    class TraceUnbatched {
    public:
        TraceUnbatched();
        ~TraceUnbatched();
        TraceUnbatched(const TraceUnbatched&) = delete;
        TraceUnbatched& operator=(const TraceUnbatched&) = delete;

    private:
        unsigned m_depth;
    };

    // Copies an APDU given as hex text to szOut (capacity cbOut, always
    // NUL-terminated) with the data field of commands that carry PINs, PIN
    // blocks or keys replaced by '*'. The header (CLA INS P1 P2 Lc) stays
    // readable. Returns szOut.
    // bForceSecret masks the data field whatever the command is.
    static char* MaskApduForTrace(const char* szApdu, char* szOut, size_t cbOut, bool bForceSecret = false);
    // Same for an APDU in binary; the hex text goes to szOut.
    static char* MaskApduForTrace(const unsigned char* pbApdu, size_t cbApdu, char* szOut,
                                  size_t cbOut);
    // True when the command's data field must not appear in a trace.
    static bool ApduCarriesSecret(const unsigned char* pbHeader, size_t cbHeader);

    // Per-thread marker: the command layer sets it just before sending a
    // command whose data field is key material that the header alone does
    // not reveal (a private key written with UPDATE BINARY). The message
    // service takes it for its next exchange, which clears it.
    static void MarkNextApduSecret();
    // Returns the marker and clears it.
    static bool TakeNextApduSecret();
};

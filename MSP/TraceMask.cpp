/*
 * Decides whether an APDU answer carries key material from the first four hex bytes of its command
 * text (CLA, INS, P1, P2), and makes a trace copy of the reply masked accordingly.
 * TraceReplyIsSecret keeps each non-GET-RESPONSE verdict in a thread-local flag, so a following
 * GET RESPONSE inherits it; an unparsable command resets it to false. MaskReplyForTrace calls it
 * once per exchange, so calls on a thread must follow the exchange order.
 */
#include "TraceMask.h"

#include <cstring>

namespace {

// Two hex digits at pos, or -1 when they run past len or either is not hex; "8C" gives 8*16+12 =
// 140.
int HexByteAt(const char* s, size_t len, size_t pos) {
  if (pos + 2 > len) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 2; ++i) {
    int c = static_cast<unsigned char>(s[i]);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

struct Header {
  int cla, ins, p1, p2;
};

// Needs at least 8 hex characters.
bool ParseHeader(const char* cmd, size_t len, Header* h) {
  h->cla = HexByteAt(cmd, len, 0);
  h->ins = HexByteAt(cmd, len, 2);
  h->p1 = HexByteAt(cmd, len, 4);
  h->p2 = HexByteAt(cmd, len, 6);
  return h->cla >= 0 && h->ins >= 0 && h->p1 >= 0 && h->p2 >= 0;
}

bool IsGetResponse(const Header& h) { return (h.cla & 0xF0) == 0x00 && h.ins == 0xC0; }

// Verdict of the last non-GET-RESPONSE command of this thread.
thread_local bool t_lastReplySecret = false;

// Always NUL-terminates; cap 0 writes nothing.
void CopyBounded(char* out, size_t cap, const char* src, size_t len) {
  if (cap == 0) return;
  size_t n = len < cap - 1 ? len : cap - 1;
  memcpy(out, src, n);
  out[n] = '\0';
}

}  // namespace

bool TraceReplyIsSecret(const char* szCommand) {
  if (!szCommand) return false;
  Header h;
  if (!ParseHeader(szCommand, strlen(szCommand), &h)) {
    t_lastReplySecret = false;
    return false;
  }
  // The stored verdict stays, so a chain of GET RESPONSEs all inherit the first command's verdict.
  if (IsGetResponse(h)) return t_lastReplySecret;
  bool secret = false;
  if (h.cla == 0x80 && h.ins == 0xC2) secret = true;                       // raw RSA private-key operation
  else if (h.cla == 0x80 && h.ins == 0xCA && h.p1 == 0x03) secret = true;  // 2048-bit private-key halves
  else if (h.cla == 0x80 && h.ins == 0xE8) secret = true;                  // SM2 decryption
  else if (h.cla == 0x00 && h.ins == 0x88 && h.p1 == 0x01) secret = true;  // stored-key decryption
  else if (h.cla == 0xE0 && (h.ins == 0xA0 || h.ins == 0x88) && h.p1 == 0x01) secret = true;
  else if (h.cla == 0x80 && h.ins == 0xCE && h.p1 == 0 && h.p2 == 0) secret = true;  // external key pair
  else if (h.cla == 0x80 && h.ins == 0x34 && h.p1 == 0x3B) secret = true;  // the default PIN's block
  t_lastReplySecret = secret;
  return secret;
}

const char* MaskReplyForTrace(const char* szCommand, const char* szReply, char* pszOut, size_t cap) {
  // These early returns skip TraceReplyIsSecret, so the thread's stored verdict keeps its old
  // value.
  if (!pszOut || cap == 0) return "";
  if (!szReply) {
    pszOut[0] = '\0';
    return pszOut;
  }
  size_t len = strlen(szReply);
  CopyBounded(pszOut, cap, szReply, len);
  // Only the copied text is starred, so the reply's length stays visible.
  if (TraceReplyIsSecret(szCommand)) {
    for (char* p = pszOut; *p; ++p) *p = '*';
  }
  return pszOut;
}

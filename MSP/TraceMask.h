// Trace-line masking of APDU answers that carry key material. Command texts
// are masked by CUtil::MaskApduForTrace; this adds the answers, which only
// make sense together with the command that produced them.
#pragma once

#include <cstddef>

// True when the answer to the command carries key material (raw private-key
// operations, decryptions, an external key pair). A GET RESPONSE answers for
// the command before it, so the verdict of the last command is kept per thread.
bool TraceReplyIsSecret(const char* szCommand);

// Copies the reply text (always NUL-terminated within cap), every character
// as an asterisk when the answer to szCommand is secret. Call once per
// exchange.
const char* MaskReplyForTrace(const char* szCommand, const char* szReply, char* pszOut, size_t cap);

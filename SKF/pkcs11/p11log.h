// Diagnostic lines of the PKCS#11 module. PINs and key values never reach them.
#pragma once

void DebugMsg(const char* szFile, int nLine, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
// Level 1 error .. 4 debug.
void P11Log(int nLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

// GBK <-> UTF-8 for the token's friendly name. 0 on success, -1 on failure.
// The output buffer is zeroed first; the result and its terminating zero
// must fit in dst_len bytes.
#pragma once

int GBKToUTF8(char* str_str, unsigned long src_len, char* dst_str, unsigned long dst_len);
int UTFtoGBK(char* str_str, unsigned long src_len, char* dst_str, unsigned long dst_len);

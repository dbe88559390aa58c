// The PKCS#11 declarations from p11-kit, with the C_ functions exported.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

// Marks a function as part of the shared library's public surface.
// Everything else is hidden (-fvisibility=hidden); the linker's version script
// keeps the final list explicit.
#pragma once

#ifdef __cplusplus
#define TOLVA_API extern "C" __attribute__((visibility("default")))
#define TOLVA_API_CXX __attribute__((visibility("default")))
#else
#define TOLVA_API __attribute__((visibility("default")))
#endif

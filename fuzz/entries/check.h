// A check for fuzz entries that stays on in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

// Prints the place and the text of a failed condition to standard error, then aborts; NDEBUG does
// not remove it. The do-while makes each use one statement, so it can be an unbraced loop body.
#define PALISOR_FUZZ_CHECK(condition)                                                          \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

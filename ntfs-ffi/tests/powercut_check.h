/* The engine's own consistency check over a volume image, for the power-cut
 * harness (which is C and reaches the engine otherwise only through the C
 * interface). */
#ifndef POWERCUT_CHECK_H
#define POWERCUT_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the check finds the volume clean; otherwise non-zero, with the
 * first problem (or the error that stopped the check) in text. */
int powercut_check_clean(const unsigned char* image, size_t size, char* text, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif

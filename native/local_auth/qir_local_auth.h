/* The device-owner check that QIR Desktop loads by symbol name. Plain C functions, so
 * that the application finds them with dlsym and the library can be swapped without
 * rebuilding the application. */
#ifndef QIR_LOCAL_AUTH_H
#define QIR_LOCAL_AUTH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QIR_LOCAL_AUTH_EXPORT __attribute__((visibility("default")))
#else
#define QIR_LOCAL_AUTH_EXPORT
#endif

/* True when the owner can be asked now: a display can be opened and the password
 * check is usable. */
QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_available(void);

/* True when the owner could be checked by biometrics alone. Never here: the prompt asks
 * for the password. */
QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_has_biometrics(void);

/* Shows the owner prompt with `reason` (UTF-8; null: a generic text) and waits at most
 * `timeout` seconds. True when the owner authenticated. On false, when `error_out` is not
 * null, *error_out receives a newly allocated UTF-8 text that the caller releases with
 * qir_local_auth_free. Blocks the calling thread: never call it from a UI thread. */
QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_verify(const char* reason, int32_t timeout, char** error_out);

/* Releases a text received through error_out; null is ignored. */
QIR_LOCAL_AUTH_EXPORT void qir_local_auth_free(char* text);

#ifdef __cplusplus
}
#endif

#endif

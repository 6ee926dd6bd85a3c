// Test-only: put in front of PAM with LD_PRELOAD, this pam_authenticate never answers, as
// a PAM stack does whose module waits for something that never comes (a fingerprint
// reader, a network lookup). Everything else of PAM stays the real library's.
#include <security/pam_appl.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int pam_authenticate(pam_handle_t*, int) {
    for (;;) ::pause();
}

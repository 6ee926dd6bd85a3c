// Drives the real device-owner check in a process of its own, so that the tests that type
// into its dialog do not share GTK with the test program. Built only for the tests.
//
//   qir_local_auth_probe <library> own-loop|host-loop <timeout seconds> <reason>
//
// own-loop: nothing in this process runs GTK, as in the application's headless mode.
// host-loop: the main thread runs GTK's main loop and the check is called from another
// thread, as in the application's window mode.
//
// Prints "available=<0|1>", then "verified" or "refused: <text>"; exits 0 when verified,
// 1 when refused, 2 when the library or the display could not be used.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Available = bool (*)();
using Verify = bool (*)(const char*, int32_t, char**);
using Free = void (*)(char*);

struct Library {
    Available available = nullptr;
    Available has_biometrics = nullptr;
    Verify verify = nullptr;
    Free free = nullptr;
};

int check(const Library& lib, int timeout, const char* reason) {
    char* error = nullptr;
    const bool verified = lib.verify(reason, timeout, &error);
    if (verified) std::printf("verified\n");
    else std::printf("refused: %s\n", error ? error : "(no text)");
    std::fflush(stdout);
    lib.free(error);
    return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <library> own-loop|host-loop <timeout> <reason>\n", argv[0]);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    Library lib;
    lib.available = reinterpret_cast<Available>(dlsym(handle, "qir_local_auth_available"));
    lib.has_biometrics = reinterpret_cast<Available>(dlsym(handle, "qir_local_auth_has_biometrics"));
    lib.verify = reinterpret_cast<Verify>(dlsym(handle, "qir_local_auth_verify"));
    lib.free = reinterpret_cast<Free>(dlsym(handle, "qir_local_auth_free"));
    if (!lib.available || !lib.has_biometrics || !lib.verify || !lib.free) {
        std::fprintf(stderr, "a function is missing\n");
        return 2;
    }
    const std::string mode = argv[2];
    const int timeout = std::atoi(argv[3]);
    const char* reason = argv[4];

    std::printf("available=%d\n", lib.available() ? 1 : 0);
    std::fflush(stdout);

    if (mode == "own-loop") return check(lib, timeout, reason);
    if (mode != "host-loop") return 2;

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display for the host loop\n");
        return 2;
    }
    int status = 2;
    std::thread worker;
    struct Start {
        const Library* lib;
        int timeout;
        const char* reason;
        int* status;
        std::thread* worker;
    } start{&lib, timeout, reason, &status, &worker};
    // The check starts only once the loop runs, as a command would in the application.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            *s->worker = std::thread([s] {
                *s->status = check(*s->lib, s->timeout, s->reason);
                g_idle_add(
                    [](gpointer) -> gboolean {
                        gtk_main_quit();
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
            });
            return G_SOURCE_REMOVE;
        },
        &start);
    gtk_main();
    worker.join();
    return status;
}

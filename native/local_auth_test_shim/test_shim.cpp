// A stand-in for the device-owner check that tests load in place of the real one. It never
// ships: it is built only as a dependency of the test program and is reached only through
// the test code's own choice of library file.
//
// It answers as the test's environment says:
//   QIR_TEST_LOCAL_AUTH_ANSWER     yes | no | cancel | timeout | silent | bad-utf8 | delay
//                                  (delay: waits until the file QIR_TEST_LOCAL_AUTH_GATE
//                                  exists, then answers yes; no gate within the time limit
//                                  answers as a time-out). Unset: no.
//   QIR_TEST_LOCAL_AUTH_ANSWER_FILE a file whose first line, when it exists, replaces the
//                                  answer above at each call (one session, changing answers)
//   QIR_TEST_LOCAL_AUTH_AVAILABLE  yes: the check is available
//   QIR_TEST_LOCAL_AUTH_BIOMETRICS yes: a fingerprint reader is present
//   QIR_TEST_LOCAL_AUTH_CALLS      a file that gets one line per verify call,
//                                  "<timeout>\t<reason>" ("(null)" for a null reason)
//   QIR_TEST_LOCAL_AUTH_WATCH      a path: each line of the calls file then ends with
//                                  "\tpresent" or "\tabsent", whether it existed at the call,
//                                  so that a test can tell what a call came before or after
#include "../local_auth/qir_local_auth.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string current_answer() {
    const std::string path = env("QIR_TEST_LOCAL_AUTH_ANSWER_FILE");
    if (!path.empty()) {
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char line[64] = {};
            const bool read = std::fgets(line, sizeof line, file) != nullptr;
            std::fclose(file);
            if (read) {
                std::string answer(line);
                while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
                return answer;
            }
        }
    }
    return env("QIR_TEST_LOCAL_AUTH_ANSWER");
}

bool refuse(char** error_out, const char* text) {
    if (error_out && text) *error_out = strdup(text);
    return false;
}

void note_call(const char* reason, int32_t timeout) {
    const std::string path = env("QIR_TEST_LOCAL_AUTH_CALLS");
    if (path.empty()) return;
    const std::string watched = env("QIR_TEST_LOCAL_AUTH_WATCH");
    std::string seen;
    if (!watched.empty()) seen = access(watched.c_str(), F_OK) == 0 ? "\tpresent" : "\tabsent";
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%d\t%s%s\n", static_cast<int>(timeout), reason ? reason : "(null)", seen.c_str());
        std::fclose(file);
    }
}

bool gate_opened_within(int32_t timeout) {
    const std::string gate = env("QIR_TEST_LOCAL_AUTH_GATE");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (gate.empty() || access(gate.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

extern "C" {

QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_available(void) { return env("QIR_TEST_LOCAL_AUTH_AVAILABLE") == "yes"; }

QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_has_biometrics(void) { return env("QIR_TEST_LOCAL_AUTH_BIOMETRICS") == "yes"; }

QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_verify(const char* reason, int32_t timeout, char** error_out) {
    if (error_out) *error_out = nullptr;
    note_call(reason, timeout);
    const std::string answer = current_answer();
    if (answer == "yes") return true;
    if (answer == "cancel") return refuse(error_out, "Authentication was cancelled");
    if (answer == "timeout") return refuse(error_out, "Timed out waiting for authentication");
    if (answer == "silent") return false;
    if (answer == "bad-utf8") return refuse(error_out, "Wrong \xff password \xc3");
    if (answer == "delay") return gate_opened_within(timeout) || refuse(error_out, "Timed out waiting for authentication");
    return refuse(error_out, "The password was not accepted (Authentication failure)");
}

QIR_LOCAL_AUTH_EXPORT void qir_local_auth_free(char* text) { std::free(text); }

}  // extern "C"

// The Linux device-owner check: a modal GTK dialog of our own that shows the caller's
// reason and asks for the user's own password, which PAM checks. polkit is not used
// because its agents cannot show the caller's reason text.
//
// Threads: qir_local_auth_verify runs on a caller's worker thread and never touches GTK.
// The dialog lives on the thread that runs GTK's main loop: the host's (the application's
// window mode runs gtk_main on its main thread) or, when nothing in the process runs GTK
// (the headless mode), one loop thread of this library started on first need. The password
// is handed back to the caller's thread, which runs PAM, so the dialog stays responsive
// while PAM's failure delay passes.
#include "qir_local_auth.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* DEFAULT_REASON = "authorize this action";
constexpr const char* TIMED_OUT = "Timed out waiting for authentication";
constexpr const char* NOT_COMPLETED = "Authentication was not completed";
constexpr const char* CANCELLED = "Authentication was cancelled";
constexpr const char* NO_DISPLAY = "No display is available to ask for your password";
constexpr const char* NO_USER = "The current user could not be found";
constexpr const char* PASSWORD_REFUSED = "The password was not accepted";
constexpr const char* CHECK_UNAVAILABLE = "The password check is not available";

constexpr const char* DIALOG_TITLE = "QIR Desktop: confirm it's you";
constexpr const char* CHECKING = "Checking…";

// An administrator can give the application its own PAM stack; otherwise it checks the
// password the way a console login does.
constexpr const char* OWN_SERVICE = "qir-desktop";
constexpr const char* FALLBACK_SERVICE = "login";
constexpr const char* OWN_SERVICE_FILES[] = {"/etc/pam.d/qir-desktop", "/usr/lib/pam.d/qir-desktop"};


// ---- small helpers ------------------------------------------------------------------

bool refuse(char** error_out, const std::string& text) {
    if (error_out) *error_out = strdup(text.c_str());
    return false;
}

// Overwrites the whole buffer, including bytes past the end that a short-string buffer keeps.
void wipe(std::string& secret) {
    if (secret.capacity() > 0) explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

// The account of the person who started the program (the real user id, not $USER).
std::optional<std::string> current_user() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
}

const char* pam_service() {
    for (const char* file : OWN_SERVICE_FILES)
        if (access(file, R_OK) == 0) return OWN_SERVICE;
    return FALLBACK_SERVICE;
}

// ---- PAM ----------------------------------------------------------------------------

struct Conversation {
    const std::string* password;  // null: answer no password prompt
    const char* user;
};

void free_replies(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (!replies[i].resp) continue;
        explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
    }
    std::free(replies);
}

// PAM asks; the only answers are the password that the owner typed and the user's name.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !out) return PAM_CONV_ERR;
    const auto* conversation = static_cast<const Conversation*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            if (!conversation->password) {
                free_replies(replies, count);
                return PAM_CONV_ERR;
            }
            answer = conversation->password->c_str();
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = conversation->user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            free_replies(replies, count);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(answer);
        if (!replies[i].resp) {
            free_replies(replies, count);
            return PAM_BUF_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

struct PamOutcome {
    bool accepted = false;
    std::string error;
};

PamOutcome check_password(const std::string& user, const std::string& password) {
    Conversation conversation{&password, user.c_str()};
    pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = pam_start(pam_service(), user.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        PamOutcome outcome{false, std::string(CHECK_UNAVAILABLE) + " (" + pam_strerror(handle, rc) + ")"};
        if (handle) pam_end(handle, rc);
        return outcome;
    }
    rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    PamOutcome outcome{rc == PAM_SUCCESS, {}};
    if (!outcome.accepted) outcome.error = std::string(PASSWORD_REFUSED) + " (" + pam_strerror(handle, rc) + ")";
    pam_end(handle, rc);
    return outcome;
}

// The check on a thread of its own, waited for at most `limit`: a PAM module may keep the
// conversation open for good (one waiting for a fingerprint, a stuck network lookup).
// Nothing when the limit passed; the thread then finishes, or not, on its own, and keeps
// what it uses (the password is wiped once it is done).
struct PamRun {
    ~PamRun() { wipe(password); }
    std::string user;
    std::string password;
    std::mutex lock;  // guards done and outcome
    std::condition_variable finished;
    bool done = false;
    PamOutcome outcome;
};

std::optional<PamOutcome> check_password_within(const std::string& user, std::string& password, std::chrono::seconds limit) {
    auto run = std::make_shared<PamRun>();
    run->user = user;
    run->password = password;
    wipe(password);
    try {
        std::thread([run] {
            PamOutcome outcome = check_password(run->user, run->password);
            std::lock_guard guard(run->lock);
            wipe(run->password);
            run->outcome = std::move(outcome);
            run->done = true;
            run->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return PamOutcome{false, CHECK_UNAVAILABLE};
    }
    std::unique_lock guard(run->lock);
    if (!run->finished.wait_for(guard, limit, [&] { return run->done; })) return std::nullopt;
    return run->outcome;
}

bool pam_usable() {
    auto user = current_user();
    if (!user) return false;
    Conversation conversation{nullptr, user->c_str()};
    pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = pam_start(pam_service(), user->c_str(), &conv, &handle);
    if (handle) pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

// ---- the GTK loop -------------------------------------------------------------------

std::mutex UI_LOCK;          // guards OWN_LOOP_RUNNING and the start of the loop thread
bool OWN_LOOP_RUNNING = false;

// Runs `fn` once on the thread that runs GTK's main loop; g_idle_add is safe from any thread.
void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True when a GTK main loop runs (the host's, or ours, started here when needed);
// false when no display can be opened.
bool ui_ready() {
    std::lock_guard guard(UI_LOCK);
    if (OWN_LOOP_RUNNING || gtk_main_level() > 0) return true;
    // Shared with the loop thread: this side may wake and return while set_value is still
    // running over there, so the promise must outlive this frame.
    auto started = std::make_shared<std::promise<bool>>();
    auto result = started->get_future();
    std::thread([started] {
        if (!gtk_init_check(nullptr, nullptr)) {
            started->set_value(false);
            return;
        }
        started->set_value(true);
        gtk_main();
    }).detach();
    OWN_LOOP_RUNNING = result.get();
    return OWN_LOOP_RUNNING;
}

bool display_reachable() {
    {
        std::lock_guard guard(UI_LOCK);
        if (OWN_LOOP_RUNNING || gtk_main_level() > 0) return true;
    }
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        std::string socket = wayland;
        if (socket.front() != '/') {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            socket = std::string(runtime ? runtime : "") + "/" + socket;
        }
        if (access(socket.c_str(), F_OK) == 0) return true;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

// ---- one prompt ---------------------------------------------------------------------

enum class Phase { Waiting, Submitted, Cancelled };

struct Prompt {
    ~Prompt() { wipe(password); }

    std::string reason;
    std::string user;

    std::mutex lock;  // guards phase, password and finished
    std::condition_variable changed;
    Phase phase = Phase::Waiting;
    std::string password;
    bool finished = false;  // the caller is done: the dialog must not appear, or goes away

    // The dialog and its parts; touched only on the GTK thread.
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* status = nullptr;
};

using PromptRef = std::shared_ptr<Prompt>;

void close_dialog(const PromptRef& prompt) {
    if (!prompt->dialog) return;
    GtkWidget* dialog = std::exchange(prompt->dialog, nullptr);
    prompt->entry = nullptr;
    prompt->status = nullptr;
    gtk_widget_destroy(dialog);
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
    // A copy: destroying the dialog drops the reference that it holds.
    PromptRef prompt = *static_cast<PromptRef*>(g_object_get_data(G_OBJECT(dialog), "qir-prompt"));
    if (response == GTK_RESPONSE_OK) {
        bool taken = false;
        {
            std::lock_guard guard(prompt->lock);
            if (prompt->phase == Phase::Waiting) {
                prompt->password = gtk_entry_get_text(GTK_ENTRY(prompt->entry));
                prompt->phase = Phase::Submitted;
                taken = true;
            }
        }
        if (!taken) return;
        gtk_entry_set_text(GTK_ENTRY(prompt->entry), "");
        gtk_label_set_text(GTK_LABEL(prompt->status), CHECKING);
        gtk_widget_set_sensitive(gtk_dialog_get_content_area(dialog), FALSE);
        gtk_dialog_set_response_sensitive(dialog, GTK_RESPONSE_OK, FALSE);
        gtk_dialog_set_response_sensitive(dialog, GTK_RESPONSE_CANCEL, FALSE);
        prompt->changed.notify_all();
        return;
    }
    // Cancel, Escape or the window's close button.
    bool cancelled = false;
    {
        std::lock_guard guard(prompt->lock);
        if (prompt->phase == Phase::Waiting) {
            prompt->phase = Phase::Cancelled;
            cancelled = true;
        }
    }
    if (!cancelled) return;  // the password is being checked; the caller closes the dialog
    close_dialog(prompt);
    prompt->changed.notify_all();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;  // the response handler decides; the window is destroyed only through close_dialog
}

void show_dialog(const PromptRef& prompt) {
    {
        std::lock_guard guard(prompt->lock);
        if (prompt->finished) return;  // the caller gave up before the loop got here
    }
    GtkWidget* dialog = gtk_dialog_new_with_buttons(DIALOG_TITLE, nullptr, GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Confirm", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-password");

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 10);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 16);

    // Plain text, never markup: the reason comes from the caller.
    GtkWidget* reason = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(reason), prompt->reason.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(reason), 60);
    gtk_label_set_xalign(GTK_LABEL(reason), 0);

    const std::string ask = "Enter the password of " + prompt->user + " to allow this.";
    GtkWidget* user = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(user), ask.c_str());
    gtk_label_set_xalign(GTK_LABEL(user), 0);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);

    GtkWidget* status = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status), 0);

    gtk_grid_attach(GTK_GRID(grid), reason, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), user, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entry, 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), status, 0, 3, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);

    g_object_set_data_full(G_OBJECT(dialog), "qir-prompt", new PromptRef(prompt),
                           [](gpointer data) { delete static_cast<PromptRef*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(on_delete), nullptr);

    prompt->dialog = dialog;
    prompt->entry = entry;
    prompt->status = status;
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));
}

// Ends the prompt from the caller's side: a dialog not yet shown never appears, one that
// is shown goes away. Returns once the GTK thread has closed it, so the caller's answer
// never arrives while the dialog is still being torn down (a caller that ends the process
// next would pull the library out from under it); bounded, should that loop be stuck.
constexpr auto CLOSE_WAIT = std::chrono::seconds(2);

void finish(const PromptRef& prompt) {
    {
        std::lock_guard guard(prompt->lock);
        prompt->finished = true;
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto gone = closed->get_future();
    post([prompt, closed] {
        close_dialog(prompt);
        closed->set_value();
    });
    gone.wait_for(CLOSE_WAIT);
}

}  // namespace

extern "C" {

QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_available(void) { return display_reachable() && pam_usable(); }

// The dialog asks for the password only; a fingerprint reader (fprintd), even when one
// runs, is never offered, so a biometrics-only check cannot be made here.
QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_has_biometrics(void) { return false; }

QIR_LOCAL_AUTH_EXPORT bool qir_local_auth_verify(const char* reason, int32_t timeout, char** error_out) {
    if (error_out) *error_out = nullptr;
    auto user = current_user();
    if (!user) return refuse(error_out, NO_USER);
    if (!ui_ready()) return refuse(error_out, NO_DISPLAY);

    auto prompt = std::make_shared<Prompt>();
    prompt->reason = reason ? reason : DEFAULT_REASON;
    prompt->user = *user;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
    post([prompt] { show_dialog(prompt); });

    std::string password;
    {
        std::unique_lock guard(prompt->lock);
        const bool answered = prompt->changed.wait_until(guard, deadline, [&] { return prompt->phase != Phase::Waiting; });
        if (!answered) {
            guard.unlock();
            finish(prompt);
            return refuse(error_out, TIMED_OUT);
        }
        if (prompt->phase == Phase::Cancelled) {
            guard.unlock();
            finish(prompt);
            return refuse(error_out, CANCELLED);
        }
        password = prompt->password;
        wipe(prompt->password);
    }
    if (password.empty()) {
        finish(prompt);
        return refuse(error_out, NOT_COMPLETED);
    }
    // PAM gets as long as the owner had to answer.
    auto outcome = check_password_within(*user, password, std::chrono::seconds(timeout > 0 ? timeout : 0));
    finish(prompt);
    if (!outcome) return refuse(error_out, TIMED_OUT);
    if (outcome->accepted) return true;
    return refuse(error_out, outcome->error.empty() ? std::string(PASSWORD_REFUSED) : outcome->error);
}

QIR_LOCAL_AUTH_EXPORT void qir_local_auth_free(char* text) { std::free(text); }

}  // extern "C"

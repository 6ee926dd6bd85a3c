// The speech library's six functions: capture from the sound server's default source
// (PulseAudio, or PipeWire's PulseAudio server), the tap's processing, and the serial main
// queue (main_queue.hpp) that owns the recognizer and runs every change of state, so starts,
// resets, the recycle timer and stops never overlap.
#include "qir_speech.h"

#include "main_queue.hpp"
#include "recognizer.hpp"
#include "tap.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace qir::speech {
namespace {

constexpr const char* MODEL_ROOT = "/usr/share/pocketsphinx/model";
constexpr const char* FALLBACK_LOCALE = "en_US";
constexpr std::size_t TAP_FRAMES = 1024;

constexpr const char* NO_RECOGNIZER = "Speech recognizer unavailable for this locale";
constexpr const char* NO_SOUND_SERVER =
    "QIR cannot reach the sound server. Start PulseAudio (or pipewire-pulse), then turn voice off and on.";
constexpr const char* RECOGNIZER_UNAVAILABLE = "Speech recognizer is not currently available";
constexpr const char* ENGINE_FAILED = "Failed to start audio engine";
constexpr const char* STREAM_LOST = "The sound server closed the input stream";

void log_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_line(int priority, const char* format, ...) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("qir-speech", LOG_PID, LOG_USER); });
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

// The three callbacks, replaced together.
struct Callbacks {
    qir_speech_transcript_fn transcript = nullptr;
    qir_speech_text_fn state = nullptr;
    qir_speech_text_fn error = nullptr;
};
std::mutex g_callbacks_lock;  // guards g_callbacks
Callbacks g_callbacks;
Callbacks callbacks() {
    std::lock_guard lock(g_callbacks_lock);
    return g_callbacks;
}
void report_error(const std::string& text) {
    if (auto fn = callbacks().error) fn(text.c_str());
}
void report_state(const char* text) {
    if (auto fn = callbacks().state) fn(text);
}

void write_file(const std::string& path, const std::string& bytes) {
    // Created private: the audio is the user's voice. Written over the old content and then cut
    // to length, rather than emptied first: the file system keeps the blocks it has, which makes
    // the snapshot before a speaker check several times cheaper.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd, static_cast<off_t>(done));  // a write cut short leaves only what was written
    ::close(fd);
}

// Periodic snapshots are written here, never on the capture thread; a newer one replaces
// one not yet written.
class SnapshotWriter {
public:
    void write(std::string path, std::string bytes) {
        {
            std::lock_guard lock(m_lock);
            m_pending = std::pair{std::move(path), std::move(bytes)};
            if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }
    // Drops a snapshot not yet written and waits for one being written: after a stop nothing
    // lands on the file any more.
    void discard() {
        std::unique_lock lock(m_lock);
        m_pending.reset();
        m_wake.wait(lock, [&] { return !m_writing; });
    }

private:
    void run() {
        std::unique_lock lock(m_lock);
        while (true) {
            m_wake.wait(lock, [&] { return m_pending.has_value(); });
            auto job = std::move(*m_pending);
            m_pending.reset();
            m_writing = true;
            lock.unlock();
            write_file(job.first, job.second);
            lock.lock();
            m_writing = false;
            m_wake.notify_all();
        }
    }
    std::mutex m_lock;  // guards m_pending and m_writing
    std::condition_variable m_wake;
    std::optional<std::pair<std::string, std::string>> m_pending;
    bool m_writing = false;
    std::thread m_thread;
};

// The capture: a record stream on the default source, in that source's own format as floats.
struct Capture {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_sample_spec spec{};
    std::string source;
    std::vector<float> pending;  // frames read but not yet a whole tap buffer (capture thread only)

    ~Capture() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }
};

void handle_audio(std::vector<float> samples);
void recycle();

// Process-wide and never destroyed: its threads live until the process ends.
struct Shim {
    std::atomic<bool> running{false};
    std::atomic<bool> pending{false};  // a start accepted and not yet running or failed
    std::atomic<bool> drop_logged{false};
    SnapshotWriter writer;
    MainQueue queue;
    Recycler recycler{queue, [this] { return running.load(); }, recycle};
    Tap tap;
    Transcripts generations{tap, [](const std::string& text, bool final) {
                                if (auto fn = callbacks().transcript) fn(text.c_str(), final);
                            }};
    // Main queue only:
    std::optional<Model> model;
    std::unique_ptr<Recognizer> recognizer;
    std::unique_ptr<Capture> capture;

    explicit Shim(TapOutputs outputs) : tap(std::move(outputs)) { queue.on_audio = handle_audio; }
};
Shim& shim() {
    static Shim* instance = new Shim(TapOutputs{
        .error = [](const std::string& text) { report_error(text); },
        .log = [](const std::string& line) { log_line(LOG_INFO, "%s", line.c_str()); },
        .converted =
            [](std::vector<float> samples) {
                if (shim().queue.post_audio(std::move(samples)) && !shim().drop_logged.exchange(true))
                    log_line(LOG_WARNING, "[macos-speech] the recognizer is falling behind: dropping the oldest audio");
            },
        .write_snapshot = [](std::string path, std::string bytes) { shim().writer.write(std::move(path), std::move(bytes)); },
    });
    return *instance;
}

void deliver(std::int64_t generation, const std::string& text, bool final) { shim().generations.deliver(generation, text, final); }

// Main queue.
void start_recognition_task() {
    Shim& s = shim();
    s.generations.start_task();
    if (s.recognizer) s.recognizer->start_task();
}

void recycle() {
    log_line(LOG_INFO, "[macos-speech] recycle timer fired — restarting recognition task");
    start_recognition_task();
}

void handle_audio(std::vector<float> samples) {
    Shim& s = shim();
    if (!s.running || !s.recognizer) return;
    std::int64_t generation = s.generations.current();
    Heard heard = s.recognizer->feed(samples);
    if (heard.interim) {
        log_line(LOG_INFO, "[macos-speech] interim transcript: %s", heard.interim->c_str());
        deliver(generation, *heard.interim, false);
    }
    if (heard.final) {
        deliver(generation, *heard.final, true);
        if (s.running && s.generations.is_current(generation)) start_recognition_task();
    }
}

void stop_internal() {
    Shim& s = shim();
    log_line(LOG_INFO, "[macos-speech] stop_internal() called (g_running was %d)", s.running.load() ? 1 : 0);
    s.running = false;
    s.pending = false;
    s.recycler.cancel();
    // The capture ends before the converter and the recognizer go.
    s.capture.reset();
    s.tap.end();
    s.writer.discard();
    s.queue.drop_audio();
    s.recognizer.reset();
    report_state("stopped");
}

// ---- the capture, on the sound server's own thread ------------------------------------

void on_read(pa_stream* stream, size_t, void* userdata) {
    Shim& s = shim();
    auto* capture = static_cast<Capture*>(userdata);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (s.running) {
            std::size_t count = bytes / sizeof(float);
            if (data) {
                auto* samples = static_cast<const float*>(data);
                capture->pending.insert(capture->pending.end(), samples, samples + count);
            } else {
                capture->pending.insert(capture->pending.end(), count, 0.0f);  // a hole in the stream
            }
            std::size_t buffer = TAP_FRAMES * capture->spec.channels;
            std::size_t at = 0;
            for (; capture->pending.size() - at >= buffer; at += buffer)
                s.tap.process(std::span<const float>(capture->pending.data() + at, buffer));
            capture->pending.erase(capture->pending.begin(), capture->pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
        pa_stream_drop(stream);
    }
}

void on_stream_state(pa_stream* stream, void* userdata) {
    auto* capture = static_cast<Capture*>(userdata);
    auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED && shim().running)
        shim().queue.post([] {
            if (!shim().running) return;
            report_error(STREAM_LOST);
            stop_internal();
        });
    if ((state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
        pa_threaded_mainloop_signal(capture->loop, 0);
}

void on_context_state(pa_context* context, void* userdata) {
    auto* capture = static_cast<Capture*>(userdata);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        pa_threaded_mainloop_signal(capture->loop, 0);
}

// Reaching the sound server stands for the permission to listen. Failure: nothing.
std::unique_ptr<Capture> connect_to_server() {
    auto capture = std::make_unique<Capture>();
    capture->loop = pa_threaded_mainloop_new();
    if (!capture->loop) return nullptr;
    capture->context = pa_context_new(pa_threaded_mainloop_get_api(capture->loop), "QIR Desktop speech");
    if (!capture->context) return nullptr;
    pa_context_set_state_callback(capture->context, on_context_state, capture.get());
    if (pa_context_connect(capture->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    pa_threaded_mainloop_lock(capture->loop);
    if (pa_threaded_mainloop_start(capture->loop) < 0) {
        pa_threaded_mainloop_unlock(capture->loop);
        return nullptr;
    }
    pa_context_state_t state;
    while ((state = pa_context_get_state(capture->context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(capture->loop);
    pa_threaded_mainloop_unlock(capture->loop);
    if (state != PA_CONTEXT_READY) return nullptr;
    return capture;
}

struct SourceQuery {
    Capture* capture;
    bool done = false;
    bool found = false;
};

// The default source and its sample spec; an error text on failure. Called without the loop lock.
std::optional<std::string> find_default_source(Capture& capture) {
    SourceQuery query{&capture};
    pa_threaded_mainloop_lock(capture.loop);
    auto wait = [&](pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(capture.loop);
        pa_operation_unref(op);
    };
    wait(pa_context_get_server_info(
        capture.context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<SourceQuery*>(userdata);
            if (info && info->default_source_name) q->capture->source = info->default_source_name;
            pa_threaded_mainloop_signal(q->capture->loop, 0);
        },
        &query));
    if (!capture.source.empty())
        wait(pa_context_get_source_info_by_name(
            capture.context, capture.source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<SourceQuery*>(userdata);
                if (!eol && info) {
                    q->capture->spec = info->sample_spec;
                    q->found = true;
                }
                pa_threaded_mainloop_signal(q->capture->loop, 0);
            },
            &query));
    std::optional<std::string> error;
    if (!query.found) error = pa_strerror(pa_context_errno(capture.context));
    pa_threaded_mainloop_unlock(capture.loop);
    if (capture.source.empty()) return std::string("The sound server has no default input device");
    return error;
}

// Opens the record stream; an error text on failure.
std::optional<std::string> open_stream(Capture& capture) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, capture.spec.rate, capture.spec.channels};
    capture.spec = spec;
    pa_threaded_mainloop_lock(capture.loop);
    capture.stream = pa_stream_new(capture.context, "QIR Desktop voice input", &spec, nullptr);
    if (!capture.stream) {
        std::string why = pa_strerror(pa_context_errno(capture.context));
        pa_threaded_mainloop_unlock(capture.loop);
        return why;
    }
    pa_stream_set_state_callback(capture.stream, on_stream_state, &capture);
    pa_stream_set_read_callback(capture.stream, on_read, &capture);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(TAP_FRAMES * pa_frame_size(&spec));
    if (pa_stream_connect_record(capture.stream, capture.source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        std::string why = pa_strerror(pa_context_errno(capture.context));
        pa_threaded_mainloop_unlock(capture.loop);
        return why;
    }
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(capture.stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
        pa_threaded_mainloop_wait(capture.loop);
    std::optional<std::string> error;
    if (state != PA_STREAM_READY) error = pa_strerror(pa_context_errno(capture.context));
    pa_threaded_mainloop_unlock(capture.loop);
    return error;
}

// Main queue: what the permission answer starts on the other system.
void authorization_reply() {
    Shim& s = shim();
    auto capture = connect_to_server();
    log_line(LOG_INFO, "[macos-speech] sound server reachable=%d, recognizer locale=%s", capture ? 1 : 0,
             s.model ? s.model->locale.c_str() : "");
    if (!capture) {
        s.pending = false;
        report_error(NO_SOUND_SERVER);
        return;
    }
    s.recognizer = s.model ? Recognizer::create(*s.model) : nullptr;
    if (!s.recognizer) {
        s.pending = false;
        report_error(RECOGNIZER_UNAVAILABLE);
        return;
    }
    std::optional<std::string> failure = find_default_source(*capture);
    if (!failure) {
        log_line(LOG_INFO, "[macos-speech] start_engine: input sample rate=%u, channels=%u", capture->spec.rate,
                 static_cast<unsigned>(capture->spec.channels));
        s.tap.begin(capture->spec.rate, capture->spec.channels);
        s.capture = std::move(capture);
        s.running = true;  // before the stream delivers its first buffer
        failure = open_stream(*s.capture);
    }
    if (failure) {
        report_error(failure->empty() ? ENGINE_FAILED : *failure);
        stop_internal();
        return;
    }
    s.pending = false;
    start_recognition_task();
    s.recycler.arm();
    report_state("listening");
}

}  // namespace
}  // namespace qir::speech

using namespace qir::speech;

extern "C" {

void qir_speech_set_callbacks(qir_speech_transcript_fn transcript, qir_speech_text_fn state, qir_speech_text_fn error) {
    std::lock_guard lock(g_callbacks_lock);
    g_callbacks = Callbacks{transcript, state, error};
}

void qir_speech_set_audio_path(const char* path) {
    shim().tap.set_snapshot_path(path ? std::optional<std::string>(path) : std::nullopt);
}

void qir_speech_snapshot_ring(void) {
    if (auto snapshot = shim().tap.snapshot()) write_file(snapshot->first, snapshot->second);
}

int32_t qir_speech_start(void) {
    Shim& s = shim();
    // Running, or a start still on its way: nothing more to do.
    if (s.running || s.pending) return 0;
    std::string locale = current_locale();
    std::optional<Model> model = find_model(locale, MODEL_ROOT);
    if (!model) {
        log_line(LOG_INFO, "[macos-speech] no recognizer for current locale %s, falling back to en-US", locale.c_str());
        model = find_model(FALLBACK_LOCALE, MODEL_ROOT);
    }
    if (!model) {
        report_error(NO_RECOGNIZER);
        return 1;
    }
    log_line(LOG_INFO, "[macos-speech] recognizer locale=%s", model->locale.c_str());
    s.pending = true;
    s.queue.post([model = std::move(*model)] {
        shim().model = model;
        authorization_reply();
    });
    return 0;
}

void qir_speech_stop(void) { shim().queue.post(stop_internal); }

void qir_speech_reset(void) {
    shim().queue.post([] {
        Shim& s = shim();
        if (!s.running) return;
        log_line(LOG_INFO, "[macos-speech] reset: recycling recognition task (mic stays live)");
        s.tap.rearm_loudness();
        start_recognition_task();
    });
}

}  // extern "C"

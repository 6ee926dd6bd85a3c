// The audio module: the sound server's default source and sink through libpulse, and MP3
// decoding through libmpg123. Each stream has a connection and a client thread of its own
// (pa_threaded_mainloop), so streams never wait on each other and one that goes takes nothing
// else with it.
#include "voice/audio_device.hpp"

#include <mpg123.h>
#include <pulse/pulseaudio.h>

#include <fmt/core.h>

#include <mutex>

namespace qir::audio_device {
namespace {

constexpr const char* CLIENT_NAME = "QIR Desktop";
// Recorded buffers of about 20 ms, and about 100 ms queued ahead of playback, so a player that
// stops shortly after its last frame was handed over does not wait long for it to be heard.
constexpr pa_usec_t RECORD_FRAGMENT_USEC = 20000;
constexpr pa_usec_t PLAYBACK_TARGET_USEC = 100000;
// How long a stream that goes may take to play what it still holds.
constexpr pa_usec_t DRAIN_LIMIT_USEC = 3 * PA_USEC_PER_SEC;

std::string server_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// One connection to the sound server with its own client thread.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (m_loop) pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_threaded_mainloop_free(m_loop);
    }

    // False when the server cannot be reached.
    bool open(const char* purpose) {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return false;
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), purpose);
        if (!m_context) return false;
        pa_context_set_state_callback(m_context, on_context_state, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        Lock lock(*this);
        if (pa_threaded_mainloop_start(m_loop) < 0) return false;
        pa_context_state_t state;
        while ((state = pa_context_get_state(m_context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) wait();
        return state == PA_CONTEXT_READY;
    }

    // Holds the client thread off while the connection's objects are touched.
    class Lock {
    public:
        explicit Lock(Connection& c) : m_loop(c.m_loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    // With the lock held: waits for the client thread's next signal.
    void wait() { pa_threaded_mainloop_wait(m_loop); }
    // With the lock held: runs `op` to its end.
    void finish(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
        pa_operation_unref(op);
    }
    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }

    pa_context* context() const { return m_context; }
    pa_threaded_mainloop* loop() const { return m_loop; }

private:
    static void on_context_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

enum class Direction { Input, Output };

// The default device's name and sample spec: nothing when the server names none. The server's
// callbacks fill in everything after the direction.
struct DefaultDevice {
    Connection* connection;
    Direction direction;
    std::string name{};
    std::optional<Format> format = std::nullopt;
    bool answered = false;
};

Result<std::optional<Format>> default_device(Direction direction) {
    Connection connection;
    if (!connection.open(CLIENT_NAME)) return std::optional<Format>{};
    DefaultDevice found{&connection, direction};
    Connection::Lock lock(connection);
    connection.finish(pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* f = static_cast<DefaultDevice*>(userdata);
            const char* name = info ? (f->direction == Direction::Input ? info->default_source_name : info->default_sink_name) : nullptr;
            if (name) f->name = name;
            f->connection->signal();
        },
        &found));
    if (found.name.empty()) return std::optional<Format>{};
    if (direction == Direction::Input) {
        connection.finish(pa_context_get_source_info_by_name(
            connection.context(), found.name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* f = static_cast<DefaultDevice*>(userdata);
                if (!eol && info) {
                    f->format = Format{info->sample_spec.rate, info->sample_spec.channels};
                    f->answered = true;
                }
                f->connection->signal();
            },
            &found));
    } else {
        connection.finish(pa_context_get_sink_info_by_name(
            connection.context(), found.name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* f = static_cast<DefaultDevice*>(userdata);
                if (!eol && info) {
                    f->format = Format{info->sample_spec.rate, info->sample_spec.channels};
                    f->answered = true;
                }
                f->connection->signal();
            },
            &found));
    }
    if (!found.answered) return fail(fmt::format("the sound server did not describe {}: {}", found.name, server_error(connection.context())));
    return found.format;
}

// A stream on the default source or sink, connected paused ("corked") and started by start().
class PulseStream final : public Stream {
public:
    PulseStream(Direction direction, OnInput on_input, OnOutput on_output, OnError on_error)
        : m_direction(direction), m_on_input(std::move(on_input)), m_on_output(std::move(on_output)), m_on_error(std::move(on_error)) {}

    ~PulseStream() override {
        if (!m_stream) return;
        {
            Connection::Lock lock(m_connection);
            if (m_direction == Direction::Output && m_started && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
                // What the server still holds is played before the stream goes.
                m_draining = true;
                pa_operation* op = pa_stream_drain(m_stream, on_done, this);
                // A server that never finishes is given up on after the limit.
                pa_time_event* limit = pa_context_rttime_new(m_connection.context(), pa_rtclock_now() + DRAIN_LIMIT_USEC, on_limit, this);
                while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING && !m_drain_limited) m_connection.wait();
                if (limit) pa_threaded_mainloop_get_api(m_connection.loop())->time_free(limit);
                if (op) {
                    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
                    pa_operation_unref(op);
                }
            }
            m_closing = true;
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_unref(m_stream);
        }
    }

    Result<void> open(Format format) {
        if (format.rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.rate > PA_RATE_MAX)
            return fail(fmt::format("the format of {} Hz and {} channels cannot be played or recorded", format.rate, format.channels));
        if (!m_connection.open(CLIENT_NAME)) return fail("QIR cannot reach the sound server");
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<std::uint8_t>(format.channels)};
        m_frame_bytes = pa_frame_size(&spec);
        Connection::Lock lock(m_connection);
        bool input = m_direction == Direction::Input;
        m_stream = pa_stream_new(m_connection.context(), input ? "QIR Desktop recording" : "QIR Desktop playback", &spec, nullptr);
        if (!m_stream) return fail(server_error(m_connection.context()));
        pa_stream_set_state_callback(m_stream, on_state, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        int connected;
        if (input) {
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(RECORD_FRAGMENT_USEC, &spec));
            pa_stream_set_read_callback(m_stream, on_read, this);
            connected = pa_stream_connect_record(m_stream, nullptr, &attr, flags);
        } else {
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(PLAYBACK_TARGET_USEC, &spec));
            pa_stream_set_write_callback(m_stream, on_write, this);
            connected = pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr);
        }
        if (connected < 0) return fail(server_error(m_connection.context()));
        pa_stream_state_t state;
        while ((state = pa_stream_get_state(m_stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) m_connection.wait();
        if (state != PA_STREAM_READY) return fail(server_error(m_connection.context()));
        return {};
    }

    Result<void> start() override {
        Connection::Lock lock(m_connection);
        m_corked_answer.reset();
        pa_operation* op = pa_stream_cork(m_stream, 0, on_cork, this);
        if (!op) return fail(server_error(m_connection.context()));
        m_connection.finish(op);
        if (!m_corked_answer.value_or(false)) return fail(server_error(m_connection.context()));
        m_started = true;
        return {};
    }

private:
    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && !self->m_closing && self->m_on_error)
            self->m_on_error(server_error(pa_stream_get_context(stream)));
        self->m_connection.signal();
    }
    static void on_cork(pa_stream*, int success, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        self->m_corked_answer = success != 0;
        self->m_connection.signal();
    }
    static void on_done(pa_stream*, int, void* userdata) { static_cast<PulseStream*>(userdata)->m_connection.signal(); }
    static void on_limit(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        self->m_drain_limited = true;
        self->m_connection.signal();
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            std::size_t count = bytes / sizeof(float);
            if (data) {
                self->m_on_input(std::span<const float>(static_cast<const float*>(data), count));
            } else {
                // A hole in the recording: silence of its length.
                self->m_silence.assign(count, 0.0f);
                self->m_on_input(self->m_silence);
            }
            pa_stream_drop(stream);
        }
    }

    static void on_write(pa_stream* stream, std::size_t requested, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (self->m_draining) return;
        std::size_t bytes = requested - requested % self->m_frame_bytes;
        if (bytes == 0) return;
        void* buffer = nullptr;
        if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) return;
        bytes -= bytes % self->m_frame_bytes;
        self->m_on_output(std::span<float>(static_cast<float*>(buffer), bytes / sizeof(float)));
        pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    Direction m_direction;
    OnInput m_on_input;
    OnOutput m_on_output;
    OnError m_on_error;
    Connection m_connection;
    pa_stream* m_stream = nullptr;
    std::size_t m_frame_bytes = 0;
    // Touched only with the connection's lock held (or on its client thread).
    std::optional<bool> m_corked_answer;
    bool m_started = false;
    bool m_draining = false;
    bool m_drain_limited = false;
    bool m_closing = false;
    std::vector<float> m_silence;
};

struct Mpg123Handle {
    void operator()(mpg123_handle* handle) const {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
};

Result<Audio> decode_mp3_file(const std::filesystem::path& file) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, Mpg123Handle> handle(mpg123_new(nullptr, &error));
    if (!handle) return fail(fmt::format("the MP3 decoder could not start: {}", mpg123_plain_strerror(error)));
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
    if (mpg123_open(handle.get(), file.c_str()) != MPG123_OK) return fail(fmt::format("{}: {}", file.string(), mpg123_strerror(handle.get())));
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK)
        return fail(fmt::format("{} is not an MP3 file: {}", file.string(), mpg123_strerror(handle.get())));
    if (encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels <= 0)
        return fail(fmt::format("{} cannot be decoded to float samples", file.string()));
    // The format stays as it began, so that later frames cannot change it under the caller.
    mpg123_format_none(handle.get());
    mpg123_format(handle.get(), rate, channels, MPG123_ENC_FLOAT_32);
    Audio audio{Format{static_cast<std::uint32_t>(rate), static_cast<std::uint32_t>(channels)}, {}};
    std::vector<unsigned char> buffer(64 * 1024);
    while (true) {
        std::size_t done = 0;
        int status = mpg123_read(handle.get(), buffer.data(), buffer.size(), &done);
        const float* floats = reinterpret_cast<const float*>(buffer.data());
        audio.samples.insert(audio.samples.end(), floats, floats + done / sizeof(float));
        if (status == MPG123_DONE) break;
        if (status == MPG123_NEW_FORMAT || status == MPG123_OK) continue;
        return fail(fmt::format("{} could not be decoded: {}", file.string(), mpg123_strerror(handle.get())));
    }
    return audio;
}

class PulseDevices final : public Devices {
public:
    Result<std::optional<Format>> default_input() override { return default_device(Direction::Input); }
    Result<std::optional<Format>> default_output() override { return default_device(Direction::Output); }
    Result<std::unique_ptr<Stream>> open_input(Format format, OnInput on_input, OnError on_error) override {
        auto stream = std::make_unique<PulseStream>(Direction::Input, std::move(on_input), nullptr, std::move(on_error));
        TRY_VOID(stream->open(format));
        return std::unique_ptr<Stream>(std::move(stream));
    }
    Result<std::unique_ptr<Stream>> open_output(Format format, OnOutput on_output, OnError on_error) override {
        auto stream = std::make_unique<PulseStream>(Direction::Output, nullptr, std::move(on_output), std::move(on_error));
        TRY_VOID(stream->open(format));
        return std::unique_ptr<Stream>(std::move(stream));
    }
    Result<Audio> decode_mp3(const std::filesystem::path& file) override { return decode_mp3_file(file); }
};

Devices* pulse_devices() {
    static PulseDevices* devices = new PulseDevices;  // never destroyed: streams may outlive the statics
    return devices;
}

}  // namespace
}  // namespace qir::audio_device

extern "C" __attribute__((visibility("default"))) const qir::audio_device::AudioModule* qir_audio_module() {
    static const qir::audio_device::AudioModule MODULE{
        .version = qir::audio_device::MODULE_VERSION,
        .devices = qir::audio_device::pulse_devices,
    };
    return &MODULE;
}

#include "voice/wav.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace qir::wav {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t FORMAT_PCM = 0x0001, FORMAT_ADPCM = 0x0002, FORMAT_IEEE_FLOAT = 0x0003, FORMAT_EXTENSIBLE = 0xfffe;
// The sub-format GUIDs of WAVEFORMATEXTENSIBLE that are read.
constexpr unsigned char SUBTYPE_PCM[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr unsigned char SUBTYPE_IEEE_FLOAT[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

constexpr const char* SHORT_READ = "Failed to read enough bytes.";
constexpr const char* UNSUPPORTED = "The wave format of the file is not supported.";

constexpr const char* READ_FAILED = "Failed to read WAV: {}";
constexpr const char* NOT_WAV = "Not a valid WAV file";
constexpr const char* NO_DATA = "No data chunk found in WAV";
constexpr const char* UNSUPPORTED_DEPTH = "Unsupported bit depth: {}";
constexpr const char* BAD_FORMAT_CHUNK = "The WAV file's format chunk is cut short";
constexpr const char* NO_CHANNELS = "The WAV file declares no channels";

std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16;
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// A reader over the file's bytes that fails as a file cut short does.
struct Cursor {
    std::string_view bytes;
    std::size_t at = 0;

    Result<std::string_view> take(std::size_t n) {
        if (n > bytes.size() - at) return fail(SHORT_READ);
        auto out = bytes.substr(at, n);
        at += n;
        return out;
    }
    Result<std::uint16_t> u16() {
        auto b = TRY(take(2));
        return u16_at(b, 0);
    }
    Result<std::uint32_t> u32() {
        auto b = TRY(take(4));
        return u32_at(b, 0);
    }
    Result<void> skip(std::uint64_t n) {
        if (n > bytes.size() - at) return fail(SHORT_READ);
        at += static_cast<std::size_t>(n);
        return {};
    }
};

struct Spec {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool is_float = false;
    std::uint16_t bytes_per_sample = 0;  // the container of one sample
};

// The "fmt " chunk's body: the checks and their order as playback readers commonly make them,
// so a file is refused for the same reason whatever else is wrong with it.
Result<Spec> read_format(Cursor& c, std::uint32_t length) {
    if (length < 16) return fail("invalid fmt chunk size");
    std::uint16_t tag = TRY(c.u16());
    Spec spec;
    spec.channels = TRY(c.u16());
    spec.rate = TRY(c.u32());
    std::uint32_t byte_rate = TRY(c.u32());
    std::uint16_t block_align = TRY(c.u16());
    spec.bits = TRY(c.u16());
    if (spec.channels == 0) return fail("file contains zero channels");
    spec.bytes_per_sample = static_cast<std::uint16_t>(block_align / spec.channels);
    if (spec.bits > static_cast<std::uint32_t>(spec.bytes_per_sample) * 8) return fail("sample bits exceeds size of sample");
    if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(block_align) * spec.rate) return fail("inconsistent fmt chunk");
    if (spec.bits % 8 != 0) return fail("bits per sample is not a multiple of 8");
    if (spec.bits == 0) return fail("bits per sample is 0");
    switch (tag) {
    case FORMAT_PCM: {
        bool extended = false;
        if (length == 18 || length == 40) extended = true;
        else if (length != 16) return fail("unexpected fmt chunk size");
        if (extended) {
            (void)TRY(c.u16());  // cbSize, meaningless for PCM
            if (spec.bits != 8 && spec.bits != 16 && spec.bits != 24) return fail("bits per sample is not 8 or 16");
        }
        if (length == 40) TRY_VOID(c.skip(22));
        break;
    }
    case FORMAT_IEEE_FLOAT: {
        if (length != 16 && length != 18) return fail("unexpected fmt chunk size");
        if (length == 18 && TRY(c.u16()) != 0) return fail("unexpected WAVEFORMATEX size");
        if (spec.bits != 32) return fail("bits per sample is not 32");
        spec.is_float = true;
        break;
    }
    case FORMAT_EXTENSIBLE: {
        if (length < 40) return fail("unexpected fmt chunk size");
        if (TRY(c.u16()) != 22) return fail("unexpected WAVEFORMATEXTENSIBLE size");
        std::uint16_t valid_bits = TRY(c.u16());
        (void)TRY(c.u32());  // the channel mask
        auto subtype = TRY(c.take(16));
        if (std::memcmp(subtype.data(), SUBTYPE_PCM, 16) == 0) spec.is_float = false;
        else if (std::memcmp(subtype.data(), SUBTYPE_IEEE_FLOAT, 16) == 0) spec.is_float = true;
        else return fail(UNSUPPORTED);
        if (valid_bits > 0) spec.bits = valid_bits;
        // A longer chunk carries bytes nobody reads.
        TRY_VOID(c.skip(length - 40));
        break;
    }
    case FORMAT_ADPCM:
    default:
        return fail(UNSUPPORTED);
    }
    return spec;
}

// One integer sample read as a 16-bit value: nothing when it is wider than that.
std::optional<std::int16_t> integer_sample(std::string_view b, const Spec& spec) {
    if (spec.bytes_per_sample == 1 && spec.bits == 8) return static_cast<std::int16_t>(static_cast<int>(static_cast<unsigned char>(b[0])) - 128);
    if (spec.bytes_per_sample == 2 && spec.bits <= 16) return static_cast<std::int16_t>(u16_at(b, 0));
    return std::nullopt;
}

}  // namespace

std::int16_t to_pcm16(float sample) {
    float scaled = sample * 32767.0f;
    if (std::isnan(scaled)) return 0;
    scaled = std::fmin(std::fmax(scaled, -32768.0f), 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

Result<void> write_mono16(const fs::path& path, std::span<const float> samples, std::uint32_t rate) {
    std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
    if (data_bytes > 0xffffffffull - 36) return fail("The recording is too long for one WAV file");
    std::string bytes;
    bytes.reserve(44 + static_cast<std::size_t>(data_bytes));
    bytes += "RIFF";
    put_u32(bytes, static_cast<std::uint32_t>(36 + data_bytes));
    bytes += "WAVEfmt ";
    put_u32(bytes, 16);
    put_u16(bytes, FORMAT_PCM);
    put_u16(bytes, 1);
    put_u32(bytes, rate);
    put_u32(bytes, rate * 2);
    put_u16(bytes, 2);
    put_u16(bytes, 16);
    bytes += "data";
    put_u32(bytes, static_cast<std::uint32_t>(data_bytes));
    for (float sample : samples) put_u16(bytes, static_cast<std::uint16_t>(to_pcm16(sample)));

    fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0) return fail(fmt::format(NOT_CREATED, util::os_error_text(errno)));
    if (!fd::write_all(file.fd, bytes)) return fail(util::os_error_text(errno));
    if (::close(file.release()) != 0) return fail(util::os_error_text(errno));
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    auto bytes = file_read::read_all_detailed(path, FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!bytes) return fail(std::move(bytes.error().reason));
    return std::move(*bytes);
}

Result<audio_device::Audio> read_for_playback(const fs::path& path) {
    std::string bytes = TRY(read_file(path));
    Cursor c{bytes};
    if (TRY(c.take(4)) != "RIFF") return fail("no RIFF tag found");
    (void)TRY(c.u32());  // the RIFF size: each chunk says where it ends
    if (TRY(c.take(4)) != "WAVE") return fail("no WAVE tag found");
    std::optional<Spec> spec;
    std::uint32_t data_length = 0;
    while (true) {
        auto id = TRY(c.take(4));
        std::uint32_t length = TRY(c.u32());
        if (id == "fmt ") {
            spec = TRY(read_format(c, length));
        } else if (id == "data") {
            if (!spec) return fail("missing fmt chunk");
            data_length = length;
            break;
        } else {
            TRY_VOID(c.skip(length));
        }
    }
    std::uint32_t count = data_length / spec->bytes_per_sample;
    if (static_cast<std::uint64_t>(count) * spec->bytes_per_sample != data_length) return fail("data chunk length is not a multiple of sample size");
    if (count % spec->channels != 0) return fail("invalid data chunk length");

    audio_device::Audio audio{audio_device::Format{spec->rate, spec->channels}, {}};
    // What the file holds of the declared samples; a sample that does not fit 16 bits is left out.
    std::size_t present = std::min<std::size_t>(count, (bytes.size() - c.at) / spec->bytes_per_sample);
    audio.samples.reserve(present);
    for (std::size_t i = 0; i < present; ++i) {
        std::string_view b(bytes.data() + c.at + i * spec->bytes_per_sample, spec->bytes_per_sample);
        if (spec->is_float) {
            if (spec->bytes_per_sample == 4 && spec->bits == 32) audio.samples.push_back(std::bit_cast<float>(u32_at(b, 0)));
        } else if (auto value = integer_sample(b, *spec)) {
            audio.samples.push_back(static_cast<float>(*value) / 32768.0f);
        }
    }
    return audio;
}

Result<FirstChannel> read_first_channel(const fs::path& path) {
    auto read = read_file(path);
    if (!read) return fail(fmt::format(READ_FAILED, read.error()));
    std::string_view bytes = *read;
    if (bytes.size() <= 11 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return fail(NOT_WAV);
    std::uint16_t channels = 1, bits = 16;
    std::uint32_t rate = 16000;
    std::size_t at = 12;
    while (true) {
        if (bytes.size() - at < 8) return fail(NO_DATA);
        std::string_view id = bytes.substr(at, 4);
        std::uint32_t size = u32_at(bytes, at + 4);
        std::size_t body = at + 8;
        if (id == "fmt " && size >= 16) {
            if (size > bytes.size() - body) return fail(BAD_FORMAT_CHUNK);
            channels = u16_at(bytes, body + 2);
            rate = u32_at(bytes, body + 4);
            bits = u16_at(bytes, body + 14);
            if (channels == 0) return fail(NO_CHANNELS);
        } else if (id == "data") {
            if (bits != 16 && bits != 32) return fail(fmt::format(UNSUPPORTED_DEPTH, bits));
            std::size_t width = bits / 8;
            std::size_t frame = width * channels;
            std::size_t usable = std::min<std::size_t>(size, bytes.size() - body);
            usable -= usable % frame;
            FirstChannel out{{}, rate};
            out.samples.reserve(usable / frame);
            for (std::size_t f = body; f < body + usable; f += frame) {
                if (bits == 16) out.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16_at(bytes, f))) / 32768.0f);
                else out.samples.push_back(std::bit_cast<float>(u32_at(bytes, f)));
            }
            return out;
        }
        // Chunks are padded to an even length.
        std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1u);
        if (next > bytes.size()) return fail(NO_DATA);
        at = static_cast<std::size_t>(next);
    }
}

}  // namespace qir::wav

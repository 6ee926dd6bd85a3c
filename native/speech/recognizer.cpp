#include "recognizer.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace qir::speech {

std::string current_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "";
}

std::optional<Model> find_model(const std::string& locale, const std::filesystem::path& root) {
    std::string id = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : id) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
    Model model{id, root / id / id, root / id / (id + ".lm.bin"), root / id / ("cmudict-" + id + ".dict")};
    std::error_code ec;
    if (!std::filesystem::is_directory(model.hmm, ec) || !std::filesystem::is_regular_file(model.lm, ec) ||
        !std::filesystem::is_regular_file(model.dict, ec))
        return std::nullopt;
    return model;
}

struct Recognizer::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    bool in_utterance = false;
    bool in_speech = false;
    std::string last_interim;
    std::vector<int16> pcm;

    ~Decoder() {
        if (in_utterance) ps_end_utt(ps);
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }
};

Recognizer::Recognizer(std::unique_ptr<Decoder> decoder) : m_decoder(std::move(decoder)) {}
Recognizer::~Recognizer() = default;

std::unique_ptr<Recognizer> Recognizer::create(const Model& model) {
    auto decoder = std::make_unique<Decoder>();
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.hmm.c_str(), "-lm", model.lm.c_str(), "-dict",
                                  model.dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!decoder->config) return nullptr;
    decoder->ps = ps_init(decoder->config);
    if (!decoder->ps) return nullptr;
    return std::unique_ptr<Recognizer>(new Recognizer(std::move(decoder)));
}

void Recognizer::start_task() {
    Decoder& d = *m_decoder;
    if (d.in_utterance) ps_end_utt(d.ps);
    d.in_utterance = ps_start_utt(d.ps) == 0;
    d.in_speech = false;
    d.last_interim.clear();
}

Heard Recognizer::feed(std::span<const float> samples) {
    Decoder& d = *m_decoder;
    Heard heard;
    if (!d.in_utterance) return heard;
    d.pcm.resize(samples.size());
    std::transform(samples.begin(), samples.end(), d.pcm.begin(), [](float s) {
        float scaled = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
        return static_cast<int16>(std::isnan(scaled) ? 0 : scaled);
    });
    ps_process_raw(d.ps, d.pcm.data(), d.pcm.size(), FALSE, FALSE);
    bool speaking = ps_get_in_speech(d.ps) != 0;
    if (speaking) {
        int32 score = 0;
        const char* hyp = ps_get_hyp(d.ps, &score);
        if (hyp && *hyp && d.last_interim != hyp) {
            d.last_interim = hyp;
            heard.interim = d.last_interim;
        }
    } else if (d.in_speech) {
        ps_end_utt(d.ps);
        d.in_utterance = false;
        int32 score = 0;
        const char* hyp = ps_get_hyp(d.ps, &score);
        heard.final = hyp ? hyp : "";
    }
    d.in_speech = speaking;
    return heard;
}

}  // namespace qir::speech

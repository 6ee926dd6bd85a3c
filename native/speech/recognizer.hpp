#pragma once
// The recognizer behind the speech library: pocketsphinx with an installed acoustic model,
// fed 16 kHz mono floats. One task recognizes one utterance: words heard so far come out as
// interim texts, and when the decoder's speech flag falls the utterance's text is final.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qir::speech {

// An installed model: the acoustic model folder, the language model and the dictionary.
struct Model {
    std::string locale;  // as "en-us"
    std::filesystem::path hmm, lm, dict;
};

// The model for a locale name as the environment spells it ("en_US.UTF-8"), in `root`
// (Debian's "/usr/share/pocketsphinx/model"); nothing when it is not installed.
std::optional<Model> find_model(const std::string& locale, const std::filesystem::path& root);
// The locale of the user's messages: LC_ALL, LC_MESSAGES or LANG, in that order.
std::string current_locale();

struct Heard {
    std::optional<std::string> interim;  // a new partial text
    std::optional<std::string> final;    // the utterance ended (its text may be empty)
};

class Recognizer {
public:
    // Nothing when the decoder cannot be made from the model.
    static std::unique_ptr<Recognizer> create(const Model& model);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Ends the current utterance without a result and starts listening for the next.
    void start_task();
    Heard feed(std::span<const float> samples);

private:
    struct Decoder;
    explicit Recognizer(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> m_decoder;
};

}  // namespace qir::speech

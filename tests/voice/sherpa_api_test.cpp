// The speech library behind transcription, speech synthesis and speaker checks: the real
// sherpa-onnx library (its exports, its refusals of unusable models without ending the
// process, the layout of the records it reads, Whisper and Kokoro models made at test time)
// and a stand-in with the same exported names (what the modules hand it and make of its
// answers). The library is opened once per process,
// so each case runs in a child process of its own.
#include "voice/sherpa_api.hpp"

#include "core/encoding.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/window_module.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "voice/kokoro.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qir::sherpa_api {
namespace {

namespace fs = std::filesystem;
using test::in_child;

fs::path real_library() { return test::module_folder() / LIBRARY_FILE; }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An ONNX model written by python3-onnx: a one-node Identity graph with these metadata.
bool write_onnx_model(const fs::path& path, const std::map<std::string, std::string>& metadata) {
    std::string props;
    for (auto& [key, value] : metadata) props += "m.metadata_props.add(key='" + key + "', value='" + value + "')\n";
    std::string script = "import onnx, sys\nfrom onnx import helper, TensorProto\n"
                         "x = helper.make_tensor_value_info('x', TensorProto.FLOAT, [1])\n"
                         "y = helper.make_tensor_value_info('y', TensorProto.FLOAT, [1])\n"
                         "g = helper.make_graph([helper.make_node('Identity', ['x'], ['y'])], 'g', [x], [y])\n"
                         "m = helper.make_model(g)\n" +
                         props + "onnx.save(m, sys.argv[1])\n";
    fs::create_directories(path.parent_path());
    return test::run_program({"/usr/bin/python3", "-c", script, path.string()}).status == 0;
}

// ---- the real library ------------------------------------------------------------------

TEST(SherpaLibrary, ExportsEveryFunctionTheModulesBind) {
    auto listed = test::run_program({"nm", "-D", "--defined-only", real_library().string()});
    ASSERT_EQ(listed.status, 0) << listed.errors;
    for (const char* name : FUNCTION_NAMES) EXPECT_NE(listed.output.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

TEST(SherpaLibrary, ModelFilesItCannotUseAreRefusedWithASentence) {
    test::TempDir dir;
    auto answer = in_child([&] {
        use_library(real_library());
        shell::set_module_folder(dir / "program");
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        std::string out;
        // Empty Whisper files.
        for (const char* file : {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}) write_file(dir / "data/models/whisper" / file, "");
        stt::SttState state;
        state.samples.lock()->assign(16000, 0.0f);
        auto transcript = stt::transcribe_whisper(app, state);
        out += (transcript ? "transcribed" : transcript.error()) + "\n";
        // Empty Kokoro files.
        fs::path kokoro_dir = dir / "data/models" / kokoro::MODEL_FOLDER;
        for (const char* file : {"model.onnx", "voices.bin", "tokens.txt"}) write_file(kokoro_dir / file, "");
        kokoro::KokoroState engine;
        auto speech = kokoro::speak(engine, kokoro_dir, "hello", 3, 1.0f);
        out += (speech ? "spoke" : speech.error()) + "\n";
        out += std::string(*engine.lock() ? "engine kept" : "no engine") + "\n";
        return out;
    });
    ASSERT_TRUE(answer) << "the process ended";
    fs::path kokoro_dir = dir / "data/models" / kokoro::MODEL_FOLDER;
    std::string kokoro_prefix = "The Kokoro model in " + kokoro_dir.string() + " could not be loaded: ";
    EXPECT_TRUE(answer->starts_with(std::string(stt::NO_RECOGNIZER) + "\n" + kokoro_prefix)) << *answer;
    EXPECT_TRUE(answer->ends_with("\nno engine\n")) << *answer;
}

TEST(SherpaLibrary, SpeakerModelsWithoutTheirMetadataNeverReachTheLibrary) {
    test::TempDir dir;
    ASSERT_TRUE(write_onnx_model(dir / "bare.onnx", {}));
    ASSERT_TRUE(write_onnx_model(dir / "no-dim.onnx", {{"framework", "3d-speaker"}, {"sample_rate", "16000"}, {"normalize_samples", "1"}, {"language", "English"}}));
    write_file(dir / "random.onnx", std::string("\x9c\x11\x05\xfe garbage \x01\x02", 16));
    struct Case {
        const char* file;
        std::string error;
    };
    const Case cases[] = {
        {"random.onnx", "the model " + (dir / "random.onnx").string() + " is not an ONNX file"},
        {"bare.onnx", "the speaker model " + (dir / "bare.onnx").string() +
                          " is not a wespeaker or 3d-speaker model (its metadata names no such framework)"},
        {"no-dim.onnx", "the speaker model " + (dir / "no-dim.onnx").string() + " lacks the metadata \"output_dim\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto answer = in_child([&] {
            use_library(real_library());
            auto loaded = speaker_id::load_extractor(dir / c.file);
            return loaded ? std::string("loaded") : loaded.error();
        });
        ASSERT_TRUE(answer) << "the process ended";
        EXPECT_EQ(*answer, c.error);
    }
    // Handed to the library anyway, random bytes make it throw through its C function: the
    // call answers a failure and the process goes on.
    auto thrown = in_child([&] {
        use_library(real_library());
        const Api* library = *sherpa_api::api();
        std::string model = (dir / "random.onnx").string();
        auto config = make_extractor_config();
        config.model = model.c_str();
        config.num_threads = 1;
        config.provider = "cpu";
        auto made = guarded("Loading the speaker model", [&] { return library->create_speaker_embedding_extractor(&config); });
        return made ? std::string("made") : made.error();
    });
    ASSERT_TRUE(thrown) << "the process ended";
    EXPECT_TRUE(thrown->starts_with("Loading the speaker model: the speech library failed: ")) << *thrown;
}

TEST(SherpaLibrary, AnUnusableSpeakerModelInTheDataFolderNoLongerStopsTheProgram) {
    test::TempDir home;
    fs::path data = home / "data" / "com.torvan.qirdesktop";
    // Random bytes made the library throw through its C function, which ended every start.
    write_file(data / "models" / "speaker-embedding.onnx", std::string("\x9c\x11\x05\xfe garbage \x01\x02", 16));
    test::AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EXPECT_EQ(app.invoke("is_admin_build").status, 200);
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

// Each text member carries its own marker and each number its own value; the library prints
// what it read, so a member out of place would show under another name.
TEST(SherpaLibrary, TheRecordsAreLaidOutAsTheLibraryReadsThem) {
    test::TempDir dir;
    auto printed = in_child([&] {
        int log = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        use_library(real_library());
        auto opened = sherpa_api::api();
        if (!opened) return opened.error();
        const Api* api = *opened;
        auto r = make_recognizer_config();
        r.feat_config = {16000, 80};
        r.model_config.whisper = {"W-enc", "W-dec", "W-lang", "W-task", -7, 0, 0};
        r.model_config.tokens = "M-tokens";
        r.model_config.num_threads = 3;
        r.model_config.debug = 1;
        r.model_config.provider = "cpu";
        r.model_config.model_type = "M-type";
        r.model_config.modeling_unit = "M-unit";
        r.model_config.bpe_vocab = "M-bpe";
        r.model_config.telespeech_ctc = "M-tele";
        r.lm_config = {"L-model", 0.25f};
        r.decoding_method = "greedy_search";
        r.max_active_paths = 9;
        r.hotwords_file = "H-file";
        r.hotwords_score = 1.75f;
        r.rule_fsts = "R-fsts";
        r.rule_fars = "R-fars";
        r.blank_penalty = 0.5f;
        r.hr = {"", "HR-lex", "HR-fsts"};
        (void)guarded("", [&] { return api->create_offline_recognizer(&r); });
        auto t = make_tts_config();
        t.model.kokoro = {"K-model", "K-voices", "K-tokens", "K-data", 1.5f, "K-dict", "K-lexicon", "K-lang"};
        t.model.num_threads = 5;
        t.model.debug = 1;
        t.model.provider = "cpu";
        t.rule_fsts = "T-fsts";
        t.max_num_sentences = 6;
        t.rule_fars = "T-fars";
        t.silence_scale = 0.125f;
        (void)guarded("", [&] { return api->create_offline_tts(&t); });
        auto e = make_extractor_config();
        e.model = "E-model";
        e.num_threads = 4;
        e.debug = 1;
        e.provider = "cpu";
        (void)guarded("", [&] { return api->create_speaker_embedding_extractor(&e); });
        ::fsync(2);
        return std::string("done");
    });
    ASSERT_EQ(printed, "done");
    std::string log = read_all(dir / "stderr.txt");
    for (const char* shown : {"encoder=\"W-enc\"", "decoder=\"W-dec\"", "language=\"W-lang\"", "task=\"W-task\"", "tail_paddings=-7",
                              "tokens=\"M-tokens\"", "num_threads=3", "model_type=\"M-type\"", "modeling_unit=\"M-unit\"",
                              "bpe_vocab=\"M-bpe\"", "telespeech_ctc=\"M-tele\"", "model=\"L-model\"", "scale=0.25",
                              "max_active_paths=9", "hotwords_file=\"H-file\"", "hotwords_score=1.75", "rule_fsts=\"R-fsts\"",
                              "rule_fars=\"R-fars\"", "blank_penalty=0.5", "lexicon=\"HR-lex\"", "model=\"K-model\"",
                              "voices=\"K-voices\"", "tokens=\"K-tokens\"", "data_dir=\"K-data\"", "length_scale=1.5",
                              "lexicon=\"K-lexicon\"", "lang=\"K-lang\"", "num_threads=5",
                              "rule_fsts=\"T-fsts\"", "max_num_sentences=6", "rule_fars=\"T-fars\"", "silence_scale=0.125",
                              "model=\"E-model\"", "num_threads=4"})
        EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
}

// A test model that one of the scripts beside this file writes into `folder`.
bool make_model(const char* script, const fs::path& folder) {
    fs::create_directories(folder);
    return test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/voice" / script).string(), folder.string()}).status == 0;
}

// The phrase check of every spoken challenge: a Whisper model made at test time spells "open
// sesame" when its audio holds sound and nothing for silence.
TEST(SherpaLibrary, AWhisperModelTranscribesWhatItHears) {
    test::TempDir dir;
    ASSERT_TRUE(make_model("tiny_whisper_model.py", dir / "data/models/whisper"));
    auto answer = in_child([&] {
        use_library(real_library());
        shell::set_module_folder(dir / "program");
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        std::string out;
        for (float level : {0.5f, 0.0f}) {
            stt::SttState state;
            std::vector<float> samples(2 * stt::SAMPLE_RATE);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = level * std::sin(2 * M_PI * 440 * i / stt::SAMPLE_RATE);
            *state.samples.lock() = samples;
            auto transcript = stt::transcribe_whisper(app, state);
            out += "[" + (transcript ? *transcript : transcript.error()) + "]";
        }
        return out;
    });
    ASSERT_TRUE(answer) << "the process ended";
    EXPECT_EQ(*answer, "[open sesame][]");
}

// On-device speech: a Kokoro model made at test time, the phonemes from Debian's espeak-ng data.
// The model sounds the letters among the phonemes, each for ten samples at a level that names
// the speaker and the speed.
TEST(SherpaLibrary, AKokoroModelSpeaksTheTextItIsGiven) {
    test::TempDir dir;
    fs::path folder = dir / "data/models" / kokoro::MODEL_FOLDER;
    ASSERT_TRUE(make_model("tiny_kokoro_model.py", folder));
    auto version = test::run_program({"espeak-ng", "--version"});  // "... Data at: <folder>"
    auto data_at = version.output.find("Data at: ");
    ASSERT_NE(data_at, std::string::npos) << version.output << version.errors;
    std::string data = version.output.substr(data_at + 9);
    data.erase(data.find_last_not_of(" \n") + 1);
    fs::create_directory_symlink(data, folder / "espeak-ng-data");

    const std::string text = "hello world";
    auto ipa = test::run_program({"espeak-ng", "-q", "--ipa", "-v", "en", text});  // "həlˈəʊ wˈɜːld"
    ASSERT_EQ(ipa.status, 0) << ipa.errors;
    std::vector<int> tokens{0};
    for (char c : ipa.output)
        if (c >= 'a' && c <= 'z') tokens.push_back(c - 'a' + 1);
    tokens.push_back(0);
    auto samples = [&](int speaker, float speed) {
        std::vector<float> out;
        for (int token : tokens) out.insert(out.end(), 10, static_cast<float>(token) * (speaker + 1) / 128.0f / speed);
        return out;
    };
    auto shown = [](std::uint32_t rate, const std::vector<float>& values) { return fmt::format("{} {}\n", rate, fmt::join(values, ",")); };

    auto answer = in_child([&] {
        use_library(real_library());
        shell::set_module_folder(dir / "program");
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        app.state().try_manage(std::make_shared<kokoro::KokoroState>());
        std::string out;
        shell::Payload payload = nlohmann::json{{"text", text}};
        auto reply = kokoro::kokoro_speak(app, shell::Args("kokoro_speak", payload));
        out += (reply ? reply->dump() : reply.error()) + "\n";
        auto slower = kokoro::speak(*kokoro::kokoro_state(app), folder, text, 0, 2.0f);
        out += slower ? fmt::format("{} {}\n", slower->sample_rate, fmt::join(slower->samples, ",")) : slower.error() + "\n";
        return out;
    });
    ASSERT_TRUE(answer) << "the process ended";
    std::string pcm = kokoro::pcm16(samples(kokoro::DEFAULT_SPEAKER, 1.0f));
    nlohmann::ordered_json spoken{
        {"sample_rate", 24000},
        {"samples", encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(pcm.data()), pcm.size()))}};
    EXPECT_EQ(*answer, spoken.dump() + "\n" + shown(24000, samples(0, 2.0f)));
}

// ---- the stand-in ------------------------------------------------------------------------

struct Stub {
    void (*set_transcript)(const char*);
    void (*set_samples)(const float*, std::int32_t, std::int32_t);
    const char* (*report)();
};
// Opens the stand-in as the speech library of this process.
Stub open_stub() {
    use_library(test::sherpa_stub());
    (void)api();
    void* handle = ::dlopen(test::sherpa_stub().c_str(), RTLD_NOW | RTLD_LOCAL);
    return Stub{reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "qir_stub_set_transcript")),
                reinterpret_cast<void (*)(const float*, std::int32_t, std::int32_t)>(::dlsym(handle, "qir_stub_set_samples")),
                reinterpret_cast<const char* (*)()>(::dlsym(handle, "qir_stub_report"))};
}

std::map<std::string, std::string> report_of(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

TEST(SherpaStub, TranscriptionIsTrimmedAndGetsTheWhisperSettings) {
    test::TempDir dir;
    auto answer = in_child([&] {
        Stub stub = open_stub();
        shell::set_module_folder(dir / "program");
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        for (const char* file : {"encoder.int8.onnx", "tokens.txt"}) write_file(dir / "data/models/whisper" / file, "x");
        stub.set_transcript("  \n turn on the lights\t \n");
        stt::SttState state;
        state.capturing = true;
        state.samples.lock()->assign(24000, 0.1f);
        auto first = stt::transcribe_whisper(app, state);
        auto second = stt::transcribe_whisper(app, state);
        return "[" + first.value_or("failed") + "]\n" + second.error() + "\ncapturing=" + std::to_string(state.capturing.load()) + "\n" +
               stub.report();
    });
    ASSERT_TRUE(answer);
    auto lines = report_of(*answer);
    EXPECT_TRUE(answer->starts_with("[turn on the lights]\nNo audio captured\n")) << *answer;
    fs::path model = dir / "data/models/whisper";
    const std::map<std::string, std::string> expected{
        {"capturing", "0"},
        {"sample_rate", "16000"},
        {"feature_dim", "80"},
        {"encoder", (model / "encoder.int8.onnx").string()},
        {"decoder", (model / "decoder.int8.onnx").string()},
        {"tokens", (model / "tokens.txt").string()},
        {"language", "en"},
        {"task", "transcribe"},
        {"tail_paddings", "-1"},
        {"threads", "2"},
        {"provider", "cpu"},
        {"model_type", "whisper"},
        {"decoding_method", "greedy_search"},
        {"max_active_paths", "4"},
        {"lm_scale", "1.000000"},
        {"recognizers_created", "1"},
        {"recognizers_destroyed", "1"},
    };
    for (auto& [key, value] : expected) EXPECT_EQ(lines[key], value) << key;
}

TEST(SherpaStub, KokoroMakesItsEngineOnceAndSpeaksWithTheDefaults) {
    test::TempDir dir;
    auto answer = in_child([&] {
        Stub stub = open_stub();
        fs::path folder = dir / "data/models" / kokoro::MODEL_FOLDER;
        kokoro::KokoroState state;
        std::string out;
        auto missing = kokoro::speak(state, folder, "hello", 3, 1.0f);
        out += missing.error() + "\n";
        for (const char* file : {"model.onnx", "voices.bin", "tokens.txt"}) write_file(folder / file, "x");
        const float samples[] = {0.5f, -1.0f, 1.5f, -1.5f, std::nanf("")};
        stub.set_samples(samples, 5, 24000);
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        app.state().try_manage(std::make_shared<kokoro::KokoroState>());
        shell::Payload payload = nlohmann::json{{"text", "good morning"}};
        auto reply = kokoro::kokoro_speak(app, shell::Args("kokoro_speak", payload));
        out += (reply ? reply->dump() : reply.error()) + "\n";
        stub.set_samples(samples, 0, 22050);
        payload = nlohmann::json{{"text", "again"}, {"voiceSid", 17}, {"speed", 1.25}};
        reply = kokoro::kokoro_speak(app, shell::Args("kokoro_speak", payload));
        out += (reply ? reply->dump() : reply.error()) + "\n";
        auto nul = kokoro::speak(*kokoro::kokoro_state(app), folder, std::string("a\0b", 3), 3, 1.0f);
        out += nul.error() + "\n";
        return out + stub.report();
    });
    ASSERT_TRUE(answer);
    std::istringstream lines(*answer);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Kokoro model not downloaded. Call download_models first.") << "it names the command that downloads the models";
    std::getline(lines, line);
    // 0.5, -1, 1.5, -1.5 and NaN as 16-bit little-endian PCM: 16383, -32767, 32767, -32768, 0.
    EXPECT_EQ(line, R"({"sample_rate":24000,"samples":"/z8BgP9/AIAAAA=="})");
    std::getline(lines, line);
    EXPECT_EQ(line, R"({"sample_rate":22050,"samples":""})");
    std::getline(lines, line);
    EXPECT_EQ(line, "The text to speak contains a NUL character.");
    auto report = report_of(*answer);
    EXPECT_EQ(report["tts_created"], "1") << "the engine is made once";
    EXPECT_EQ(report["text"], "again");
    EXPECT_EQ(report["sid"], "17");
    EXPECT_EQ(report["speed"], "1.250000");
    fs::path folder = dir / "data/models" / kokoro::MODEL_FOLDER;
    EXPECT_EQ(report["kokoro_model"], (folder / "model.onnx").string());
    EXPECT_EQ(report["kokoro_data_dir"], (folder / "espeak-ng-data").string());
    EXPECT_EQ(report["kokoro_lexicon"], (folder / "lexicon-us-en.txt").string());
    EXPECT_EQ(report["kokoro_lang"], "en");
    EXPECT_EQ(report["tts_threads"], "2");
}

TEST(SherpaStub, KokoroSpeaksAsAfHeartAtNormalSpeedByDefault) {
    test::TempDir dir;
    auto answer = in_child([&] {
        Stub stub = open_stub();
        fs::path folder = dir / "data/models" / kokoro::MODEL_FOLDER;
        for (const char* file : {"model.onnx", "voices.bin", "tokens.txt"}) write_file(folder / file, "x");
        shell::App app(shell::Paths{dir / "data", dir / "logs"});
        app.state().try_manage(std::make_shared<kokoro::KokoroState>());
        shell::Payload payload = nlohmann::json{{"text", "hello"}, {"voiceSid", nullptr}};
        auto reply = kokoro::kokoro_speak(app, shell::Args("kokoro_speak", payload));
        return (reply ? std::string() : reply.error()) + stub.report();
    });
    ASSERT_TRUE(answer);
    auto report = report_of(*answer);
    EXPECT_EQ(report["sid"], "3");
    EXPECT_EQ(report["speed"], "1.000000");
}

TEST(Kokoro, TheModelFolderAndItsVoices) {
    test::TempDir dir;
    fs::path resources = dir / "resources", data = dir / "data";
    EXPECT_EQ(kokoro::find_model_dir(std::nullopt, data), data / "models" / kokoro::MODEL_FOLDER);
    EXPECT_EQ(kokoro::find_model_dir(resources, data), data / "models" / kokoro::MODEL_FOLDER);
    write_file(resources / kokoro::MODEL_FOLDER / "model.onnx", "x");
    EXPECT_EQ(kokoro::find_model_dir(resources, data), resources / kokoro::MODEL_FOLDER) << "chosen even when incomplete";
    EXPECT_FALSE(kokoro::model_dir_complete(resources / kokoro::MODEL_FOLDER));
    auto voices = kokoro::voice_table();
    ASSERT_EQ(voices.size(), 25u);
    EXPECT_EQ(voices[3].id, "af_heart");
    EXPECT_EQ(voices[17].name, "Alice");
    EXPECT_EQ(voices[17].accent, "British");
    EXPECT_EQ(voices[24].gender, "Male");
    EXPECT_EQ(voices[24].sid, 24);
}

}  // namespace
}  // namespace qir::sherpa_api


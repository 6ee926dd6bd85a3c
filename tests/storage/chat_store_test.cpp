#include "storage/chat_store.hpp"

#include "shell/notices.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"
#include "storage/keystore.hpp"
#include "support/build_paths.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace qir {
namespace {

namespace fs = std::filesystem;
using chat_store::ChatLoadOutcome;
using nlohmann::json;

constexpr const char* KEY_ENTRY = "chats.encryption_key";

// The vault's storage, shared by every backend object installed over a test, so a test can
// swap in a failing backend and later put the same secrets back.
struct MemoryVault {
    std::mutex lock;  // guards every member
    keystore::VaultMap map;
    bool fail_reads = false;
    bool fail_writes = false;
    std::function<void()> before_write;  // runs inside the vault's write, outside `lock`
};

class MemoryBackend final : public keystore::VaultBackend {
public:
    explicit MemoryBackend(std::shared_ptr<MemoryVault> vault) : m_vault(std::move(vault)) {}
    Result<keystore::VaultMap> read() override {
        std::lock_guard guard(m_vault->lock);
        if (m_vault->fail_reads) return fail("test vault is locked");
        return m_vault->map;
    }
    Result<void> write(const keystore::VaultMap& map) override {
        if (m_vault->before_write) m_vault->before_write();
        std::lock_guard guard(m_vault->lock);
        if (m_vault->fail_writes) return fail("test vault is read-only");
        m_vault->map = map;
        return {};
    }
    Result<std::optional<std::string>> read_legacy_item(const std::string&) override { return std::optional<std::string>{}; }
    Result<void> delete_legacy_item(const std::string&) override { return {}; }

private:
    std::shared_ptr<MemoryVault> m_vault;
};

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string hex_of(const chat_store::ChatKey& key) {
    std::string out;
    for (unsigned char b : key.bytes()) out += fmt::format("{:02x}", b);
    return out;
}

class ChatStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qir-chat-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        data = root / "data";
        fs::create_directories(data);
        clock = std::make_shared<rt::ManualClock>();
        rt::set_clock(clock);
        vault = std::make_shared<MemoryVault>();
        keystore::install_backend(std::make_unique<MemoryBackend>(vault));
        log_file = root / "test.log";
        log::configure({.file = log_file, .to_stdout = false});
        notices::take_all();
        app = std::make_unique<shell::App>(shell::Paths{data, data / "logs"});
        chat_store::setup(*app);
        chats = data / "chats.json";
    }

    void TearDown() override {
        log::configure({});
        rt::set_clock(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Runs a command body as the router would, with a JSON object of arguments.
    Result<json> call(Result<json> (*body)(shell::App&, const shell::Args&), std::string command, json arguments = json::object()) {
        shell::Payload payload = std::move(arguments);
        shell::Args args(command, payload);
        return body(*app, args);
    }
    Result<json> load() {
        shell::Payload payload = json::object();
        auto reply = chat_store::load_chats(*app, shell::Args("load_chats", payload));
        if (!reply) return fail(reply.error());
        // A record with fixed fields: status, data, reason, backup, in that order, in the
        // bytes the library writes for it.
        auto record = nlohmann::ordered_json::parse(reply->text);
        EXPECT_EQ(record.dump(), reply->text);
        std::vector<std::string> order;
        for (auto& [key, value] : record.items()) order.push_back(key);
        EXPECT_EQ(order, (std::vector<std::string>{"status", "data", "reason", "backup"}));
        return json(record);
    }
    Result<json> save(std::string text) { return call(chat_store::save_chats, "save_chats", json{{"dataJson", std::move(text)}}); }
    Result<json> flush() { return call(chat_store::flush_chats, "flush_chats"); }

    void reinstall_vault() { keystore::install_backend(std::make_unique<MemoryBackend>(vault)); }
    std::optional<std::string> key_hex() { return keystore::get_secret(KEY_ENTRY); }
    std::string log_text() { return read_bytes(log_file); }

    // What the backup of a file damaged at the clock's current second is called.
    std::string stamp() {
        auto now = std::chrono::system_clock::to_time_t(clock->now());
        std::tm local{};
        ::localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
        return text;
    }

    static json reply(std::string status, std::string data, json reason = nullptr, json backup = nullptr) {
        return json{{"status", status}, {"data", data}, {"reason", reason}, {"backup", backup}};
    }

    fs::path root, data, chats, log_file;
    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<MemoryVault> vault;
    std::unique_ptr<shell::App> app;
};

// A long text with multi-byte characters and JSON punctuation, as the interface sends it.
const std::string CONVERSATIONS = R"([{"id":"c1","title":"Grüße — 日本語 🙂","messages":[{"role":"user","text":"line1\nline2 \"quoted\""}]}])";

TEST_F(ChatStoreTest, MissingFileLoadsEmptyAndFirstSaveWritesSealedFile) {
    EXPECT_EQ(load().value(), reply("missing", "{}"));
    ASSERT_TRUE(save(CONVERSATIONS).has_value());

    std::string file = read_bytes(chats);
    EXPECT_TRUE(file.starts_with("{\n  \"chats\": \"qir-enc-v1:")) << file;
    EXPECT_TRUE(file.ends_with("\"\n}")) << "no newline after the closing brace";
    EXPECT_EQ(file.find("Grüße"), std::string::npos);
    EXPECT_EQ(file.find("line1"), std::string::npos);
    ASSERT_TRUE(key_hex().has_value());
    EXPECT_TRUE(std::regex_match(*key_hex(), std::regex("[0-9a-f]{64}")));

    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
    EXPECT_EQ(names_in(data), (std::set<std::string>{"chats.json"})) << "no temporary or backup file left";
}

TEST_F(ChatStoreTest, SaveBeforeAnyLoadIsRefusedAndWritesNothing) {
    auto refused = save(CONVERSATIONS);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Chats are not being saved: the saved chats have not been loaded yet.");
    EXPECT_EQ(flush().value(), json(nullptr));
    chat_store::flush_on_exit(*app);
    EXPECT_FALSE(fs::exists(chats));
    EXPECT_FALSE(key_hex().has_value()) << "no key is made for a refused save";
}

TEST_F(ChatStoreTest, MissingArgumentIsRejectedByTheArgumentReader) {
    auto rejected = call(chat_store::save_chats, "save_chats", json{{"data", "x"}});
    ASSERT_FALSE(rejected.has_value());
    EXPECT_NE(rejected.error().find("dataJson"), std::string::npos) << rejected.error();
}

TEST(ChatStoreNoFolder, CommandsAnswerNotReadyAndFlushDoesNothing) {
    shell::App app(shell::Paths{});
    chat_store::setup(app);
    EXPECT_EQ(chat_store::store(app), nullptr);
    json payload_json = json{{"dataJson", "[]"}};
    shell::Payload payload = payload_json;
    std::string save_name = "save_chats", load_name = "load_chats", flush_name = "flush_chats";
    EXPECT_EQ(chat_store::save_chats(app, shell::Args(save_name, payload)).error(), "Chat store is not ready yet");
    EXPECT_EQ(chat_store::load_chats(app, shell::Args(load_name, payload)).error(), "Chat store is not ready yet");
    EXPECT_EQ(chat_store::flush_chats(app, shell::Args(flush_name, payload)).value(), json(nullptr));
    chat_store::flush_on_exit(app);
}

// Files that are moved aside, how each is made (given the stored chat key), and the reason.
struct DamagedCase {
    const char* name;
    std::function<std::string(const chat_store::ChatKey& key, const std::string& good_file)> contents;
    std::string reason;  // exact, or a prefix when it ends with "("
};

TEST_F(ChatStoreTest, DamagedFilesAreMovedAsideAndReportedRecovered) {
    const std::string undecryptable = "they could not be decrypted (damaged, or encrypted with another key)";
    auto sealed_with = [](const chat_store::ChatKey& key, std::string_view text) {
        return json{{"chats", chat_store::seal(key, text).value()}}.dump(2);
    };
    std::vector<DamagedCase> cases = {
        {"zero bytes", [](auto&, auto&) { return std::string(); }, "the file is empty (an interrupted save)"},
        {"only whitespace", [](auto&, auto&) { return std::string(" \t\r\n\n "); }, "the file is empty (an interrupted save)"},
        {"array", [](auto&, auto&) { return std::string("[{\"chats\":\"x\"}]"); }, "the file is damaged (not a JSON object)"},
        {"string", [](auto&, auto&) { return std::string("\"qir-enc-v1:AAAA\""); }, "the file is damaged (not a JSON object)"},
        {"chats is a number", [](auto&, auto&) { return std::string("{\"chats\": 5}"); }, "the file is damaged (the chats entry is not text)"},
        {"chats is null", [](auto&, auto&) { return std::string("{\"chats\": null}"); }, "the file is damaged (the chats entry is not text)"},
        {"truncated file", [](auto&, const std::string& good) { return good.substr(0, good.size() / 2); }, "the file is damaged ("},
        {"text after the object", [](auto&, auto&) { return std::string("{\"chats\":\"[]\"} {}"); }, "the file is damaged ("},
        {"bytes that are not UTF-8", [](auto&, auto&) { return std::string("{\"chats\":\"\xff\xfe\"}"); }, "the file is damaged ("},
        {"one base64 character changed",
         [](auto&, const std::string& good) {
             std::string tampered = good;
             auto at = tampered.find("qir-enc-v1:") + 11 + 20;  // inside the ciphertext
             tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
             return tampered;
         },
         undecryptable},
        {"tag cut off",
         [](auto&, const std::string& good) {
             auto doc = json::parse(good);
             std::string text = doc["chats"];
             doc["chats"] = text.substr(0, text.size() - 24);
             return doc.dump(2);
         },
         undecryptable},
        {"sealed with another key",
         [&](auto&, auto&) {
             chat_store::ChatKey other;
             other.bytes().fill(0x42);
             return sealed_with(other, "[]");
         },
         undecryptable},
        {"plaintext that is not UTF-8", [&](const chat_store::ChatKey& key, auto&) { return sealed_with(key, "[\"\xc3\x28\"]"); }, undecryptable},
        {"not base64", [](auto&, auto&) { return std::string("{\"chats\":\"qir-enc-v1:!!!!\"}"); }, undecryptable},
        {"base64 of fewer than 12 bytes", [](auto&, auto&) { return std::string("{\"chats\":\"qir-enc-v1:AAAA\"}"); }, undecryptable},
        {"prefix alone", [](auto&, auto&) { return std::string("{\"chats\":\"qir-enc-v1:\"}"); }, undecryptable},
    };

    EXPECT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    const std::string good = read_bytes(chats);
    auto key = chat_store::read_chat_key().value().value();

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(std::chrono::seconds(1));  // one backup per second keeps the names simple
        std::string bad = c.contents(key, good);
        write_bytes(chats, bad);

        auto answer = load().value();
        auto backup = data / fmt::format("chats.corrupt-{}.json", stamp());
        EXPECT_EQ(answer["status"], "recovered");
        EXPECT_EQ(answer["data"], "{}");
        std::string reason = answer["reason"];
        if (c.reason.ends_with("(")) EXPECT_TRUE(reason.starts_with(c.reason) && reason != "the file is damaged (not a JSON object)") << reason;
        else EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(answer["backup"], backup.string());
        EXPECT_FALSE(fs::exists(chats));
        EXPECT_EQ(read_bytes(backup), bad) << "the damaged file is kept byte for byte";
        EXPECT_NE(log_text().find(fmt::format("[chats] saved chats were damaged ({}); kept at {}, starting fresh", reason, backup.string())),
                  std::string::npos);

        // Saving is on again and never touches the backup.
        ASSERT_TRUE(save("[1]").has_value());
        EXPECT_EQ(load().value(), reply("loaded", "[1]"));
        EXPECT_EQ(read_bytes(backup), bad);
    }
}

TEST_F(ChatStoreTest, BackupsWithinOneSecondCountUp) {
    for (int i = 0; i < 3; ++i) {
        write_bytes(chats, "");
        EXPECT_EQ(load().value()["status"], "recovered");
    }
    auto s = stamp();
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(names_in(data), (std::set<std::string>{fmt::format("chats.corrupt-{}.json", s), fmt::format("chats.corrupt-{}-1.json", s),
                                                      fmt::format("chats.corrupt-{}-2.json", s)}));
}

// The parser's message quotes the text it stopped in; for a plain conversation cut short
// that would put the user's words into the reply, the log and (as an error) telemetry.
TEST_F(ChatStoreTest, DamageReasonNeverQuotesTheConversation) {
    const std::string words = "my bank PIN is 4711";
    const std::vector<std::string> files = {
        "{\"chats\": \"[{\\\"text\\\":\\\"" + words,  // string never closed
        "{\"chats\": \"" + words + "\n\"}",                 // a raw line break
        "{\"chats\": \"" + words + "\xff\"}",               // not UTF-8
    };
    for (auto& file : files) {
        SCOPED_TRACE(file);
        clock->advance(std::chrono::seconds(1));
        write_bytes(chats, file);
        auto answer = load().value();
        EXPECT_EQ(answer["status"], "recovered");
        std::string reason = answer["reason"];
        EXPECT_TRUE(reason.starts_with("the file is damaged (") && reason.ends_with(")")) << reason;
        EXPECT_EQ(reason.find("4711"), std::string::npos) << reason;
        EXPECT_EQ(log_text().find("4711"), std::string::npos) << log_text();
    }
}

// The older plain forms load as they are and are rewritten sealed at once.
TEST_F(ChatStoreTest, PlainFormsLoadAndAreRewrittenSealed) {
    struct Case {
        std::string file, text;
    };
    std::vector<Case> cases = {
        {"{}", "{}"},
        {"{\"other\": [1, 2]}", "{}"},
        {json{{"chats", CONVERSATIONS}}.dump(), CONVERSATIONS},
        {"{\"chats\":\"qir-enc-v1\"}", "qir-enc-v1"},  // shorter than the prefix
        {"{\"chats\":\"\",\"version\":3}", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_bytes(chats, c.file);
        EXPECT_EQ(load().value(), reply("loaded", c.text));
        std::string rewritten = read_bytes(chats);
        EXPECT_TRUE(rewritten.starts_with("{\n  \"chats\": \"qir-enc-v1:")) << rewritten;
        EXPECT_EQ(load().value(), reply("loaded", c.text));
    }
    EXPECT_EQ(names_in(data), (std::set<std::string>{"chats.json"}));
}

TEST_F(ChatStoreTest, PlainFormStillLoadsWhenTheRewriteFailsAndIsWrittenByTheNextFlush) {
    vault->fail_writes = true;  // no chat key can be created
    std::string plain = json{{"chats", CONVERSATIONS}}.dump();
    write_bytes(chats, plain);

    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
    EXPECT_EQ(read_bytes(chats), plain) << "the plain file stays until it can be rewritten";
    EXPECT_NE(log_text().find("[chats] could not encrypt the saved chats yet: Chat save failed: the encryption key could not be read or "
                              "stored in the credential store (test vault is read-only)"),
              std::string::npos)
        << log_text();

    vault->fail_writes = false;
    chat_store::flush_on_exit(*app);
    EXPECT_TRUE(read_bytes(chats).starts_with("{\n  \"chats\": \"qir-enc-v1:"));
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
}

TEST_F(ChatStoreTest, DeletedKeyMovesFileAsideAndNextSaveMakesANewKey) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    auto old_key = key_hex().value();
    ASSERT_TRUE(keystore::remove_secret(KEY_ENTRY).has_value());

    auto answer = load().value();
    EXPECT_EQ(answer["status"], "recovered");
    EXPECT_EQ(answer["reason"], "the key that encrypted them is no longer in the credential store");

    ASSERT_TRUE(save("[2]").has_value());
    ASSERT_TRUE(key_hex().has_value());
    EXPECT_NE(*key_hex(), old_key);
    EXPECT_EQ(load().value(), reply("loaded", "[2]"));
}

TEST_F(ChatStoreTest, UnreadableVaultLeavesFileInPlaceAndTurnsSavingOffUntilALoadSucceeds) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    const std::string sealed = read_bytes(chats);
    notices::take_all();

    vault->fail_reads = true;
    reinstall_vault();
    auto answer = load().value();
    const std::string reason = "the key that unlocks them could not be read from the credential store (test vault is locked)";
    EXPECT_EQ(answer, reply("unreadable", "{}", reason));
    EXPECT_EQ(read_bytes(chats), sealed);
    EXPECT_EQ(names_in(data), (std::set<std::string>{"chats.json"})) << "no safety copy for a vault failure";
    EXPECT_NE(log_text().find(fmt::format("[chats] saved chats could not be read ({}); saving is off until a load succeeds", reason)),
              std::string::npos);
    EXPECT_EQ(notices::take_all().size(), 1u) << "the vault tells the user once";

    auto refused = save("[]");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("Chats are not being saved: the saved chats could not be read ({}).", reason));
    chat_store::flush_on_exit(*app);
    EXPECT_EQ(read_bytes(chats), sealed);

    // The vault can be read again (a retry): the next load re-enables saving.
    vault->fail_reads = false;
    reinstall_vault();
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
    ASSERT_TRUE(save("[3]").has_value());
    EXPECT_EQ(load().value(), reply("loaded", "[3]"));
}

TEST_F(ChatStoreTest, FileThatCannotBeReadStaysAndSavingIsOff) {
    fs::create_directories(chats / "inner");  // opening works, reading fails
    auto answer = load().value();
    EXPECT_EQ(answer, reply("unreadable", "{}", "it could not be opened (Is a directory)"));
    EXPECT_TRUE(fs::is_directory(chats / "inner"));
    EXPECT_NE(log_text().find("[chats] could not keep a copy of the unreadable chats file: Is a directory"), std::string::npos) << log_text();
    EXPECT_FALSE(save("[]").has_value());
    EXPECT_TRUE(fs::is_directory(chats));
}

TEST_F(ChatStoreTest, DamagedFileThatCannotBeMovedAsideIsUnreadable) {
    // A name so long that no backup name beside it is possible.
    auto path = data / (std::string(240, 'c') + ".json");
    write_bytes(path, "[]");
    chat_store::ChatStore store(path);
    auto outcome = chat_store::load(store);
    EXPECT_EQ(outcome.kind, ChatLoadOutcome::Kind::Unreadable);
    EXPECT_EQ(outcome.reason, "the file is damaged (not a JSON object), and it could not be moved aside (File name too long)");
    EXPECT_FALSE(outcome.backup.has_value());
    EXPECT_EQ(read_bytes(path), "[]");
    auto refused = chat_store::save_if_loaded(store, "[]");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Chats are not being saved: the saved chats could not be read (the file is damaged"));
}

TEST_F(ChatStoreTest, KeepCopyCopiesUnderAFreeBackupName) {
    write_bytes(chats, "\x01\x02 unreadable");
    write_bytes(data / fmt::format("chats.corrupt-{}.json", stamp()), "older backup");
    auto copy = chat_store::keep_copy(chats);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, data / fmt::format("chats.corrupt-{}-1.json", stamp()));
    EXPECT_EQ(read_bytes(*copy), "\x01\x02 unreadable");
    EXPECT_EQ(read_bytes(chats), "\x01\x02 unreadable");
    EXPECT_EQ(read_bytes(data / fmt::format("chats.corrupt-{}.json", stamp())), "older backup");
    EXPECT_EQ(chat_store::backup_path("chats.json").error(), "no parent folder");
}

TEST_F(ChatStoreTest, EverySaveDrawsAFreshNonce) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    std::string first = read_bytes(chats);
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    std::string second = read_bytes(chats);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
    write_bytes(chats, first);
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
}

// A save that fails keeps the text in memory; the exit flush writes it, and a second flush
// (exit after the exit request) finds nothing left to write.
TEST_F(ChatStoreTest, FailedSaveIsWrittenByTheExitFlush) {
    ASSERT_EQ(load().value()["status"], "missing");
    vault->fail_writes = true;
    auto failed = save(CONVERSATIONS);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Chat save failed: the encryption key could not be read or stored in the credential store ("))
        << failed.error();
    EXPECT_FALSE(fs::exists(chats));

    chat_store::flush_on_exit(*app);
    EXPECT_NE(log_text().find("[chats] flush on exit failed: Chat save failed: the encryption key"), std::string::npos);
    EXPECT_FALSE(fs::exists(chats));

    vault->fail_writes = false;
    chat_store::flush_on_exit(*app);
    ASSERT_TRUE(fs::exists(chats));
    std::string written = read_bytes(chats);
    chat_store::flush_on_exit(*app);
    EXPECT_EQ(read_bytes(chats), written) << "nothing was pending any more";
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));
}

TEST_F(ChatStoreTest, FailedWriteKeepsThePreviousFileAndTheTextForTheFlushChatsCommand) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save("[\"old\"]").has_value());
    std::string old_file = read_bytes(chats);
    // A read-only data folder is no obstacle for root, so block the rename instead: the
    // temporary file cannot replace a folder that stands in for the chat file.
    auto other = data / "elsewhere";
    fs::rename(chats, other);
    fs::create_directories(chats / "x");
    auto failed = save("[\"new\"]");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Chat save failed: ")) << failed.error();
    EXPECT_EQ(names_in(data), (std::set<std::string>{"chats.json", "elsewhere"})) << "the temporary file is removed";

    fs::remove_all(chats);
    fs::rename(other, chats);
    EXPECT_EQ(read_bytes(chats), old_file);
    EXPECT_EQ(flush().value(), json(nullptr));
    EXPECT_EQ(load().value(), reply("loaded", "[\"new\"]"));
}

TEST_F(ChatStoreTest, ConcurrentSavesAllLandAndLeaveOneWholeFile) {
    ASSERT_EQ(load().value()["status"], "missing");
    constexpr int WRITERS = 12;
    std::vector<std::string> texts;
    for (int i = 0; i < WRITERS; ++i) texts.push_back(fmt::format("[{{\"writer\":{},\"pad\":\"{}\"}}]", i, std::string(5000 + i, 'x')));
    std::vector<Result<json>> results(WRITERS);
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < WRITERS; ++i) writers.emplace_back([&, i] { results[i] = save(texts[i]); });
    }
    for (auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
    auto answer = load().value();
    EXPECT_EQ(answer["status"], "loaded");
    EXPECT_NE(std::find(texts.begin(), texts.end(), answer["data"].get<std::string>()), texts.end());
    EXPECT_EQ(names_in(data), (std::set<std::string>{"chats.json"}));
}

// Writers that all find no key each make one; whoever stores first wins and the others
// must use that key, not their own. The first store is held up inside the vault write so
// the others read "no key" meanwhile and then lose the insert.
TEST_F(ChatStoreTest, RacingFirstWritersAgreeOnOneKey) {
    constexpr int WRITERS = 6;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        vault = std::make_shared<MemoryVault>();
        std::atomic<bool> first{true};
        vault->before_write = [&] {
            if (!first.exchange(false)) return;
            for (int i = 0; i < 20000; ++i) std::this_thread::yield();
        };
        reinstall_vault();
        std::vector<Result<chat_store::ChatKey>> keys(WRITERS);
        std::latch start(WRITERS);
        {
            std::vector<std::jthread> writers;
            for (int i = 0; i < WRITERS; ++i)
                writers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    keys[i] = chat_store::chat_key_or_create();
                });
        }
        auto stored = key_hex().value();
        for (auto& key : keys) {
            ASSERT_TRUE(key.has_value()) << key.error();
            EXPECT_EQ(hex_of(*key), stored);
        }
    }
}

TEST_F(ChatStoreTest, StoredKeyValuesAreReadLeniently) {
    struct Case {
        std::string stored;
        bool damaged;
    };
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    std::vector<Case> cases = {
        {hex, false},
        {"  " + hex + "\n", false},
        {hex.substr(0, 62), true},
        {hex + "00", true},
        {"zz" + hex.substr(2), true},
        {"0x" + hex.substr(2), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(keystore::set_secret(KEY_ENTRY, c.stored).has_value());
        auto key = chat_store::read_chat_key();
        if (c.damaged) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), "the saved chat key is damaged");
            auto created = chat_store::chat_key_or_create();
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(created.error(), "the saved chat key is damaged") << "a damaged key is never replaced";
        } else {
            ASSERT_TRUE(key.has_value() && key->has_value());
            EXPECT_EQ(hex_of(**key), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        }
    }
}

TEST_F(ChatStoreTest, DamagedOrEmptyStoredKey) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(keystore::set_secret(KEY_ENTRY, "not hex").has_value());
    auto failed = save("[]");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Chat save failed: the encryption key could not be read or stored in the credential store (the saved chat key is damaged)");

    // A file on disk with a damaged key is left alone: the key may come back.
    write_bytes(chats, "{\"chats\":\"qir-enc-v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
    EXPECT_EQ(load().value()["reason"], "the key that unlocks them could not be read from the credential store (the saved chat key is damaged)");
    EXPECT_TRUE(fs::exists(chats));

    // An empty value counts as no key: the next save stores a fresh one.
    fs::remove(chats);
    ASSERT_TRUE(keystore::set_secret(KEY_ENTRY, "").has_value());
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save("[4]").has_value());
    EXPECT_EQ(key_hex().value().size(), 64u);
    EXPECT_EQ(load().value(), reply("loaded", "[4]"));
}

TEST_F(ChatStoreTest, WriteAtomicCreatesFoldersAndNeedsAParent) {
    auto bytes = [](std::string text) { return [text](const fs_atomic::Put& put) { return put(text); }; };
    EXPECT_EQ(chat_store::write_atomic("chats.json", bytes("x")).error(), "no parent folder");
    auto nested = root / "a" / "b" / "chats.json";
    ASSERT_TRUE(chat_store::write_atomic(nested, bytes("first")).has_value());
    // Bytes made in pieces; one that cannot be made leaves the file as it was.
    ASSERT_TRUE(chat_store::write_atomic(nested, [](const fs_atomic::Put& put) { return put("sec") && put("ond"); }).has_value());
    EXPECT_EQ(read_bytes(nested), "second");
    auto unmade = chat_store::write_atomic(nested, [](const fs_atomic::Put& put) { return put("half") && false; });
    EXPECT_EQ(unmade.error(), "the bytes to write could not be made");
    EXPECT_EQ(read_bytes(nested), "second");
    EXPECT_EQ(names_in(root / "a" / "b"), (std::set<std::string>{"chats.json"}));
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- the file format, checked by an independent implementation -------------------------

int run_oracle(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 '" + (test::source_dir() / "tests/storage/chat_store_oracle.py").string() + "'";
    for (auto& a : args) command += " '" + a + "'";
    return std::system(command.c_str());
}

TEST_F(ChatStoreTest, OracleDecryptsWhatTheStoreWrites) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    auto out = root / "plain.out";
    ASSERT_EQ(run_oracle({"decrypt", chats.string(), key_hex().value(), out.string()}), 0);
    EXPECT_EQ(read_bytes(out), CONVERSATIONS);
}

TEST_F(ChatStoreTest, StoreReadsWhatTheOracleWrites) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save("[]").has_value());  // makes the key
    auto plain = root / "plain.in";
    write_bytes(plain, CONVERSATIONS);
    ASSERT_EQ(run_oracle({"encrypt", plain.string(), key_hex().value(), chats.string()}), 0);
    EXPECT_EQ(load().value(), reply("loaded", CONVERSATIONS));

    // The same seal under another associated-data label must not open.
    ASSERT_EQ(run_oracle({"encrypt", plain.string(), key_hex().value(), chats.string(), "qir-chats-v2"}), 0);
    auto answer = load().value();
    EXPECT_EQ(answer["status"], "recovered");
    EXPECT_EQ(answer["reason"], "they could not be decrypted (damaged, or encrypted with another key)");
}

// Lengths around the pieces the seal is made in (196,608 bytes) and around base64's groups,
// both ways: what the store writes is what the previous writer wrote, and it reads what
// that writer wrote, in the program's own layout and in any other.
TEST_F(ChatStoreTest, TextsOfEveryLengthRoundTripThroughTheIndependentFormat) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save("[]").has_value());  // makes the key
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 196'607u, 196'608u, 196'609u, 393'217u, 1'000'003u}) {
        // Exactly `length` bytes: multi-byte characters first when they fit, then ASCII with quotes.
        std::string text = length >= 10 ? "日本🙂" : "";
        for (std::size_t i = text.size(); i < length; ++i) text += i % 7 == 0 ? '"' : static_cast<char>('a' + i % 26);
        ASSERT_TRUE(save(text).has_value()) << length;
        auto out = root / "plain.out";
        ASSERT_EQ(run_oracle({"decrypt", chats.string(), key_hex().value(), out.string()}), 0) << length;
        EXPECT_EQ(read_bytes(out), text) << length;

        auto plain = root / "plain.in";
        write_bytes(plain, text);
        for (const char* layout : {"encrypt-pretty", "encrypt"}) {
            ASSERT_EQ(run_oracle({layout, plain.string(), key_hex().value(), chats.string()}), 0);
            auto loaded = load().value();
            EXPECT_EQ(loaded["status"], "loaded") << layout << " " << length;
            EXPECT_TRUE(loaded["data"] == text) << layout << " " << length;
        }
    }
}

// A file the store wrote before it wrote and read a piece at a time (sealed under this key)
// opens to the same text, and the reply carries it byte for byte.
TEST_F(ChatStoreTest, AFileTheEarlierStoreWroteLoadsUnchanged) {
    const std::string earlier = read_bytes(test::source_dir() / "tests/storage/earlier-chats.json");
    const std::string text = read_bytes(test::source_dir() / "tests/storage/earlier-chats.txt");
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(keystore::set_secret(KEY_ENTRY, "bd3df87f69ae4be2c499fca419b711b6297f71d5260f827a9014e0c02768ef69"));
    write_bytes(chats, earlier);
    EXPECT_EQ(load().value(), reply("loaded", text));
    EXPECT_EQ(read_bytes(chats), earlier) << "a file in the store's own layout is not written again on loading";
    // Saved again now, it is the same layout, which the independent reader checks byte for byte.
    ASSERT_TRUE(save(text).has_value());
    auto out = root / "plain.out";
    ASSERT_EQ(run_oracle({"decrypt", chats.string(), key_hex().value(), out.string()}), 0);
    EXPECT_EQ(read_bytes(out), text);
    EXPECT_EQ(read_bytes(chats).size(), earlier.size()) << "the same text seals to a file of the same size";
}

// The text reaches load_chats's reply written where it lies in memory, which must give the
// library's bytes for any text: every control character, quotes, backslashes, and a text long
// enough to take several pieces of the file.
TEST_F(ChatStoreTest, TheReplyCarriesAnyTextAsTheLibraryWritesIt) {
    ASSERT_EQ(load().value()["status"], "missing");
    std::string every;
    for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
    every += std::string("\0", 1) + "é日本🙂";
    std::string large;
    while (large.size() < 700 * 1024) large += every;
    for (const std::string& text : {every, large, std::string(), std::string(R"(""""\\)")}) {
        ASSERT_TRUE(save(text).has_value());
        EXPECT_TRUE(load().value() == reply("loaded", text)) << text.size();
    }
}

// A file in the program's own layout whose sealed text is not base64 is damaged, as before.
TEST_F(ChatStoreTest, AnOwnLayoutWithStrayCharactersIsDamaged) {
    ASSERT_EQ(load().value()["status"], "missing");
    ASSERT_TRUE(save(CONVERSATIONS).has_value());
    std::string bytes = read_bytes(chats);
    for (const auto& [stray, reason] : std::vector<std::pair<std::string, std::string>>{
             {"\x01", "the file is damaged ("}, {"*", "they could not be decrypted (damaged, or encrypted with another key)"}}) {
        std::string damaged = bytes;
        damaged.insert(damaged.size() - 10, stray);
        write_bytes(chats, damaged);
        auto answer = load().value();
        EXPECT_EQ(answer["status"], "recovered") << stray;
        EXPECT_TRUE(answer["reason"].get<std::string>().starts_with(reason)) << answer["reason"];
        ASSERT_TRUE(save(CONVERSATIONS).has_value());
        bytes = read_bytes(chats);
    }
}

}  // namespace
}  // namespace qir

#pragma once
// What the session tests share: an end-to-end state over a map-backed vault that can be
// told to fail, a replay file in a temporary folder, a manual clock, sessions stored as an
// activation leaves them, and the phone's side of an envelope.
#include "phone/e2e.hpp"
#include "phone/e2e_sessions.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>

namespace qir::test {

struct MapVault {
    std::map<std::string, std::string> items;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    int writes = 0;

    e2e_sessions::VaultAdapter adapter() {
        return e2e_sessions::VaultAdapter{
            [this](const std::string& name) -> Result<std::optional<std::string>> {
                if (read_error) return fail(*read_error);
                auto it = items.find(name);
                if (it == items.end()) return std::optional<std::string>{};
                return std::optional<std::string>(it->second);
            },
            [this](const std::string& name, const std::string& value) -> Result<void> {
                if (write_error) return fail(*write_error);
                ++writes;
                items[name] = value;
                return {};
            },
            [this](const std::string& name) -> Result<void> {
                if (write_error) return fail(*write_error);
                items.erase(name);
                return {};
            }};
    }
};

class SessionFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t START = 1'750'000'000;  // Unix seconds

    void SetUp() override {
        clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(START));
        rt::set_clock(clock);
        state = std::make_shared<e2e_sessions::E2eReplayState>(replay_path, std::nullopt, vault.adapter());
    }
    void TearDown() override { rt::set_clock(nullptr); }

    std::uint64_t now() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count());
    }

    // A session at `epoch` (with `epoch - 1` kept as the previous one when above 0), stored
    // in the vault and with fresh counters and windows for its epoch.
    std::string add_session(const std::string& sid, const std::string& fp, std::uint32_t epoch = 0) {
        e2e_sessions::StoredSession s;
        s.phone_fp = fp;
        s.phone_device_id = "phone-" + sid.substr(0, 4);
        s.label = "Anna";
        s.desktop_id = "desk";
        s.epoch = epoch;
        s.rk.fill(static_cast<std::uint8_t>(epoch + 1));
        if (epoch > 0) {
            s.prev_epoch = epoch - 1;
            s.prev_rk = e2e_sessions::Key32{};
            s.prev_rk->fill(static_cast<std::uint8_t>(epoch));
        }
        s.activated_at = s.rotated_at = now();
        std::lock_guard guard(state->lock);
        EXPECT_TRUE(e2e_sessions::load_sessions(*state));
        state->sessions->insert_or_assign(sid, s);
        EXPECT_TRUE(e2e_sessions::store_session(*state, sid));
        EXPECT_TRUE(e2e_sessions::write_session_index(*state));
        auto& replay = state->replay.sessions[sid];
        for (auto ch : {e2e::Channel::Relay, e2e::Channel::Job}) {
            replay.send[e2e::window_key(epoch, ch)] = 1;
            replay.recv[e2e::window_key(epoch, ch)] = e2e_sessions::fresh_window();
        }
        return sid;
    }

    // The root key of `epoch` as add_session made it.
    static e2e_sessions::Key32 root_of(std::uint32_t epoch) {
        e2e_sessions::Key32 rk{};
        rk.fill(static_cast<std::uint8_t>(epoch + 1));
        return rk;
    }

    // What the phone sends: an envelope under the message key of the given root key.
    static std::string phone_seal(const e2e_sessions::Key32& rk, const std::string& sid, std::uint32_t epoch, e2e::Channel ch,
                                  const std::string& type, std::uint64_t ctr, const std::string& plaintext,
                                  const std::string& ref = "p-1") {
        auto key = e2e_sessions::message_key(rk, sid, epoch, e2e::Direction::P2D);
        auto envelope = e2e::seal_envelope(key, {sid, epoch, e2e::Direction::P2D, ch, type, ref, ctr}, phone_crypto::bytes_of(plaintext));
        EXPECT_TRUE(envelope) << envelope.error();
        return envelope ? e2e::envelope_to_text(*envelope) : std::string();
    }

    // What the phone reads: the plaintext of a desktop envelope.
    static std::optional<std::string> phone_open(const e2e_sessions::Key32& rk, const std::string& text) {
        auto envelope = e2e::parse_envelope(text);
        if (!envelope) return std::nullopt;
        auto key = e2e_sessions::message_key(rk, envelope->header.sid, envelope->header.ep, e2e::Direction::D2P);
        auto plain = e2e::decrypt_envelope(*envelope, key);
        if (!plain) return std::nullopt;
        return std::string(plain->begin(), plain->end());
    }

    TempDir dir;
    std::filesystem::path replay_path = dir / "data" / "e2e_replay.json";
    std::shared_ptr<rt::ManualClock> clock;
    MapVault vault;
    std::shared_ptr<e2e_sessions::E2eReplayState> state;
};

inline constexpr const char* SID_A = "0123456789abcdef0123456789abcdef";
inline constexpr const char* SID_B = "fedcba9876543210fedcba9876543210";

}  // namespace qir::test

#pragma once
// A small stand-in for the Torvan account service on 127.0.0.1, for tests only. It speaks the
// endpoints the desktop's account client uses: password sign-in with an optional one-time
// code, code checks and resends, the token refresh, device registration and deactivation;
// every other path answers what a test scripted for it, behind the bearer-token check.
//
// A test can also script one reply or a queue of replies for any path, hold requests until it
// releases them (to line up concurrent callers or to play a service that never answers), and
// read back every request that arrived, raw target and headers included.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qir::test {

// One request as it arrived.
struct PlatformRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // as sent: path and query, still encoded
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The header's value (names compared without case); empty when absent.
    std::string header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    // The token of "Authorization: Bearer <token>"; empty when there is none.
    std::string bearer() const;
};

struct PlatformReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};  // besides Content-Type
    bool endless = false;  // the body is sent over and over, without end

    static PlatformReply json(int status, const nlohmann::json& body) { return {status, body.dump(), "application/json"}; }
};

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    int port() const { return m_port; }

    // ---- the account the built-in endpoints know ----

    struct Account {
        std::string email = "owner@example.com";
        std::string password = "correct horse";
        nlohmann::json user = {{"id", 42}, {"email", "owner@example.com"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}};
        bool otp_required = false;
        std::string otp = "123456";
    };
    void set_account(Account account);
    // Hands out a fresh pair of valid tokens without a sign-in (the state after signing in).
    std::pair<std::string, std::string> issue_tokens();
    // Every access token handed out so far now answers 401; refresh tokens stay good.
    void expire_access_tokens();
    // Every refresh token handed out so far is refused from now on.
    void revoke_refresh_tokens();
    // Whether a refresh also hands out a new refresh token (it does unless told otherwise).
    void rotate_refresh_tokens(bool rotate);

    // ---- scripted replies for any path ----

    // Every request to this method and path answers `reply` (after the bearer check when
    // `authenticated`), in place of any built-in behaviour. A path written with its query
    // ("/api/x/?id=1", as sent) answers only requests with exactly that target.
    void reply(const std::string& method, const std::string& path, PlatformReply reply, bool authenticated = true);
    // Every request to this method and path (unauthenticated) answers what `answer` makes of it,
    // for replies that depend on the request (a redirect back to the address it names).
    void respond(const std::string& method, const std::string& path, std::function<PlatformReply(const PlatformRequest&)> answer);
    // The next requests to this method and path answer these, one each, before anything else.
    void reply_once(const std::string& method, const std::string& path, std::vector<PlatformReply> replies);
    // Requests to this method and path wait (unanswered) until released.
    void hold(const std::string& method, const std::string& path);
    // Waits until `count` requests are waiting there; false when the limit passes first.
    bool wait_held(const std::string& method, const std::string& path, std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets every waiting request there go on, and stops holding that path.
    void release(const std::string& method, const std::string& path);

    // ---- what arrived ----

    std::vector<PlatformRequest> requests() const;
    std::vector<PlatformRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    // Waits until `count` requests to this method and path have arrived.
    bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The paths of the built-in endpoints.
    static constexpr const char* LOGIN = "/api/auth/token/";
    static constexpr const char* REFRESH = "/api/auth/token/refresh/";
    static constexpr const char* VERIFY_OTP = "/api/users/verify-otp/";
    static constexpr const char* RESEND_OTP = "/api/users/resend-otp/";
    static constexpr const char* REGISTER_DEVICE = "/api/qir/devices/register/";
    static constexpr const char* DEACTIVATE_DEVICE = "/api/qir/devices/deactivate/";

private:
    using Key = std::pair<std::string, std::string>;  // method, path
    struct Scripted {
        PlatformReply reply;
        bool authenticated = true;
    };

    PlatformReply handle(const PlatformRequest& request);
    PlatformReply built_in(const PlatformRequest& request);
    bool bearer_valid(const PlatformRequest& request) const;  // caller holds m_lock
    std::string fresh_token(const char* kind);                // caller holds m_lock
    nlohmann::json token_pair(bool valid);                    // caller holds m_lock

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_serving;
    int m_port = 0;

    mutable std::mutex m_lock;  // guards every member below
    std::condition_variable m_changed;
    Account m_account;
    std::set<std::string> m_access_tokens;
    std::set<std::string> m_refresh_tokens;
    bool m_rotate_refresh = true;
    unsigned m_serial = 0;
    std::optional<std::string> m_pending_otp_email;
    std::map<Key, Scripted> m_replies;
    std::map<Key, std::function<PlatformReply(const PlatformRequest&)>> m_responders;
    std::map<Key, std::deque<PlatformReply>> m_queued;
    std::set<Key> m_held;
    std::map<Key, std::size_t> m_waiting;
    std::map<Key, std::uint64_t> m_generation;  // bumped by release, so waiters of an older hold go on
    bool m_stopping = false;
    std::vector<PlatformRequest> m_requests;
};

}  // namespace qir::test

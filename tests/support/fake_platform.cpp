#include "support/fake_platform.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace qir::test {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

PlatformReply unauthorized() {
    return PlatformReply::json(401, {{"detail", "Given token not valid for any token type"}, {"code", "token_not_valid"}});
}

}  // namespace

std::string PlatformRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

std::string PlatformRequest::bearer() const {
    const std::string value = header("Authorization");
    return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

FakePlatform::FakePlatform() : m_server(std::make_unique<httplib::Server>()) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        PlatformRequest request;
        request.method = req.method;
        request.path = req.path;
        request.target = req.target;
        request.body = req.body;
        for (const auto& [name, value] : req.headers) request.headers.emplace(name, value);
        PlatformReply reply = handle(request);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.endless) {
            // The body again and again until the client hangs up: a reply that never ends.
            res.set_chunked_content_provider(reply.content_type, [body = reply.body](std::size_t, httplib::DataSink& sink) {
                return sink.write(body.data(), body.size());
            });
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
    };
    m_server->Get(".*", serve);
    m_server->Post(".*", serve);
    m_server->Put(".*", serve);
    m_server->Patch(".*", serve);
    m_server->Delete(".*", serve);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_serving = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the accept loop has begun would be forgotten by it, so wait for it to begin.
    while (!m_server->is_running()) std::this_thread::yield();
}

FakePlatform::~FakePlatform() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_server->stop();
    if (m_serving.joinable()) m_serving.join();
}

std::string FakePlatform::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakePlatform::set_account(Account account) {
    std::lock_guard guard(m_lock);
    m_account = std::move(account);
}

std::string FakePlatform::fresh_token(const char* kind) { return std::string(kind) + "-" + std::to_string(++m_serial); }

nlohmann::json FakePlatform::token_pair(bool valid) {
    std::string access = fresh_token(valid ? "access" : "unconfirmed-access");
    std::string refresh = fresh_token(valid ? "refresh" : "unconfirmed-refresh");
    if (valid) {
        m_access_tokens.insert(access);
        m_refresh_tokens.insert(refresh);
    }
    return {{"access_token", access}, {"refresh_token", refresh}};
}

std::pair<std::string, std::string> FakePlatform::issue_tokens() {
    std::lock_guard guard(m_lock);
    auto pair = token_pair(true);
    return {pair["access_token"], pair["refresh_token"]};
}

void FakePlatform::expire_access_tokens() {
    std::lock_guard guard(m_lock);
    m_access_tokens.clear();
}

void FakePlatform::revoke_refresh_tokens() {
    std::lock_guard guard(m_lock);
    m_refresh_tokens.clear();
}

void FakePlatform::rotate_refresh_tokens(bool rotate) {
    std::lock_guard guard(m_lock);
    m_rotate_refresh = rotate;
}

void FakePlatform::reply(const std::string& method, const std::string& path, PlatformReply reply, bool authenticated) {
    std::lock_guard guard(m_lock);
    m_replies[{method, path}] = Scripted{std::move(reply), authenticated};
}

void FakePlatform::reply_once(const std::string& method, const std::string& path, std::vector<PlatformReply> replies) {
    std::lock_guard guard(m_lock);
    auto& queue = m_queued[{method, path}];
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

void FakePlatform::hold(const std::string& method, const std::string& path) {
    std::lock_guard guard(m_lock);
    m_held.insert({method, path});
}

bool FakePlatform::wait_held(const std::string& method, const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_waiting[{method, path}] >= count; });
}

void FakePlatform::release(const std::string& method, const std::string& path) {
    {
        std::lock_guard guard(m_lock);
        m_held.erase({method, path});
        ++m_generation[{method, path}];
    }
    m_changed.notify_all();
}

std::vector<PlatformRequest> FakePlatform::requests() const {
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::vector<PlatformRequest> FakePlatform::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard guard(m_lock);
    std::vector<PlatformRequest> found;
    for (const auto& request : m_requests)
        if (request.method == method && request.path == path) found.push_back(request);
    return found;
}

std::size_t FakePlatform::count(const std::string& method, const std::string& path) const { return requests_to(method, path).size(); }

bool FakePlatform::wait_for(const std::string& method, const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] {
        return std::count_if(m_requests.begin(), m_requests.end(),
                             [&](const PlatformRequest& r) { return r.method == method && r.path == path; }) >= static_cast<long>(count);
    });
}

bool FakePlatform::bearer_valid(const PlatformRequest& request) const { return m_access_tokens.contains(request.bearer()); }

void FakePlatform::respond(const std::string& method, const std::string& path, std::function<PlatformReply(const PlatformRequest&)> answer) {
    std::lock_guard guard(m_lock);
    m_responders[Key{method, path}] = std::move(answer);
}

PlatformReply FakePlatform::handle(const PlatformRequest& request) {
    const Key key{request.method, request.path};
    {
        std::unique_lock guard(m_lock);
        m_requests.push_back(request);
        m_changed.notify_all();
        if (m_held.contains(key)) {
            const auto generation = m_generation[key];
            ++m_waiting[key];
            m_changed.notify_all();
            m_changed.wait(guard, [&] { return m_stopping || m_generation[key] != generation; });
            --m_waiting[key];
            if (m_stopping) return PlatformReply{503, "stopping", "text/plain"};
        }
        if (auto queued = m_queued.find(key); queued != m_queued.end() && !queued->second.empty()) {
            PlatformReply reply = std::move(queued->second.front());
            queued->second.pop_front();
            return reply;
        }
        if (auto responder = m_responders.find(key); responder != m_responders.end()) {
            auto answer = responder->second;
            guard.unlock();
            return answer(request);
        }
        // A reply scripted for the whole target (path and query) wins over one for the path.
        auto scripted = m_replies.find(Key{request.method, request.target});
        if (scripted == m_replies.end()) scripted = m_replies.find(key);
        if (scripted != m_replies.end()) {
            if (scripted->second.authenticated && !bearer_valid(request)) return unauthorized();
            return scripted->second.reply;
        }
    }
    return built_in(request);
}

PlatformReply FakePlatform::built_in(const PlatformRequest& request) {
    std::lock_guard guard(m_lock);
    const nlohmann::json body = request.json();
    auto text = [&](const char* name) -> std::string {
        return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
    };
    if (request.method != "POST") {
        if (!bearer_valid(request)) return unauthorized();
        return PlatformReply::json(404, {{"detail", "Not found."}});
    }

    if (request.path == LOGIN) {
        if (text("username") != m_account.email || text("password") != m_account.password)
            return PlatformReply::json(401, {{"error", "Invalid email or password."}});
        // A reply that asks for a code still carries two tokens; they open nothing.
        nlohmann::json reply = token_pair(!m_account.otp_required);
        reply["user"] = m_account.otp_required ? nlohmann::json() : m_account.user;
        reply["otpRequired"] = m_account.otp_required;
        if (m_account.otp_required) m_pending_otp_email = m_account.email;
        return PlatformReply::json(200, reply);
    }
    if (request.path == VERIFY_OTP) {
        if (!m_pending_otp_email || text("username") != *m_pending_otp_email || text("otp") != m_account.otp)
            return PlatformReply::json(400, {{"error", "Invalid or expired code."}});
        m_pending_otp_email.reset();
        nlohmann::json reply = token_pair(true);
        reply["user"] = m_account.user;
        return PlatformReply::json(200, reply);
    }
    if (request.path == RESEND_OTP) {
        if (!m_pending_otp_email || text("username") != *m_pending_otp_email)
            return PlatformReply::json(400, {{"error", "No code is waiting for this address."}});
        return PlatformReply::json(200, {{"detail", "A new code was sent."}});
    }
    if (request.path == REFRESH) {
        const std::string refresh = text("refresh");
        if (!m_refresh_tokens.contains(refresh))
            return PlatformReply::json(401, {{"detail", "Token is invalid or expired"}, {"code", "token_not_valid"}});
        std::string access = fresh_token("access");
        m_access_tokens.insert(access);
        nlohmann::json reply = {{"access", access}};
        if (m_rotate_refresh) {
            std::string next = fresh_token("refresh");
            m_refresh_tokens.erase(refresh);
            m_refresh_tokens.insert(next);
            reply["refresh"] = next;
        }
        return PlatformReply::json(200, reply);
    }

    if (!bearer_valid(request)) return unauthorized();
    if (request.path == REGISTER_DEVICE) return PlatformReply::json(201, {{"registered", text("device_id")}});
    if (request.path == DEACTIVATE_DEVICE) return PlatformReply::json(200, {{"deactivated", text("device_id")}});
    return PlatformReply::json(404, {{"detail", "Not found."}});
}

}  // namespace qir::test

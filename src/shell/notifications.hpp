#pragma once
// Desktop notifications: a title and a body shown by the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Showing one never fails its caller:
// a missing bus or service is logged once and the notification is dropped.
#include <memory>
#include <string>

namespace qir::shell {

class App;

// Where notifications go. The application uses the session bus; a state object of this
// type registered in the application takes its place (tests register a recorder).
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void show(const std::string& title, const std::string& body) = 0;
};

// The session bus's notification service. The call is made on the blocking pool, so the
// caller never waits for the bus.
std::shared_ptr<Notifier> session_bus_notifier();

// Shows through the registered Notifier, else through the session bus.
void notify(App& app, const std::string& title, const std::string& body);

}  // namespace qir::shell

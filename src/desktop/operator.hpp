#pragma once
// The operator: desktop control on the user's behalf (keyboard, mouse, clipboard,
// applications, web addresses), behind a kill switch.
#include <atomic>

// The module is called "operator", which C++ reserves, hence the trailing underscore.
namespace qir::operator_ {

// The process-wide kill switch. While it is set every desktop action, application launch
// and address opening refuses. The global stop shortcut and the interface's STOP set it;
// only an explicit resume clears it.
inline std::atomic<bool> HALTED{false};

}  // namespace qir::operator_

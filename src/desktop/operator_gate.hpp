#pragma once
// What every operator action passes before it touches the desktop: the kill switch, the
// rate limit, the last-action time and the do-not-touch list. All of it is process-wide and
// kept in memory only.
#include "desktop/operator.hpp"

namespace qir::operator_ {

// The halt refusal while the kill switch is engaged.
Result<void> ensure_not_halted();
// Counts one input action in the current one-second window of the process clock: the 41st
// of a window is refused (and still counted); an admitted one is noted as the last action.
Result<void> check_rate_limit();
void note_action();
// Whether an action was noted less than 2.5 s ago on the process clock.
bool is_active();

void halt();
void resume();
bool is_halted();

// What the page's operator banner shows.
struct OperatorState {
    bool active = false;
    bool halted = false;
    bool operator==(const OperatorState&) const = default;
};
// From now on, `report` hears each change of the state, in order: an action after a quiet
// spell, the end of 2.5 s without one (a timer on the process clock), a halt, a resume. One
// listener per process: installing another replaces it, an empty one ends the reports.
void watch_state(std::function<void(OperatorState)> report);

// Trimmed (Unicode white space), fully lower-cased, one trailing ".exe" removed.
std::string normalize_app_name(std::string_view name);
// Refuses a name that equals or contains an entry of the do-not-touch list.
Result<void> check_do_not_touch(std::string_view name);
// The list sorted by bytes; add and remove normalise the name first.
std::vector<std::string> do_not_touch_list();
void add_do_not_touch(std::string_view name);
void remove_do_not_touch(std::string_view name);
// On the display of DISPLAY; "operator init failed: {}" when there is none or it lacks XTEST.
Result<InputSimulator> new_input_simulator();

}  // namespace qir::operator_

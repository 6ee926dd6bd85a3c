#pragma once
// Background loops over the application: each subsystem's loop is one pass over the App,
// run on the runtime's timers. A loop's starter takes the pass as an argument (the real one
// by default), so tests can watch the timing around a pass of their own.
//
// A pass holds the App while it runs (see AppLife): the App's end waits for a pass under way,
// and a pass that comes due once the App has begun to end does not run, and ends its loop.
#include "rt/runtime.hpp"

#include <functional>

namespace qir::shell {

class App;

// One pass of a loop; R is what the pass tells the loop (nothing, success, the next wait...).
template <class R = void>
using Pass = std::function<R(App& app)>;

// `pass` after `first_delay`, then again `period` after each pass ends.
rt::Timer run_every(App& app, rt::Duration first_delay, rt::Duration period, Pass<> pass);

// `body` after `first_delay`; each run answers the wait before the next one (counted from
// when the run ends), or nothing to end the loop.
rt::Timer run_loop(App& app, rt::Duration first_delay, Pass<std::optional<rt::Duration>> body);

// `pass` once, after `delay` or at `when` on the process clock.
rt::Timer run_after(App& app, rt::Duration delay, Pass<> pass);
rt::Timer run_at(App& app, rt::SteadyTime when, Pass<> pass);

}  // namespace qir::shell

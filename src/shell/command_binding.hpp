#pragma once
// How a folder binds the bodies of its commands. Each folder with built commands has a
// `commands.cpp` defining `qir::<folder>::command_bindings()`; the router joins the tables
// and checks them against the shared list at start-up.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <span>
#include <string_view>

namespace qir::shell {

class App;
class Args;
struct WrittenJson;

// A command's body reads its arguments through `args` (the first failure rejects the call)
// and answers with a JSON value or a failure sentence. Values assembled at run time are
// written with their members sorted; records with fixed fields answer an ordered_json,
// which keeps the order of their fields.
using SortedBody = Result<nlohmann::json> (*)(App& app, const Args& args);
using OrderedBody = Result<nlohmann::ordered_json> (*)(App& app, const Args& args);
// A body whose failures the interface reads by member: it rejects with a JSON value (an
// object such as {kind, message}) instead of a sentence.
using RecordBody = std::expected<nlohmann::ordered_json, nlohmann::ordered_json> (*)(App& app, const Args& args);
// A body whose reply carries a large text writes the reply's JSON itself (WrittenJson).
using WrittenBody = Result<WrittenJson> (*)(App& app, const Args& args);

struct CommandBody {
    constexpr CommandBody() = default;
    constexpr CommandBody(SortedBody body) : sorted(body) {}
    constexpr CommandBody(OrderedBody body) : ordered(body) {}
    constexpr CommandBody(RecordBody body) : record(body) {}
    constexpr CommandBody(WrittenBody body) : written(body) {}
    explicit constexpr operator bool() const { return sorted || ordered || record || written; }

    SortedBody sorted = nullptr;
    OrderedBody ordered = nullptr;
    RecordBody record = nullptr;
    WrittenBody written = nullptr;
};

// Where the body of a task command runs. A body that is file or vault work from its first
// line to its last runs straight on the blocking pool: a task thread would only sit waiting
// for it there, and each hand-over between the pools costs a thread's wake-up on the
// command's way in and out.
enum class RunsOn { TaskPool, BlockingPool };

struct CommandBinding {
    std::string_view name;
    CommandBody body;
    RunsOn runs_on = RunsOn::TaskPool;
};

using CommandBindings = std::span<const CommandBinding>;

}  // namespace qir::shell

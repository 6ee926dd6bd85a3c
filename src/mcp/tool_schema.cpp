#include "mcp/tool_schema.hpp"

#include "core/json_schema.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <set>
#include <unordered_map>

namespace qir::tool_schema {

using nlohmann::json;

namespace {

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::tool_schema";
constexpr auto VALIDATOR_WAIT = std::chrono::seconds(3);

constexpr const char* REFUSAL =
    "`{}` was not run and no approval was asked: its arguments do not match the tool's input schema ({}). Call it again with "
    "arguments that match the schema.";
constexpr const char* UNENFORCED = "[tool-schema] `{}`'s input schema is not enforced: {}";
constexpr const char* NOT_AN_OBJECT = "`arguments` must be an object, not {}";
constexpr const char* ARGS_TOO_DEEP = "`arguments` are nested more than {} levels deep";
constexpr const char* ARGS_TOO_MANY = "`arguments` hold more than {} values, too many to check";
constexpr const char* ARGS_TOO_LARGE = "`arguments` are too large to check against this tool's schema; send fewer items per call";
constexpr const char* CHECK_NO_START = "the input schema check could not start";
constexpr const char* CHECK_TOO_LONG = "the input schema check took too long";
constexpr const char* SCHEMA_TOO_DEEP = "nested more than {} levels deep";
constexpr const char* SCHEMA_LONG_KEYS = "has keys too long to check (over {} bytes of paths)";
constexpr const char* SCHEMA_DYNAMIC_REF = "uses $dynamicRef/$recursiveRef";
constexpr const char* SCHEMA_NESTED_ID = "has a nested $id";
constexpr const char* SCHEMA_REF_NOT_LOCAL = "has a $ref that is not local ({})";
constexpr const char* SCHEMA_TOO_MANY_VALUES = "is larger than {} values";
constexpr const char* SCHEMA_TOO_MANY_REFS = "has more than {} $refs";
constexpr const char* SCHEMA_REF_NOT_SCHEMA = "has a $ref that is not to a schema in this document ({})";
constexpr const char* SCHEMA_RECURSIVE = "is recursive";
constexpr const char* SCHEMA_TOO_LARGE_EXPANDED = "is larger than {} values with its $refs written out";
constexpr const char* RETRIEVAL_REFUSED = "external schema references are not loaded ({})";

std::mutex g_warned_lock;  // guards g_warned
std::set<std::string> g_warned;

enum class Position { Schema, NameMap, Data };

Position schema_position(Position parent, std::string_view key) {
    if (parent == Position::Data) return Position::Data;
    if (parent == Position::NameMap) return Position::Schema;
    if (key == "properties" || key == "$defs" || key == "definitions" || key == "dependencies" || key == "dependentSchemas" ||
        key == "patternProperties")
        return Position::NameMap;
    if (key == "enum" || key == "const" || key == "default" || key == "examples") return Position::Data;
    return Position::Schema;
}

// Depth and count walk with a work list, never recursion: a deep value cannot exhaust the stack.
std::size_t value_depth(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> work{{&value, 0}};
    while (!work.empty()) {
        auto [at, depth] = work.back();
        work.pop_back();
        if (!at->is_object() && !at->is_array()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const json& child : *at) work.emplace_back(&child, depth + 1);
    }
    return deepest;
}

std::size_t value_count(const json& value) {
    std::size_t count = 0;
    std::vector<const json*> work{&value};
    while (!work.empty()) {
        const json* at = work.back();
        work.pop_back();
        ++count;
        if (at->is_object() || at->is_array())
            for (const json& child : *at) work.push_back(&child);
    }
    return count;
}

std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// The sum over every value of the length of its path; saturates past `limit`.
std::size_t path_bytes(const json& value, std::size_t limit) {
    std::size_t total = 0;
    std::vector<std::pair<const json*, std::size_t>> work{{&value, 0}};
    while (!work.empty()) {
        auto [at, length] = work.back();
        work.pop_back();
        total += length;
        if (total > limit) return total;
        if (at->is_object())
            for (auto it = at->begin(); it != at->end(); ++it) work.emplace_back(&it.value(), length + 2 * it.key().size() + 1);
        else if (at->is_array())
            for (std::size_t i = 0; i < at->size(); ++i) work.emplace_back(&(*at)[i], length + decimal_digits(i) + 1);
    }
    return total;
}

std::string escape_pointer_step(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string json_type_word(const json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "array";
    return "object";
}

struct Unenforced {
    std::string reason;
};

struct SchemaWalk {
    std::set<std::string> locations;                       // schema locations as JSON pointers
    std::vector<std::pair<std::string, std::string>> refs;  // (reference text, pointer)
    // A pattern or uniqueItems: checks whose time the size limits do not bound.
    bool open_ended = false;
};

// Keywords whose checks may take far longer than the values they see: pattern matches
// backtrack, and uniqueItems compares every pair of items.
bool open_ended_keyword(std::string_view key) { return key == "pattern" || key == "patternProperties" || key == "uniqueItems"; }

// Step 7: walks the schema in its positions, noting schema locations and local references.
std::variant<SchemaWalk, Unenforced> walk_schema(const json& schema) {
    SchemaWalk walk;
    struct Item {
        const json* value;
        Position position;
        std::string pointer;
        bool outermost;
    };
    std::vector<Item> work{{&schema, Position::Schema, "", true}};
    std::size_t walked = 0;
    while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        if (walked >= MAX_SCHEMA_VALUES) return Unenforced{fmt::format(SCHEMA_TOO_MANY_VALUES, MAX_SCHEMA_VALUES)};
        ++walked;
        const json& value = *item.value;
        if (item.position == Position::Schema && (value.is_object() || value.is_boolean())) walk.locations.insert(item.pointer);
        if (item.position == Position::Schema && value.is_object()) {
            if (value.contains("$dynamicRef") || value.contains("$recursiveRef")) return Unenforced{SCHEMA_DYNAMIC_REF};
            for (auto it = value.begin(); it != value.end() && !walk.open_ended; ++it) walk.open_ended = open_ended_keyword(it.key());
            if (!item.outermost)
                for (const char* key : {"$id", "id"})
                    if (auto id = value.find(key); id != value.end() && id->is_string()) return Unenforced{SCHEMA_NESTED_ID};
            if (auto ref = value.find("$ref"); ref != value.end() && ref->is_string()) {
                const std::string& text = ref->get_ref<const std::string&>();
                auto pointer = local_ref_pointer(text);
                if (!pointer) return Unenforced{fmt::format(SCHEMA_REF_NOT_LOCAL, text)};
                walk.refs.emplace_back(text, *pointer);
            }
        }
        if (walk.refs.size() > MAX_SCHEMA_REFS) return Unenforced{fmt::format(SCHEMA_TOO_MANY_REFS, MAX_SCHEMA_REFS)};
        // Pushed in reverse so that members are walked in their own order.
        if (value.is_object()) {
            std::vector<Item> children;
            for (auto it = value.begin(); it != value.end(); ++it)
                children.push_back({&it.value(), schema_position(item.position, it.key()), item.pointer + "/" + escape_pointer_step(it.key()), false});
            for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(std::move(*it));
        } else if (value.is_array()) {
            for (std::size_t i = value.size(); i-- > 0;)
                work.push_back({&value[i], item.position, item.pointer + "/" + std::to_string(i), false});
        }
    }
    return walk;
}

const json* follow(const json& document, const std::string& pointer) {
    try {
        const json& at = document.at(json::json_pointer(pointer));
        return &at;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b; }

// The outermost schema with its references written out: how many values it has, and how
// deeply they nest (which bounds how deeply the validator recurses).
struct Expanded {
    std::size_t values = 0;
    std::size_t depth = 0;
};

// Step 9: the expanded size of the outermost schema, each reference's target counted once per
// reference and computed once; definitions count only through references to them.
std::variant<Expanded, Unenforced> expanded_size(const json& schema) {
    // The plain size and depth of a target, and the references met inside it with the depth
    // each is met at.
    struct Plain {
        std::size_t values = 0;
        std::size_t depth = 0;
        std::vector<std::pair<std::string, std::size_t>> refs;
    };
    auto plain_walk = [](const json& target) {
        Plain plain;
        struct Item {
            const json* at;
            Position position;
            std::size_t depth;
        };
        // Depths count the containers above a value, so the deepest container's count plus
        // one is the target's depth as value_depth measures it.
        std::vector<Item> work{{&target, Position::Schema, 0}};
        while (!work.empty()) {
            auto [at, position, depth] = work.back();
            work.pop_back();
            ++plain.values;
            if (at->is_object() || at->is_array()) plain.depth = std::max(plain.depth, depth + 1);
            if (at->is_object()) {
                if (position == Position::Schema)
                    if (auto ref = at->find("$ref"); ref != at->end() && ref->is_string())
                        if (auto pointer = local_ref_pointer(ref->get_ref<const std::string&>())) plain.refs.emplace_back(*pointer, depth);
                for (auto it = at->begin(); it != at->end(); ++it) {
                    if (position == Position::Schema && (it.key() == "$defs" || it.key() == "definitions")) continue;
                    work.push_back({&it.value(), schema_position(position, it.key()), depth + 1});
                }
            } else if (at->is_array()) {
                for (const json& child : *at) work.push_back({&child, position, depth + 1});
            }
        }
        return plain;
    };

    enum class State { InProgress, Done };
    std::map<std::string, State> state;
    std::map<std::string, Expanded> sizes;
    std::map<std::string, Plain> plains;
    struct Frame {
        std::string pointer;
        std::size_t next_ref = 0;
        std::size_t total = 0;
        std::size_t depth = 0;
    };
    // The outermost schema is the target with the empty pointer.
    std::vector<Frame> stack;
    auto enter = [&](const std::string& pointer) {
        const json* target = follow(schema, pointer);
        plains[pointer] = plain_walk(target ? *target : schema);
        state[pointer] = State::InProgress;
        stack.push_back({pointer, 0, plains[pointer].values, plains[pointer].depth});
    };
    enter("");
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Plain& plain = plains[frame.pointer];
        if (frame.total > MAX_EXPANDED_VALUES) return Unenforced{fmt::format(SCHEMA_TOO_LARGE_EXPANDED, MAX_EXPANDED_VALUES)};
        if (frame.next_ref < plain.refs.size()) {
            const auto& [target, at_depth] = plain.refs[frame.next_ref];
            auto known = state.find(target);
            if (known == state.end()) {
                enter(target);
                continue;
            }
            if (known->second == State::InProgress) return Unenforced{SCHEMA_RECURSIVE};
            frame.total = saturating_add(frame.total, sizes[target].values);
            frame.depth = std::max(frame.depth, at_depth + sizes[target].depth);
            ++frame.next_ref;
            continue;
        }
        std::string done = frame.pointer;
        const Expanded whole{frame.total, frame.depth};
        stack.pop_back();
        state[done] = State::Done;
        sizes[done] = whole;
        if (!stack.empty()) {
            Frame& outer = stack.back();
            outer.total = saturating_add(outer.total, whole.values);
            outer.depth = std::max(outer.depth, plains[outer.pointer].refs[outer.next_ref].second + whole.depth);
            ++outer.next_ref;
        }
    }
    if (sizes[""].values > MAX_EXPANDED_VALUES) return Unenforced{fmt::format(SCHEMA_TOO_LARGE_EXPANDED, MAX_EXPANDED_VALUES)};
    return sizes[""];
}

std::string display_path(const std::vector<json_schema::PathStep>& location, const std::string* extra) {
    std::string out;
    for (const auto& step : location) {
        if (const auto* name = std::get_if<std::string>(&step)) {
            if (!out.empty()) out += '.';
            out += *name;
        } else {
            out += fmt::format("[{}]", std::get<std::size_t>(step));
        }
    }
    if (extra) {
        if (!out.empty()) out += '.';
        out += *extra;
    }
    return out.empty() ? "arguments" : out;
}

void flatten_failures(std::vector<json_schema::Failure>& failures, std::vector<json_schema::Failure>& out) {
    for (json_schema::Failure& failure : failures) {
        if (failure.nested.empty()) out.push_back(std::move(failure));
        else flatten_failures(failure.nested, out);
    }
}

// At most 200 characters, then "…".
std::string cut_message(const std::string& message) {
    std::string_view kept = unicode::first_chars(message, MESSAGE_CHARS);
    return kept.size() < message.size() ? std::string(kept) + "…" : message;
}
Result<json> refuse_retrieval(const std::string& uri) { return fail(fmt::format(RETRIEVAL_REFUSED, uri)); }

enum class Outcome { Done, TimedOut };
struct Answer {
    Outcome outcome;
    std::optional<std::string> refusal;
};

struct CheckJob {
    std::shared_ptr<rt::Channel<Answer>> channel;
    // Holds what it checks (the schema or its plan, the arguments) until it has run.
    std::function<std::optional<std::string>()> check;
};

// The validators run on threads with a large stack of their own, kept for the next check:
// a thread starts only when every kept one is busy (a check that hangs keeps its thread, and
// the next check gets another). Never destroyed, so exit does not wait for a hanging check.
class CheckerThreads {
public:
    // False when no thread could take the job.
    bool hand(CheckJob job) {
        std::lock_guard guard(m_lock);
        m_jobs.push_back(std::move(job));
        if (m_idle > 0) {
            --m_idle;
            m_ready.notify_one();
            return true;
        }
        if (start_thread()) return true;
        m_jobs.pop_back();
        return false;
    }

private:
    bool start_thread() {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setstacksize(&attr, VALIDATOR_STACK_BYTES);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int started = pthread_create(&thread, &attr, &CheckerThreads::body, this);
        pthread_attr_destroy(&attr);
        return started == 0;
    }

    static void* body(void* raw) {
        auto* self = static_cast<CheckerThreads*>(raw);
        pthread_setname_np(pthread_self(), "tool-schema");
        std::unique_lock lock(self->m_lock);
        while (true) {
            self->m_ready.wait(lock, [self] { return !self->m_jobs.empty(); });
            CheckJob job = std::move(self->m_jobs.front());
            self->m_jobs.pop_front();
            lock.unlock();
            std::optional<Answer> answer;
            try {
                answer = Answer{Outcome::Done, job.check()};
            } catch (...) {
                // A failed validator answers nothing; the waiting side reports the failure.
            }
            // Counted as free before the answer goes out, so the caller's next check finds
            // this thread instead of starting another.
            lock.lock();
            ++self->m_idle;
            lock.unlock();
            if (answer) job.channel->send(std::move(*answer));
            job.channel->close();
            job = CheckJob{};  // the schema and arguments are freed before the thread waits again
            lock.lock();
        }
    }

    std::mutex m_lock;  // guards m_jobs, m_idle
    std::condition_variable m_ready;
    std::deque<CheckJob> m_jobs;
    // Kept threads not running a check, less the jobs already handed to them.
    std::size_t m_idle = 0;
};

CheckerThreads& checker_threads() {
    static auto* threads = new CheckerThreads();
    return *threads;
}

}  // namespace

std::string refusal_text(std::string_view tool, const std::vector<std::string>& problems) {
    return fmt::format(REFUSAL, tool, text::join(problems, "; "));
}

void warn_unenforced_schema(const std::string& tool, const std::string& reason) {
    bool first = true;
    {
        std::lock_guard guard(g_warned_lock);
        first = g_warned.insert(tool).second;
    }
    if (first) log::warn(LOG_TARGET, UNENFORCED, tool, reason);
}

std::optional<std::string> local_ref_pointer(std::string_view ref) {
    if (ref == "#") return std::string();
    if (ref.size() >= 2 && ref[0] == '#' && ref[1] == '/' && ref.find('%') == std::string_view::npos) return std::string(ref.substr(1));
    return std::nullopt;
}

namespace {

// What the schema's own measures decided (steps 2 to 9 and the validator's build), made once
// for a listed schema and kept beside it: only the arguments' measures and the validation
// itself are left to each call.
struct SchemaPlan {
    bool accepts_all = false;  // `true`
    bool object_only = false;  // asks for an object and nothing more
    // Step 3, met before the arguments are measured.
    std::optional<std::string> too_deep;
    // Steps 6 to 9, met after them.
    std::optional<std::string> unenforced;
    std::size_t values = 0;     // the expanded size
    bool inline_check = false;  // bounded in depth and time: checked on the calling thread
    std::optional<json_schema::Validator> validator;
    std::string build_failure;  // when there is no validator
    bool build_threw = false;   // the check itself cannot be made
};

SchemaPlan make_plan(const json& schema) {
    SchemaPlan plan;
    plan.accepts_all = schema.is_boolean() && schema.get<bool>();
    plan.object_only = !schema.is_boolean() && !schema.is_object();
    if (schema.is_object()) {
        plan.object_only = true;
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            bool plain = it.key() == "title" || it.key() == "$schema" || it.key() == "description" || (it.key() == "type" && it.value() == "object");
            if (!plain) plan.object_only = false;
        }
    }
    if (value_depth(schema) > MAX_DEPTH) {
        plan.too_deep = fmt::format(SCHEMA_TOO_DEEP, MAX_DEPTH);
        return plan;
    }
    if (path_bytes(schema, MAX_SCHEMA_PATH_BYTES) > MAX_SCHEMA_PATH_BYTES) {
        plan.unenforced = fmt::format(SCHEMA_LONG_KEYS, MAX_SCHEMA_PATH_BYTES);
        return plan;
    }
    auto walked = walk_schema(schema);
    if (auto* stop = std::get_if<Unenforced>(&walked)) {
        plan.unenforced = std::move(stop->reason);
        return plan;
    }
    const SchemaWalk& walk = std::get<SchemaWalk>(walked);
    for (const auto& [text, pointer] : walk.refs)
        if (!walk.locations.contains(pointer)) {
            plan.unenforced = fmt::format(SCHEMA_REF_NOT_SCHEMA, text);
            return plan;
        }
    auto expanded = expanded_size(schema);
    if (auto* stop = std::get_if<Unenforced>(&expanded)) {
        plan.unenforced = std::move(stop->reason);
        return plan;
    }
    const Expanded& shape = std::get<Expanded>(expanded);
    plan.values = shape.values;
    plan.inline_check = !walk.open_ended && shape.depth <= INLINE_DEPTH;
    try {
        auto validator = json_schema::Validator::build(schema, DOCUMENT_ID, refuse_retrieval);
        if (validator) plan.validator.emplace(std::move(*validator));
        else plan.build_failure = validator.error();
    } catch (...) {
        plan.build_threw = true;
        plan.build_failure = CHECK_FAILED;
    }
    return plan;
}

// Plans of listed schemas by the schema's address, each with the schema it was made for: an
// address whose schema is gone (and so may now hold another) is planned again. Gone entries
// leave whenever the map has doubled since they were last cleared.
class PlanCache {
public:
    std::shared_ptr<const SchemaPlan> plan_for(const std::shared_ptr<const json>& schema) {
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_plans.find(schema.get()); found != m_plans.end() && found->second.schema.lock() == schema) return found->second.plan;
        }
        auto plan = std::make_shared<const SchemaPlan>(make_plan(*schema));
        std::lock_guard guard(m_lock);
        if (m_plans.size() >= m_clear_at) {
            std::erase_if(m_plans, [](const auto& entry) { return entry.second.schema.expired(); });
            m_clear_at = std::max<std::size_t>(MIN_CLEAR_AT, 2 * m_plans.size());
        }
        m_plans.insert_or_assign(schema.get(), Entry{schema, plan});
        return plan;
    }

private:
    static constexpr std::size_t MIN_CLEAR_AT = 64;
    struct Entry {
        std::weak_ptr<const json> schema;
        std::shared_ptr<const SchemaPlan> plan;
    };
    std::mutex m_lock;  // guards m_plans, m_clear_at
    std::unordered_map<const json*, Entry> m_plans;
    std::size_t m_clear_at = MIN_CLEAR_AT;
};

PlanCache& plan_cache() {
    static auto* cache = new PlanCache();
    return *cache;
}

std::optional<std::string> validated(const std::string& tool, const json_schema::Validator& validator, const json& arguments) {
    std::vector<json_schema::Failure> reported = validator.validate(arguments);
    if (reported.empty()) return std::nullopt;
    std::vector<json_schema::Failure> failures;
    std::string first_text = reported.front().message;
    flatten_failures(reported, failures);

    std::vector<std::string> messages;
    for (const json_schema::Failure& failure : failures) {
        switch (failure.kind) {
            case json_schema::FailureKind::AdditionalProperties:
                for (const std::string& name : failure.names)
                    messages.push_back(fmt::format("`{}` is not a field this tool accepts", display_path(failure.location, &name)));
                break;
            case json_schema::FailureKind::Required:
                for (const std::string& name : failure.names) messages.push_back(fmt::format("`{}` is required", display_path(failure.location, &name)));
                break;
            case json_schema::FailureKind::FalseSchema:
                if (!failure.location.empty()) {
                    messages.push_back(fmt::format("`{}` is not a field this tool accepts", display_path(failure.location, nullptr)));
                    break;
                }
                messages.push_back(fmt::format("`{}`: {}", display_path(failure.location, nullptr), failure.message));
                break;
            case json_schema::FailureKind::Type: {
                messages.push_back(fmt::format("`{}` must be {}, not {}", display_path(failure.location, nullptr), text::join(failure.allowed_types, " or "),
                                               failure.found_type));
                break;
            }
            case json_schema::FailureKind::Other:
                messages.push_back(fmt::format("`{}`: {}", display_path(failure.location, nullptr), failure.message));
                break;
        }
    }
    std::vector<std::string> kept;
    for (const std::string& message : messages) {
        std::string cut = cut_message(message);
        if (std::find(kept.begin(), kept.end(), cut) != kept.end()) continue;
        kept.push_back(std::move(cut));
        if (kept.size() == MESSAGES_PER_REFUSAL) break;
    }
    if (kept.empty()) kept.push_back(first_text);
    return refusal_text(tool, kept);
}

std::optional<std::string> check_planned(const std::string& tool, const std::shared_ptr<const SchemaPlan>& plan, const json& schema,
                                         const json& given, const ValidatorRun& run) {
    auto refuse = [&](std::string problem) { return std::optional<std::string>(refusal_text(tool, {std::move(problem)})); };
    auto unenforced = [&](const std::string& reason) {
        warn_unenforced_schema(tool, reason);
        return std::optional<std::string>();
    };

    // Step 1: no arguments are an empty object; the runner tools' null inner arguments are none.
    static const json EMPTY = json::object();
    const json* arguments = given.is_null() ? &EMPTY : &given;
    json trimmed;
    if ((tool == "qir_run_tool" || tool == "qir_read_tool") && arguments->is_object())
        if (auto inner = arguments->find("arguments"); inner != arguments->end() && inner->is_null()) {
            trimmed = *arguments;
            trimmed.erase("arguments");
            arguments = &trimmed;
        }

    // Step 2: schemas that only ask for an object.
    if (plan->accepts_all) return std::nullopt;
    if (plan->object_only) {
        if (arguments->is_object()) return std::nullopt;
        return refuse(fmt::format(NOT_AN_OBJECT, json_type_word(*arguments)));
    }

    // Steps 3 to 9: the schema's own measures are the plan's; the arguments' are taken here.
    if (plan->too_deep) return unenforced(*plan->too_deep);
    if (value_depth(*arguments) > MAX_DEPTH) return refuse(fmt::format(ARGS_TOO_DEEP, MAX_DEPTH));
    std::size_t argument_values = value_count(*arguments);
    if (argument_values > MAX_ARGUMENT_VALUES) return refuse(fmt::format(ARGS_TOO_MANY, MAX_ARGUMENT_VALUES));
    if (plan->unenforced) return unenforced(*plan->unenforced);

    // Step 10.
    const std::size_t schema_values = plan->values;
    if (schema_values != 0 && argument_values > std::numeric_limits<std::uint64_t>::max() / schema_values) return refuse(ARGS_TOO_LARGE);
    if (argument_values * schema_values > MAX_CHECK_PRODUCT) return refuse(ARGS_TOO_LARGE);

    // Step 11. A check that the limits above bound in depth and in time runs here, on the
    // caller's thread: it recurses at most as deep as the expanded schema nests, and takes at
    // most the product of the two sizes in steps. Any other check runs on a checker thread with
    // its large stack, and the wait gives up after 3 seconds.
    if (!run && plan->build_threw) return refuse(CHECK_FAILED);
    if (!run && !plan->validator) return unenforced(plan->build_failure);
    if (!run && plan->inline_check) {
        try {
            return validated(tool, *plan->validator, *arguments);
        } catch (...) {
            return refuse(CHECK_FAILED);
        }
    }
    std::function<std::optional<std::string>()> check;
    if (run) check = [run, tool, schema, arguments = *arguments] { return run(tool, schema, arguments); };
    else check = [plan, tool, arguments = *arguments] { return validated(tool, *plan->validator, arguments); };
    auto channel = std::make_shared<rt::Channel<Answer>>();
    if (!checker_threads().hand(CheckJob{channel, std::move(check)})) return refuse(CHECK_NO_START);

    rt::Timer limit = rt::run_after(VALIDATOR_WAIT, [channel](std::stop_token) { channel->send({Outcome::TimedOut, std::nullopt}); });
    std::optional<Answer> answer = channel->recv();
    limit.stop();
    if (!answer) return refuse(CHECK_FAILED);
    if (answer->outcome == Outcome::TimedOut) return refuse(CHECK_TOO_LONG);
    return answer->refusal;
}

}  // namespace

std::optional<std::string> run_validator(const std::string& tool, const json& schema, const json& arguments) {
    auto validator = json_schema::Validator::build(schema, DOCUMENT_ID, refuse_retrieval);
    if (!validator) {
        warn_unenforced_schema(tool, validator.error());
        return std::nullopt;
    }
    return validated(tool, *validator, arguments);
}

std::optional<std::string> check_arguments(const std::string& tool, const json& schema, const json& arguments) {
    return check_arguments(tool, schema, arguments, ValidatorRun{});
}

std::optional<std::string> check_listed_arguments(const std::string& tool, const std::shared_ptr<const json>& schema, const json& arguments) {
    static const auto NONE = std::make_shared<const json>();
    const std::shared_ptr<const json>& listed = schema ? schema : NONE;
    return check_planned(tool, plan_cache().plan_for(listed), *listed, arguments, ValidatorRun{});
}

std::optional<std::string> unenforced_reason(const json& schema) {
    SchemaPlan plan = make_plan(schema);
    if (plan.too_deep) return plan.too_deep;
    if (plan.unenforced) return plan.unenforced;
    if (!plan.validator) return plan.build_failure;
    return std::nullopt;
}

std::optional<std::string> check_arguments(const std::string& tool, const json& schema, const json& arguments, const ValidatorRun& run) {
    return check_planned(tool, std::make_shared<const SchemaPlan>(make_plan(schema)), schema, arguments, run);
}

}  // namespace qir::tool_schema

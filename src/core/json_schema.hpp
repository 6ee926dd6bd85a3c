#pragma once
// A small JSON-schema validator for tool input schemas: the keywords that tool schemas use
// (drafts 4 to 2020-12 as MCP servers write them), one document with local references, and
// failures that say where and why. Formats are annotations only. A keyword that changes what
// validates and is not supported here (unevaluated*, dynamic references) makes the build fail,
// so such a schema is never half-enforced.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qir::json_schema {

// One step into a value: an object member's name or an array index.
using PathStep = std::variant<std::string, std::size_t>;

enum class FailureKind {
    AdditionalProperties,  // `names`: members the schema does not allow
    Required,              // `names`: required members that are missing
    FalseSchema,           // the schema at `location` is false
    Type,                  // `allowed_types` (in the fixed order), `found_type`
    Other,                 // `message` only
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::vector<PathStep> location;  // in the instance
    std::vector<std::string> names;
    std::vector<std::string> allowed_types;
    std::string found_type;
    std::string message;             // the validator's own sentence, for every kind
    std::vector<Failure> nested;     // failures this one stands for
};

// Asked for every document other than the one registered; answers its text or a refusal.
using Retriever = std::function<Result<nlohmann::json>(const std::string& uri)>;

// The JSON type name used in messages: null, boolean, integer (integral numbers), number,
// string, array, object.
std::string type_name(const nlohmann::json& value);

class Validator {
public:
    // Builds a validator for `schema` registered as `document_id`. References to another
    // document go through `retrieve` (whose refusal is the build's failure).
    static Result<Validator> build(const nlohmann::json& schema, const std::string& document_id, const Retriever& retrieve);

    // Every failure, in the order the keywords were met; empty when the instance is valid.
    std::vector<Failure> validate(const nlohmann::json& instance) const;

    Validator(Validator&&) noexcept;
    Validator& operator=(Validator&&) noexcept;
    ~Validator();

    struct Impl;

private:
    explicit Validator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qir::json_schema

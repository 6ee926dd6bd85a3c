#include "storage/model_prices.hpp"

#include "core/text.hpp"

#include <array>
#include <string>

namespace qir::model_prices {
namespace {

struct Family {
    std::array<std::string_view, 2> markers;  // an empty marker matches nothing
    ModelPrice price;
};

// Order matters: "claude" would also match every Claude family above it, "gpt-4o" the mini
// model, and "gemini" every Flash model.
constexpr std::array<Family, 8> FAMILIES{{
    {{"fable", "mythos"}, {10, 50}},
    {{"opus", ""}, {5, 25}},
    {{"haiku", ""}, {1, 5}},
    {{"sonnet", "claude"}, {3, 15}},
    {{"4o-mini", "gpt-4o-mini"}, {0.15, 0.6}},
    {{"gpt-4o", "gpt-4"}, {2.5, 10}},
    {{"flash", ""}, {0.1, 0.4}},
    {{"gemini", ""}, {1.25, 5}},
}};

constexpr ModelPrice DEFAULT_PRICE{3, 15};

}  // namespace

ModelPrice model_price(std::string_view model) {
    const std::string lower = qir::text::ascii_lower(model);
    for (const Family& family : FAMILIES)
        for (std::string_view marker : family.markers)
            if (!marker.empty() && lower.find(marker) != std::string::npos) return family.price;
    return DEFAULT_PRICE;
}

}  // namespace qir::model_prices

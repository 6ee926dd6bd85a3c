// Model prices by family.
#include "storage/model_prices.hpp"

#include <gtest/gtest.h>

namespace qir::model_prices {
namespace {

TEST(ModelPrices, ModelPricesFollowTheFirstMatchingFamily) {
    struct Case {
        const char* model;
        double input;
        double output;
    };
    const Case cases[] = {
        {"fable", 10, 50},
        {"claude-mythos-1", 10, 50},
        {"opus", 5, 25},
        {"claude-opus-4-1", 5, 25},
        {"Claude-Haiku-4-5", 1, 5},  // the name is lower-cased first
        {"haiku", 1, 5},
        {"sonnet", 3, 15},
        {"claude-3-sonnet", 3, 15},
        {"claude-instant", 3, 15},
        {"opus-haiku-mix", 5, 25},  // opus is tried before haiku
        {"mythos-opus", 10, 50},
        {"gpt-4o-mini", 0.15, 0.6},  // the mini model before its bigger sibling
        {"GPT-4o-mini-2024-07-18", 0.15, 0.6},
        {"chatgpt-4o-mini", 0.15, 0.6},
        {"gpt-4o", 2.5, 10},
        {"gpt-4-turbo", 2.5, 10},
        {"gpt-4.1", 2.5, 10},
        {"gemini-flash-latest", 0.1, 0.4},  // flash before the Gemini default
        {"gemini-2.5-flash-lite", 0.1, 0.4},
        {"gemini-2.5-pro", 1.25, 5},
        {"claude-flash", 3, 15},  // a Claude family is found first
        {"gpt-3.5-turbo", 3, 15},
        {"llama-3", 3, 15},  // no family: the default
        {"", 3, 15},
    };
    for (const Case& c : cases) {
        auto price = model_price(c.model);
        EXPECT_EQ(price.input, c.input) << c.model;
        EXPECT_EQ(price.output, c.output) << c.model;
    }
}

}  // namespace
}  // namespace qir::model_prices

// Model prices by family.
#include "engines/cloud_llm_pricing.hpp"

#include <gtest/gtest.h>

namespace qir::cloud_llm {
namespace {

TEST(CloudLlm, ModelPricesFollowTheFirstMatchingFamily) {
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
}  // namespace qir::cloud_llm

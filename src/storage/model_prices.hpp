#pragma once
// Prices of hosted models, used for the monthly budget, the guard of the Kestrum Lite model
// tiers and to compare model tiers.
#include <string_view>

namespace qir::model_prices {

// US dollars per million tokens.
struct ModelPrice {
    double input = 0;
    double output = 0;
};

// Chosen by substring tests on the lower-cased model name, first match wins; a name that
// matches no family is priced like the general-purpose tier (3 and 15). Never fails.
ModelPrice model_price(std::string_view model);

}  // namespace qir::model_prices

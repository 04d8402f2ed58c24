#pragma once
// Shortest decimal forms of 32-bit floats, as our file formats and asset paths write them.
#include <string>

namespace kivo {

// The shortest text that reads back to the same float, in the JSON writer's style: whole numbers
// get ".0" (320.0), very large or small magnitudes an exponent (1e30, 1.5e-7).
std::string format_json_float(float value);

// The shortest text that reads back to the same float, never with an exponent and without a
// trailing ".0" (14, 1.5, 0.0000001).
std::string format_plain_float(float value);

}  // namespace kivo

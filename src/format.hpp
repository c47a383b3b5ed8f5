// Number and text forms used by every message and repr of the module.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Shortest round-trip digits, never an exponent: "2", "-1", "0.0000001",
// "NaN", "inf", "-inf", "-0".
std::string fmt_plain(double v);
// Same digits; integral values keep ".0"; |v| < 1e-4 or >= 1e16 (non-zero)
// use exponent form "1e-5", "1.5e16".
std::string fmt_debug(double v);
// Three decimals in scientific form: "1.234e-5", "1.000e0", "-2.500e3".
std::string fmt_sci3(double v);
// Three decimals in fixed form: "5.500"; NaN and infinities as fmt_plain.
std::string fmt_fixed3(double v);
// Debug form of a text: double-quoted with escapes.
std::string fmt_debug_str(std::string_view s);
// "[" + debug texts joined by ", " + "]".
std::string fmt_debug_str_list(std::span<const std::string> items);
// "[" + debug numbers joined by ", " + "]".
std::string fmt_debug_list(std::span<const double> items);

}  // namespace korvane

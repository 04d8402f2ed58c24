/*
 * Writes floats as text in two styles from one shared step: shortest_digits splits the magnitude
 * into a digit string and a power of ten, and each formatter then decides where the point, the
 * padding zeros and, in the JSON style, an exponent go. Sign, zero, NaN and infinities are settled
 * before that step, so it sees finite non-zero values only.
 */
#include "shell/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kivo {
namespace {

// Shortest round-trip digits and the power of ten of the last one: value = digits * 10^exp.
struct Digits {
    std::string digits;
    int exp = 0;
};

// Drops the sign. 320 comes out of to_chars as "3.2e+02", so digits is "32" and exp is 2 - 2 + 1 =
// 1: 32 * 10^1.
Digits shortest_digits(float value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = text.find('e');
    Digits d;
    for (char c : text.substr(0, e))
        if (c != '.') d.digits += c;
    int exp10 = 0;
    const auto exp_text = text.substr(e + 1);
    // from_chars reads a minus but refuses a plus, so the plus is stepped over.
    std::from_chars(exp_text.data() + (exp_text.starts_with('+') ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
    d.exp = exp10 - static_cast<int>(d.digits.size()) + 1;
    return d;
}

}  // namespace

std::string format_json_float(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0f) return out + "0.0";
    Digits d = shortest_digits(value);
    const int length = static_cast<int>(d.digits.size());
    const int k = d.exp;
    const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
    // 1e12 has kk 13 and is still written out; 1e13 has kk 14 and gets an exponent. At the small
    // end 0.000001 (kk -5) stays plain and 1.5e-7 (kk -6) does not.
    if (k >= 0 && kk <= 13) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string format_plain_float(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Unlike the JSON form, negative zero loses its sign here.
    std::string out = std::signbit(value) && value != 0.0f ? "-" : "";
    if (value == 0.0f) return "0";
    // Shortest digits padded with zeros, not the float's exact (longer) expansion.
    Digits d = shortest_digits(value);
    const int kk = static_cast<int>(d.digits.size()) + d.exp;
    if (d.exp >= 0) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exp), '0');
    } else if (kk > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    }
    return out;
}

}  // namespace kivo

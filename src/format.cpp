#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvane {
namespace {

// Shortest round-trip decimal digits of |v| (finite, non-zero) and the
// decimal exponent of the first digit: |v| = d.ddd x 10^exp.
struct Digits {
    char buf[32];
    int len = 0;
    int exp = 0;
};

Digits shortest_digits(double v) {
    char tmp[64];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
    Digits d;
    const char* p = tmp;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') d.buf[d.len++] = *p;
    }
    if (p < res.ptr && *p == 'e') {
        ++p;
        d.exp = std::atoi(std::string(p, static_cast<const char*>(res.ptr)).c_str());
    }
    // Drop trailing zeros of the mantissa (to_chars shortest never emits them,
    // except for the single digit "0").
    while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
    return d;
}

std::string special(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Digits laid out without exponent.
std::string positional(const Digits& d, bool keep_point_zero) {
    std::string out;
    int n = d.len;
    int e = d.exp;
    if (e >= n - 1) {
        out.append(d.buf, n);
        out.append(static_cast<std::size_t>(e - (n - 1)), '0');
        if (keep_point_zero) out += ".0";
    } else if (e >= 0) {
        out.append(d.buf, e + 1);
        out += '.';
        out.append(d.buf + e + 1, n - e - 1);
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out.append(d.buf, n);
    }
    return out;
}

}  // namespace

std::string fmt_plain(double v) {
    if (!std::isfinite(v)) return special(v);
    if (v == 0.0) return std::signbit(v) ? "-0" : "0";
    Digits d = shortest_digits(v);
    std::string s = positional(d, false);
    return v < 0 ? "-" + s : s;
}

std::string fmt_debug(double v) {
    if (!std::isfinite(v)) return special(v);
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    double a = std::fabs(v);
    Digits d = shortest_digits(v);
    std::string s;
    if (a < 1e-4 || a >= 1e16) {
        s.append(d.buf, 1);
        if (d.len > 1) {
            s += '.';
            s.append(d.buf + 1, d.len - 1);
        }
        s += 'e';
        s += std::to_string(d.exp);
    } else {
        s = positional(d, true);
    }
    return v < 0 ? "-" + s : s;
}

std::string fmt_sci3(double v) {
    if (!std::isfinite(v)) return special(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    std::string s(buf);
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    int e = std::atoi(s.c_str() + epos + 1);
    return mant + "e" + std::to_string(e);
}

std::string fmt_fixed3(double v) {
    if (!std::isfinite(v)) return special(v);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

namespace {

// Code points that are shown escaped because they do not print: controls,
// format characters, separators, private use and non-characters.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80 && c < 0xa0) return true;
    if (c == 0xad) return true;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e) return true;
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return true;
    if ((c >= 0x2060 && c <= 0x206f)) return true;
    if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return true;
    if (c >= 0xe000 && c <= 0xf8ff) return true;
    if ((c & 0xfffe) == 0xfffe) return true;
    if (c >= 0xf0000) return true;
    if (c >= 0xe0000 && c <= 0xe0fff) return true;
    return false;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

}  // namespace

std::string fmt_debug_str(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b >> 5) == 0x6 && i + 1 < s.size()) {
            c = ((b & 0x1f) << 6) | (s[i + 1] & 0x3f);
            len = 2;
        } else if ((b >> 4) == 0xe && i + 2 < s.size()) {
            c = ((b & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
            len = 3;
        } else if ((b >> 3) == 0x1e && i + 3 < s.size()) {
            c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
            len = 4;
        } else {
            c = 0xfffd;
            len = 1;
        }
        i += len;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
            if (is_unprintable(c)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            } else {
                append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

std::string fmt_debug_str_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += fmt_debug_str(items[i]);
    }
    out += ']';
    return out;
}

std::string fmt_debug_list(std::span<const double> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += fmt_debug(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace korvane

/*
 * Builds JSON text by appending to one string, with the flag need_comma_ standing for all the
 * nesting state. Value methods go through Comma(), which separates them from what came before.
 * Nothing here checks that brackets pair up or that keys alternate with values, so the caller must
 * call in a valid order.
 */
#include "json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "vokexport/viewer.h"

namespace vokserve {

// One flag is enough for any depth, since a closed object or array is itself a value of its
// parent. In {"a":1,"b":2} the brace and the colon clear it, and the 1 leaves it set for "b".
void Json::Comma() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
}

Json &Json::Open_Object() {
    Comma();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

Json &Json::Close_Object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

Json &Json::Open_Array() {
    Comma();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

Json &Json::Close_Array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

Json &Json::Key(std::string_view key) {
    String(key);
    out_ += ':';
    need_comma_ = false;
    return *this;
}

Json &Json::String(std::string_view bytes) {
    Comma();
    out_ += vokexport::Json_For_Script(std::string(bytes));
    return *this;
}

Json &Json::Uint(uint64_t v) {
    Comma();
    char b[24];
    std::snprintf(b, sizeof b, "%" PRIu64, v);
    out_ += b;
    return *this;
}

Json &Json::Int(int64_t v) {
    Comma();
    char b[24];
    std::snprintf(b, sizeof b, "%" PRId64, v);
    out_ += b;
    return *this;
}

Json &Json::Number(double v) {
    // Returns before Comma(), as Null() writes the separator itself.
    if (!std::isfinite(v)) return Null();
    Comma();
    char b[48];
    std::snprintf(b, sizeof b, "%.6f", v);
    // Trailing zeros of the fraction (and a bare point) dropped.
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // 100 is printed as "100.000000"; the point stops the loop above, so the integer's own zeros
    // stay.
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A tiny negative such as -0.0000001 rounds to "-0.000000" and would otherwise come out as
    // "-0".
    if (s == "-0") s = "0";
    out_ += s;
    return *this;
}

Json &Json::Bool(bool v) {
    Comma();
    out_ += v ? "true" : "false";
    return *this;
}

Json &Json::Null() {
    Comma();
    out_ += "null";
    return *this;
}

Json &Json::Raw(std::string_view json) {
    Comma();
    out_ += json;
    return *this;
}

std::string Json_Error(std::string_view message) {
    Json j;
    j.Open_Object().Key("error").String(message).Close_Object();
    return j.Take();
}

}  // namespace vokserve

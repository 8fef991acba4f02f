/*
 * Builds JSON text by appending straight to the caller's string. Each value or key first passes
 * through Before_Value, which settles the comma and line break from the innermost open container's
 * Level, and then adds its own text. Open and Close push and pop those levels, while Key leaves a
 * flag so that the value after it gets no separator. Text already appended is not revised, so
 * calls must come in document order.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace vokexport {

void Json_String(std::string &out, std::string_view bytes, JsonRule rule) {
    out += '"';
    for (const char ch : bytes) {
        // Without the cast, a signed char above 0x7F would be negative, pass the c < 0x20 test and
        // print as eight hex digits instead of two.
        const auto c = static_cast<unsigned char>(ch);
        const char *named = nullptr;
        if (c == '"')
            named = "\\\"";
        else if (c == '\\')
            named = "\\\\";
        else if (rule == JsonRule::kFile && c == '\n')
            named = "\\n";
        else if (rule == JsonRule::kFile && c == '\r')
            named = "\\r";
        else if (rule == JsonRule::kFile && c == '\t')
            named = "\\t";
        if (named != nullptr) {
            out += named;
            continue;
        }
        const bool script_unsafe = rule == JsonRule::kScript && (c == '<' || c == '>' || c == '&');
        if (c < 0x20 || c >= 0x7F || script_unsafe) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void JsonWriter::Indent(size_t levels) {
    out_ += '\n';
    out_.append(2 * levels, ' ');
}

void JsonWriter::Before_Value() {
    if (too_deep_ > 0) return;
    // Key has already written the comma and indent for this member, so its value follows directly
    // and uses up the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    Level &l = levels_[depth_ - 1];
    if (!l.empty) out_ += l.layout == JsonLayout::kInline ? ", " : ",";
    if (l.layout == JsonLayout::kLines) Indent(depth_);
    l.empty = false;
}

void JsonWriter::Open(char bracket, JsonLayout layout) {
    if (too_deep_ > 0 || depth_ == kMaxDepth) {
        too_deep_++;
        overflowed_ = true;
        return;
    }
    // Must run before depth_ grows: the separator belongs to the parent container, not to the one
    // being opened.
    Before_Value();
    out_ += bracket;
    levels_[depth_] = {layout, true};
    depth_++;
}

void JsonWriter::Close(char bracket) {
    if (too_deep_ > 0) {
        too_deep_--;
        return;
    }
    if (depth_ == 0) return;
    // Dropped first so that the closing bracket lines up with the parent's members: closing the
    // second level leaves depth_ at 1, an indent of two spaces.
    depth_--;
    if (levels_[depth_].layout == JsonLayout::kLines && !levels_[depth_].empty) Indent(depth_);
    out_ += bracket;
}

JsonWriter &JsonWriter::Open_Object(JsonLayout layout) {
    Open('{', layout);
    return *this;
}

JsonWriter &JsonWriter::Close_Object() {
    Close('}');
    return *this;
}

JsonWriter &JsonWriter::Open_Array(JsonLayout layout) {
    Open('[', layout);
    return *this;
}

JsonWriter &JsonWriter::Close_Array() {
    Close(']');
    return *this;
}

JsonWriter &JsonWriter::Key(std::string_view key) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    Json_String(out_, key, rule_);
    const bool spaced = depth_ > 0 && levels_[depth_ - 1].layout != JsonLayout::kCompact;
    out_ += spaced ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view bytes) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    Json_String(out_, bytes, rule_);
    return *this;
}

JsonWriter &JsonWriter::Uint(uint64_t v) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter &JsonWriter::Int(int64_t v) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter &JsonWriter::Fixed(double v, int decimals) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    // JSON has no number for NaN or infinity, and printf would write them as words.
    if (!std::isfinite(v)) {
        out_ += "null";
        return *this;
    }
    char s[64];
    std::snprintf(s, sizeof s, "%.*f", decimals, v);
    out_ += s;
    return *this;
}

JsonWriter &JsonWriter::Bool(bool v) {
    if (too_deep_ > 0) return *this;
    Before_Value();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::Null() {
    if (too_deep_ > 0) return *this;
    Before_Value();
    out_ += "null";
    return *this;
}

JsonWriter &JsonWriter::Raw(std::string_view json) {
    if (too_deep_ > 0) return *this;
    // The text bypasses Json_String, so strings inside it must already be escaped for the rule in
    // use.
    Before_Value();
    out_ += json;
    return *this;
}

}  // namespace vokexport

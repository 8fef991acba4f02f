// The one JSON writer and the one string escaper of the tools: info.json,
// the viewer pages' data and the server's answers. Plain C++ over a
// std::string, nothing else: any program can take it.
//
// Every string from the card goes through Json_String, under one of two
// rules:
//  - kFile (a file of its own, such as info.json): quote and backslash
//    escaped, newline, carriage return and tab as \n \r \t, every other
//    control byte, DEL and every byte above 0x7F as \u00XX;
//  - kScript (text inside a page's script element): quote and backslash
//    escaped, every byte outside printable ASCII and "<", ">", "&" as
//    \u00XX, so that no text can end the element or the page.
// Either way the result is plain ASCII.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vokexport {

enum class JsonRule : uint8_t { kFile, kScript };

// Appends bytes as one JSON string, in quotes, to out.
void Json_String(std::string &out, std::string_view bytes, JsonRule rule);

// How a container is laid out:
//  - kCompact: {"a":1,"b":2}
//  - kInline:  {"a": 1, "b": 2}
//  - kLines:   every member on a line of its own, indented two spaces a
//    level; an empty container stays {} or [].
enum class JsonLayout : uint8_t { kCompact, kInline, kLines };

// Appends one JSON text to a string: containers opened and closed in
// pairs, members' keys before their values (Key), commas and layout as
// they come. Containers nest at most kMaxDepth deep: an Open beyond that,
// and everything until its Close, is left out and Overflowed() is true.
class JsonWriter {
  public:
    static constexpr size_t kMaxDepth = 16;

    explicit JsonWriter(std::string &out, JsonRule rule = JsonRule::kScript)
        : out_(out), rule_(rule) {}

    JsonWriter &Open_Object(JsonLayout layout = JsonLayout::kCompact);
    JsonWriter &Close_Object();
    JsonWriter &Open_Array(JsonLayout layout = JsonLayout::kCompact);
    JsonWriter &Close_Array();
    JsonWriter &Key(std::string_view key);
    JsonWriter &String(std::string_view bytes);
    JsonWriter &Uint(uint64_t v);
    JsonWriter &Int(int64_t v);
    // v with decimals digits after the point; null when not finite.
    JsonWriter &Fixed(double v, int decimals);
    JsonWriter &Bool(bool v);
    JsonWriter &Null();
    // Text that already is one JSON value (the caller vouches for it).
    JsonWriter &Raw(std::string_view json);

    // The containers open.
    size_t Depth() const { return depth_; }
    // Whether something was left out for nesting too deep.
    bool Overflowed() const { return overflowed_; }

  private:
    struct Level {
        JsonLayout layout;
        bool empty;
    };
    void Before_Value();
    void Open(char bracket, JsonLayout layout);
    void Close(char bracket);
    void Indent(size_t levels);

    std::string &out_;
    JsonRule rule_;
    std::array<Level, kMaxDepth> levels_{};
    size_t depth_ = 0;
    bool after_key_ = false;
    size_t too_deep_ = 0;  // opens beyond kMaxDepth not yet closed
    bool overflowed_ = false;
};

}  // namespace vokexport

// The server's JSON: one small writer that appends to a string. Every
// string goes through one escaping rule (the export's, for text inside a
// page's script element): ASCII only, quote, backslash, control bytes,
// "<", ">", "&" and every byte outside printable ASCII as \u00XX, so that
// no name or text from the card can break the document or a page it is
// put into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vokserve {

class Json {
  public:
    // Members and array items are separated by commas as they come; a
    // member's key goes before its value with Key().
    Json &Open_Object();
    Json &Close_Object();
    Json &Open_Array();
    Json &Close_Array();
    Json &Key(std::string_view key);
    Json &String(std::string_view bytes);
    Json &Uint(uint64_t v);
    Json &Int(int64_t v);
    // A finite number with up to 6 decimals; null for NaN or infinity.
    Json &Number(double v);
    Json &Bool(bool v);
    Json &Null();
    // Text that already is one JSON value (the caller vouches for it).
    Json &Raw(std::string_view json);

    const std::string &Text() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    void Comma();
    std::string out_;
    bool need_comma_ = false;
};

// A JSON error document: {"error": "<message>"}.
std::string Json_Error(std::string_view message);

}  // namespace vokserve

// A small reader of ISO base media boxes for the tests: the boxes of a
// byte range, a box found by its path, big-endian fields. Independent of
// the writer: it reads sizes and types as the format defines them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::test {

struct Mp4Box {
    std::string type;
    uint64_t offset = 0;  // of its size field
    uint64_t size = 0;    // header included
    uint64_t header = 0;  // 8, or 16 with a 64-bit size
    uint64_t Body() const { return offset + header; }
    uint64_t End() const { return offset + size; }
};

inline uint64_t Be(const std::vector<uint8_t> &b, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) |
            (at + static_cast<uint64_t>(i) < b.size() ? b[at + static_cast<uint64_t>(i)] : 0);
    return v;
}

// The boxes one after another in [from, to); a box that does not fit ends
// the list with a box of type "bad!".
inline std::vector<Mp4Box> Mp4_Boxes(const std::vector<uint8_t> &b, uint64_t from, uint64_t to) {
    std::vector<Mp4Box> out;
    uint64_t at = from;
    while (at + 8 <= to) {
        Mp4Box box;
        box.offset = at;
        box.size = Be(b, at, 4);
        box.type.assign(reinterpret_cast<const char *>(b.data() + at + 4), 4);
        box.header = 8;
        if (box.size == 1) {
            box.size = Be(b, at + 8, 8);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = to - at;
        }
        if (box.size < box.header || box.size > to - at) {
            out.push_back({"bad!", at, 0, 0});
            break;
        }
        out.push_back(box);
        at += box.size;
    }
    return out;
}

// Bytes a full box's version and flags take before its children or fields.
inline uint64_t Mp4_Children_At(const Mp4Box &box) {
    if (box.type == "stsd" || box.type == "dref") return box.Body() + 8;
    if (box.type == "avc1") return box.Body() + 78;
    return box.Body();
}

// The first box of path ("moov/trak/mdia/mdhd") under [from, to); a box
// of type "" when there is none.
inline Mp4Box Mp4_Find(const std::vector<uint8_t> &b, const std::string &path, uint64_t from = 0,
                       uint64_t to = UINT64_MAX) {
    if (to > b.size()) to = b.size();
    const size_t slash = path.find('/');
    const std::string first = path.substr(0, slash);
    for (const Mp4Box &box : Mp4_Boxes(b, from, to)) {
        if (box.type != first) continue;
        if (slash == std::string::npos) return box;
        return Mp4_Find(b, path.substr(slash + 1), Mp4_Children_At(box), box.End());
    }
    return {};
}

}  // namespace vok::test

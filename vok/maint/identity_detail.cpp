// Why a card fails the identity check, as a line a program can show: the
// first field that T_Check compares and finds different, with the card's
// text and the library's.
#include <cstdio>
#include <cstring>
#include <string>

#include "vok/card/io.h"
#include "vok/maint/identity.h"
#include "vok/records/coding.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

// The fields T_Check compares, in its order; T_Check_Detail's result is
// the position in this table, from 1.
struct Field {
    const char *label;
    size_t width;
};

constexpr Field kFields[] = {
    {"name", sizeof(CardHeader::name)},
    {"company", sizeof(CardHeader::company)},
    {"date", sizeof(CardHeader::date)},
    {"model", sizeof(CardHeader::model)},
};
static_assert(sizeof(IdentityInfo::name) == sizeof(CardHeader::name));
static_assert(sizeof(IdentityInfo::company) == sizeof(CardHeader::company));
static_assert(sizeof(IdentityInfo::date) == sizeof(CardHeader::date));
static_assert(sizeof(IdentityInfo::model) == sizeof(CardHeader::model));

// The card's text of field (1 to 4, as in kFields).
const char *On_Card(const CardHeader &h, int field) {
    switch (field) {
        case 1: return h.name;
        case 2: return h.company;
        case 3: return h.date;
        default: return h.model;
    }
}

// The library's text of field (1 to 4, as in kFields).
const char *Expected(int field) {
    IdentityState &identity = Identity_State();
    switch (field) {
        case 1: return identity.identity_info.name;
        case 2: return identity.identity_info.company;
        case 3: return identity.identity_info.date;
        default: return identity.identity_info.model;
    }
}

// A field's text (up to its first NUL, within its width) in double quotes,
// in the form every program prints card text in (vok_term_text), a double
// quote inside as \x22: nothing the card holds reaches a terminal raw, and
// the quotes end where the field does.
std::string Quoted(const char *p, size_t width) {
    std::string out = "\"";
    char form[VOK_TERM_TEXT_SIZE(1)];
    const size_t n = Field_Len(p, width);
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '"') {
            out += "\\x22";
        } else {
            out.append(form, vok_term_text(form, sizeof form, p + i, 1, 0));
        }
    }
    return out + "\"";
}

void Put(char *buf, uint32_t cap, const std::string &line) {
    if (buf == nullptr || cap == 0) return;
    const size_t n = line.size() < cap ? line.size() : cap - 1;
    std::memcpy(buf, line.data(), n);
    buf[n] = '\0';
}

}  // namespace
}  // namespace vok

using namespace vok;

// Reads the card's header as T_Check does and compares the same fields by
// the same prefix rule, printing nothing. The line goes into buf, cut to
// cap - 1 bytes and NUL-terminated.
extern "C" int T_Check_Detail(char *buf, uint32_t cap) {
    Put(buf, cap, "");
    const int handle = Fs_Open_Card();
    if (handle < 0) {
        Put(buf, cap, "the card cannot be opened");
        return -1;
    }
    uint8_t header[CardHeader::kSize];
    const int got = Fs_Read(handle, layout::kCardHeaderSector, 0, header, CardHeader::kSize);
    Fs_Close(handle);
    if (got != static_cast<int>(CardHeader::kSize)) {
        char line[96];
        std::snprintf(line, sizeof line, "the card header (sector %u) cannot be read",
                      static_cast<unsigned>(layout::kCardHeaderSector));
        Put(buf, cap, line);
        return -1;
    }
    const CardHeader h = Decode_Card_Header(header);
    for (int i = 0; i < 4; i++) {
        const Field &f = kFields[i];
        const char *expected = Expected(i + 1);
        const char *on_card = On_Card(h, i + 1);
        const size_t len = Field_Len(expected, f.width);
        if (std::memcmp(on_card, expected, len) == 0) continue;
        Put(buf, cap,
            std::string(f.label) + " " + Quoted(on_card, f.width) + " on the card, " +
                Quoted(expected, f.width) + " in the library");
        return i + 1;
    }
    return 0;
}

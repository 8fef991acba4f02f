/*
 * Builds the card header that marks a card as this unit's and checks the header found on a card
 * against the expected identity. The expected fields sit in the shared IdentityState; the encoder
 * turns them into card bytes, T_Check compares four of them with the card, and T_Check_Read asks
 * for the name alone. A header that passes either check stays in card_header under its mutex,
 * where the Get_Card functions find it, and check_mark records which check passed.
 */
#include "vok/maint/identity.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "vok/card/card_lock.h"
#include "vok/card/io.h"
#include "vok/records/coding.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

constexpr const char *kStarLine = "/**************************************************/";

// A card field as printed with %s (Card_Header_Text), its control bytes
// escaped for the terminal.
std::string Card_Text(const uint8_t (&card_header)[CardHeader::kSize], CardHeaderText field) {
    const std::string raw = Card_Header_Text(card_header, field);
    std::string out(VOK_TERM_TEXT_SIZE(raw.size()), '\0');
    out.resize(vok_term_text(out.data(), out.size(), raw.data(), raw.size(), 0));
    return out;
}

// Prefix test: the card's field starts with the expected text (a field of
// the same width).
template <size_t N>
bool Field_Matches(const char (&expected)[N], const char (&on_card)[N]) {
    // The expected text alone sets how many bytes are compared: for VOK_STORAGE that is 11, and
    // the card's twelfth byte is not looked at. An empty expected field compares zero bytes and
    // matches whatever the card holds.
    return std::memcmp(on_card, expected, Field_Len(expected, N)) == 0;
}

// Whether the identity fields that T_Check compares all match card_header.
bool Header_Matches(const uint8_t (&card_header)[CardHeader::kSize]) {
    const IdentityInfo &id = Identity_State().identity_info;
    const CardHeader h = Decode_Card_Header(card_header);
    // Keep these fields the same as in T_Check's chain: one compared only there could fail on a
    // half-finished format without getting the second read.
    return Field_Matches(id.name, h.name) && Field_Matches(id.company, h.company) &&
           Field_Matches(id.date, h.date) && Field_Matches(id.model, h.model);
}

}  // namespace

int Set_T_Identity(CardHeader record) {
    // Takes no lock, so it has to run before other threads use the identity. Each copy covers the
    // field's full width, padding included, so nothing of a longer earlier text remains.
    IdentityState &identity = Identity_State();
    std::memcpy(identity.identity_info.company, record.company,
                sizeof identity.identity_info.company);
    std::memcpy(identity.identity_info.date, record.date, sizeof identity.identity_info.date);
    std::memcpy(identity.identity_info.version, record.version,
                sizeof identity.identity_info.version);
    std::memcpy(identity.identity_info.model, record.model, sizeof identity.identity_info.model);
    std::memcpy(identity.identity_info.serial, record.serial, sizeof identity.identity_info.serial);
    return 1;
}

void Encode_Unit_Card_Header(uint8_t layout_flag, std::span<uint8_t, CardHeader::kSize> out) {
    IdentityState &identity = Identity_State();
    CardHeader h{};
    std::memcpy(h.name, identity.identity_info.name, sizeof h.name);
    std::memcpy(h.company, identity.identity_info.company, sizeof h.company);
    std::memcpy(h.date, identity.identity_info.date, sizeof h.date);
    std::memcpy(h.version, identity.identity_info.version, sizeof h.version);
    h.layout_flag = layout_flag;
    std::memcpy(h.model, identity.identity_info.model, sizeof h.model);
    std::memcpy(h.serial, identity.identity_info.serial, sizeof h.serial);
    Encode_Card_Header(h, out);
}

// Does not flush. Fs_Format prints the same start line but calls Encode_Unit_Card_Header itself,
// because its header must land last, in a flushed write of its own.
bool Set_T_Check(int handle, uint8_t layout_flag) {
    std::puts("Set_T_Check _start");
    uint8_t bytes[CardHeader::kSize];
    Encode_Unit_Card_Header(layout_flag, bytes);
    return Fs_Write(handle, layout::kCardHeaderSector, 0, bytes, CardHeader::kSize) ==
           static_cast<int>(CardHeader::kSize);
}

namespace {

// Copies one field of the card header T_Check read, whole.
template <size_t N>
bool Copy_Card_Field(char *dest, char (CardHeader::*field)[N]) {
    IdentityState &s = Identity_State();
    MutexLock hold(s.card_header_mutex);
    const CardHeader h = Decode_Card_Header(s.card_header);
    // Copies the full width and adds no NUL: a company that fills its 20 bytes arrives
    // unterminated.
    std::memcpy(dest, h.*field, N);
    return true;
}

}  // namespace

// These four read the copy in memory, not the card. Before a check has read a header that copy is
// zero and the result is still true.
bool Get_Card_Model(char *dest20) { return Copy_Card_Field(dest20, &CardHeader::model); }
bool Get_Card_Company(char *dest20) { return Copy_Card_Field(dest20, &CardHeader::company); }
bool Get_Card_Date(char *dest12) { return Copy_Card_Field(dest12, &CardHeader::date); }
bool Get_Card_Version(char *dest10) { return Copy_Card_Field(dest10, &CardHeader::version); }

}  // namespace vok

using namespace vok;

extern "C" bool T_Check(void) {
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    IdentityState &s = Identity_State();
    // Held until the function returns, even through the wait for another program, so Get_Card
    // calls block meanwhile. The read below goes straight into the shared array, so a header that
    // is then refused stays there for them too.
    MutexLock hold(s.card_header_mutex);
    uint8_t(&card_header)[CardHeader::kSize] = s.card_header;

    int rtn = Fs_Read(handle, layout::kCardHeaderSector, 0, card_header, CardHeader::kSize);
    // A format or partitioning by another program blanks the header before
    // it writes the new one: what counts is the card it leaves, so a header
    // that does not match while the card lock is held elsewhere is read
    // again once the writer is done (or the wait ran out).
    if (rtn == static_cast<int>(CardHeader::kSize) && !Header_Matches(card_header) &&
        Card_Lock_Held_Elsewhere()) {
        Card_Lock_Wait_Free();
        // Repeated once only. The new rtn replaces the first, so a short second read takes the
        // failure branch below.
        rtn = Fs_Read(handle, layout::kCardHeaderSector, 0, card_header, CardHeader::kSize);
    }
    if (rtn != static_cast<int>(CardHeader::kSize)) {
        Fs_Close(handle);
        std::printf(" rtn = %d  \n", rtn);
        std::puts("T_Check fucntion fail ");
        return false;
    }

    const IdentityInfo &id = s.identity_info;
    // Terminated copies for %s: a field filled to its full width, such as a 10-character version,
    // has no NUL of its own.
    std::string name(id.name, Field_Len(id.name, sizeof id.name));
    std::string company(id.company, Field_Len(id.company, sizeof id.company));
    std::string date(id.date, Field_Len(id.date, sizeof id.date));
    std::string version(id.version, Field_Len(id.version, sizeof id.version));
    std::string model(id.model, Field_Len(id.model, sizeof id.model));

    const CardHeader h = Decode_Card_Header(card_header);
    bool ok = true;
    // Only the first difference is printed: with company and date both wrong, the date is not
    // mentioned.
    if (!Field_Matches(id.name, h.name)) {
        std::printf("FAIL  lib name = %s    = %s\n", name.c_str(),
                    Card_Text(card_header, CardHeaderText::kName).c_str());
        ok = false;
    } else if (!Field_Matches(id.company, h.company)) {
        std::printf("FAIL  lib company = %spp    = %spp\n", company.c_str(),
                    Card_Text(card_header, CardHeaderText::kCompany).c_str());
        ok = false;
    } else if (!Field_Matches(id.date, h.date)) {
        std::printf("FAIL  lib date = %sPP    = %sPP\n", date.c_str(),
                    Card_Text(card_header, CardHeaderText::kDate).c_str());
        ok = false;
    } else if (!Field_Matches(id.model, h.model)) {
        std::printf("FAIL  lib model = %s  :    %s\n", model.c_str(),
                    Card_Text(card_header, CardHeaderText::kModel).c_str());
        ok = false;
    }
    if (!ok) {
        Fs_Close(handle);
        std::puts("T_Check fucntion fail ");
        return false;
    }

    std::puts(kStarLine);
    std::printf("VOK_LIB Version = %s  \nVOK_COMPANY = %s \nVOK_DATE = %s\n", version.c_str(),
                company.c_str(), date.c_str());
    std::puts(kStarLine);
    std::printf("Set VOK Version = %s \nCompany = %s \nDate = %s\n",
                Card_Text(card_header, CardHeaderText::kVersion).c_str(),
                Card_Text(card_header, CardHeaderText::kCompany).c_str(),
                Card_Text(card_header, CardHeaderText::kDate).c_str());
    std::puts(kStarLine);
    Fs_Close(handle);
    std::puts("T_Check fucntion ok ");
    // A failed check leaves the mark as it was; a passed one also replaces kCheckMarkRead.
    s.check_mark = kCheckMarkSet;
    return true;
}

namespace {

// One field of the card header as text (up to its first NUL), into a
// NUL-terminated array one byte larger than the field.
template <size_t N>
void Put_Field(char (&dest)[N], const uint8_t *header, CardHeaderText field) {
    const std::string text = Card_Header_Text(
        std::span<const uint8_t, CardHeader::kSize>(header, CardHeader::kSize), field);
    // Leaves room for the NUL: with N = 21, up to 20 characters are kept.
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace

// Returns 1 when the card carries the library name, 0 when it does not, and -1 when the card does
// not open or the header is not read in full. id may be null; otherwise it is cleared first and
// filled only when the result is 1.
extern "C" int T_Check_Read(VOK_CARD_ID *id) {
    if (id != nullptr) *id = VOK_CARD_ID{};
    const int handle = Fs_Open_Card();
    if (handle < 0) return -1;
    IdentityState &s = Identity_State();
    MutexLock hold(s.card_header_mutex);
    // Read into a local buffer, unlike in T_Check, so that a failed read or a foreign name leaves
    // the shared card_header as it was.
    uint8_t bytes[CardHeader::kSize];
    const int rtn = Fs_Read(handle, layout::kCardHeaderSector, 0, bytes, CardHeader::kSize);
    Fs_Close(handle);
    if (rtn != static_cast<int>(CardHeader::kSize)) return -1;
    if (!Field_Matches(s.identity_info.name, Decode_Card_Header(bytes).name)) return 0;
    std::memcpy(s.card_header, bytes, sizeof bytes);
    if (id != nullptr) {
        Put_Field(id->company, bytes, CardHeaderText::kCompany);
        Put_Field(id->date, bytes, CardHeaderText::kDate);
        Put_Field(id->version, bytes, CardHeaderText::kVersion);
        Put_Field(id->model, bytes, CardHeaderText::kModel);
        Put_Field(id->serial, bytes, CardHeaderText::kSerial);
    }
    uint8_t unset = 0;
    // Changes the mark only from 0, in one atomic step, so a kCheckMarkSet from T_Check is not
    // lowered to reading only.
    s.check_mark.compare_exchange_strong(unset, kCheckMarkRead);
    return 1;
}

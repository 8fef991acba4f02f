// Card identity: the unit's expected identity (IdentityInfo), the
// CardHeader writer used by the format, and the check of a card's header.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "vok/base/thread_safety.h"
#include "vok/records/layout.h"

namespace vok {

// The library's built-in name, written into every card header it formats
// and required by every check. Fixed for all builds that share cards.
inline constexpr char kLibraryName[] = "VOK_STORAGE";
static_assert(sizeof(kLibraryName) <= sizeof(CardHeader::name));

// Expected identity of the unit: six NUL-padded fixed-width fields.
struct IdentityInfo {
    char name[12];
    char company[20];
    char date[12];
    char version[10];
    char model[20];
    char serial[10];
};

// The unit's built-in identity, until the settings replace it.
inline constexpr IdentityInfo kBuiltInIdentity = {
    "VOK_STORAGE", "Default_Company", "Default_Day", "Default_V", "Default_Model", "Default_S",
};
static_assert(sizeof(kLibraryName) == sizeof("VOK_STORAGE"));

// 0xA5 once a T_Check has passed; nothing resets it. kCheckMarkRead once
// a T_Check_Read has passed (and no T_Check): reading only, no recording.
inline constexpr uint8_t kCheckMarkSet = 0xA5;
inline constexpr uint8_t kCheckMarkRead = 0x5A;

// The identity's part of the library's state record (vok/state.h).
struct IdentityState {
    IdentityInfo identity_info = kBuiltInIdentity;  // set up before threads
    Mutex card_header_mutex;
    // The CardHeader last read by T_Check, byte for byte; zero until then.
    uint8_t card_header[CardHeader::kSize] GUARDED_BY(card_header_mutex) = {};
    std::atomic<uint8_t> check_mark{0};  // kCheckMarkSet, kCheckMarkRead or 0
};
IdentityState &Identity_State();

// Copies company, date, version, model and serial of record (an identity
// record in the CardHeader layout) into IdentityInfo; name and the layout
// byte are not copied. Returns 1.
int Set_T_Identity(CardHeader record);

// The 85-byte CardHeader of this unit: IdentityInfo's fields and
// layout_flag, in the card's byte layout.
void Encode_Unit_Card_Header(uint8_t layout_flag, std::span<uint8_t, CardHeader::kSize> out);

// Prints "Set_T_Check _start" and writes the 85-byte CardHeader built from
// IdentityInfo and layout_flag at sector 340000 through handle. Returns
// whether all 85 bytes were written.
bool Set_T_Check(int handle, uint8_t layout_flag);

// Copy fixed-width fields of card_header; always true.
bool Get_Card_Model(char *dest20);
bool Get_Card_Company(char *dest20);
bool Get_Card_Date(char *dest12);
bool Get_Card_Version(char *dest10);

}  // namespace vok

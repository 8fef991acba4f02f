// Settings loaded from INI files by vokctl: the unit's identity and the
// capacity ratios of a format.
#pragma once

#include <cstdint>

namespace vok {

// Loads company, date, version, model and serial of section "vok" of
// /root/bbox_base.ini (under the host root) into IdentityInfo. A missing
// file, key, or a value too long for its field leaves that field empty.
void Load_Identity_Settings();

// Reads const, event, park and manual of section "capacity" of path, in
// percent, and stores them in tenths (low 8 bits, then divided by 10).
// Returns 1, or 0 when a key is missing or the 8-bit sum is outside 80..100
// (then prints "Wrong Ratio !!!!!!!!!!!!!"); after 0 the outputs are not
// meaningful.
int Load_Ratio_Settings(const char *path, uint8_t *normal, uint8_t *event, uint8_t *parking,
                        uint8_t *manual);

}  // namespace vok

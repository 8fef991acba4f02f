// Format: lays the VOK structures on a card (Fs_Format, in vok/vok.h) and
// reads the ratios a card was formatted with.
//
// A format writes the CardHeader, the ZoneTable, zeroes the four
// block-index and the four list regions, and starts each zone's GOP chain
// with one header. The zone layout is computed and checked before the first
// card write: a layout that would put zones over the fixed area below
// sector 400000, past the card, or with a stop below its start changes
// nothing on the card, and neither does a /proc/partitions size larger than
// the card device itself. The CardHeader and the ZoneTable are blanked
// first and written last, so a format cut at any point leaves a card that
// T_Check refuses and whose ratios read as unset.
#pragma once

#include <cstdint>

#include "vok/card/card_size.h"
#include "vok/records/layout.h"
#include "vok/regions/zones.h"

namespace vok {

// Size of the card in 1 KiB blocks from the mmcblk0 line of
// /proc/partitions (under the host root); 0 when it is not found. Prints
// "   d_size = %d\n" with twice the result.
uint64_t Get_Disk_Size();  // Read_Disk_Size (vok/card/card_size.h) with its line

// Computes the layout from the ratios, the flag and Get_Disk_Size, prints
// the size and bound lines, sets zone_start[0..3] and writes the 48-byte
// ZoneTable at sector 340001 through handle. A refused layout prints its
// error line, touches neither zone_start nor the card, and returns false.
// Returns whether the ZoneTable was written.
bool Set_Zone_Table(int handle, uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
                    uint8_t layout_flag);

// Zeroes the four block-index regions (Clear_Block_Zone, 40 writes) or the
// four list regions (Clear_List_Zone, 400 writes), 100 sectors per write,
// the regions interleaved step by step. Stops at the first write that does
// not move all 51,200 bytes. Returns whether all were zeroed.
bool Clear_Block_Zone(int handle);
bool Clear_List_Zone(int handle);

// Makes T_ENC[mode].my_gop the empty chain header of a zone starting at
// start (start code 0xA5A5A500, p_pos 0, c_pos = n_pos = start, wrap, list
// and data_size 0; the other bytes kept) and writes its 48 bytes at sector
// start. Returns whether they were written; false, touching nothing, for a
// mode above 3.
bool Init_Start_Gop(int handle, uint8_t mode, uint32_t start);

// Reads the card's ZoneTable. When its magic is right, the four ratio bytes
// go to the outputs (zone order event, normal, parking, manual); otherwise
// the outputs stay untouched. Returns whether the ZoneTable sector could be
// read, true also without magic.
bool Get_Zone_Ratio(uint8_t *event, uint8_t *normal, uint8_t *parking, uint8_t *manual);

}  // namespace vok

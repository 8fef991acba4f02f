// Sector I/O: every card transfer of the library passes through here.
//
// A transfer is one seek to sector * 512 + offset and one read or write
// through the card backend (card.h). Any failed or short transfer sets the
// sticky io_error flag, which nothing clears.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "vok/base/thread_safety.h"
#include "vok/card/card.h"

namespace vok {

// Opens the card device at path read-write. Returns a handle > 0, or a
// negative value; prints nothing.
int Fs_Open(const char *path);

// Opens the card of the process (Card_Device_Path): the system's card
// device, or the card named by Set_Card_Path.
int Fs_Open_Card();

// The path every card access of the process opens: the one Set_Card_Path
// named, else /dev/mmcblk0 under the host root.
std::string Card_Device_Path();

// True once Set_Card_Path named the card: it is then opened read-only and
// every write, flush and partition-table re-read fails as a failed
// transfer does, without reaching the backend.
bool Card_Read_Only();

// The size of the card Set_Card_Path named, in KiB (its bytes / 1024, as
// the device or the image file tells it); 0 when no card was named or its
// size cannot be had.
uint64_t Named_Card_Kib();

// Forgets the card Set_Card_Path named (the system's card device again,
// opened read-write). For tests that name cards one after another.
void Clear_Card_Path();

// Closes handle unless it is 0 (no handle). Always returns true.
bool Fs_Close(int handle);

// Writes length bytes at sector * 512 + offset. Returns length, or 0 on any
// failure (seek failure prints "Fs_Write lseek64 error "). A length of 0
// returns 0 and leaves io_error alone.
int Fs_Write(int handle, uint64_t sector, uint64_t offset, const void *data, int length);

// Reads length bytes at sector * 512 + offset; as Fs_Write otherwise.
int Fs_Read(int handle, uint64_t sector, uint64_t offset, void *buf, int length);

// Reads length bytes from the start of sector, as one transfer, for a
// caller that reads ahead of its need: a failed or short transfer returns
// 0 and neither sets io_error nor prints. The caller then reads what it
// needs with Fs_Read, sector by sector, so that a failure is reported
// exactly where a read of that sector alone would have met it.
int Fs_Read_Ahead(int handle, uint64_t sector, void *buf, int length);

// Tells the card backend that bytes [sector * 512, + bytes) are about to
// be read (CardOps::will_need), so that the card reads them while the
// caller does other work; the read that follows is made as usual. Moves
// no data, never counts as a transfer, never sets io_error and prints
// nothing. True when the backend took the hint; false for handle 0 or
// below, no bytes, or a backend without read-ahead.
bool Fs_Will_Need(int handle, uint64_t sector, uint64_t bytes);

// True when Fs_Write at offset 0 of sector moved all length bytes.
bool Fs_Write_Ok(int handle, uint32_t sector, const void *data, int length);

// Writes 48 zero bytes at offset 0 of sector (ends a GOP chain there).
bool Clear_Next_Gop(int handle, uint32_t sector);

// Makes the card's written data durable (fdatasync of the card handle).
bool Fs_Flush(int handle);

// The card lock of the backend (CardOps::try_lock, unlock); see card_lock.h.
// A lock taken is given up through the backend that took it (*owner).
int Card_Try_Lock(const char *path, const CardOps **owner);
void Card_Unlock(int lock, const CardOps *owner);

// Machine-wide sync; used only around the partition-table re-read.
void Fs_Sync_All();

// Block-device queries of the card backend; 0 on success, -1 otherwise.
int Fs_Sector_Size(int handle, int *out);
int Fs_Size_Sectors(int handle, unsigned long *out);
int Fs_Geometry(int handle, CardGeometry *out);
int Fs_Reread_Partitions(int handle);

// The sector I/O's part of the library's state record (vok/state.h).
inline constexpr size_t kCardPathBytes = 4096;
struct CardIoState {
    // Sticky, set by any failed transfer.
    std::atomic<uint8_t> io_error{0};
    // The card backend every transfer goes through; null: the Linux one
    // (so that the record needs no code to start: see vok/state.h).
    const CardOps *ops = nullptr;
    // The card Set_Card_Path named: its path, NUL-terminated; empty while
    // the system's card device is the card.
    Mutex path_mutex;
    std::array<char, kCardPathBytes> path GUARDED_BY(path_mutex){};
    std::atomic<bool> read_only{false};
};
CardIoState &Card_Io_State();

}  // namespace vok

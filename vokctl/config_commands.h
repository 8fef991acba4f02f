// Host-file side of the configuration commands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vokctl {

// Largest host file accepted as a configuration blob.
inline constexpr size_t kConfigFileMax = 1023;

// Reads up to max bytes of the file at path into buf (binary).
// Requires: buf holds max bytes. Returns the bytes read; 0 when the file
// cannot be opened.
size_t Load_Host_File(uint8_t *buf, size_t max, const char *path);

// Creates or truncates the file at path and writes count bytes of data.
// Returns true when the file was opened and every byte written and closed.
bool Save_Host_File(const char *path, const uint8_t *data, size_t count);

// Loads the host file at path (at most 2048 bytes), prints
// "Read INI Size = %d" and hands files of 1 to 1023 bytes to WriteVOKConfig.
// Returns true when the file was handed over; false for an empty, missing
// or larger file, which leaves the card untouched.
bool Import_Config_File(const char *path);

}  // namespace vokctl

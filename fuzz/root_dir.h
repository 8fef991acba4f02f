// A private host root for the text-parser targets: a temporary folder that
// VOK_ROOT points at, made once per process and removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vok::fuzz {

// The folder (made with its proc/ and root/ subfolders on first use).
const std::string &Fuzz_Root();

// Writes size bytes of data to rel under the root. False when it failed.
bool Write_Root_File(const char *rel, const uint8_t *data, size_t size);

}  // namespace vok::fuzz

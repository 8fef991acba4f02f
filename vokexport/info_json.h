// info.json, the export's own account of a file: its list entry field by
// field and what was exported, written with the tools' JSON writer.
#pragma once

#include <cstdint>

#include "job.h"
#include "json_writer.h"

namespace vokexport {

// Every field of the entry as members of the object w has open.
void Entry_Members(JsonWriter &w, const FileEntry &e);

// Writes info.json of the job into its folder: the stream, the list slot
// (null when not known), the entry, and what the export wrote and found;
// counts_match_entry is null unless the counts were checked.
void Write_Info(Job &j, uint8_t mode, long slot, bool counts_checked, bool counts_match);

}  // namespace vokexport

/*
 * VOK storage library: the recorder application's interface.
 *
 * Compiles as C11 and as C++. Every operation works on the card device
 * /dev/mmcblk0 (under $VOK_ROOT when that is set) and keeps its state in
 * process-wide records: one recorder per process, no handles. Modes name
 * the four streams: 0 event, 1 normal, 2 parking, 3 manual.
 *
 * Call order. T_Check once (T_Start, T_Stop, T_PB_Seek and T_PB_Stop need
 * a passed check); T_Init once; then per file, one file at a time across
 * all streams (the file being recorded is one record of the library):
 * Set_File_Info, T_Start, T_Enc for every packet, T_Stop. Between files:
 * Get_Zone_Usage, Delete_File, the listing, lookup, file information and
 * playback. At the end Free_T_Edata. The card maintenance functions are
 * the maintenance tool's; a process that records does not call them.
 *
 * Reports. Results and lines printed on standard output, as each function
 * below says. Every card transfer that fails or comes short also sets the
 * I/O error flag (Get_Io_Error), also where the result does not show it;
 * a transfer whose seek fails prints "Fs_Read lseek64 error " or
 * "Fs_Write lseek64 error ".
 *
 * Threads. T_Edata is the one GOP buffer of the four streams, playback,
 * the file information read and the recovery:
 *  - T_Enc, T_PB_Init, T_PB_Seek, T_PB_Read, T_PB_Stop, Get_File_Info and
 *    Get_File_Info_By_Slot (after their lookup), and the recovery inside
 *    T_Init hold the engine's busy flag for their whole call, so they take
 *    turns. Whichever takes T_Edata from a recording stream first writes
 *    the GOP that stream has waiting in it, so no packet is lost and no
 *    GOP mixes two users.
 *  - Get_File_List, Read_File_List, Find_File_Entry, Find_File_Start and
 *    Read_File_Entry read the card through handles of their own and run
 *    beside all of the above; they take turns among themselves through a
 *    reader mutex. Get_File_List and Read_File_List are a pair: the figures
 *    of one pass to the other, so one listing thread uses them.
 *  - T_Start waits for T_Init, possibly on another thread, to hand its
 *    stream over (see T_Start).
 *  - The T_Reader_* functions work on the caller's own handles, each with
 *    its own card handle and buffer, and take no lock: any number run at
 *    once beside all of the above (see "Readers with their own state").
 *  - T_Check, T_Check_Detail, T_Card_Busy and Get_Io_Error may be called
 *    from any thread at any time.
 *  - T_Start (once its stream is handed over), T_Stop and Get_Zone_Usage
 *    hold the busy flag too: a reader may write the GOP a stream has
 *    waiting at any time.
 *  - Set_File_Info, T_Start, T_Stop, Delete_File and Get_Zone_Usage belong
 *    to the thread that records; Free_T_Edata holds the busy flag like
 *    T_Enc, and a playback after it fails until T_PB_Init; the card
 *    maintenance functions run with nothing else of the library under way
 *    in the process.
 *
 * Other programs. T_Init with count > 0 takes the card lock and holds it
 * until the process ends, against other programs that write the card (a
 * second recorder, vokctl's format, partitioning and configuration
 * writes); programs that only read take no lock. The lock is the card's
 * whatever path reaches it: a block device's by its device number (every
 * node, symbolic link and /dev/disk/by-* alias of it), a card image's by
 * its inode (every hard or symbolic link to it). A loop device and the
 * image behind it are different cards to the kernel; the lock of a loop
 * device takes its image's lock as well, so the two meet. See
 * vok/card/card_lock.h and the README, "Programs on one card".
 */
#ifndef VOK_VOK_H
#define VOK_VOK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Media information of the next file, handed to Set_File_Info. */
typedef struct F_INFO {
    uint8_t text_len; /* bytes used in text, at most 128 */
    uint8_t info1;
    uint8_t info2;
    uint8_t frame_rate[16]; /* per track; entries 0 and 1 are stored */
    uint16_t param1[16];    /* per track; entries 0 and 1 are stored */
    uint16_t param2[16];    /* per track; entries 0 and 1 are stored */
    char text[128];
} F_INFO;

/* Summary of one listed file. */
typedef struct ListItem {
    uint32_t total_size; /* bytes of tracks 0 and 1, 20 per packet included */
    uint32_t duration;   /* track-0 frames / track-0 frame rate; 0 at rate 0 */
} ListItem;

/* The card */

/* Names the card for the rest of the process: every later card access
 * opens path (a block device such as /dev/sdb, or a card image file)
 * instead of /dev/mmcblk0 under $VOK_ROOT, and opens it read-only. From
 * then on nothing is written to the card: every function that would write
 * it (recording, deleting, configuration writes, format, partitioning)
 * fails as on a failed transfer (the I/O error flag set, the function's
 * failure result), and a flush fails likewise. The card's size is the
 * device's own (or the image file's length) instead of the mmcblk0 line
 * of /proc/partitions. Call it before any other function of the library,
 * on one thread. Returns 0; -1 with nothing changed for a null or empty
 * path, or one of 4096 bytes or more. Prints nothing. */
int Set_Card_Path(const char *path);

/* The unit identity a card's header carries, each field as text up to its
 * first NUL byte (at most the field's width), NUL-terminated. The bytes
 * are the card's: escape them before they reach a terminal. */
typedef struct VOK_CARD_ID {
    char company[21];
    char date[13];
    char version[11];
    char model[21];
    char serial[11];
} VOK_CARD_ID;

/* The check of a card that is only to be read: reads the card's header
 * (85 bytes at sector 340000) and requires only the library's name in it;
 * the unit's company, date, model, version and serial may be any. Returns
 * 1 when the name matches, with the card's identity in *id (when id is
 * not null): playback (T_PB_Seek, T_PB_Read, T_PB_Stop) and the file
 * information may then read the card, but T_Start and T_Stop still need a
 * passed T_Check. 0 when the header was read and carries another name (no
 * card of this library: blank, or never formatted by it); -1 when the
 * card cannot be opened or its header read (a failed read sets the I/O
 * error flag). On 0 and -1 *id is all zero. Does not wait for another
 * program's format. Prints nothing. */
int T_Check_Read(VOK_CARD_ID *id);

/* Card identity */

/* Reads the card's header (85 bytes at sector 340000) and compares name,
 * company, date and model, in that order, with the library's identity:
 * each card field must begin with the library's text. A header that does
 * not match while another program holds the card lock (a format under way)
 * is read again once that program is done, or after 5 s of waiting.
 * True on a match: prints the library's and the card's version, company
 * and date between star lines and "T_Check fucntion ok ", and sets the
 * check mark (nothing clears it). False: the card cannot be opened
 * (nothing printed); the header cannot be read (" rtn = N  ", then
 * "T_Check fucntion fail "); a field differs ("FAIL  lib <field> = ..."
 * for the first one, then "T_Check fucntion fail "). */
bool T_Check(void);
/* Why the card fails T_Check, printing nothing: reads the card's header
 * again and writes one line into buf (cut to cap - 1 bytes, always
 * NUL-terminated when cap > 0; a null buf gets nothing) naming the
 * first field T_Check compares that differs, with the card's text and the
 * library's, e.g.
 *   company "Other" on the card, "Default_Company" in the library
 * Returns that field: 1 name, 2 company, 3 date, 4 model; 0 when all four
 * match (buf empty); -1 when the card cannot be opened or its header
 * read (buf says which; a failed read sets the I/O error flag). It does
 * not wait for another program's format as T_Check does, and sets no
 * check mark. */
int T_Check_Detail(char *buf, uint32_t cap);

/* Card layout */

/* Loads the card's ZoneTable (48 bytes at sector 340001) and checks it,
 * printing nothing and changing nothing: the magic 0xabcdabcd; each zone
 * (event, normal, parking, manual) starting at or above sector 400000 and
 * at or below its stop, and ending at or before the card's end (its size
 * from the mmcblk0 line of /proc/partitions, when that is there); no two
 * zones sharing a sector. Returns 0 when the table passes (buf empty).
 * A table that fails writes one line into buf (cut to cap - 1 bytes,
 * always NUL-terminated when cap > 0; a null buf gets nothing) naming the
 * damage and the fix, e.g.
 *   ZoneTable damaged: its magic is 0x00000000, not 0xabcdabcd; read by
 *   the zones of the card's size and ratios; export what can be read, then
 *   run vokctl format
 * and returns 1 when the zones that its stored ratios give on the card's
 * size (laid out as a format does) pass the same check: the listing,
 * lookup, file information and playback then read by those zones; or 2
 * when no zones can stand in for it: the readers then find no files.
 * -1 when the card cannot be opened or the table read (buf says which).
 * A recorder start (T_Init with count > 0) refuses a table that fails. */
int Check_Zone_Table(char *buf, uint32_t cap);

/* Recording */

/* Starts the engine: prints three banner lines, then opens streams 0 to
 * count - 1 (a stream opened by an earlier T_Init keeps its handle and
 * state), finds where each goes on recording (the position search, which
 * also reloads the zone bounds from the card), creates T_Edata (or grows
 * it to size; a smaller size only lowers the limit) and opens the
 * recovery's handle. size is the GOP limit: the most packet bytes one GOP
 * holds, and the largest packet T_Enc takes. With recover != 0 the newest
 * file of each opened stream whose entry has a start position but no
 * track-0 frames or bytes (cut off before T_Stop) is recounted from its
 * GOPs (60 at most) and its counts written back; a stream without such a
 * file prints " mode = N No recovry  Complete File".
 * Refused with a line and false, before anything changes: count above 4
 * ("T_Init: count N refused: there are 4 streams"); size outside 524,288
 * to 5,119,932
 * ("T_Init: size N refused: a GOP holds 524288 to 5119932 bytes").
 * With count > 0, once it holds the card lock, a ZoneTable that fails
 * Check_Zone_Table (see there) prints
 * "T_Init: refused, nothing recorded: " and Check_Zone_Table's line, and
 * gives false with nothing written and no stream positioned.
 * With count > 0 it takes the card lock; while another program holds it
 * past a 5 s wait it prints
 * "T_Init: the card is in use by another program (...)" and returns false
 * with nothing written.
 * False without a line when T_Edata cannot be had, the card cannot be
 * opened, or the recovery cannot read or write back an entry. True
 * otherwise, also when a stream's position search failed (T_Start on it
 * then says so). The positions are handed to T_Start when T_Init returns,
 * whatever it returns; streams 0 to count - 1 that it did not position
 * (the card in use, a handle that could not be opened) are marked as
 * without a position, so that a waiting T_Start gives up. */
bool T_Init(uint32_t count, int recover, uint32_t size);
/* True when another program holds the card lock now: a recorder whose
 * engine start opened streams, or a format, partitioning or configuration
 * write. Such a program may write the card; a T_Init that opens streams
 * waits for it a bounded time and then fails. Writes nothing and never
 * waits; this process's own lock does not count.
 * False also when there is no card device. */
bool T_Card_Busy(void);
/* Keeps info for the entry of the next T_Start: text_len (above 128 counts
 * as 128), info1, info2, frame_rate, param1 and param2, and text_len bytes
 * of text. Prints "Set_File_Info(F_INFO f_info)". */
void Set_File_Info(F_INFO info);
/* Begins a file on stream mode: a new start code, and a file entry with
 * name (cut to 39 characters), Set_File_Info's fields, the stream's
 * writing position and the time, written to the next slot of the stream's
 * list ring, flushed and read back. Prints "T_Start start ", and on the way
 * "name = <name> " and " my_gop.list = N".
 * Waits (polling every microsecond) until T_Init has handed the stream
 * over; on a stream that no T_Init was asked to start (T_Init not called
 * or refused for its arguments, or mode not below its count) it keeps
 * waiting.
 * True when the entry is on the card. False: mode above 3 or a null name
 * ("T_Start: no stream N"); the stream's search ended without a position
 * ("T_Start: stream N has no position on the card"); no passed T_Check
 * ("Failed T_Check( ) function ()"); the entry's write, flush or read-back
 * failed (the file count does not advance). */
bool T_Start(uint8_t mode, const char *name);
/* Ends the file T_Start began: stores the end marker through T_Enc (it
 * closes the file's last GOP and then waits in T_Edata for the next GOP
 * write), and when the file had G-sensor records the 524,288-byte
 * G-sensor block as one packet and another end marker; then writes the
 * entry again with the counts, the GPS record, the G-sensor and user-data
 * positions, and name when name is not null and does not begin with ' '
 * (else T_Start's name stays), flushed and read back.
 * True when the entry is on the card; true, doing nothing, for a mode
 * above 3; true, printing "start tt = 0", when no file was ever started.
 * False: no passed T_Check ("Failed T_Check( ) function ()"), or the entry
 * could not be stored. A failed store of a marker or of the block does not
 * change the result. */
bool T_Stop(uint8_t mode, const char *name);
/* Marks as deleted ('D' over the first byte of its name) the entry in the
 * lowest slot of stream mode's list ring (all 10,000 slots, live or not;
 * a slot that cannot be read is passed over) whose name begins with name.
 * True only when the mark reached the card (written and flushed). False:
 * mode above 3, a null name, a name of more than 40 characters, the card
 * cannot be opened, no such entry, or the mark's write failed. Prints
 * nothing. Takes no lock: it reads and writes only the card. */
bool Delete_File(uint8_t mode, const char *name);
/* Stores one packet of stream mode in T_Edata (a 20-byte header with
 * f_type, p_type, track, length, aux1 and aux2, then the data; reserved is
 * not used); it reaches the card with its GOP. The GOP being assembled is
 * written before the packet, and gets its aux2, when the packet is
 *  - a control packet: f_type 0 with p_type 0 (the end marker) or 4 (user
 *    data, whose GOP the entry then points to);
 *  - a key frame (f_type 2, p_type 1) of track 0 or 1 whose track had one
 *    since the last GOP end by a key frame or control packet (the key
 *    frame that made that end counts; after T_Start each track counts one);
 *  - too large for the GOP's room ("T_ENC[mode].size  = N  ").
 * On tracks 0..15, f_type 1 and 2 add 20 + length to the entry's bytes of
 * the track, f_type 2 also a frame. The file's first track-2 packet is its
 * GPS record (128 bytes kept); 15-byte track-3 packets are G-sensor
 * records, the first 34,952 kept in the block.
 * Refused with a line, nothing stored, false: a mode above 3, a stream
 * T_Init has not opened, or no T_Edata ("T_Enc: stream N is not
 * started"); length above the GOP limit or null data with a length
 * ("T_Enc: packet of N bytes refused (GOP limit M)"). False without a line
 * when a GOP write fails (another stream's waiting GOP, or this one's):
 * the packet is not stored and the GOP stays waiting. True otherwise. */
bool T_Enc(uint8_t mode, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
           const uint8_t *data, uint32_t reserved, uint32_t aux1, uint32_t aux2);
/* Zone figures of stream mode in KiB (two sectors each), from the zone
 * bounds last read from the card and the stream's writing position:
 * total the zone's size; used the part from the zone start to the writing
 * position, or, once the stream has wrapped, the zone less 100,000 KiB.
 * A null output is skipped; a mode above 3 leaves both untouched. The
 * figures mean something once T_Init has positioned the stream. Holds the
 * engine's busy flag while it reads the recording state. Prints nothing. */
void Get_Zone_Usage(uint8_t mode, uint32_t *total, uint32_t *used);
/* Releases T_Edata after writing the GOP a stream has waiting in it (the
 * last file's end marker); prints "free(T_Edata) " when it existed. When
 * that write fails, the waiting packets are lost. Always true. A later
 * T_Init or T_PB_Init creates T_Edata again; T_Enc refuses until then.
 * Holds the engine's busy flag for the whole call. */
bool Free_T_Edata(void);
/* The I/O error flag: 0 until a card transfer of the library fails or
 * comes short, then 1 for the rest of the process (nothing clears it). */
uint8_t Get_Io_Error(void);

/* Listing and lookup
 *
 * These find the stream's file count and live window through the position
 * search, which also reloads the zone bounds from the card; a header it
 * cannot read prints "  121 rtn  last_Pos =  N". An entry is the 512-byte
 * ListEntry as the card holds it (layout: vok/records/records.h). A card that
 * cannot be opened gives 0. */

/* Counts the listed files of stream mode, newest first: the entries whose
 * name follows the stream's pattern (first letter E event, R normal, P
 * parking, M manual; '_' at byte 5, 3, 4 or 6 and 9 bytes further) and
 * whose file is still on the card: its first GOP lies at the entry's start
 * position with the entry's start code and file number, or it is the
 * newest file and starts where the stream records next (no GOP yet). The
 * newest file is the one the entries bear out: a file count on the card
 * that says fewer or more files than the entries show does not hide one.
 * An entry whose file is not on the card is passed over (it recorded no
 * GOP, or it is damaged: at most 16 of these); two in a row that lie
 * outside the zone's live window (the part not yet recorded over) or out
 * of recording order were recorded over, as were all older ones, and end
 * the count. At most 500; other names (deleted entries among them) are
 * passed over. Keeps the figures for the next Read_File_List. Returns the
 * count; 0 for a mode above 3 or a stream without files. */
uint32_t Get_File_List(uint8_t mode);
/* The rows of the listing the last Get_File_List counted; call it next,
 * with the same mode and n at most that count. names, items and slots
 * hold n rows each. From the newest entry back, every entry with a start
 * position that the count did not pass over (the files it counted, and
 * deleted entries and other names too) gives a row: its 40 name bytes as
 * stored, its ListItem and its slot; at most n rows. Returns the rows
 * filled. 0, nothing filled: no figures (no Get_File_List, already read,
 * or it found no live window or no files), n of 0, a null array. Uses the
 * figures up: a second call returns 0. */
uint32_t Read_File_List(uint8_t mode, uint32_t n, char (*names)[40], ListItem *items,
                        uint32_t *slots);
/* Results of Find_File_Entry. */
enum {
    VOK_FILE_NOT_FOUND = 0,
    VOK_FILE_ON_CARD = 1,
    VOK_FILE_RECORDED_OVER = 2 /* the entry is found, its recording is not */
};
/* Looks for the newest entry of stream mode whose name begins with name
 * (through all 10,000 slots of the stream's list ring, whatever file count
 * the card shows; a deleted entry's name begins with 'D'; a name of more
 * than 40 characters matches none), reads it into entry (512 bytes) and
 * tells what the card holds at its start:
 *  VOK_FILE_ON_CARD (1): the file's first GOP lies at its start position
 *   with its start code and file number, or it is the stream's newest file
 *   and starts where the stream records next (it has no GOP yet), or that
 *   GOP's header could not be read (the I/O error flag shows it); also
 *   when the read of the whole entry fails;
 *  VOK_FILE_RECORDED_OVER (2): anything else lies there (another file's
 *   GOP, older data, a blank, a position outside the zone): the ring has
 *   recorded over the file (or the card is damaged there); entry still
 *   holds what the file recorded, but none of its data is on the card;
 *  VOK_FILE_NOT_FOUND (0): no such entry, a null argument or a mode above
 *   3. */
int8_t Find_File_Entry(uint8_t mode, const char *name, uint8_t *entry);
/* As Find_File_Entry, but returns the entry's start position (where
 * T_PB_Seek goes) when the file is on the card; 0 when not found, recorded
 * over, or for a null name. */
uint32_t Find_File_Start(uint8_t mode, const char *name);
/* The listing's row of the file named name (its whole name, under 40
 * characters) in stream mode, found without the zone position search:
 * when it is in the rows Get_File_List and Read_File_List would give, the
 * first of them with that name, entry gets its 512 bytes and *slot its
 * list slot, and the result is 1. 0, nothing promised in entry or *slot,
 * when that cannot be told so cheaply: the file is not listed, or an entry
 * of the stream newer than it does not have its first GOP as its own (a
 * damaged card, a file recorded over, the newest file before its first
 * GOP), or a read failed (it sets the I/O error flag), or an
 * argument is null or mode above 3; the caller then lists. Reads the
 * block index, a few entries and headers past its newest candidate's
 * count, and then an entry and a header per file newer than the one
 * named. Like Find_File_Entry, through a handle of its own. */
int8_t Find_Listed_File(uint8_t mode, const char *name, uint8_t *entry, uint32_t *slot);
/* Reads the entry in list slot slot of stream mode into entry (512
 * bytes). 1 whenever entry is not null and the card opens, also when the
 * read fails (the I/O error flag shows it) or mode is above 3 or slot
 * above 9999 (nothing read, entry untouched); 0 otherwise. */
int8_t Read_File_Entry(uint8_t mode, uint32_t slot, uint8_t *entry);

/* File information: the stored media information, frame counts, first GPS
 * record (128 bytes into d_gps, may be null), G-sensor block (written to
 * /mnt/mmc/gsensor.bin) and user data (at most user_cap bytes into user)
 * of the newest file whose name begins with name (Find_File_Entry), or of
 * a list slot (Read_File_Entry) of the stream that name's first letter
 * selects (R normal, P parking, M manual, any other event). size[0] and
 * size[1] both get the file's track-0 byte count. info gets info1, info2,
 * text_len, frame_rate, param1 and param2 of tracks 0 and 1, and text_len
 * bytes of text; the rest of info stays. A null output is skipped; no file
 * found, and by name a file recorded over (Find_File_Entry's
 * VOK_FILE_RECORDED_OVER: none of it is on the card), reads as an all-zero
 * entry. The block and the user data are taken only from a GOP that
 * carries the entry's start code: where the ring has recorded over them,
 * gsensor.bin stays empty and user untouched. Prints, for a GPS record with a null
 * d_gps, " d_gps pointer is null or  sizse != 68 "; for a file without
 * user data " user data size = 0"; when gsensor.bin cannot be created
 * " Gsensor file open \t Fail " (with a tab).
 * After the lookup it works as playback does (T_PB_Init, then a seek and a
 * read for the block and for the user data) under the busy flag: the
 * recorder's waiting GOP is written first, a playback under way is moved
 * to what it reads (seek again), and the block and user data need a passed
 * T_Check (else "Failed T_Check( ) function ()", gsensor.bin stays empty
 * and user untouched). */
void Get_File_Info(const char *name, F_INFO *info, uint16_t *frame0, uint16_t *frame1,
                   uint8_t *d_gps, uint8_t *user, uint32_t user_cap, uint32_t size[2]);
void Get_File_Info_By_Slot(const char *name, uint32_t slot, F_INFO *info, uint16_t *frame0,
                           uint16_t *frame1, uint8_t *d_gps, uint8_t *user, uint32_t user_cap,
                           uint32_t size[2]);

/* Playback: one record at a time, packet by packet from the card. */

/* Opens the playback handle (once for the process) and prepares T_Edata:
 * created when missing, taken from the recorder (its waiting GOP written
 * first, never thrown away) and cleared. 1 when ready; 0 when the card
 * cannot be opened, T_Edata cannot be had or the recorder's waiting GOP
 * cannot be written (T_Edata then left as it was). Prints nothing. */
int8_t T_PB_Init(void);
/* Positions playback at the GOP whose header lies at sector pos (a file's
 * start position, Find_File_Start); mode is only remembered. 1 when the
 * header was read. 0 before T_PB_Init, without T_Edata, for pos 0, when
 * the read fails, or without a passed T_Check
 * ("Failed T_Check( ) function ()"). */
int8_t T_PB_Seek(uint8_t mode, uint32_t pos);
/* Hands out the next packet of the record: 0 a step done (packet delivered,
 * packet passed over with the placeholder values, or GOP ended), 2 end of
 * record, 3 failed read, no handle or no T_Edata. *size is the capacity of
 * buf on entry and the payload bytes delivered on return; a packet is
 * copied only when its length is below that capacity, else track 4,
 * f_type 5, p_type 3 and aux1 0 stand for it. Outputs this call does not
 * set keep their values, except *size.
 * The record ends at the chain's end ("1 end of record"), at a sector
 * without a header that continues the chain or at a link back into what
 * was walked ("2 end of record"), or from the sixth GOP on at a GOP of
 * another file (" T_DEC.file_code = 0x..., ..."). A GOP too large for
 * T_Edata or holding an invalid packet is passed over
 * (" packet skip next = N  "), as is the rest of a GOP behind a packet
 * header with another marker, a length of 0 or a payload that runs past
 * the GOP (T_PB_Passed_Over counts them). Prints " PB file = 0x... " at the
 * record's
 * first packet; for a failed read "else  = N" (header) or
 * " my_Gop data read  rtn = 0" (data). Takes T_Edata from the recorder
 * (its waiting GOP written first; 3 when that fails). */
int T_PB_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size, uint8_t *buf,
              uint32_t *aux1);
/* What the playback since the last T_PB_Seek passed over as damaged: a GOP
 * too large for T_Edata, and a packet header with another marker than
 * 0xDCDCDCDC, a length of 0, an f_type or p_type above 5 or a track above 4,
 * or a payload that runs past its GOP, or bytes too few for a header after
 * the GOP's last packet (each with the rest of its GOP). A packet too large
 * for the caller's buffer is not counted (the placeholder values show it).
 * A whole recording as the recorder wrote it gives 0. Prints nothing. */
uint32_t T_PB_Passed_Over(void);
/* Ends playback: the next playback needs a seek; the handle stays open.
 * 1, printing " ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ "; 0 without a passed
 * T_Check ("Failed T_Check( ) function ()"). */
int8_t T_PB_Stop(void);

/* Readers with their own state
 *
 * A T_Reader is one walk along one file's GOPs, with its own card handle,
 * its own GOP buffer and its own position: any number of readers, on any
 * threads, run at once beside each other, the recorder and the playback
 * above, without waiting on one another. Each call loads one whole GOP
 * from the card (T_Reader_Next_Gop) and then hands out its packets as
 * pointers into that GOP's bytes (T_Reader_Next_Packet), copying nothing.
 * The walk keeps the playback's rules: it ends at the chain's end, at a
 * sector without a header that continues the chain, at a link back into
 * what was walked (so no chain on the card walks forever), and from the
 * sixth GOP on at a GOP of another file; a GOP too large for the buffer and
 * a damaged packet are passed over with the rest of their GOP and counted
 * (T_Reader_Passed_Over). Nothing on the card makes it read or hand out
 * bytes outside its buffer. It prints nothing.
 *
 * The caller owns the T_Reader record (on its stack, in its own records);
 * the library keeps nothing of it. A handle that is all zero, or whose
 * bytes were never set, is closed. A handle is used by one thread at a
 * time; different handles need no care.
 *
 * A file being recorded. The recorder writes a GOP's packets before the
 * header that links them into the chain, and keeps the GOP it assembles
 * in T_Edata until its end: a reader sees the file up to the newest GOP on
 * the card and never the one waiting in T_Edata. Where such a walk ends at
 * the chain's end, a later T_Reader_Next_Gop looks at the same place again
 * and goes on with the GOPs written since. The readers take no busy flag
 * and touch no state of the recorder: they read only the card, through
 * handles of their own, and the lookup by name (Find_File_Entry). A reader
 * that falls a whole zone behind a recording stream (the ring writes over
 * the GOPs it is about to read) ends its walk there.
 *
 * The buffer. The handle allocates its own (room for the largest GOP a
 * card holds and 64 KiB read ahead; only the bytes a GOP uses become
 * resident), or uses one the caller gives (T_Reader_Use_Buffer). A GOP is
 * read in one transfer together with the first bytes of the GOP behind it,
 * which the next load then needs not read again. */
typedef struct T_Reader {
    uint64_t state[40]; /* the reader's own; no field is for the caller */
} T_Reader;

/* One packet of the loaded GOP. data points at its length payload bytes
 * inside the reader's buffer; valid until the next T_Reader_Next_Gop,
 * T_Reader_Open, T_Reader_Open_At, T_Reader_Use_Buffer or T_Reader_Close
 * on the same handle. */
typedef struct T_Packet {
    uint8_t track;
    uint8_t f_type;
    uint8_t p_type;
    uint32_t length;
    uint32_t aux1;
    uint32_t aux2;
    const uint8_t *data;
} T_Packet;

/* Results of T_Reader_Next_Gop and T_Reader_Next_Packet. */
enum {
    VOK_READER_OK = 0,       /* a GOP loaded, a packet handed out */
    VOK_READER_GOP_DONE = 1, /* T_Reader_Next_Packet: no more packets in this GOP */
    VOK_READER_END = 2,      /* end of record */
    VOK_READER_FAILED = 3    /* a card read failed, or the handle is not open */
};

/* Opens r on the newest file of stream mode whose name begins with name,
 * found as Find_File_Entry finds it, positioned in front of its first GOP.
 * Returns VOK_FILE_ON_CARD (1) when open; VOK_FILE_NOT_FOUND (0) or
 * VOK_FILE_RECORDED_OVER (2) as Find_File_Entry, with r closed; -1, with r
 * closed, for a null r, when the card has not passed T_Check (looked at
 * first), or when the card cannot be opened, the handle's buffer cannot
 * be had or the entry names no start position. A handle already open is moved to
 * the new file (its card handle and buffer kept), or closed on failure.
 * A file being recorded that has no GOP on the card yet opens; its first
 * T_Reader_Next_Gop gives VOK_READER_END until its first GOP is written. */
int8_t T_Reader_Open(T_Reader *r, uint8_t mode, const char *name);
/* As T_Reader_Open, but in front of the GOP whose header lies at sector
 * pos (a file's start position from its entry, the G-sensor or user-data
 * position, or an earlier T_Reader_Gop_Pos). 1 when open; 0, r closed,
 * for pos 0, a mode above 3, without a passed T_Check, or when the card or
 * the buffer cannot be had. Reads nothing yet: a position without a GOP
 * header ends the walk at its first T_Reader_Next_Gop. */
int8_t T_Reader_Open_At(T_Reader *r, uint8_t mode, uint32_t pos);
/* Makes buf (cap bytes, the caller's, at least 4096) the buffer of r for
 * the walks that follow (the handle's own buffer is released); with a
 * null buf, the handle allocates its own again at its next open. A GOP
 * whose 48 header and packet bytes exceed cap is passed over as too large;
 * the read-ahead uses what the GOP leaves of buf. Call it on a closed
 * handle (its open then keeps the buffer) or an open one (the loaded GOP
 * is dropped: the next T_Reader_Next_Gop goes on with the GOP behind it).
 * 1 when done; 0, nothing changed, for a null r or a buf of cap below
 * 4096. */
int8_t T_Reader_Use_Buffer(T_Reader *r, uint8_t *buf, uint32_t cap);
/* Leaves the loaded GOP (any packets not handed out are passed by) and
 * loads the next GOP of the file whole: VOK_READER_OK when loaded, its
 * packets ready; VOK_READER_END at the end of the record (see above);
 * VOK_READER_FAILED when a card read failed (the I/O error flag shows it)
 * or r is not open. The first call loads the GOP at the open position.
 * After VOK_READER_END at the chain's end or at a sector without a GOP
 * header, a further call looks there again (a file being recorded); after
 * the end at a GOP of another file or at a refused link it stays ended. */
int T_Reader_Next_Gop(T_Reader *r);
/* Hands out the next packet of the loaded GOP into *p: VOK_READER_OK;
 * VOK_READER_GOP_DONE when the GOP has no more (also behind a damaged
 * packet, which ends its GOP and is counted, and when no GOP is loaded);
 * VOK_READER_FAILED for a null p or a closed r. Reads nothing from the
 * card. */
int T_Reader_Next_Packet(T_Reader *r, T_Packet *p);
/* The GOP T_Reader_Next_Gop loaded last (whose packets
 * T_Reader_Next_Packet hands out): its sector on the card, where
 * T_Reader_Open_At starts a walk at it again; 0 before the first load
 * and for a closed r. */
uint32_t T_Reader_Gop_Pos(const T_Reader *r);
/* GOPs loaded since the open: 1 once the first is loaded; 0 before the
 * first load and for a closed r. */
uint32_t T_Reader_Gop_Index(const T_Reader *r);
/* Packet bytes of the GOP loaded last (its data_size); 0 as above. */
uint32_t T_Reader_Gop_Bytes(const T_Reader *r);
/* What the walk since the open passed over as damaged, counted as
 * T_PB_Passed_Over counts it (a GOP too large for the buffer included). */
uint32_t T_Reader_Passed_Over(const T_Reader *r);
/* Card transfers the walk since the open made (reads of headers and of
 * GOPs); for measuring. */
uint32_t T_Reader_Transfers(const T_Reader *r);
/* Closes the card handle, releases the handle's own buffer (not a
 * caller's) and leaves r all zero. Nothing for a closed r or a null r. */
void T_Reader_Close(T_Reader *r);

/* Card maintenance
 *
 * These take no card lock themselves (vokctl format and fdisk hold it
 * around Fs_Format and Fs_Partdisk) and no lock of the library: nothing
 * else of the library runs in the process meanwhile. For Fs_Format and
 * Fs_Partdisk a card that cannot be opened gives false without a line. */

/* Lays the VOK structures on the card: card header, zone table, cleared
 * block indexes and list rings, and an empty GOP chain at each zone start.
 * The ratios are tenths of the usable capacity (the card's size from the
 * mmcblk0 line of /proc/partitions, rounded down to 100,000 sectors, at
 * most 70,000,000): a sum above 10 becomes 3, 3, 3, 1; manual 0 gives the
 * percent layout with a 5-point reserve; a nonzero layout_flag folds
 * normal and parking into manual and is stored in the card header.
 * Refused with the card untouched and false: a device smaller than that
 * size ("card too small: ..."), a layout that does not fit
 * ("Zone layout error : ..."), an unreadable header sector. Prints
 * "format _start", the capacity and zone lines, one line a step and
 * "### VOK System Format Ok ###"; a failed flush prints
 * "Fs_Format sync error ". A format that fails
 * or is cut after its first write leaves a card that T_Check refuses and
 * whose ratios read as unset. Sets the process's zone starts and each
 * stream's chain header to the new empty chains. True when complete. */
bool Fs_Format(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual, uint8_t layout_flag);
/* Writes the partition sector with one FAT partition of size_mib MiB from
 * sector 63 (type byte 0x83), after zeroing sectors 0..99, and makes the
 * kernel re-read it (about 4 s of settling). Writes nothing at or past
 * sector 340000. Refused with a line and nothing written: size_mib outside
 * 1..165, a device sector size outside 512..2048 or one that would carry
 * the partition into sector 340000. A failed step prints "1end Part disk ",
 * "2end Part disk " or "3end Part disk " and gives false; success prints
 * "part Disk Ok " and gives true. */
bool Fs_Partdisk(int size_mib);
/* Rebuilds the FAT area unless /mnt/mmc/vok.cfg exists and force is 0
 * ("fat patition ok", nothing done): umount /mnt/mmc, Fs_Partdisk with
 * size_mib (at most 100), /bin/mkdosfs -F 32 on /dev/mmcblk0p1 or, when
 * that node does not exist, on the whole card device labelled N40GVOK,
 * and mount it at /mnt/mmc (paths under $VOK_ROOT). Returns 0 always: the
 * commands' results are not looked at. */
int Fs_Fatdisk(int force, uint32_t size_mib);

#ifdef __cplusplus
}
#endif

#endif /* VOK_VOK_H */

/*
 * VOK storage library: the recorder application's interface.
 *
 * Compiles as C11 and as C++. Every operation works on the card device
 * /dev/mmcblk0 (under $VOK_ROOT when that is set) and keeps its state in
 * process-wide records; see the README for the call order.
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
    uint8_t text_len;       /* bytes used in text, at most 128 */
    uint8_t info1;
    uint8_t info2;
    uint8_t frame_rate[16]; /* per track; entries 0 and 1 are stored */
    uint16_t param1[16];    /* per track; entries 0 and 1 are stored */
    uint16_t param2[16];    /* per track; entries 0 and 1 are stored */
    char text[128];
} F_INFO;

/* Summary of one listed file. */
typedef struct ListItem {
    uint32_t total_size;
    uint32_t duration;
} ListItem;

/* Card identity */
bool T_Check(void);
/* Why the card fails T_Check, printing nothing: reads the card's header
 * again and writes one line into buf (cut to cap - 1 bytes, always
 * NUL-terminated when cap > 0) naming the first field T_Check compares
 * that differs, with the card's text and the library's, e.g.
 *   company "Other" on the card, "Default_Company" in the library
 * Returns that field: 1 name, 2 company, 3 date, 4 model; 0 when all four
 * match (buf empty); -1 when the card cannot be opened or its header
 * read (buf says which; a failed read sets the I/O error flag). */
int T_Check_Detail(char *buf, uint32_t cap);

/* Recording */
bool T_Init(uint32_t count, int recover, uint32_t size);
/* True when another program holds the card lock now: a recorder whose
 * engine start opened streams, or a format, partitioning or configuration
 * write. Such a program may write the card; a T_Init that opens streams
 * waits for it a bounded time and then fails. Never waits, writes nothing;
 * this process's own lock does not count. */
bool T_Card_Busy(void);
void Set_File_Info(F_INFO info);
bool T_Start(uint8_t mode, const char *name);
bool T_Stop(uint8_t mode, const char *name);
bool Delete_File(uint8_t mode, const char *name);
bool T_Enc(uint8_t mode, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
           const uint8_t *data, uint32_t reserved, uint32_t aux1, uint32_t aux2);
void Get_Zone_Usage(uint8_t mode, uint32_t *total, uint32_t *used);
bool Free_T_Edata(void);
uint8_t Get_Io_Error(void);

/* Listing and lookup */
uint32_t Get_File_List(uint8_t mode);
uint32_t Read_File_List(uint8_t mode, uint32_t n, char (*names)[40], ListItem *items,
                        uint32_t *slots);
int8_t Find_File_Entry(uint8_t mode, const char *name, uint8_t *entry);
uint32_t Find_File_Start(uint8_t mode, const char *name);
int8_t Read_File_Entry(uint8_t mode, uint32_t slot, uint8_t *entry);

/* File information: the stored media information, frame counts, first GPS
 * record (128 bytes into d_gps, may be null), G-sensor block (written to
 * /mnt/mmc/gsensor.bin) and user data (at most user_cap bytes into user)
 * of the newest file whose name begins with name, or of a list slot of the
 * stream that name's first letter selects. size[0] and size[1] both get the
 * file's track-0 byte count. */
void Get_File_Info(const char *name, F_INFO *info, uint16_t *frame0, uint16_t *frame1,
                   uint8_t *d_gps, uint8_t *user, uint32_t user_cap, uint32_t size[2]);
void Get_File_Info_By_Slot(const char *name, uint32_t slot, F_INFO *info, uint16_t *frame0,
                           uint16_t *frame1, uint8_t *d_gps, uint8_t *user, uint32_t user_cap,
                           uint32_t size[2]);

/* Playback */
int8_t T_PB_Init(void);
int8_t T_PB_Seek(uint8_t mode, uint32_t pos);
int T_PB_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size, uint8_t *buf,
              uint32_t *aux1);
int8_t T_PB_Stop(void);

/* Card maintenance */
bool Fs_Format(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
               uint8_t layout_flag);
bool Fs_Partdisk(int size_mib);
int Fs_Fatdisk(int force, uint32_t size_mib);

#ifdef __cplusplus
}
#endif

#endif /* VOK_VOK_H */

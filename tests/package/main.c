/* A recorder application as the firmware engineers build it: plain C
 * against the installed package.
 *
 * It takes the address of every function that vok/vok.h declares, so that
 * a declared function the installed library lacks fails the link; then it
 * calls the library: a card that cannot be opened fails the check, and the
 * I/O error flag stays clear. With the argument --names it prints the
 * names of its table, one a line, for package_test.sh to hold against the
 * header's declarations.
 */
#include <stdio.h>
#include <string.h>
#include <vok/vok.h>
#include <vok/vok_layout.h>

/* Any function, by address only; never called through this type. */
typedef void (*AnyFunction)(void);

typedef struct InterfaceEntry {
    const char *name;
    AnyFunction address;
} InterfaceEntry;

#define VOK_FUNCTION(f) {#f, (AnyFunction)f},

/* Every function of vok/vok.h, one line each. The table has external
 * linkage, so neither the compiler nor the linker may drop an entry. */
const InterfaceEntry vok_interface[] = {
    VOK_FUNCTION(Set_Card_Path) VOK_FUNCTION(T_Check_Read) VOK_FUNCTION(T_Check) VOK_FUNCTION(
        T_Check_Detail) VOK_FUNCTION(Check_Zone_Table) VOK_FUNCTION(T_Init)
        VOK_FUNCTION(T_Card_Busy) VOK_FUNCTION(Set_File_Info) VOK_FUNCTION(T_Start) VOK_FUNCTION(
            T_Stop) VOK_FUNCTION(Delete_File) VOK_FUNCTION(T_Enc) VOK_FUNCTION(Get_Zone_Usage)
            VOK_FUNCTION(Free_T_Edata) VOK_FUNCTION(Get_Io_Error) VOK_FUNCTION(
                Get_File_List) VOK_FUNCTION(Read_File_List) VOK_FUNCTION(Find_File_Entry)
                VOK_FUNCTION(Find_File_Start) VOK_FUNCTION(Find_Listed_File) VOK_FUNCTION(
                    Read_File_Entry) VOK_FUNCTION(Get_File_Info) VOK_FUNCTION(Get_File_Info_By_Slot)
                    VOK_FUNCTION(T_PB_Init) VOK_FUNCTION(T_PB_Seek) VOK_FUNCTION(
                        T_PB_Read) VOK_FUNCTION(T_PB_Passed_Over) VOK_FUNCTION(T_PB_Stop)
                        VOK_FUNCTION(T_Reader_Open) VOK_FUNCTION(T_Reader_Open_At) VOK_FUNCTION(
                            T_Reader_Use_Buffer) VOK_FUNCTION(T_Reader_Next_Gop)
                            VOK_FUNCTION(T_Reader_Next_Packet) VOK_FUNCTION(T_Reader_Gop_Pos)
                                VOK_FUNCTION(T_Reader_Gop_Index) VOK_FUNCTION(T_Reader_Gop_Bytes)
                                    VOK_FUNCTION(T_Reader_Passed_Over)
                                        VOK_FUNCTION(T_Reader_Transfers)
                                            VOK_FUNCTION(T_Reader_Close) VOK_FUNCTION(Fs_Format)
                                                VOK_FUNCTION(Fs_Partdisk) VOK_FUNCTION(Fs_Fatdisk)};

#define VOK_INTERFACE_COUNT (sizeof vok_interface / sizeof vok_interface[0])

/* Counts the entries whose address is set; read through a volatile view so
 * that the count is taken from the linked table, not assumed. */
static unsigned Linked_Count(void) {
    const volatile InterfaceEntry *table = vok_interface;
    unsigned linked = 0;
    for (unsigned i = 0; i < VOK_INTERFACE_COUNT; i++) {
        if (table[i].address != NULL)
            linked++;
        else
            printf("missing: %s\n", table[i].name);
    }
    return linked;
}

int main(int argc, char **argv) {
    /* The interface's records are usable from C. */
    F_INFO info = {0};
    ListItem item = {0};
    VOK_CARD_ID id = {{0}};
    (void)info;
    (void)item;
    (void)id;

    if (argc == 2 && strcmp(argv[1], "--names") == 0) {
        for (unsigned i = 0; i < VOK_INTERFACE_COUNT; i++) puts(vok_interface[i].name);
        return 0;
    }

    unsigned linked = Linked_Count();
    printf("interface: %u of %u functions linked\n", linked, (unsigned)VOK_INTERFACE_COUNT);
    if (linked != VOK_INTERFACE_COUNT) return 1;

    /* The tools' layout header is usable from C. */
    if (vok_mode_of_name("REC_20260101_000000") != VOK_MODE_NORMAL || vok_mode_of_name("X") != -1 ||
        VOK_ENTRY_BYTES != 512 || vok_stream_of_name("X") != VOK_MODE_EVENT ||
        vok_stream_of_name("MANUAL_20260101_000000") != VOK_MODE_MANUAL ||
        !vok_name_in_stream(VOK_MODE_EVENT, "EVENT_20260101_000000") ||
        vok_name_in_stream(VOK_MODE_PARKING, "PARKX20260101_000000")) {
        puts("unexpected: layout header");
        return 1;
    }

    if (T_Check()) {
        puts("unexpected: check passed without a card");
        return 1;
    }
    if (Get_Io_Error() != 0) {
        puts("unexpected: io error set");
        return 1;
    }
    puts("recorder ok");
    return 0;
}

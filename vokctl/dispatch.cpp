#include <cstdio>
#include <cstring>

#include "vok/card/card_lock.h"
#include "vokctl/commands.h"

namespace vokctl {
namespace {

// Argument rule: how many words after the command word a command takes.
enum class Rule { kAny, kExactly, kAtLeast };

// Whether a command writes the card, and so runs under the card lock.
enum class CardUse { kNoWrite, kWrites };

struct Command {
    const char *word;
    Rule rule;
    int count;
    const char *usage;  // printed when the rule fails
    CardUse card;
    Handler handler;
};

// Tried in this order; words match whole and case-sensitively.
constexpr Command kCommands[] = {
    {"help", Rule::kAny, 0, nullptr, CardUse::kNoWrite, Cmd_Help},
    {"check", Rule::kAny, 0, nullptr, CardUse::kNoWrite, Cmd_Check},
    {"format", Rule::kAny, 0, nullptr, CardUse::kWrites, Cmd_Format},
    {"ini_format", Rule::kAtLeast, 1, "wrong usage ini_format", CardUse::kWrites, Cmd_Ini_Format},
    {"ini_check_ratio", Rule::kAtLeast, 1, "wrong usage check_ratio", CardUse::kNoWrite,
     Cmd_Ini_Check_Ratio},
    {"fdisk", Rule::kAny, 0, nullptr, CardUse::kWrites, Cmd_Fdisk},
    {"list", Rule::kAtLeast, 1, "list : wrong param", CardUse::kNoWrite, Cmd_List},
    {"fat32", Rule::kAtLeast, 2, "fat32 : wrong param", CardUse::kNoWrite, Cmd_Fat32},
    {"config", Rule::kAny, 0, nullptr, CardUse::kNoWrite, Cmd_Config},
    {"config_read", Rule::kExactly, 1, "config_copy : wrong param", CardUse::kNoWrite,
     Cmd_Config_Read},
    {"config_write", Rule::kExactly, 1, "config_write : wrong param", CardUse::kWrites,
     Cmd_Config_Write},
    {"config_erase", Rule::kAny, 0, nullptr, CardUse::kWrites, Cmd_Config_Erase},
    {"cmp", Rule::kExactly, 2, "Wrong Ussage !!", CardUse::kNoWrite, Cmd_Cmp},
    {"read", Rule::kAtLeast, 1, "read : wrong param", CardUse::kNoWrite, Cmd_Read},
};

bool Rule_Holds(const Command &c, int args) {
    switch (c.rule) {
        case Rule::kAny: return true;
        case Rule::kExactly: return args == c.count;
        case Rule::kAtLeast: return args >= c.count;
    }
    return false;
}

}  // namespace

int Cmd_Help(int, char **) {
    static constexpr const char *kLines[] = {
        " help      : help ",
        " check     : Fs_Check( ) ",
        " info      : Fs_Info( ) ",
        " format    : Fs_Format( ) ",
        " fdisk     : Fs_Partdisk( ) ",
        " list      : Get_File_List( ) ",
        " fat32 100 : compare fat32 cap ",
    };
    for (const char *line : kLines) std::puts(line);
    std::puts("Wrong Command");
    return -1;
}

int Vokctl_Main(int argc, char **argv) {
    if (argc < 2) {
        std::puts("wrong param");
        return -1;
    }
    const char *word = argv[1];
    int args = argc - 2;
    for (const Command &c : kCommands) {
        if (std::strcmp(word, c.word) != 0) continue;
        if (!Rule_Holds(c, args)) {
            std::puts(c.usage);
            return -1;
        }
        if (c.card == CardUse::kNoWrite) return c.handler(args, argv + 2);
        // A command that writes the card holds it for its whole run; while
        // another holds it past the wait, nothing is touched.
        // The lock is the library's, the one a recorder's engine start takes,
        // and is given up when the command is done.
        if (vok::Card_Lock_Acquire() == vok::CardLockResult::kBusy) {
            std::puts(kCardBusyLine);
            return -1;
        }
        const int status = c.handler(args, argv + 2);
        vok::Card_Lock_Release();
        return status;
    }
    std::puts("Wrong Command");
    return -1;
}

}  // namespace vokctl

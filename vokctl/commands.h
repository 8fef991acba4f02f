// vokctl's command handlers and the dispatcher that selects them.
//
// A handler gets the words after the command word and returns the exit
// status: 0, or -1 (255 to the shell).
#pragma once

#include <cstdint>

namespace vokctl {

// Runs one vokctl invocation; argv[0] is the program name.
int Vokctl_Main(int argc, char **argv);

using Handler = int (*)(int argc, char **argv);

// Printed when a command that writes the card finds the card lock held
// (by another command or a recorder) for the whole wait.
inline constexpr const char *kCardBusyLine = "card busy: another command is writing the card";

int Cmd_Help(int argc, char **argv);
int Cmd_Check(int argc, char **argv);
int Cmd_Format(int argc, char **argv);
int Cmd_Ini_Format(int argc, char **argv);
int Cmd_Ini_Check_Ratio(int argc, char **argv);
int Cmd_Fdisk(int argc, char **argv);
int Cmd_Fat32(int argc, char **argv);
int Cmd_Config(int argc, char **argv);
int Cmd_Config_Read(int argc, char **argv);
int Cmd_Config_Write(int argc, char **argv);
int Cmd_Config_Erase(int argc, char **argv);
int Cmd_Cmp(int argc, char **argv);
int Cmd_List(int argc, char **argv);
int Cmd_Read(int argc, char **argv);

// Prints the one line that says the card's zone table is damaged, when it
// is. Returns 0 when it is sound (or cannot be read: the command then
// fails as without the check), 1 when damaged and read by the zones of the
// card's size and ratios, 2 when damaged past reading.
int Say_Zone_Table_Damage();

// read of the file name with a packet buffer of packet_bytes (Cmd_Read's
// is one byte larger than the largest packet a card holds).
int Read_File_Packets(const char *name, uint32_t packet_bytes);

}  // namespace vokctl

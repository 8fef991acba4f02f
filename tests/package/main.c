/* Calls the library through its C interface: a card that cannot be opened
 * fails the check, and the I/O error flag stays clear. */
#include <stdio.h>
#include <vok/vok.h>

int main(void) {
    F_INFO info = {0};
    ListItem item = {0};
    uint32_t total = 1, used = 1;
    info.text_len = 0;
    (void)item;
    (void)total;
    (void)used;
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

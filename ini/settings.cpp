/*
 * Fills settings from INI values: one function copies text fields into an identity record and
 * hands it on, the other turns four percentages into tenths and judges their sum.
 */
#include "ini/settings.h"

#include <cstdio>
#include <string>

#include "ini/ini.h"
#include "root/root.h"
#include "vok/maint/identity.h"

namespace vok {

void Load_Identity_Settings() {
    // Ini_Get leaves its output untouched on failure, so this initialisation is what makes a
    // missing field empty.
    CardHeader record{};
    const std::string path = Root_Path(kIdentityIniPath);
    const char *p = path.c_str();
    Ini_Get(p, "vok", "company", record.company, sizeof record.company);
    Ini_Get(p, "vok", "date", record.date, sizeof record.date);
    Ini_Get(p, "vok", "version", record.version, sizeof record.version);
    Ini_Get(p, "vok", "model", record.model, sizeof record.model);
    Ini_Get(p, "vok", "serial", record.serial, sizeof record.serial);
    Set_T_Identity(record);
}

int Load_Ratio_Settings(const char *path, uint8_t *normal, uint8_t *event, uint8_t *parking,
                        uint8_t *manual) {
    struct Key {
        const char *name;
        uint8_t *out;
    };
    const Key keys[] = {{"const", normal}, {"event", event}, {"park", parking}, {"manual", manual}};
    int sum = 0;
    for (const Key &k : keys) {
        char text[128];
        if (!Ini_Get(path, "capacity", k.name, text, sizeof text)) return 0;
        *k.out = static_cast<uint8_t>(Parse_Atoi(text));
        sum += *k.out;
    }
    // Dividing only after the loop keeps the sum in percent: 50, 25, 15 and 10 add up to 100 but
    // are stored as 5, 2, 1 and 1.
    for (const Key &k : keys) *k.out = static_cast<uint8_t>(*k.out / 10);
    if (sum >= 80 && sum <= 100) return 1;
    std::puts("Wrong Ratio !!!!!!!!!!!!!");
    return 0;
}

}  // namespace vok

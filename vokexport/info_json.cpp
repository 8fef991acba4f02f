/*
 * Turns a file's list entry and the totals of its export into JSON. Entry_Members writes the
 * entry's members for both users: Write_Info puts them in a complete info.json, and Put_Entry_Json
 * prints them as loose lines inside an object its caller writes. Write_Info takes its totals from
 * the Job as they stand, so the walk has to be over before it is called.
 */
#include "info_json.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace vokexport {
namespace {

template <typename T>
void Put_Array(JsonWriter &w, const char *key, const std::array<T, kTracks> &a) {
    w.Key(key).Open_Array(JsonLayout::kInline);
    for (const T v : a) w.Uint(v);
    w.Close_Array();
}

// A time in seconds since 1970 and, beside it as key_utc, the same in
// ISO 8601 (null for 0 or a time that cannot be shown).
void Put_Time(JsonWriter &w, const std::string &key, uint32_t t) {
    // The number is written even when the text form is null. For start_time 86400 the second
    // member is start_time_utc with "1970-01-02T00:00:00Z". A 0 gives null there and not the first
    // second of 1970.
    w.Key(key).Uint(t);
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[40] = "";
    std::string utc = key;
    utc += "_utc";
    w.Key(utc);
    if (t != 0 && gmtime_r(&when, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        w.String(text);
    } else {
        w.Null();
    }
}

}  // namespace

// The caller must have an object open and closes it itself. The order of the calls is the order in
// the output.
void Entry_Members(JsonWriter &w, const FileEntry &e) {
    w.Key("name").String(e.name);
    w.Key("start_pos").Uint(e.start_pos);
    w.Key("start_code").Uint(e.start_code);
    w.Key("info1").Uint(e.info1).Key("info2").Uint(e.info2).Key("text_len").Uint(e.text_len);
    Put_Array(w, "frame_rate", e.frame_rate);
    Put_Array(w, "frame", e.frame);
    Put_Array(w, "size", e.size);
    Put_Array(w, "param1", e.param1);
    Put_Array(w, "param2", e.param2);
    Put_Time(w, "start_time", e.start_time);
    w.Key("open_time").Uint(e.open_time);
    w.Key("complete").Bool(Is_Complete(e));
    w.Key("gsen_pos").Uint(e.gsen_pos).Key("gsen_size").Uint(e.gsen_size);
    w.Key("gps").String(e.gps);
    w.Key("user_pos").Uint(e.user_pos).Key("user_size").Uint(e.user_size);
    w.Key("text").String(e.text);
}

void Put_Entry_Json(std::FILE *f, const FileEntry &e, const char *in) {
    // The members as lines of an object of their own, each put out with
    // the caller's indent and a comma behind it.
    std::string text;
    JsonWriter w(text, JsonRule::kFile);
    w.Open_Object(JsonLayout::kLines);
    Entry_Members(w, e);
    w.Close_Object();
    // The first newline follows the opening brace and the last one precedes the closing brace, so
    // the loop passes over exactly the member lines. This relies on the writer putting each member
    // on one line with a two-space indent; a member spread over several lines would break it.
    size_t at = text.find('\n');
    const size_t end = text.rfind('\n');
    while (at != std::string::npos && at < end) {
        const size_t next = text.find('\n', at + 1);
        std::string_view line(text.data() + at + 3, next - at - 3);  // past "\n" and two spaces
        // The last member has no comma while the others do. Removing it and adding one to every
        // line makes them alike, so the caller must write at least one more member after these.
        if (!line.empty() && line.back() == ',') line.remove_suffix(1);
        std::fputs(in, f);
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputs(",\n", f);
        at = next;
    }
}

void Write_Info(Job &j, uint8_t mode, long slot, bool counts_checked, bool counts_match) {
    std::string text;
    JsonWriter w(text, JsonRule::kFile);
    w.Open_Object(JsonLayout::kLines);
    w.Key("mode").Uint(mode);
    // A negative slot means the list position is unknown and becomes null, so it cannot be
    // mistaken for slot 0.
    w.Key("slot");
    if (slot >= 0)
        w.Int(slot);
    else
        w.Null();
    Entry_Members(w, *j.e);
    w.Key("export").Open_Object(JsonLayout::kLines);
    w.Key("tracks").Open_Array(JsonLayout::kLines);
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        for (const Out *o : {&j.video[t], &j.media[t]}) {
            // A track without packets is left out, so an export with none at all gives an empty
            // array.
            if (o->packets == 0) continue;
            w.Open_Object(JsonLayout::kInline).Key("track").Uint(t).Key("file").String(o->name);
            w.Key("packets").Uint(o->packets).Key("bytes").Uint(o->bytes).Close_Object();
        }
    }
    w.Close_Array();
    w.Key("gps_packets").Uint(j.nmea.packets).Key("gps_sentences").Uint(j.gps_lines);
    w.Key("route_points").Uint(j.fixes).Key("rmc_without_fix").Uint(j.no_fix);
    w.Key("sentences_refused").Uint(j.bad).Key("other_sentences").Uint(j.other_sentences);
    w.Key("gsensor_bytes")
        .Uint(j.gsensor.bytes)
        .Key("user_bytes")
        .Uint(j.has_user ? j.user_data.size() : 0);
    w.Key("other_control_packets")
        .Uint(j.control_packets)
        .Key("packets_too_large")
        .Uint(j.too_large);
    // More than one flag may be set; the first in this order wins. Make_Page uses the same order,
    // so the page and info.json agree.
    w.Key("ended_at")
        .String(j.end_marker   ? "end marker"
                : j.next_file  ? "next file"
                : j.read_error ? "read error"
                               : "end of chain");
    // Null says the counts were not compared, which differs from false, where they were compared
    // and did not match.
    w.Key("counts_match_entry");
    if (counts_checked)
        w.Bool(counts_match);
    else
        w.Null();
    // Closes "export" first, then the outermost object.
    w.Close_Object().Close_Object();
    text += '\n';
    // The text is built completely in memory and handed over in one call.
    Write(j, j.info, text.data(), text.size());
}

}  // namespace vokexport

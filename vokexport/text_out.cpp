/*
 * Turns strings and GPS fixes into JSON and GPX text on an open stdio stream. A track takes one
 * Gpx_Begin, a Gpx_Point for each fix and one Gpx_End, in that order: the first opens elements
 * that only the last closes. Nothing is kept between calls, so the caller has to hold to the
 * order.
 */
#include "text_out.h"

#include <string>

#include "json_writer.h"

namespace vokexport {

void Put_Json_String(std::FILE *f, std::string_view bytes) {
    std::string text;
    Json_String(text, bytes, JsonRule::kFile);
    std::fwrite(text.data(), 1, text.size(), f);
}

void Put_Xml_Text(std::FILE *f, std::string_view bytes) {
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': std::fputs("&amp;", f); break;
            case '<': std::fputs("&lt;", f); break;
            case '>': std::fputs("&gt;", f); break;
            case '"': std::fputs("&quot;", f); break;
            case '\'': std::fputs("&apos;", f); break;
            default:
                if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F)
                    std::fputc('?', f);
                else
                    std::fputc(c, f);
        }
    }
}

void Fix_Time(char *out, size_t cap, const RmcFix &fix) {
    // A millis of 0 is a stated fraction and gives ".000"; a negative one leaves the fraction out.
    if (fix.millis >= 0) {
        std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fix.year, fix.month, fix.day,
                      fix.hour, fix.minute, fix.second, fix.millis);
    } else {
        std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02dZ", fix.year, fix.month, fix.day,
                      fix.hour, fix.minute, fix.second);
    }
}

void Gpx_Begin(std::FILE *f, std::string_view name) {
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"vokexport\"\n"
        "     xmlns=\"http://www.topografix.com/GPX/1/1\"\n"
        "     xmlns:vok=\"urn:vok:gpx:extensions:1\">\n"
        "  <trk>\n    <name>",
        f);
    Put_Xml_Text(f, name);
    std::fputs("</name>\n    <trkseg>\n", f);
}

void Gpx_Point(std::FILE *f, const RmcFix &fix) {
    char when[40];
    Fix_Time(when, sizeof when, fix);
    std::fprintf(f, "      <trkpt lat=\"%.7f\" lon=\"%.7f\">\n        <time>%s</time>\n", fix.lat,
                 fix.lon, when);
    // Speed and course are each optional, and with neither the extensions element is left out
    // altogether. The vok prefix used inside it is declared by Gpx_Begin.
    if (fix.has_speed || fix.has_course) {
        std::fputs("        <extensions>", f);
        if (fix.has_speed) {
            std::fprintf(f, "<vok:speed>%.3f</vok:speed>",
                         fix.speed_knots * kMetresPerSecondPerKnot);
        }
        if (fix.has_course) std::fprintf(f, "<vok:course>%.2f</vok:course>", fix.course);
        std::fputs("</extensions>\n", f);
    }
    std::fputs("      </trkpt>\n", f);
}

void Gpx_End(std::FILE *f) { std::fputs("    </trkseg>\n  </trk>\n</gpx>\n", f); }

}  // namespace vokexport

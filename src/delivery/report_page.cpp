// The QC report's page: header, summary, album, the table of files, the
// inputs' checksums and each file's loudness graph, in one HTML document
// with its style inline.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "html_text.hpp"
#include "phonalis/figure_text.hpp"
#include "phonalis/qc_report.hpp"
#include "preset_text.hpp"
#include "report_graph.hpp"

namespace phonalis {

namespace {

// The class names are shared with the functions below and with the SVG of the graphs, so a rename
// has to be made on both sides. Sizes inside svg.graph are in its doubled units: a font of 20px is
// 10 points of the drawing. In print, the 3n+1 rule starts a new page before charts 1, 4, 7 and so
// on, which puts at most three on a page. The raw string ends at the first closing parenthesis
// followed by a double quote, so the CSS must not contain that pair.
constexpr const char* style = R"(
:root{--ink:#1d2430;--muted:#5b6472;--rule:#d5d9e0;--head:#f2f4f7;--pass:#17703a;--pass-bg:#e2f3e7;
--fail:#b3261e;--fail-bg:#fbe5e3;--none:#5b6472;--none-bg:#eceff2;--accent:#1f4e8c}
*{box-sizing:border-box}
body{margin:0 auto;max-width:1120px;padding:28px 32px 40px;font:14px/1.45 "DejaVu Sans","Helvetica Neue",Arial,sans-serif;
color:var(--ink);background:#fff}
h1{font-size:24px;margin:0;letter-spacing:.2px}
h2{font-size:16px;margin:28px 0 10px;padding-bottom:4px;border-bottom:2px solid var(--accent);color:var(--accent);
text-transform:uppercase;letter-spacing:.6px}
h3{font-size:14px;margin:0}
.top{display:flex;justify-content:space-between;align-items:flex-start;gap:24px;border-bottom:3px solid var(--ink);
padding-bottom:14px}
.sub{margin:4px 0 0;color:var(--muted)}
.overall{font-size:20px;font-weight:700;padding:8px 18px;border:2px solid;border-radius:4px;white-space:nowrap}
table{border-collapse:collapse;width:100%}
.meta{margin-top:14px}
.meta th{width:150px;text-align:left;vertical-align:top;color:var(--muted);font-weight:600;padding:3px 12px 3px 0}
.meta td{padding:3px 0}
code,.mono{font-family:"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:12px;overflow-wrap:anywhere}
.stats{display:flex;gap:12px;flex-wrap:wrap}
.stat{border:1px solid var(--rule);border-left:5px solid var(--muted);border-radius:3px;padding:8px 16px;min-width:130px}
.stat b{display:block;font-size:24px;line-height:1.1}
.stat.pass{border-left-color:var(--pass)}.stat.fail{border-left-color:var(--fail)}.stat.none{border-left-color:var(--none)}
.figures th,.figures td{border-bottom:1px solid var(--rule);padding:5px 8px;vertical-align:top}
.figures thead th{background:var(--head);text-align:right;font-size:12px;font-weight:600;border-bottom:2px solid var(--ink);white-space:nowrap}
.figures thead th.l,.figures td.l{text-align:left}
.figures thead th span{display:block;color:var(--muted);font-weight:400}
.figures td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.figures tbody tr:nth-child(even){background:#fafbfc}
.file{overflow-wrap:anywhere}
.badge{display:inline-block;font-weight:700;font-size:12px;letter-spacing:.5px;padding:1px 8px;border:1.5px solid;
border-radius:3px;white-space:nowrap}
.pass .badge,.badge.pass,.overall.pass{color:var(--pass);background:var(--pass-bg)}
.fail .badge,.badge.fail,.overall.fail{color:var(--fail);background:var(--fail-bg)}
.none .badge,.badge.none,.overall.none{color:var(--none);background:var(--none-bg)}
.reasons{margin:4px 0 0;padding-left:16px;font-size:12px;color:var(--fail)}
.error{color:var(--fail);font-size:13px}
.graphs{display:grid;grid-template-columns:1fr;gap:18px}
.chart{border:1px solid var(--rule);border-radius:4px;padding:10px 14px 8px}
.chart header{display:flex;justify-content:space-between;align-items:baseline;gap:12px}
.chart .line{margin:2px 0 6px;color:var(--muted);font-size:12px}
svg.graph{display:block;width:100%;height:auto;font:20px "DejaVu Sans",Arial,sans-serif}
svg .g{stroke:#e3e6ea;stroke-width:2}
svg .ticks text{fill:var(--muted)}
svg .frame{fill:none;stroke:#8a929c;stroke-width:2}
svg .tolerance{fill:#2e8b57;fill-opacity:.14}
svg .target{stroke:#2e8b57;stroke-width:3;stroke-dasharray:12 8}
svg .integrated{stroke:#c0392b;stroke-width:3}
svg .momentary{fill:#f3c48e;stroke:none}
svg .momentary-line{fill:none;stroke:#e8a35c;stroke-width:2}
svg .shortterm{fill:none;stroke:#1f5fa8;stroke-width:3.2;stroke-linejoin:round}
svg .nocurve{fill:var(--muted);font-size:24px}
.legend{list-style:none;margin:6px 0 0;padding:0;display:flex;gap:18px;flex-wrap:wrap;font-size:12px;color:var(--muted)}
.legend i{display:inline-block;width:22px;height:0;margin-right:6px;vertical-align:middle;border-top:2px solid}
.legend .k-st{border-color:#1f5fa8}.legend .k-m{border-top:6px solid #f3c48e}.legend .k-i{border-color:#c0392b}
.legend .k-t{border-top:2px dashed #2e8b57}.legend .k-b{border-top:8px solid rgba(46,139,87,.25)}
footer{margin-top:30px;padding-top:10px;border-top:1px solid var(--rule);color:var(--muted);font-size:12px}
@media print{
@page{size:A4;margin:14mm 12mm}
body{max-width:none;padding:0;font-size:11px}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
h2{break-after:avoid}
.figures tr,.stat,.meta tr{break-inside:avoid}
.chart{break-inside:avoid;page-break-inside:avoid}
.graphs .chart:nth-child(3n+1){break-before:page}
}
)";

// The result is used both as element content and inside double-quoted attributes such as
// data-file, so html::text has to cover quotes as well as angle brackets and ampersands.
std::string esc(std::string_view text) { return html::text(text); }

// A figure as the report shows it: one decimal with the typographic minus,
// minus infinity where nothing was measured, a dash where it is not known.
std::string shown(double value, int decimals = 1) {
    // NaN and the infinities are dealt with before figureText, which would print them as letters.
    if (std::isnan(value)) {
        return "\u2013";
    }
    if (std::isinf(value)) {
        return value < 0 ? "\u2212\u221e" : "+\u221e";
    }
    return figureText(value, decimals);
}

// The visible text is rounded, while data-value carries the figure from exactNumber for programs
// that read the page. Two files that both show −23.0 can therefore still differ in the attribute.
// The key goes in unescaped and has to be a plain literal.
std::string cell(double value, const char* key) {
    return "<td class=\"n\" data-key=\"" + std::string(key) + "\" data-value=\"" + exactNumber(value) + "\">" +
           shown(value) + "</td>";
}

// The figures of the table, in its order.
std::string figureCells(const ProgrammeResult& r) {
    // Yields six cells, in the order of figureHeadings. Adding or moving a figure means changing
    // the headings too, and the colspan that fileTable uses for a file without a result.
    return cell(r.integratedLufs, "integrated_lufs") + cell(r.loudnessRangeLu, "loudness_range_lu") +
           cell(r.maxMomentaryLufs, "max_momentary_lufs") + cell(r.maxShorttermLufs, "max_shortterm_lufs") +
           cell(r.truePeakDbtp, "true_peak_dbtp") + "<td class=\"n\" data-key=\"duration_s\" data-value=\"" +
           exactNumber(r.durationS) + "\">" + clockTime(r.durationS, "\u2013") + "</td>";
}

// Shared by the album table and the file table, so that their columns agree. Each entry pairs with
// one cell of figureCells.
constexpr const char* figureHeadings =
    "<th>Integrated<span>LUFS</span></th><th>LRA<span>LU</span></th><th>Max M<span>LUFS</span></th>"
    "<th>Max S<span>LUFS</span></th><th>True peak<span>dBTP</span></th><th>Duration<span>m:s</span></th>";

// Both arguments are inserted without escaping; the callers pass literals only. `kind` selects the
// colours in the stylesheet: pass, fail or none.
std::string badge(const char* kind, const char* word) {
    return "<span class=\"badge " + std::string(kind) + "\">" + word + "</span>";
}

// Without a verdict there is no cell at all, not even an empty one. The table's heading must be
// left out under the same condition, or the columns shift.
std::string verdictCell(const std::optional<Verdict>& verdict) {
    if (!verdict) {
        return "";
    }
    std::string text = "<td class=\"l verdict\">" + badge(verdict->pass ? "pass" : "fail", verdict->pass ? "PASS" : "FAIL");
    if (!verdict->reasons.empty()) {
        text += "<ul class=\"reasons\">";
        for (const std::string& reason : verdict->reasons) {
            text += "<li>" + esc(reason) + "</li>";
        }
        text += "</ul>";
    }
    return text + "</td>";
}

// gmtime_r fills a local struct, so no static buffer is shared with other threads. The text takes
// 23 characters for a four-digit year, well within the buffer.
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

std::string sizeText(std::uint64_t bytes) {
    std::string digits = std::to_string(bytes);
    // Works from the right, so an insertion never shifts a position still to be used. "1234567"
    // gets a separator at 4 and then at 1, giving 1 234 567. With six digits the loop ends at 0,
    // and no separator is put in front.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), "\u202f");  // a narrow space between thousands
    }
    return digits;
}

// A rate or channel count of zero is left out, along with its comma. The full form reads "48000
// Hz, 2 channels"; with neither known, the cell stays empty.
std::string formatText(const ProgrammeResult& r) {
    std::string text;
    if (r.sampleRate > 0) {
        text = std::to_string(r.sampleRate) + " Hz";
    }
    if (r.channels > 0) {
        text += (text.empty() ? "" : ", ") + std::to_string(r.channels) + (r.channels == 1 ? " channel" : " channels");
    }
    return text;
}

// `files` runs parallel to the report's list of files, index by index. An entry is empty when the
// file has no result or when there is no preset. `passed` and `failed` add up to `measured` only
// when a preset was given.
struct Judged {
    std::vector<std::optional<Verdict>> files;
    std::optional<Verdict> album;
    std::size_t measured = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
};

// Judges everything once, before any HTML is written, so that the header, the counts, the tables
// and the graphs use the same verdicts.
Judged judge(const std::vector<ReportFile>& files, const ProgrammeResult* album, const ReportSettings& s) {
    Judged j;
    std::vector<const ProgrammeResult*> tracks;
    for (const ReportFile& f : files) {
        std::optional<Verdict> verdict;
        if (f.result) {
            ++j.measured;
            // Points into `files`, which has to stay unchanged until checkAlbum has run.
            tracks.push_back(&*f.result);
            if (s.preset != nullptr) {
                // Tracks of an album go through checkTrack in place of the check for a file that
                // stands alone.
                verdict = s.tracksOfAlbum ? checkTrack(*f.result, *s.preset) : check(*f.result, *s.preset);
                ++(verdict->pass ? j.passed : j.failed);
            }
        }
        // Pushed for unmeasured files too; skipping them would pair later verdicts with the wrong
        // files.
        j.files.push_back(std::move(verdict));
    }
    // Placed after the loop because the album check takes the complete list of measured tracks.
    if (album != nullptr && s.preset != nullptr) {
        j.album = checkAlbum(*album, tracks, *s.preset);
    }
    return j;
}

std::string header(const ReportSettings& s, const Judged& j, std::size_t files) {
    // Files without a result do not count as failures here. If no file could be measured this is
    // still true, and the comparison of the counts below turns the outcome into INCOMPLETE.
    const bool allPassed = j.failed == 0 && (!j.album || j.album->pass);
    std::string overall;
    if (s.preset != nullptr) {
        // A failure outranks a missing measurement. Of three files, two passed and one unmeasured
        // give INCOMPLETE; one failed and one unmeasured give FAIL, since measuring the last file
        // could not change that.
        overall = !allPassed                ? "<div class=\"overall fail\" id=\"overall\">FAIL</div>"
                  : j.measured < files      ? "<div class=\"overall none\" id=\"overall\">INCOMPLETE</div>"
                                            : "<div class=\"overall pass\" id=\"overall\">PASS</div>";
    }
    std::string text = "<header class=\"top\"><div><h1>Loudness QC report</h1><p class=\"sub\">";
    text += s.preset != nullptr ? "Checked against " + esc(s.preset->name) +
                                      (s.preset->description.empty() ? "" : ": " + esc(s.preset->description))
                                : std::string("Measured without a preset: no verdicts");
    text += "</p></div>" + overall + "</header><table class=\"meta\" id=\"meta\">";
    // The value is inserted as HTML because some rows carry tags of their own. Text from outside
    // has to be escaped by the caller, as the rows below do.
    auto row = [&](const char* what, const std::string& value) {
        text += "<tr><th>" + std::string(what) + "</th><td>" + value + "</td></tr>";
    };
    if (s.preset != nullptr) {
        row("Preset", "<b>" + esc(s.preset->name) + "</b>");
        row("Limits", esc(describeLimits(*s.preset)));
        row("Source", esc(s.preset->source));
    }
    // A date in the settings replaces the clock, so the page can be produced with a fixed one.
    row("Date", esc(s.date.empty() ? utcNow() : s.date));
    row("Tool", esc(s.tool));
    row("Command line", "<code>" + esc(s.commandLine) + "</code>");
    row("Measurement", "ITU-R BS.1770-5 and EBU R 128; loudness range after EBU Tech 3342; maxima of momentary and "
                       "short-term loudness over every window position");
    return text + "</table>";
}

// The ids let a program find the counts whatever the wording. They vary with the preset:
// count-passed and count-failed appear only with one, count-measured only without.
std::string summary(const ReportSettings& s, const Judged& j, std::size_t files) {
    auto stat = [](const char* kind, const char* id, std::size_t n, const char* what) {
        return "<div class=\"stat " + std::string(kind) + "\" id=\"" + id + "\"><b>" + std::to_string(n) + "</b>" +
               what + "</div>";
    };
    std::string text = "<section><h2>Summary</h2><div class=\"stats\">" + stat("", "count-files", files, "files");
    if (s.preset != nullptr) {
        text += stat("pass", "count-passed", j.passed, "passed") + stat("fail", "count-failed", j.failed, "failed");
    } else {
        text += stat("", "count-measured", j.measured, "measured");
    }
    // Cannot wrap below zero, because `measured` counts a subset of the same files.
    text += stat("none", "count-unmeasured", files - j.measured, "not measured") + "</div></section>";
    return text;
}

// `tracks` is the number of files that were measured, as reportPage passes it, and not the length
// of the whole list. The verdict column appears only when there is a verdict, in the heading and
// in the row alike.
std::string albumSection(const ProgrammeResult& album, const std::optional<Verdict>& verdict, std::size_t tracks) {
    std::string text = "<section id=\"album\"><h2>Album</h2><table class=\"figures\"><thead><tr><th class=\"l\">"
                       "Album</th>" +
                       std::string(figureHeadings) + (verdict ? "<th class=\"l\">Verdict</th>" : "") +
                       "</tr></thead><tbody><tr" + (verdict ? verdict->pass ? " class=\"pass\"" : " class=\"fail\"" : "") +
                       "><td class=\"l\">" + std::to_string(tracks) + " files measured as one programme</td>" +
                       figureCells(album) + verdictCell(verdict) + "</tr></tbody></table></section>";
    return text;
}

// One row for each file in the order given, measured or not. Row numbers start at 1 and are the
// ones used in the other sections, so a reader can follow a file through the page by its number.
std::string fileTable(const std::vector<ReportFile>& files, const Judged& j, bool verdicts) {
    std::string text = "<section><h2>Files</h2><table class=\"figures\" id=\"files\"><thead><tr><th class=\"l\">#"
                       "</th><th class=\"l\">File</th>" +
                       std::string(figureHeadings) + (verdicts ? "<th class=\"l\">Verdict</th>" : "") +
                       "</tr></thead><tbody>";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ReportFile& f = files[i];
        const std::string name = esc(f.path);
        // The missing result is tested first because such a file has no verdict either. A measured
        // file without a verdict means that no preset was used, and its row gets no colour.
        const char* kind = !f.result ? "none" : !j.files[i] ? "" : j.files[i]->pass ? "pass" : "fail";
        text += "<tr class=\"" + std::string(kind) + "\" data-file=\"" + name + "\"><td class=\"l\">" +
                std::to_string(i + 1) + "</td><td class=\"l file\">" + name + "</td>";
        if (f.result) {
            text += figureCells(*f.result) + verdictCell(j.files[i]);
        } else {
            // Spans the six figure columns, so that the verdict cell after it stays under its
            // heading.
            text += "<td class=\"l error\" colspan=\"6\">" + esc(f.error) + "</td>";
            // Needed to fill the verdict column, since verdictCell is not called for a file
            // without a result.
            if (verdicts) {
                text += "<td class=\"l verdict\">" + badge("none", "NOT MEASURED") + "</td>";
            }
        }
        text += "</tr>";
    }
    return text + "</tbody></table></section>";
}

// Repeats the files without a result in a list of their own, so that they are not overlooked in a
// long table. Numbers and errors are those of the file table.
std::string unmeasuredSection(const std::vector<ReportFile>& files) {
    std::string items;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].result) {
            items += "<li data-file=\"" + esc(files[i].path) + "\"><span class=\"file\">#" + std::to_string(i + 1) +
                     " " + esc(files[i].path) + "</span>: <span class=\"error\">" + esc(files[i].error) +
                     "</span></li>";
        }
    }
    // When every file was measured, the section is left out together with its heading.
    return items.empty() ? std::string() : "<section id=\"unmeasured\"><h2>Not measured</h2><ul>" + items + "</ul></section>";
}

// Lists unmeasured files as well: a checksum depends only on reading the bytes, so a file that
// could not be measured may still have one, and its format cell is then empty.
std::string inputsSection(const std::vector<ReportFile>& files) {
    std::string text = "<section><h2>Inputs</h2><table class=\"figures\" id=\"inputs\"><thead><tr><th class=\"l\">#"
                       "</th><th class=\"l\">File</th><th class=\"l\">Format</th><th>Size<span>bytes</span></th>"
                       "<th class=\"l\">SHA-256</th></tr></thead><tbody>";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ReportFile& f = files[i];
        const std::string name = esc(f.path);
        text += "<tr data-file=\"" + name + "\"><td class=\"l\">" + std::to_string(i + 1) + "</td><td class=\"l file\">" +
                name + "</td><td class=\"l\">" + (f.result ? formatText(*f.result) : std::string()) + "</td>";
        if (f.fingerprint) {
            text += "<td class=\"n\" data-value=\"" + std::to_string(f.fingerprint->bytes) + "\">" +
                    sizeText(f.fingerprint->bytes) + "</td><td class=\"l mono sha256\">" + f.fingerprint->sha256 +
                    "</td>";
        } else {
            // Two cells stand in for size and checksum, which keeps the row at five columns. "not
            // taken" appears when there is neither a fingerprint nor a reason; takeFingerprints
            // settles one or the other for each file before writeReport builds the page.
            text += "<td class=\"n\">\u2013</td><td class=\"l\">no checksum: " +
                    esc(f.fingerprintError.empty() ? std::string("not taken") : f.fingerprintError) + "</td>";
        }
        text += "</tr>";
    }
    return text + "</tbody></table></section>";
}

std::string graphsSection(const std::vector<ReportFile>& files, const Judged& j, const ReportSettings& s) {
    std::string text;
    bool band = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ReportFile& f = files[i];
        if (!f.result) {
            // The index still advances, so the graphs keep the numbers of the table: if file 2 was
            // not measured, the graphs are #1 and #3.
            continue;
        }
        const ProgrammeResult& r = *f.result;
        // Escaped once here and used as it is three times, the last as the label of loudnessGraph,
        // which puts it into an attribute without escaping it again.
        const std::string name = esc(f.path);
        const std::optional<Verdict>& v = j.files[i];
        text += "<article class=\"chart\" data-file=\"" + name + "\"><header><h3><span class=\"file\">#" +
                std::to_string(i + 1) + " " + name + "</span></h3>" +
                (v ? badge(v->pass ? "pass" : "fail", v->pass ? "PASS" : "FAIL") : std::string()) + "</header>" +
                "<p class=\"line\">Integrated " + shown(r.integratedLufs) + " LUFS \u00b7 LRA " +
                shown(r.loudnessRangeLu) + " LU \u00b7 max short-term " + shown(r.maxShorttermLufs) +
                " LUFS \u00b7 max momentary " + shown(r.maxMomentaryLufs) + " LUFS \u00b7 true peak " +
                shown(r.truePeakDbtp) + " dBTP \u00b7 " + clockTime(r.durationS, "\u2013") + "</p>" +
                report::loudnessGraph(r, s.preset, s.target, name) + "</article>";
    }
    // No measured file means no graph, so the heading and legend are dropped as well.
    if (text.empty()) {
        return text;
    }
    if (s.preset != nullptr) {
        // One legend serves all graphs, so this follows the preset and not a single file. With a
        // target, the tolerance has to be above zero; without one, both ends of the range must be
        // set, as with -20 to -16.
        band = s.preset->target ? s.preset->tolerance > 0 : s.preset->minIntegrated && s.preset->maxIntegrated;
    }
    const bool target = (s.preset != nullptr && s.preset->target) || (s.preset == nullptr && s.target);
    return "<section><h2>Loudness graphs</h2>" + report::graphLegend(band, target) + "<div class=\"graphs\">" +
           text + "</div></section>";
}

}  // namespace

// Returns the whole page as one string and writes nothing itself; writeReport compares that string
// with the bytes it reads back. The verdicts are worked out first and handed to each section that
// shows them.
std::string reportPage(const std::vector<ReportFile>& files, const ProgrammeResult* album,
                       const ReportSettings& settings) {
    const Judged judged = judge(files, album, settings);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>Loudness QC report" +
                       (settings.preset != nullptr ? " \u2013 " + esc(settings.preset->name) : std::string()) +
                       "</title><style>" + style + "</style></head><body>";
    page += header(settings, judged, files.size());
    page += summary(settings, judged, files.size());
    // Depends on the album alone and not on a preset: without one, the album's figures are shown
    // with no verdict.
    if (album != nullptr) {
        page += albumSection(*album, judged.album, judged.measured);
    }
    // The flag is the same condition under which judge creates verdicts, so the heading and the
    // cells of the column appear together.
    page += fileTable(files, judged, settings.preset != nullptr);
    page += unmeasuredSection(files);
    page += inputsSection(files);
    page += graphsSection(files, judged, settings);
    page += "<footer>Sizes and SHA-256 checksums are of each input's bytes as read when this report was written "
            "(<code>sha256sum FILE</code> prints the same). Limits are inclusive: a figure exactly at a limit "
            "passes.</footer></body></html>\n";
    return page;
}

}  // namespace phonalis

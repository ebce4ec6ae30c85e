// The QC report: checksums of inputs, curves thinned to a chart's columns,
// escaping of user-controlled text, the page's verdicts and size, and its
// write as a transaction. Its rendering in a browser is tested from Python
// (tests/python/test_qc_report.py).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "delivery/html_text.hpp"
#include "phonalis/audio_reader.hpp"
#include "phonalis/loudness_graph.hpp"
#include "phonalis/qc_report.hpp"

#include "support/scratch_folder.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

// Gives the tests that touch the disk their scratch folder: file() writes a named file and returns
// its path, contents() reads one back. The curve, escaping and page tests build their data in
// memory, so they are plain TESTs.
class QcReportTest : public test::ScratchFolderTest {};

// FIPS 180-2's examples, the empty message, and a file longer than one read.
TEST_F(QcReportTest, FingerprintsAreSha256OfTheBytes) {
    // A null sha256 means no known digest is at hand: such a case checks only the byte count and
    // the digest's length of 64 hex digits.
    struct Case {
        std::string bytes;
        const char* sha256;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(3 << 20, 'a') + "b", nullptr},  // three whole reads and a byte
    };
    for (const Case& c : cases) {
        const InputFingerprint f = fingerprintFile(file("input", c.bytes));
        EXPECT_EQ(f.bytes, c.bytes.size());
        EXPECT_EQ(f.sha256.size(), 64u);
        if (c.sha256 != nullptr) {
            EXPECT_EQ(f.sha256, c.sha256);
        }
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The
    // path has to be refused by its kind, without waiting on it, or the test hangs instead of
    // failing.
    const std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The device /dev/zero never reaches an end of file, so a checksum that simply read on would
    // not return.
    for (const auto& [path, reason] : {std::pair{fifo, "not a regular file"}, std::pair{folder_.string(), "is a folder"},
                                       std::pair{(folder_ / "none").string(), "no such file"},
                                       std::pair{std::string("/dev/zero"), "not a regular file"}}) {
        try {
            (void)fingerprintFile(path);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so it holds the bare reason without the path. The
            // page test below expects such a reason after "no checksum: ".
            EXPECT_EQ(std::string(e.what()), reason) << path;
        }
    }
    // The flag is set before the call and the file has only three bytes, so the flag has to be
    // looked at even when the input fits in a single read.
    std::atomic<bool> stop{true};
    EXPECT_THROW((void)fingerprintFile(file("input", "abc"), &stop), MeasurementStopped);
}

TEST(CurveColumns, EveryPointWhileThereIsAColumnForEachElseTheExtremesInOrder) {
    const std::vector<double> times = {0.4, 0.5, 0.6, 0.7};
    // Four points for four columns are all kept, although they are unevenly placed: in quarters of
    // the 1.0 duration, 0.5, 0.6 and 0.7 would share one column. The number of points decides, not
    // their spacing.
    const ThinnedCurve all = thinCurve(times, {-20, -21, -19, -22}, 1.0, 4);
    ASSERT_EQ(all.columns.size(), 4u);
    EXPECT_FALSE(all.decimated);
    EXPECT_EQ(all.columns[2].time, 0.6);
    EXPECT_EQ(all.columns[2].index, 2u);
    // Ten points into two columns: each column's lowest and highest, in the order they came.
    std::vector<double> t;
    // Times run from 0.0 to 0.9, so over a duration of 1.0 the two columns hold five points each.
    // The point at 0.5 starts the second column; in the first, its -5 would replace -10 as the
    // highest.
    for (int i = 0; i < 10; ++i) {
        t.push_back(i / 10.0);
    }
    const ThinnedCurve two = thinCurve(t, {-30, -10, -20, -25, -15, -5, -35, -40, -36, -37}, 1.0, 2);
    ASSERT_TRUE(two.decimated);
    ASSERT_EQ(two.columns.size(), 2u);
    EXPECT_EQ(two.columns[0].first, -30);  // the lowest came first
    EXPECT_EQ(two.columns[0].second, -10);
    EXPECT_EQ(two.columns[1].first, -5);  // the highest came first
    EXPECT_EQ(two.columns[1].second, -40);
    // With a duration of zero there is no time axis to spread the ten points over, so the result
    // has no columns at all.
    EXPECT_TRUE(thinCurve(t, t, 0.0, 2).columns.empty());
}

TEST(HtmlText, EscapesMarkupControlsBidiAndInvalidBytes) {
    EXPECT_EQ(html::text("a<b>&\"c'.wav"), "a&lt;b&gt;&amp;&quot;c&#39;.wav");
    // The byte e9 would open a three-byte UTF-8 sequence, but a full stop follows. The stray byte
    // is spelled out as visible text, so the name stays recognisable and the page stays valid
    // UTF-8.
    EXPECT_EQ(html::text("lat\xe9.wav"), "lat\\xe9.wav");
    // A well-formed two-byte character passes through unchanged; the newline after it is a control
    // character and is spelled out.
    EXPECT_EQ(html::text("caf\xc3\xa9\n"), "caf\xc3\xa9\\x0a");
    // This sequence is valid UTF-8, so it is escaped by its code point, while invalid input is
    // escaped byte by byte.
    EXPECT_EQ(html::text("x\xe2\x80\xaey"), "x\\u202ey");  // a right-to-left override
    EXPECT_EQ(html::text("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // a surrogate, not UTF-8
}

// Makes a result without measuring audio. The summary figures are fixed offsets from the
// integrated loudness: -23 gives a range from -27 to -21, a momentary maximum of -17 and a
// short-term maximum of -20. The curves are noise drawn separately, so their extremes need not
// agree with those maxima. The generator is passed by reference, so successive calls get different
// curves.
ProgrammeResult programme(double integrated, double truePeak, double seconds, std::mt19937& random) {
    ProgrammeResult r;
    r.integratedLufs = integrated;
    r.loudnessRangeLu = 6.3;
    r.rangeLowLufs = integrated - 4;
    r.rangeHighLufs = integrated + 2;
    r.maxMomentaryLufs = integrated + 6;
    r.maxShorttermLufs = integrated + 3;
    r.truePeakDbtp = truePeak;
    r.durationS = seconds;
    r.sampleRate = 48000;
    r.channels = 2;
    r.tooShort = false;
    LoudnessCurves c;
    std::normal_distribution<double> noise(0.0, 3.0);
    // Points start at 0.4 s, the end of the first full 400 ms window, and come every 0.1 s: about
    // 297 of them for 30 seconds.
    for (double t = 0.4; t <= seconds; t += 0.1) {
        c.times.push_back(t);
        c.momentary.push_back(integrated + noise(random) - 1.234567);
        c.shortterm.push_back(integrated + noise(random) / 3 - 0.654321);
    }
    r.curves = std::move(c);
    return r;
}

TEST(QcReportPage, VerdictsFiguresAndNothingFromElsewhere) {
    std::mt19937 random(5);
    const Preset& ebu = *presetNamed("ebu-r128");
    // One file for each kind of row: one with moderate figures, one too loud, and one without a
    // result, which carries only its error and the reason it has no checksum.
    std::vector<ReportFile> files(3);
    files[0].path = "good <a>.wav";
    files[0].result = programme(-23.0, -3.0, 30, random);
    files[1].path = "loud.wav";
    files[1].result = programme(-19.24, -0.5, 12, random);
    files[2].path = "lat\xe9.wav";
    files[2].error = "not an audio file libsndfile can read";
    files[2].fingerprintError = "not a regular file";
    ReportSettings settings;
    settings.tool = "phonalis-scan 0.1.0";
    settings.commandLine = "phonalis-scan --report x.html '<script>'";
    settings.preset = &ebu;
    settings.date = "2026-12-24 10:00:00 UTC";
    const std::string page = reportPage(files, nullptr, settings);
    // Figures appear with one decimal and a true minus sign, U+2212, so -19.24 is looked for as
    // "−19.2". The file name and the command line must appear in their escaped form.
    for (const std::string& text : {std::string("good &lt;a&gt;.wav"), std::string("lat\\xe9.wav"),
                                    std::string("not an audio file libsndfile can read"),
                                    std::string("&#39;&lt;script&gt;&#39;"), std::string("\u221223.0"),
                                    std::string("\u221219.2"), std::string(">NOT MEASURED<"),
                                    std::string("EBU R 128 (2020), EBU Tech 3343 (2023)"),
                                    std::string("2026-12-24 10:00:00 UTC"), std::string("no checksum: not a regular file")}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // The expected reasons are taken from check() itself, so the page has to show the same verdict
    // text and the wording is not copied here.
    for (const std::string& reason : check(*files[1].result, ebu).reasons) {
        EXPECT_NE(page.find(reason), std::string::npos) << reason;
    }
    // The command line contains a script tag and a file name contains the raw byte e9, so these
    // two searches would find text that slipped through unescaped. The others look for ways a page
    // could load something from elsewhere.
    for (const char* absent : {"<script", "src=", "href=", "http:", "https:", "url(", "@import", "\xe9"}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(page.find("id=\"overall\">FAIL<"), std::string::npos);

    // As tracks of an album by the loudest-track rule, the tracks' own loudness is left to the album.
    const Preset& music = *presetNamed("aes-td1008-music");
    settings.preset = &music;
    settings.tracksOfAlbum = true;
    // The peak goes from -0.5 down to -3.0 while the loudness stays at -19.24. The pass expected
    // for this row below therefore shows that its loudness is not held against the track.
    files[1].result->truePeakDbtp = -3.0;
    ProgrammeResult album = *files[0].result;
    album.truePeakDbtp = -3.0;
    const std::string tracks = reportPage(files, &album, settings);
    EXPECT_NE(tracks.find("<tr class=\"pass\" data-file=\"loud.wav\">"), std::string::npos);
    EXPECT_NE(tracks.find("<tr class=\"pass\" data-file=\"good &lt;a&gt;.wav\">"), std::string::npos);
    // The album fails: its loudest track, -19.2, is far from -14, and not every track is at -16.
    for (const std::string& reason : checkAlbum(album, {&*files[0].result, &*files[1].result}, music).reasons) {
        EXPECT_NE(tracks.find(reason), std::string::npos) << reason;
    }
    EXPECT_NE(tracks.find("loudest track"), std::string::npos);
}

// 200 programmes of five minutes: the graphs are thinned, the page stays small.
TEST(QcReportPage, TwoHundredFilesStayUnderThreeMegabytes) {
    std::mt19937 random(9);
    std::vector<ReportFile> files(200);
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].path = "/archive/programmes/2026/episode-" + std::to_string(i) + ".wav";
        // Durations run from 300 to 499 seconds, so each curve has roughly 3000 to 5000 points.
        // Two curves for 200 files make about 1.6 million values.
        files[i].result = programme(-23.0 + (i % 7) * 0.1, -1.5, 300 + static_cast<double>(i), random);
        files[i].fingerprint = InputFingerprint{57600044, std::string(64, 'a')};
    }
    ReportSettings settings;
    settings.preset = presetNamed("ebu-r128");
    settings.tracksOfAlbum = true;
    ProgrammeResult album = *files[0].result;
    const std::string page = reportPage(files, &album, settings);
    // The limit is 3145728 bytes, about 15700 per file. Written in full, the curves would have
    // less than two bytes for each value, so the page fits only if they are thinned.
    EXPECT_LT(page.size(), 3u << 20);
    std::printf("200 files of 5 minutes: %zu bytes\n", page.size());
}

TEST_F(QcReportTest, WrittenAsATransactionWithTheInputsFingerprints) {
    const std::string input = file("take.wav", "abc");
    // The target exists beforehand, so the write has to replace an old report and not merely
    // create a new one.
    const std::string target = file("qc.html", "old report");
    std::vector<ReportFile> files(2);
    files[0].path = input;
    files[0].error = "not audio";
    files[1].path = "-";
    files[1].error = "empty";
    ReportSettings settings;
    settings.threads = 4;
    // No fingerprint is set on the entries: writeReport takes them from the paths itself. The
    // digest expected below is that of "abc", the content of take.wav, and "-" stands for standard
    // input, which gets a reason instead.
    writeReport(target, files, nullptr, settings);
    const std::string page = contents(target);
    EXPECT_NE(page.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), std::string::npos);
    EXPECT_NE(page.find("no checksum: standard input"), std::string::npos);
    // The two entries are take.wav and qc.html.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 2);  // no temporary left
    try {
        writeReport(folder_.string(), files, nullptr, settings);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "is a folder");
    }
    std::atomic<bool> stop{true};
    settings.stop = &stop;
    // A stopped write must throw and leave the target as it was: its contents are compared with
    // the page read after the successful write.
    EXPECT_THROW(writeReport(target, files, nullptr, settings), MeasurementStopped);
    EXPECT_EQ(contents(target), page);
}

}  // namespace
}  // namespace phonalis

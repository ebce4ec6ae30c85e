// The reader names, track lists and the reader of a build without GStreamer.

#include "phonalis/audio_tracks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace phonalis {
namespace {

TEST(ReaderNames, GoBothWays) {
    for (const ReaderChoice choice : {ReaderChoice::Auto, ReaderChoice::Libsndfile, ReaderChoice::GStreamer}) {
        // A full round trip through both functions, so a choice whose name cannot be parsed back
        // fails here.
        EXPECT_EQ(readerChoiceNamed(readerName(choice)), choice);
    }
    // The round trip would also pass if both functions shared a wrong spelling, so one name is
    // pinned literally.
    EXPECT_EQ(readerName(ReaderChoice::GStreamer), "gstreamer");
    try {
        readerChoiceNamed("ffmpeg");
        // FAIL returns from the test without throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown reader 'ffmpeg': libsndfile, gstreamer or auto");
    }
}

TEST(TrackLists, ParseNumbersRangesAndLists) {
    EXPECT_EQ(parseTrackList("3"), (std::vector<int>{3}));
    EXPECT_EQ(parseTrackList("1-6"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Numbers come out in the order written, not sorted: 2 stays ahead of 1, and 5-6 expands in
    // place.
    EXPECT_EQ(parseTrackList("2,1,5-6"), (std::vector<int>{2, 1, 5, 6}));
    // Messages are compared whole: they quote the complete text first, then the piece that failed.
    // In "1-99999" the upper end is rejected against 4096 rather than expanded.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"", "tracks '': '' is not a track number (1 to 4096)"},
        {"0", "tracks '0': '0' is not a track number (1 to 4096)"},
        {"1-x", "tracks '1-x': 'x' is not a track number (1 to 4096)"},
        {"1,,2", "tracks '1,,2': '' is not a track number (1 to 4096)"},
        {"6-1", "tracks '6-1': the range '6-1' runs backwards"},
        {"1-99999", "tracks '1-99999': '99999' is not a track number (1 to 4096)"},
    };
    for (const auto& [text, message] : bad) {
        try {
            parseTrackList(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

#ifndef PHONALIS_TEST_GSTREAMER
TEST(ReaderChoiceWithoutGStreamer, SaysSo) {
    EXPECT_FALSE(gstreamerReaderAvailable());
    ReaderOptions options;
    options.reader = ReaderChoice::GStreamer;
    try {
        // The path does not exist, so the expected message also shows that the missing reader is
        // reported ahead of the missing file.
        AudioReader reader("/no/such/file.m4a", options);
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_STREQ(e.what(), "no GStreamer reader in this build");
    }
    try {
        audioTracks("/no/such/file.m4a", ReaderChoice::GStreamer);
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_STREQ(e.what(), "no GStreamer reader in this build");
    }
}
#endif

}  // namespace
}  // namespace phonalis

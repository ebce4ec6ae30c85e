// The GStreamer reader never uses an element of the libav plugin, even one
// ranked above every other decoder, and names the decoder that is missing.

#ifdef PHONALIS_TEST_GSTREAMER

#include "io/gstreamer_element_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "phonalis/audio_reader.hpp"
#include "phonalis/audio_tracks.hpp"
#include "support/signals.hpp"
#include "support/gstreamer_fixture.hpp"

namespace phonalis {
namespace {

using test::through;

// The filter is asked with three strings, and one match is enough to refuse: the first cases match
// on the name alone, "anything" with "libav" on the second string, "anything" with "gst-libav" on
// the third. The accepted cases guard against too wide a match: "avidemux" begins with "av" as
// "avdemux_mov" does, yet must stay usable.
TEST(GStreamerElementFilter, RefusesTheLibavPlugin) {
    EXPECT_TRUE(detail::refusedElement("avdec_aac", "", ""));
    EXPECT_TRUE(detail::refusedElement("avdec_eac3", "libav", "gst-libav"));
    EXPECT_TRUE(detail::refusedElement("avdemux_mov", "", ""));
    EXPECT_TRUE(detail::refusedElement("avenc_ac3", "", ""));
    EXPECT_TRUE(detail::refusedElement("anything", "libav", ""));
    EXPECT_TRUE(detail::refusedElement("anything", "", "gst-libav"));
    EXPECT_FALSE(detail::refusedElement("faad", "faad", "gst-plugins-bad"));
    EXPECT_FALSE(detail::refusedElement("avidemux", "avi", "gst-plugins-good"));
    EXPECT_FALSE(detail::refusedElement("a52dec", "a52dec", "gst-plugins-ugly"));
}

// A stand-in for gst-libav's AAC decoder: a plugin named "libav" with an
// element "avdec_aac" ranked above faad, which fails on its first buffer.
GstFlowReturn refuseEverything(GstPad*, GstObject*, GstBuffer* buffer) {
    // A chain function owns the buffer it is given, so it is released here even though the call
    // fails; otherwise each refused buffer would leak.
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
}

void fakeClassInit(gpointer klass, gpointer) {
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Stand-in for avdec_aac", "Codec/Decoder/Audio",
                                          "Fails on every buffer", "phonalis tests");
    // The sink caps cover MPEG-2 and MPEG-4 AAC, so the autoplugger sees this element as a
    // candidate for the stream in the m4a file.
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                      gst_caps_from_string("audio/mpeg, mpegversion=(int){2,4}")));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string("audio/x-raw")));
}

// Both templates are looked up in the class by name, so "sink" and "src" here must match the names
// given in fakeClassInit. The chain function goes on the sink pad before the element can receive
// data.
void fakeInit(GTypeInstance* instance, gpointer klass) {
    auto* element = GST_ELEMENT(instance);
    GstPad* sink = gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "sink"), "sink");
    gst_pad_set_chain_function(sink, refuseEverything);
    gst_element_add_pad(element, sink);
    gst_element_add_pad(element,
                        gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "src"), "src"));
}

gboolean registerFake(GstPlugin* plugin) {
    // The type adds no fields of its own, so the class and instance sizes are those of GstElement
    // itself.
    const GType type = g_type_register_static_simple(GST_TYPE_ELEMENT, "PhonalisTestFakeAvdecAac", sizeof(GstElementClass),
                                                     fakeClassInit, sizeof(GstElement), fakeInit, GTypeFlags(0));
    // GST_RANK_PRIMARY is 256, so the rank is 356 and a choice by rank alone would take this
    // element first.
    return gst_element_register(plugin, "avdec_aac", GST_RANK_PRIMARY + 100, type);
}

class GStreamerRefusal : public test::GStreamerFiles {
protected:
    // GStreamer has to be started before the registry is searched or a plugin registered. The
    // registry belongs to the whole process, so the search also keeps a second test in the same
    // run from registering the element twice.
    void SetUp() override {
        GStreamerFiles::SetUp();
        test::startGStreamer();
        if (test::missingElements({"avdec_aac"}).empty()) {
            return;  // the real one is installed
        }
        // The plugin name "libav" and the package "gst-libav" are given as the real plugin would
        // give them, since the filter goes by such strings.
        ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "libav", "stands in for gst-libav",
                                               registerFake, "1.0", "LGPL", "gst-libav", "gst-libav",
                                               "https://gstreamer.freedesktop.org"));
    }
};

TEST_F(GStreamerRefusal, DecodesWithoutTheLibavDecoderOrNamesTheMissingOne) {
    PHONALIS_SKIP_WITHOUT("voaacenc", "mp4mux", "faad");
    GstElementFactory* avdec = gst_element_factory_find("avdec_aac");
    ASSERT_NE(avdec, nullptr);
    EXPECT_TRUE(detail::refusedFactory(avdec));
    gst_object_unref(avdec);
    // This reference is kept to the end of the test, because the rank of the same factory is
    // lowered and put back below.
    GstElementFactory* faad = gst_element_factory_find("faad");
    EXPECT_FALSE(detail::refusedFactory(faad));

    const std::vector<float> signal = test::tones(3.0, 48000, 2);
    const std::string reference = wav("reference.wav", signal, 2, 48000);
    const std::string m4a = make("song.m4a", "appsrc name=src0 ! voaacenc ! mp4mux ! filesink location=OUT",
                                 {stream(signal, 2, 48000)});
    EXPECT_NEAR(measure(m4a, through(ReaderChoice::GStreamer)).integratedLufs,
                measure(reference, through(ReaderChoice::Libsndfile)).integratedLufs, 0.1);

    // With faad out of the autoplugger's reach, only the refused decoder is left.
    const guint rank = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(faad));
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(faad), GST_RANK_NONE);
    // Auto must end with the same message: GStreamer recognises the format, so the missing decoder
    // is named rather than the file being called unreadable.
    for (const ReaderChoice reader : {ReaderChoice::GStreamer, ReaderChoice::Auto}) {
        try {
            AudioReader r(m4a, through(reader));
            ADD_FAILURE();
        } catch (const AudioFileError& e) {
            EXPECT_STREQ(e.what(), "no decoder for MPEG-4 AAC in this installation");
        }
    }
    // Listing the tracks does not throw when the decoder is missing: the track is still listed,
    // marked as one that cannot be decoded.
    const std::vector<AudioTrack> tracks = audioTracks(m4a);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_FALSE(tracks[0].decodable);
    // The rank lives in the process-wide registry, so it is put back for the tests that run after
    // this one.
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(faad), rank);
    gst_object_unref(faad);
}

}  // namespace
}  // namespace phonalis

#endif

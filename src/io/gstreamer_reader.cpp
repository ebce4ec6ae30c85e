/*
 * Reads chosen audio tracks of a file through GStreamer as one interleaved stream of float or
 * double samples. The constructor discovers the tracks, checks the choice, starts the pipeline and
 * waits for a first buffer of each track. Streaming threads then push decoded buffers into one
 * bounded queue per track, and read() takes equal numbers of frames from every track and places
 * their channels side by side. Errors on the streaming threads are kept as text and the queues
 * closed, so that the reading thread throws them from refill().
 */
#include "gstreamer_reader.hpp"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "block_queue.hpp"
#include "gstreamer_decodebin.hpp"
#include "gstreamer_runtime.hpp"
#include "gstreamer_tracks.hpp"

namespace phonalis::detail {

const bool gstreamerBuilt = true;

namespace {

// Buffers decoded ahead of the reader, at most, per track (a decoder's
// buffer is a frame of the codec: 1024 samples of AAC, 960 of Opus, an edit
// unit of MXF PCM, ...).
constexpr std::size_t queuedBuffers = 32;

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The discovered tracks `wanted` names, in its order, checked to be one
// programme: every track exists, once, has a decoder, and all share a rate.
std::vector<const DiscoveredTrack*> chooseTracks(const Discovery& discovery, std::vector<int> wanted) {
    // No choice means the first track. Track numbers start at 1, so a file without audio fails
    // below with "track 1 does not exist: the file has 0 audio tracks".
    if (wanted.empty()) {
        wanted.push_back(1);
    }
    const std::size_t count = discovery.tracks.size();
    // These point into the discovery, which must stay alive and unchanged while they are used.
    std::vector<const DiscoveredTrack*> chosen;
    std::set<int> seen;
    for (const int index : wanted) {
        if (index < 1 || static_cast<std::size_t>(index) > count) {
            throw AudioFileError("track " + std::to_string(index) + " does not exist: the file has " +
                                 plural(count, "audio track", "audio tracks"));
        }
        // A set finds repeats whatever their distance, as in 1,2,1, while the order of wanted is
        // kept in chosen.
        if (!seen.insert(index).second) {
            throw AudioFileError("track " + std::to_string(index) + " is given twice");
        }
        const DiscoveredTrack& t = discovery.tracks[static_cast<std::size_t>(index - 1)];
        if (!t.track.decodable) {
            throw AudioFileError("no decoder for " + t.track.codec + " in this installation" +
                                 (wanted.size() > 1 ? " (track " + std::to_string(index) + ")" : std::string()));
        }
        chosen.push_back(&t);
    }
    int channels = 0;
    for (const DiscoveredTrack* t : chosen) {
        if (t->track.sampleRate != chosen.front()->track.sampleRate) {
            throw AudioFileError("tracks " + std::to_string(chosen.front()->track.index) + " and " +
                                 std::to_string(t->track.index) + " differ in sample rate: " +
                                 std::to_string(chosen.front()->track.sampleRate) + " Hz and " +
                                 std::to_string(t->track.sampleRate) + " Hz");
        }
        channels += t->track.channels;
    }
    // The limit holds for the sum, since all chosen tracks end up in one frame.
    if (channels > maxChannelCount) {
        throw AudioFileError(std::to_string(channels) + " channels, at most " + std::to_string(maxChannelCount) +
                             " are supported");
    }
    return chosen;
}

// Each codec is named once, at its first appearance: tracks in AAC, AAC and Opus give "AAC, Opus".
std::string joinedCodecs(const std::vector<const DiscoveredTrack*>& chosen) {
    std::vector<std::string> codecs;
    for (const DiscoveredTrack* t : chosen) {
        if (std::find(codecs.begin(), codecs.end(), t->track.codec) == codecs.end()) {
            codecs.push_back(t->track.codec);
        }
    }
    std::string text;
    for (const std::string& codec : codecs) {
        text += (text.empty() ? "" : ", ") + codec;
    }
    return text;
}

// Rate, channel count and positions of raw audio caps, to hold the caps of
// what reaches the reader to those of what the decoder gave.
// (A stereo stream without a channel mask is front left and right.)
struct RawShape {
    int rate = 0;
    int channels = 0;
    std::vector<int> positions;
    bool operator==(const RawShape&) const = default;
};

// Missing or unreadable caps give rate 0, no channels and no positions. Two such shapes compare
// equal, so checkDelivered also tests the format and the rate.
RawShape shapeOf(const GstCaps* caps) {
    RawShape shape;
    GstAudioInfo info;
    if (caps == nullptr || !gst_audio_info_from_caps(&info, caps)) {
        return shape;
    }
    shape.rate = GST_AUDIO_INFO_RATE(&info);
    shape.channels = GST_AUDIO_INFO_CHANNELS(&info);
    shape.positions.assign(info.position, info.position + shape.channels);
    return shape;
}

std::string describe(const RawShape& shape) {
    return std::to_string(shape.rate) + " Hz, " + plural(static_cast<std::size_t>(shape.channels), "channel", "channels");
}

// One track being read: the end of its branch of the pipeline (audioconvert
// to the sample format, and an appsink), the queue its decoded buffers wait
// in, and the buffer the reader is taking frames from.
struct TrackStream {
    int index = 0;
    std::string streamId;
    int channels = 0;
    // Samples a delivered frame has: the channels, or two for a mono stream
    // the decoder doubled, whose second copy is checked and dropped.
    int stride = 0;
    // Counted with stride, not channels: a doubled mono track in float has 2 * 4 = 8 bytes per
    // delivered frame.
    std::size_t bytesPerFrame = 0;
    // Filled by a streaming thread and emptied by the reading thread. Closing it is how the end of
    // the track and failures reach the reader.
    BlockQueue<SamplePtr> queue{queuedBuffers};
    GstElement* convert = nullptr;  // owned by the pipeline

    // Keeps the buffer below alive, as the buffer is borrowed from the sample.
    SamplePtr current;
    GstBuffer* buffer = nullptr;
    GstMapInfo map{};
    std::uint64_t frames = 0;    // in the current buffer
    std::uint64_t position = 0;  // frames of it already read
    std::uint64_t framesRead = 0;
    bool ended = false;

    ~TrackStream() { release(); }

    // Unmaps before letting go of the sample that owns the buffer. Setting both counters to 0
    // makes refill() see the track as needing a new buffer.
    void release() {
        if (buffer != nullptr) {
            gst_buffer_unmap(buffer, &map);
            buffer = nullptr;
        }
        current.reset();
        frames = position = 0;
    }
};

// The pipeline's callbacks hold raw pointers to this object and to its TrackStreams, hence no
// copying, and shutdown() before any member is destroyed.
class GStreamerReader final : public ReaderBackend {
public:
    GStreamerReader(const std::string& path, const std::vector<int>& wanted);
    ~GStreamerReader() override;
    GStreamerReader(const GStreamerReader&) = delete;
    GStreamerReader& operator=(const GStreamerReader&) = delete;

    const StreamDescription& description() const override { return description_; }
    std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames) override;

private:
    TrackStream* trackOf(const std::string& streamId);
    void attach(GstPad* pad);
    void fail(std::string reason);
    std::string failure();
    void closeQueues();
    // Stops the pipeline; no callback runs after it.
    void shutdown();
    // Makes frames of the track's current buffer available; false at its end.
    bool refill(TrackStream& track);
    void checkDelivered(TrackStream& track);
    template <typename T>
    std::uint64_t readInto(SampleBlock& block, std::uint64_t maxFrames);

    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data);
    static void onEos(GstAppSink* sink, gpointer data);
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer data);

    StreamDescription description_;
    std::vector<std::unique_ptr<TrackStream>> tracks_;
    std::vector<RawShape> decoded_;  // per track, as the discovery decoded it
    DecodebinHooks hooks_;
    ElementPtr pipeline_;
    // Guards failure_, which streaming threads write and the reading thread reads. The list of
    // tracks needs no lock because it is complete before the pipeline starts.
    std::mutex mutex_;
    std::string failure_;
    // Set when any track has ended, also just before the error for unequal lengths is thrown;
    // later reads then give 0 frames.
    bool finished_ = false;
};

// The description and all TrackStreams are completed before the pipeline is started, since
// attach() and trackOf() use them from streaming threads. A file that cannot deliver a first
// buffer for every track fails here and not at the first read.
GStreamerReader::GStreamerReader(const std::string& path, const std::vector<int>& wanted) {
    const Discovery discovery = discoverTracks(path);
    const std::vector<const DiscoveredTrack*> chosen = chooseTracks(discovery, wanted);

    description_.sampleRate = chosen.front()->track.sampleRate;
    description_.frames = chosen.front()->frames;
    description_.container = discovery.container;
    description_.encoding = joinedCodecs(chosen);
    bool positioned = true;
    for (const DiscoveredTrack* t : chosen) {
        description_.channels += t->track.channels;
        description_.tracks.push_back(t->track.index);
        // One track that needs doubles makes the whole block double, because a block holds a
        // single sample type.
        if (t->width == AudioReader::Width::Float64) {
            description_.width = AudioReader::Width::Float64;
        }
        positioned = positioned && t->layout.has_value();
        auto stream = std::make_unique<TrackStream>();
        stream->index = t->track.index;
        stream->streamId = t->streamId;
        stream->channels = t->track.channels;
        stream->stride = t->doubledMono ? 2 : t->track.channels;
        tracks_.push_back(std::move(stream));
    }
    // The sample size is known only after every track has been seen, so the frame sizes are set in
    // a second loop.
    const std::size_t sampleBytes = description_.width == AudioReader::Width::Float64 ? 8 : 4;
    for (auto& stream : tracks_) {
        stream->bytesPerFrame = sampleBytes * static_cast<std::size_t>(stream->stride);
    }
    // One track keeps its layout and mask; several keep their channels'
    // positions one after the other when every track has them and no
    // position comes twice.
    if (positioned && chosen.size() == 1) {
        description_.layout = chosen.front()->layout;
        description_.channelMask = chosen.front()->channelMask;
    } else if (positioned) {
        std::string labels;
        for (const DiscoveredTrack* t : chosen) {
            for (const std::string& label : t->layout->labels()) {
                labels += (labels.empty() ? "" : ",") + label;
            }
        }
        try {
            description_.layout = ChannelLayout::fromLabels(labels);
        } catch (const std::invalid_argument&) {
            // the same position in two tracks: none is known
        }
    }

    hooks_.decode = [this](const std::string& id) { return trackOf(id) != nullptr; };
    hooks_.padAdded = [this](GstPad* pad) { attach(pad); };
    hooks_.unknownType = [this](GstPad* pad, GstCaps* caps) {
        // Streams that were not chosen may lack a decoder without harm to the reading.
        if (trackOf(streamIdOf(pad)) != nullptr) {
            fail("no decoder for " + formatDescription(caps) + " in this installation");
        }
    };
    hooks_.decoderInput = [](const std::string&, GstCaps*) {};
    hooks_.demuxerPad = [](GstPad*) {};
    GstElement* decodebin = nullptr;
    pipeline_ = makeDecodePipeline(path, hooks_, &decodebin);
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    // A sync handler runs on the thread that posts the message, so errors arrive without a main
    // loop, which this reader does not run.
    gst_bus_set_sync_handler(bus, &GStreamerReader::onBusMessage, this, nullptr);
    gst_object_unref(bus);
    // The failure is only recorded here. The queues are now closed, so refill() below throws the
    // reason and the pipeline is stopped on the way out.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail("GStreamer could not start decoding");
    }
    try {
        for (auto& stream : tracks_) {
            if (!refill(*stream)) {
                throw AudioFileError("no audio frames");
            }
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the pipeline has
        // to be stopped here while the members its callbacks use still exist.
        shutdown();
        throw;
    }
}

GStreamerReader::~GStreamerReader() { shutdown(); }

void GStreamerReader::shutdown() {
    // The queues close first: onNewSample then gets a refused push and returns, while the change
    // to NULL waits for the streaming threads to leave.
    closeQueues();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
}

TrackStream* GStreamerReader::trackOf(const std::string& streamId) {
    for (auto& stream : tracks_) {
        // An empty id matches no track, so a pad without a stream id is never taken for a chosen
        // one.
        if (!streamId.empty() && stream->streamId == streamId) {
            return stream.get();
        }
    }
    return nullptr;
}

void GStreamerReader::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason is kept, as later errors are often consequences of it. It is stored
        // before the queues close, so a reader woken by the closing finds it.
        if (failure_.empty()) {
            failure_ = std::move(reason);
        }
    }
    closeQueues();
}

std::string GStreamerReader::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

void GStreamerReader::closeQueues() {
    for (auto& stream : tracks_) {
        stream->queue.close();
    }
}

// A new pad of decodebin (on a streaming thread): a chosen track goes through
// audioconvert, which only changes the sample format here (same rate,
// channels and positions, no dithering, no noise shaping), into an appsink;
// everything else into a fakesink.
void GStreamerReader::attach(GstPad* pad) {
    try {
        TrackStream* stream = trackOf(streamIdOf(pad));
        CapsPtr caps(gst_pad_get_current_caps(pad));
        GstElement* pipeline = pipeline_.get();
        // Unwanted pads need a sink too: pushing into an unlinked pad returns an error to the
        // demuxer. A chosen stream that is still undecoded also goes this way.
        if (stream == nullptr || mediaTypeOf(caps.get()) != "audio/x-raw") {
            GstElement* sink = makeElement("fakesink", "gstreamer1.0 core");
            // Without sync the data is dropped as fast as it comes instead of at playing speed;
            // without async the pipeline does not wait for a first buffer on this sink.
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            gst_bin_add(GST_BIN(pipeline), sink);
            gst_element_sync_state_with_parent(sink);
            PadPtr sinkPad(gst_element_get_static_pad(sink, "sink"));
            gst_pad_link(pad, sinkPad.get());
            return;
        }
        GstElement* convert = makeElement("audioconvert", "gstreamer1.0-plugins-base");
        GstElement* sink = nullptr;
        try {
            sink = makeElement("appsink", "gstreamer1.0-plugins-base");
        } catch (...) {
            // A new element has a floating reference that nobody owns yet. Sinking and then
            // dropping it frees the converter.
            gst_object_unref(gst_object_ref_sink(convert));
            throw;
        }
        g_object_set(convert, "dithering", GST_AUDIO_DITHER_NONE, "noise-shaping", GST_AUDIO_NOISE_SHAPING_NONE,
                     nullptr);
        const char* format = description_.width == AudioReader::Width::Float64 ? "F64LE" : "F32LE";
        // Only format and layout are fixed. Rate and channels stay open, so a change to them is
        // not asked for here and would be noticed by checkDelivered().
        CapsPtr sinkCaps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout", G_TYPE_STRING,
                                             "interleaved", nullptr));
        g_object_set(sink, "caps", sinkCaps.get(), "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                     nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.eos = &GStreamerReader::onEos;
        callbacks.new_sample = &GStreamerReader::onNewSample;
        // The callbacks get the TrackStream itself, whose address is stable because tracks_ holds
        // it by unique_ptr.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, stream, nullptr);
        // Set before the pads are linked, so it is in place by the time a buffer of this track can
        // reach checkDelivered().
        stream->convert = convert;
        gst_bin_add_many(GST_BIN(pipeline), convert, sink, nullptr);
        gst_element_link(convert, sink);
        // The branch is started from its end and linked to decodebin last, so no buffer meets an
        // element that is not yet running.
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(convert);
        PadPtr convertPad(gst_element_get_static_pad(convert, "sink"));
        if (gst_pad_link(pad, convertPad.get()) != GST_PAD_LINK_OK) {
            fail("GStreamer could not convert track " + std::to_string(stream->index) + " to float samples");
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

GstFlowReturn GStreamerReader::onNewSample(GstAppSink* sink, gpointer data) {
    auto* stream = static_cast<TrackStream*>(data);
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) {
        return GST_FLOW_EOS;
    }
    // A closed queue refuses the sample, and the flushing result tells the elements upstream to
    // stop sending.
    return stream->queue.push(std::move(sample)) ? GST_FLOW_OK : GST_FLOW_FLUSHING;
}

void GStreamerReader::onEos(GstAppSink*, gpointer data) { static_cast<TrackStream*>(data)->queue.close(); }

GstBusSyncReply GStreamerReader::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* reader = static_cast<GStreamerReader*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        reader->fail("decoding failed: " + errorText(message));
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        reader->closeQueues();  // every sink is done, also for a track that never got one
    }
    // Dropping the message from a sync handler leaves its reference with the handler, so it is
    // released here.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Loops because a buffer may hold no frames. The old buffer is released before waiting for the
// next one, and ended is remembered so that a finished track is not asked again.
bool GStreamerReader::refill(TrackStream& track) {
    while (track.position == track.frames) {
        track.release();
        if (track.ended) {
            return false;
        }
        std::optional<SamplePtr> next = track.queue.pop();
        if (!next) {
            // An empty answer from the queue means either the end or a failure; only the stored
            // reason tells them apart.
            if (std::string reason = failure(); !reason.empty()) {
                throw AudioFileError(reason);
            }
            track.ended = true;
            return false;
        }
        track.current = std::move(*next);
        // Stays true until frames have been read, so empty buffers at the start are checked as
        // well.
        if (track.framesRead == 0) {
            checkDelivered(track);
        }
        track.buffer = gst_sample_get_buffer(track.current.get());
        if (track.buffer == nullptr || !gst_buffer_map(track.buffer, &track.map, GST_MAP_READ)) {
            // Cleared so that release() does not unmap what was never mapped; the loop then goes
            // on to the next sample.
            track.buffer = nullptr;
            continue;
        }
        // A stereo float buffer of 8192 bytes gives 8192 / 8 = 1024 frames; the division drops an
        // incomplete last frame.
        track.frames = track.map.size / track.bytesPerFrame;
    }
    return true;
}

// The first buffer of a track: what reaches the reader has the rate, channels
// and positions the decoder gave, in the sample format asked for.
void GStreamerReader::checkDelivered(TrackStream& track) {
    GstCaps* caps = gst_sample_get_caps(track.current.get());
    const RawShape delivered = shapeOf(caps);
    // The caps on the converter's input are what the decoder gave, those of the sample are what
    // came out of the converter.
    PadPtr convertPad(gst_element_get_static_pad(track.convert, "sink"));
    CapsPtr decodedCaps(gst_pad_get_current_caps(convertPad.get()));
    const RawShape decoded = shapeOf(decodedCaps.get());
    GstAudioInfo info;
    const bool formatRight = caps != nullptr && gst_audio_info_from_caps(&info, caps) &&
                             GST_AUDIO_INFO_BPF(&info) == static_cast<gint>(track.bytesPerFrame) &&
                             GST_AUDIO_INFO_IS_FLOAT(&info);
    // Compared with stride because a doubled mono track arrives with 2 channels although it is
    // described as 1.
    if (!(delivered == decoded) || delivered.rate != description_.sampleRate ||
        delivered.channels != track.stride || !formatRight) {
        throw AudioFileError("GStreamer changed track " + std::to_string(track.index) + " on its way to the reader (" +
                             describe(decoded) + " decoded, " + describe(delivered) + " delivered)");
    }
}

template <typename T>
std::uint64_t GStreamerReader::readInto(SampleBlock& block, std::uint64_t maxFrames) {
    // The vector is replaced only when the block holds another sample type, so a block used again
    // keeps its memory.
    if (!std::holds_alternative<std::vector<T>>(block.samples)) {
        block.samples.emplace<std::vector<T>>();
    }
    auto& out = std::get<std::vector<T>>(block.samples);
    const std::size_t width = static_cast<std::size_t>(description_.channels);
    // Sized for the full request even if the end comes sooner; only the first block.frames frames
    // hold samples of this read.
    out.resize(static_cast<std::size_t>(maxFrames) * width);
    std::uint64_t filled = 0;
    while (filled < maxFrames && !finished_) {
        std::uint64_t n = maxFrames - filled;
        std::vector<TrackStream*> ended;
        for (auto& track : tracks_) {
            if (refill(*track)) {
                // Each round takes what every track has ready. With 1024 and 960 frames waiting,
                // the first round copies 960 from both, and the next is limited to the 64 left in
                // the first track.
                n = std::min(n, track->frames - track->position);
            } else {
                ended.push_back(track.get());
            }
        }
        if (!ended.empty()) {
            finished_ = true;
            // Tracks that all end in the same round have equal length, and the frames filled so
            // far are returned. Otherwise at least one track is not in ended, so the search for
            // longer finds one.
            if (ended.size() != tracks_.size()) {
                TrackStream* shorter = ended.front();
                const auto longer = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& t) {
                    return std::find(ended.begin(), ended.end(), t.get()) == ended.end();
                });
                // The message names the two tracks in the order they were chosen, whichever of
                // them is shorter.
                const bool shorterFirst = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& t) {
                                              return t.get() == shorter;
                                          }) < longer;
                const int first = shorterFirst ? shorter->index : (*longer)->index;
                const int second = shorterFirst ? (*longer)->index : shorter->index;
                throw AudioFileError("tracks " + std::to_string(first) + " and " + std::to_string(second) +
                                     " differ in length: track " +
                                     std::to_string(shorter->index) + " ends at frame " +
                                     std::to_string(shorter->framesRead) + ", track " +
                                     std::to_string((*longer)->index) + " goes on");
            }
            break;
        }
        std::size_t offset = 0;
        for (auto& track : tracks_) {
            const std::size_t stride = static_cast<std::size_t>(track->stride);
            const auto* in = reinterpret_cast<const T*>(track->map.data) + static_cast<std::size_t>(track->position) * stride;
            // offset is the first channel of this track within a frame. For a stereo track
            // followed by a mono one, width is 3 and the mono track has offset 2, so its frame 5
            // goes to sample 5 * 3 + 2 = 17.
            T* dest = out.data() + static_cast<std::size_t>(filled) * width + offset;
            const std::size_t trackChannels = static_cast<std::size_t>(track->channels);
            // Differs only for a doubled mono track. The comparison is of bytes, so 0.0 and -0.0
            // count as different, while identical NaNs count as equal.
            if (stride != trackChannels) {
                for (std::uint64_t f = 0; f < n; ++f) {
                    if (std::memcmp(&in[2 * f], &in[2 * f + 1], sizeof(T)) != 0) {
                        throw AudioFileError("decoding failed: the mono stream of track " + std::to_string(track->index) +
                                             " decoded as two different channels");
                    }
                    dest[f * width] = in[2 * f];
                }
            } else if (trackChannels == width) {
                std::memcpy(dest, in, static_cast<std::size_t>(n) * width * sizeof(T));
            } else {
                for (std::uint64_t f = 0; f < n; ++f) {
                    std::copy_n(in + f * trackChannels, trackChannels, dest + f * width);
                }
            }
            track->position += n;
            track->framesRead += n;
            offset += trackChannels;
        }
        filled += n;
    }
    block.frames = filled;
    return filled;
}

std::uint64_t GStreamerReader::read(SampleBlock& block, std::uint64_t maxFrames) {
    return description_.width == AudioReader::Width::Float64 ? readInto<double>(block, maxFrames)
                                                             : readInto<float>(block, maxFrames);
}

}  // namespace

// "-" is refused first because filesrc would look for a file of that name.
std::unique_ptr<ReaderBackend> openGStreamerReader(const std::string& path, const std::vector<int>& tracks) {
    if (path == "-") {
        throw AudioFileError("standard input is read by libsndfile only");
    }
    return std::make_unique<GStreamerReader>(path, tracks);
}

std::vector<AudioTrack> gstreamerTracks(const std::string& path) {
    if (path == "-") {
        throw AudioFileError("standard input is read by libsndfile only");
    }
    std::vector<AudioTrack> tracks;
    // The loop's reference to the tracks member keeps the temporary Discovery alive, so its
    // entries can be moved from.
    for (DiscoveredTrack& t : discoverTracks(path).tracks) {
        tracks.push_back(std::move(t.track));
    }
    return tracks;
}

}  // namespace phonalis::detail

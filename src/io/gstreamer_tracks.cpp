/*
 * Runs a file through a decoding pipeline just far enough to see its streams, and turns them into
 * a numbered list of audio tracks. discoverTracks builds the pipeline with hooks that record pads
 * and caps in one Findings, pauses it, waits for preroll and then for late streams, and reads the
 * record. The hooks run on streaming threads, so the lists in Findings are shared under its mutex.
 * Pads with raw audio become full tracks, audio without a decoder becomes a track marked as not
 * decodable, and other streams only affect the error text.
 */
#include "gstreamer_tracks.hpp"

#include <gst/audio/audio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "file_checks.hpp"
#include "gstreamer_decodebin.hpp"
#include "gstreamer_runtime.hpp"

namespace phonalis::detail {

namespace {

// Also a marker: waitForPreroll picks EINVAL for failures that begin with this text, so messages
// of that kind must start with it.
constexpr const char* notReadable = "not an audio file GStreamer can read";
// How long opening may take before the file is given up: far beyond what a
// demuxer needs to read a container's headers and a decoder its first frame.
constexpr std::chrono::seconds openingTime{30};

// A stream that has no decoder. It owns a pad reference and a copy of the caps, so both outlast
// the hook that reported them.
struct Missing {
    PadPtr pad;
    CapsPtr caps;
};

// What the streaming threads report while the file is opened.
struct Findings {
    std::mutex mutex;
    std::condition_variable changed;  // a stream came out, decoded or not
    // Borrowed from discoverTracks, and set before the pipeline starts because the padAdded hook
    // puts sinks into it.
    GstElement* pipeline = nullptr;
    // Kept in the order reported, which serves as the second choice for sorting the tracks.
    std::vector<PadPtr> demuxerPads;
    std::vector<PadPtr> exposed;
    std::vector<Missing> missing;
    // The caps going into each decoder, by stream id. They tell the codec and the coded channel
    // count, which the decoded caps no longer show.
    std::map<std::string, CapsPtr> decoderInput;
};

// Gives a decoded pad somewhere to deliver its first buffer, which preroll waits for. The sink
// must be in the bin before it is linked, and since the pipeline is already changing state, a sink
// added now has to be brought to that state explicitly or it would not accept data.
void sendToFakesink(GstElement* pipeline, GstPad* pad) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) {
        return;
    }
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_element_sync_state_with_parent(sink);
}

PadPtr ref(GstPad* pad) { return PadPtr(GST_PAD(gst_object_ref(pad))); }

// The hooks hold `found` by reference, so it must outlive the pipeline's streaming threads.
DecodebinHooks hooksFor(Findings& found) {
    DecodebinHooks hooks;
    // Every stream is decoded, whatever its id, since the decoded caps supply the rate, channels
    // and layout.
    hooks.decode = [](const std::string&) { return true; };
    hooks.padAdded = [&found](GstPad* pad) {
        std::lock_guard lock(found.mutex);
        found.exposed.push_back(ref(pad));
        sendToFakesink(found.pipeline, pad);
        found.changed.notify_all();
    };
    hooks.unknownType = [&found](GstPad* pad, GstCaps* caps) {
        std::lock_guard lock(found.mutex);
        found.missing.push_back({ref(pad), CapsPtr(gst_caps_copy(caps))});
        found.changed.notify_all();
    };
    hooks.decoderInput = [&found](const std::string& id, GstCaps* caps) {
        std::lock_guard lock(found.mutex);
        // A later report for the same id replaces the earlier one. No notification is needed, as
        // waitForEveryStream does not look at this map.
        found.decoderInput[id] = CapsPtr(gst_caps_copy(caps));
    };
    hooks.demuxerPad = [&found](GstPad* pad) {
        std::lock_guard lock(found.mutex);
        // No notification here either: one more demuxer pad can only add to what
        // waitForEveryStream waits for.
        found.demuxerPads.push_back(ref(pad));
    };
    return hooks;
}

std::string tagText(const GstTagList* tags, const char* tag) {
    gchar* value = nullptr;
    if (!gst_tag_list_get_string(tags, tag, &value)) {
        return {};
    }
    std::string text = value;
    g_free(value);
    return text;
}

// The track's language and title from the stream's own tags (not the
// file's, which name the whole programme).
void readStreamTags(GstPad* pad, AudioTrack& track) {
    // A pad can hold several tag events, and the index runs until there are no more. For each
    // field the first non-empty value from a stream-scoped event wins. The parsed list belongs to
    // the event, so the event is released only after the text has been copied.
    for (guint i = 0;; ++i) {
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_TAG, i);
        if (event == nullptr) {
            return;
        }
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        if (gst_tag_list_get_scope(tags) == GST_TAG_SCOPE_STREAM) {
            if (track.language.empty()) {
                track.language = tagText(tags, GST_TAG_LANGUAGE_CODE);
            }
            if (track.title.empty()) {
                track.title = tagText(tags, GST_TAG_TITLE);
            }
        }
        gst_event_unref(event);
    }
}

// Gives 0 when the field is absent or is not a plain integer, such as a range.
int intField(const GstCaps* caps, const char* field) {
    gint value = 0;
    if (gst_caps_get_size(caps) == 0 || !gst_structure_get_int(gst_caps_get_structure(caps, 0), field, &value)) {
        return 0;
    }
    return value;
}

// Picks the narrowest float that holds the decoded samples exactly. Integers go by depth, not by
// storage width: 24-bit samples in 32-bit words still fit Float32, while 32-bit samples need
// Float64.
AudioReader::Width widthFor(const GstAudioInfo& info) {
    const GstAudioFormatInfo* format = info.finfo;
    if (GST_AUDIO_FORMAT_INFO_IS_FLOAT(format)) {
        return GST_AUDIO_FORMAT_INFO_WIDTH(format) > 32 ? AudioReader::Width::Float64 : AudioReader::Width::Float32;
    }
    // A float's 24-bit mantissa holds integers of up to 24 bits exactly.
    return GST_AUDIO_FORMAT_INFO_DEPTH(format) > 24 ? AudioReader::Width::Float64 : AudioReader::Width::Float32;
}

// The pad's own duration comes first, then the whole pipeline's. 0 means that neither is known.
std::uint64_t framesOf(GstPad* pad, GstElement* pipeline, long rate) {
    gint64 duration = -1;
    if (!gst_pad_query_duration(pad, GST_FORMAT_TIME, &duration) || duration <= 0) {
        if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) || duration <= 0) {
            return 0;
        }
    }
    // The scaling uses a wide intermediate product, so long files do not overflow. Rounding
    // matters because durations are cut to whole nanoseconds: 21333333 ns at 48000 Hz is
    // 1023.99998 frames, which gives 1024 where truncation would give 1023.
    return gst_util_uint64_scale_round(static_cast<guint64>(duration), static_cast<guint64>(rate), GST_SECOND);
}

std::string containerOf(GstElement* decodebin) {
    GstElement* typefind = gst_bin_get_by_name(GST_BIN(decodebin), "typefind");
    if (typefind == nullptr) {
        return "unknown";
    }
    GstCaps* caps = nullptr;
    g_object_get(typefind, "caps", &caps, nullptr);
    gst_object_unref(typefind);
    // Null caps are fine here: containerName then answers "unknown".
    const std::string name = containerName(caps);
    if (caps != nullptr) {
        gst_caps_unref(caps);
    }
    return name;
}

// Streams without an id keep their place as "". A null collection gives an empty order, which
// names no track, so sortInFileOrder moves on to the next one.
std::vector<std::string> collectionOrder(GstStreamCollection* collection) {
    std::vector<std::string> ids;
    if (collection == nullptr) {
        return ids;
    }
    for (guint i = 0; i < gst_stream_collection_get_size(collection); ++i) {
        const gchar* id = gst_stream_get_stream_id(gst_stream_collection_get_stream(collection, i));
        ids.emplace_back(id != nullptr ? id : "");
    }
    return ids;
}

// Sorts the tracks by the first order that names every one of them.
void sortInFileOrder(std::vector<DiscoveredTrack>& tracks, const std::vector<std::vector<std::string>>& orders) {
    for (const auto& order : orders) {
        std::map<std::string, std::size_t> position;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // emplace keeps the first position when an id occurs twice.
            position.emplace(order[i], i);
        }
        // An order is used whole or not at all. With tracks b, a and the order v, a, b, both are
        // named and the result is a, b. If one track has no id, no order qualifies and the tracks
        // stay as collected, decodable ones first.
        const bool namesAll = std::all_of(tracks.begin(), tracks.end(), [&](const DiscoveredTrack& t) {
            return !t.streamId.empty() && position.count(t.streamId) != 0;
        });
        if (namesAll) {
            std::stable_sort(tracks.begin(), tracks.end(), [&](const DiscoveredTrack& a, const DiscoveredTrack& b) {
                return position[a.streamId] < position[b.streamId];
            });
            return;
        }
    }
}

// Waits until every stream is prerolled; collects the demuxer's stream
// collection on the way. Throws for an error before that.
void waitForPreroll(GstElement* pipeline, Findings& found, GstStreamCollection** collection) {
    GstBus* bus = gst_element_get_bus(pipeline);
    // Fixed once, so a steady flow of messages cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + openingTime;
    // Failures are stored and thrown after the loop, so that the bus reference is released on
    // every way out.
    std::string failure;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Without the notReadable prefix this failure is thrown as EIO, not EINVAL.
            failure = "GStreamer did not open the file within 30 s";
            break;
        }
        MessagePtr message(gst_bus_timed_pop_filtered(
            bus, static_cast<GstClockTime>(left.count()),
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_STREAM_COLLECTION)));
        // Nothing came before the time ran out; the check at the top of the loop then ends the
        // wait.
        if (!message) {
            continue;
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ASYNC_DONE) {
            break;
        }
        if (GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ERROR &&
            GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_STREAM_COLLECTION) {
            continue;  // the filter lets every extended message type through
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_STREAM_COLLECTION) {
            GstObject* source = GST_MESSAGE_SRC(message.get());
            if (GST_IS_ELEMENT(source) && isDemuxer(GST_ELEMENT(source))) {
                // Parsing hands over a new reference, so the one from an earlier message is
                // dropped first. The caller owns the last one, even when this function throws.
                if (*collection != nullptr) {
                    gst_object_unref(*collection);
                }
                gst_message_parse_stream_collection(message.get(), collection);
            }
            continue;
        }
        // An error: a file where no stream has a decoder still lists its
        // audio streams (decodebin gives up on such a file as a whole).
        GError* error = nullptr;
        gst_message_parse_error(message.get(), &error, nullptr);
        const bool unknown = error != nullptr && error->domain == GST_STREAM_ERROR &&
                             (error->code == GST_STREAM_ERROR_TYPE_NOT_FOUND ||
                              error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND);
        g_clear_error(&error);
        // The streaming threads may still be adding to `missing` while the bus is read.
        std::lock_guard lock(found.mutex);
        const bool audioMissing = std::any_of(found.missing.begin(), found.missing.end(), [](const Missing& m) {
            return mediaTypeOf(m.caps.get()).starts_with("audio/");
        });
        // `failure` stays empty, so this counts as success and discoverTracks lists the streams as
        // not decodable.
        if (audioMissing) {
            break;
        }
        failure = unknown ? std::string(notReadable) : std::string(notReadable) + " (" + errorText(message.get()) + ")";
        break;
    }
    gst_object_unref(bus);
    if (!failure.empty()) {
        // Data GStreamer does not read as audio is EINVAL, as for libsndfile.
        throw AudioFileError(failure.starts_with(notReadable) ? EINVAL : EIO, failure);
    }
}

// The pipeline is prerolled once the streams that decode have their first
// buffer, which can come before the demuxer's other streams have been
// typefound: a stream without a decoder is reported a moment later. Waits,
// at most `grace`, until every stream of the demuxer has come out one way or
// the other. Call with `lock` held on found.mutex.
void waitForEveryStream(Findings& found, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace) {
    const auto accounted = [&found] {
        for (const PadPtr& pad : found.demuxerPads) {
            const std::string id = streamIdOf(pad.get());
            if (id.empty()) {
                continue;  // nothing to match it by
            }
            const bool out =
                std::any_of(found.exposed.begin(), found.exposed.end(),
                            [&](const PadPtr& p) { return streamIdOf(p.get()) == id; }) ||
                std::any_of(found.missing.begin(), found.missing.end(),
                            [&](const Missing& m) { return streamIdOf(m.pad.get()) == id; });
            if (!out) {
                return false;
            }
        }
        return true;
    };
    // The condition is tested first, so nothing is waited for when all streams are accounted for.
    // While waiting the lock is released, which lets the hooks record more. Running out of time is
    // no error: the caller goes on with what has been found.
    found.changed.wait_for(lock, grace, accounted);
}

}  // namespace

Discovery discoverTracks(const std::string& path) {
    requireGStreamer();
    if (const std::string reason = unreadableReason(path); !reason.empty()) {
        throw AudioFileError(reason);
    }
    // Declared before the pipeline so that it is destroyed after it; the hooks refer to it.
    Findings found;
    DecodebinHooks hooks = hooksFor(found);
    GstElement* decodebin = nullptr;
    ElementPtr pipeline = makeDecodePipeline(path, hooks, &decodebin);
    found.pipeline = pipeline.get();
    GstStreamCollection* collection = nullptr;
    // Runs on every exit, exceptions included. Elements must be in the NULL state before their
    // last reference goes, and this also ends the streaming threads while `found` still exists.
    struct Stop {
        GstElement* pipeline;
        GstStreamCollection*& collection;
        ~Stop() {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            if (collection != nullptr) {
                gst_object_unref(collection);
            }
        }
    } stop{pipeline.get(), collection};

    // PAUSED is enough: each sink takes its first buffer, by which time the decoded caps are
    // settled, and the file is not played through.
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    waitForPreroll(pipeline.get(), found, &collection);

    // Declared after `stop`, so it is released first. Were it still held while the pipeline shuts
    // down, a hook waiting for the mutex would block its streaming thread, and the shutdown with
    // it.
    std::unique_lock lock(found.mutex);
    waitForEveryStream(found, lock, std::chrono::seconds(5));
    Discovery discovery;
    discovery.container = containerOf(decodebin);
    bool otherStreams = false;
    for (const PadPtr& pad : found.exposed) {
        CapsPtr caps(gst_pad_get_current_caps(pad.get()));
        GstAudioInfo info;
        if (!caps || mediaTypeOf(caps.get()) != "audio/x-raw" || !gst_audio_info_from_caps(&info, caps.get())) {
            otherStreams = true;
            continue;
        }
        DiscoveredTrack t;
        t.streamId = streamIdOf(pad.get());
        const auto input = found.decoderInput.find(t.streamId);
        // The codec is named from what entered the decoder. A stream with no such entry is
        // described by its decoded caps, for example as raw PCM.
        t.track.codec = formatDescription(input != found.decoderInput.end() ? input->second.get() : caps.get());
        t.track.sampleRate = GST_AUDIO_INFO_RATE(&info);
        t.track.channels = GST_AUDIO_INFO_CHANNELS(&info);
        // One channel going in and two coming out means the decoder copied a mono signal to both
        // sides. Such a track is listed with 1 channel and gets no roles, labels or layout from
        // the stereo caps. Input caps without a channel count yield 0 and do not qualify.
        t.doubledMono = input != found.decoderInput.end() && intField(input->second.get(), "channels") == 1 &&
                        t.track.channels == 2;
        if (t.doubledMono) {
            t.track.channels = 1;
        } else {
            const ChannelPositions positions = channelPositionsOf(caps.get());
            t.track.roles = positions.roles;
            t.track.labels = positions.labels;
            t.layout = positions.layout;
            t.channelMask = positions.channelMask;
        }
        t.width = widthFor(info);
        t.frames = framesOf(pad.get(), pipeline.get(), t.track.sampleRate);
        readStreamTags(pad.get(), t.track);
        discovery.tracks.push_back(std::move(t));
    }
    // With no decoder there are only the coded stream's caps to go by, so a rate or channel count
    // they lack is listed as 0. Width, frames and layout are not filled in.
    for (const Missing& m : found.missing) {
        if (!mediaTypeOf(m.caps.get()).starts_with("audio/")) {
            otherStreams = true;
            continue;
        }
        DiscoveredTrack t;
        t.streamId = streamIdOf(m.pad.get());
        t.track.codec = formatDescription(m.caps.get());
        t.track.sampleRate = intField(m.caps.get(), "rate");
        t.track.channels = intField(m.caps.get(), "channels");
        t.track.decodable = false;
        readStreamTags(m.pad.get(), t.track);
        discovery.tracks.push_back(std::move(t));
    }
    if (discovery.tracks.empty()) {
        // Tells a readable file with only other kinds of streams, such as video, from one that
        // yielded nothing.
        throw AudioFileError(EINVAL, otherStreams ? "no audio track" : notReadable);
    }
    std::vector<std::string> padOrder;
    for (const PadPtr& pad : found.demuxerPads) {
        padOrder.push_back(streamIdOf(pad.get()));
    }
    // The demuxer's stream collection is preferred; the order in which its pads appeared is used
    // when the collection is missing or does not name every track.
    sortInFileOrder(discovery.tracks, {collectionOrder(collection), padOrder});
    for (std::size_t i = 0; i < discovery.tracks.size(); ++i) {
        // Numbered only after sorting, so that index 1 is the first track in the final order.
        discovery.tracks[i].track.index = static_cast<int>(i + 1);
    }
    return discovery;
}

}  // namespace phonalis::detail

// Writes the reader target's seed corpus: tiny valid files in the containers
// and encodings libsndfile reads (a few hundred frames each), plus the odd
// cases the reader handles apart (a channel map, NaN and infinite float
// samples, an unstable rate, many channels). Built by the fuzz project:
//   build-fuzz/make_reader_corpus tests/fuzz/reader_corpus
// Formats this libsndfile cannot write are skipped with a note.

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Seed {
    const char* name;
    int format;
    int channels;
    int rate;
    int frames;
    // Needs channels == 6, because write() passes a fixed array of six positions.
    bool channelMap = false;  // a WAV channel map: L R C LFE Ls Rs
    bool nonFinite = false;   // a NaN and an infinity among the float samples
};

// Returns false when the format check or the open refuses the seed, after a note on stderr, so
// main can carry on with the next one.
bool write(const std::string& dir, const Seed& seed) {
    SF_INFO info{};
    info.channels = seed.channels;
    info.samplerate = seed.rate;
    info.format = seed.format;
    // Checks format, channel count and rate together, so all three must be set first. A refused
    // seed returns before anything is created in the directory.
    if (!sf_format_check(&info)) {
        std::fprintf(stderr, "skipped %s: format not supported by this libsndfile\n", seed.name);
        return false;
    }
    const std::string path = dir + "/" + seed.name;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // There is no handle after a failed open; passing null asks libsndfile for the error of
        // that open.
        std::fprintf(stderr, "skipped %s: %s\n", seed.name, sf_strerror(nullptr));
        return false;
    }
    if (seed.channelMap) {
        int map[6] = {SF_CHANNEL_MAP_LEFT,         SF_CHANNEL_MAP_RIGHT,         SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,          SF_CHANNEL_MAP_REAR_LEFT,     SF_CHANNEL_MAP_REAR_RIGHT};
        // Has to precede the first sample write, because the map is stored in the file header.
        sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map);
    }
    std::vector<float> samples(static_cast<std::size_t>(seed.frames * seed.channels));
    for (int f = 0; f < seed.frames; ++f) {
        for (int c = 0; c < seed.channels; ++c) {
            // Channel c runs at c + 1 times the base frequency, so channels differ and a swapped
            // order would show. Counting frames from 1 avoids a zero start: the first sample is
            // 0.5 * sin(0.05), about 0.025. The 0.5 amplitude leaves integer encodings room below
            // full scale.
            samples[static_cast<std::size_t>(f * seed.channels + c)] =
                0.5f * static_cast<float>(std::sin(0.05 * (f + 1) * (c + 1)));
        }
    }
    if (seed.nonFinite) {
        // With 2 channels of 100 frames there are 200 samples: the NaN goes to index 66 (frame 33)
        // and the infinity to index 100 (frame 50), both in channel 0. Only a floating-point
        // encoding can store them.
        samples[samples.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        samples[samples.size() / 2] = std::numeric_limits<float>::infinity();
    }
    // Takes a count of frames, not samples; libsndfile converts the floats to the seed's encoding.
    sf_writef_float(file, samples.data(), seed.frames);
    sf_close(file);
    return true;
}

}  // namespace

// The directory must already exist, since write() only joins it to the file name. Exit status 2
// means wrong usage, 1 that no seed could be written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_reader_corpus DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Seed seeds[] = {
        {"pcm16-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 200},
        {"pcm24-mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 44100, 200},
        {"pcmu8-mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, 200},
        {"float-nonfinite.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 8000, 100, false, true},
        {"double-mono.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 4000, 100},
        {"ima-adpcm-mono.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 8000, 300},
        {"ms-adpcm-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, 8000, 300},
        {"ulaw-mono.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000, 200},
        {"gsm-mono.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000, 320},
        {"wavex-5.1-map.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, 48000, 50, true},
        {"unstable-rate-3000.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 3000, 300},
        {"pcm16-64ch.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 64, 16000, 8},
        {"rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, 8000, 100},
        {"pcm16-stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 200},
        {"float-mono.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1, 8000, 100},
        {"pcm16-mono.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 100},
        {"pcm16-mono.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 8000, 100},
        {"alac-mono.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 1, 8000, 300},
        {"pcm16-mono.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 8000, 100},
        {"pcm16-mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, 300},
        {"pcm24-stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 96000, 300},
        {"pcm8-3ch.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 3, 8000, 300},
        {"pcm16-6ch.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 6, 16000, 200},
        {"vorbis-mono.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 8000, 400},
        {"opus-mono.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 8000, 400},
        {"pcm16-mono.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 8000, 100},
        {"pcm16-mono.snd", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, 1, 8000, 100},
    };
    int written = 0;
    for (const Seed& seed : seeds) written += write(dir, seed) ? 1 : 0;
    std::printf("%d files written to %s\n", written, dir.c_str());
    // One written file is enough for success, so a libsndfile built without some codecs, such as
    // Vorbis or Opus, still yields a usable corpus.
    return written > 0 ? 0 : 1;
}

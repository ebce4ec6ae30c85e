// Measures raw interleaved float64 samples straight through the library and
// prints what the meters report as JSON, for the scanner's tests to compare
// against. Usage:
//   phonalis-scan-reference RATE CHANNELS ROLES FILE.f64 [RATE CHANNELS ROLES FILE.f64 ...]
// ROLES is a comma-separated list of channel role codes, or "-" for the
// defaults. Each file is fed to a meter in runs of about 1 ms that meet the
// meter's block steps (400 ms, then every 100 ms): the momentary and
// short-term loudness are listed at every step, and their largest values
// over windows ending every run (momentary) or every tenth run (short-term)
// are the "fine" maxima, a lower bound of the maxima over every window
// position that the meter's own queries give. The same samples go to a
// ProgrammeMeter for the figures a front end reports. The album values cover
// all files.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <phonalis/phonalis.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using phonalis::Mode;
using phonalis::detail::Meter;

nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::vector<double> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::vector<double> samples(bytes / sizeof(double));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(double)));
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::cerr << "usage: phonalis-scan-reference RATE CHANNELS ROLES FILE.f64 ...\n";
        return 2;
    }
    const Mode mode = Mode::Shortterm | Mode::Global | Mode::Range | Mode::TruePeak;
    std::vector<std::unique_ptr<Meter>> meters;
    nlohmann::json files = nlohmann::json::array();
    for (int a = 1; a < argc; a += 4) {
        const long rate = std::stol(argv[a]);
        const int channels = std::stoi(argv[a + 1]);
        const std::string roles = argv[a + 2];
        const std::vector<double> samples = readSamples(argv[a + 3]);
        auto meter = std::make_unique<Meter>(channels, rate, mode);
        phonalis::ProgrammeOptions options;
        if (roles != "-") {
            std::stringstream list(roles);
            std::string code;
            for (std::uint32_t c = 0; std::getline(list, code, ','); ++c) {
                options.roles.push_back(static_cast<phonalis::Channel>(std::stoi(code)));
                meter->setChannel(c, options.roles.back());
            }
        }
        const std::uint64_t frames = samples.size() / static_cast<std::size_t>(channels);
        const std::uint64_t samplesIn100ms = (static_cast<std::uint64_t>(rate) + 5) / 10;
        std::uint64_t run = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate) / 1000);
        while (samplesIn100ms % run != 0) {
            --run;
        }
        nlohmann::json momentary = nlohmann::json::array();
        nlohmann::json shortterm = nlohmann::json::array();
        double fineMomentary = -INFINITY;
        double fineShortterm = -INFINITY;
        std::uint64_t fed = 0;
        for (std::uint64_t runs = 1; fed + run <= frames; ++runs) {
            meter->addFrames(samples.data() + fed * static_cast<std::uint64_t>(channels), run);
            fed += run;
            if (fed < 4 * samplesIn100ms) {
                continue;
            }
            fineMomentary = std::max(fineMomentary, meter->loudnessMomentary());
            if (runs % 10 == 0) {
                fineShortterm = std::max(fineShortterm, meter->loudnessShortterm());
            }
            if (fed % samplesIn100ms == 0) {
                momentary.push_back(number(meter->loudnessMomentary()));
                shortterm.push_back(number(meter->loudnessShortterm()));
            }
        }
        meter->addFrames(samples.data() + fed * static_cast<std::uint64_t>(channels), frames - fed);

        phonalis::ProgrammeMeter programme(channels, rate, options);
        programme.addFrames(samples.data(), frames);
        const phonalis::ProgrammeResult result = programme.finish();
        nlohmann::json peaks = nlohmann::json::array();
        for (int c = 0; c < channels; ++c) {
            peaks.push_back({{"sample_peak", meter->samplePeak(static_cast<unsigned>(c))},
                             {"true_peak", meter->truePeak(static_cast<unsigned>(c))}});
        }
        files.push_back({{"integrated_lufs", number(meter->loudnessGlobal())},
                         {"loudness_range_lu", number(meter->loudnessRange())},
                         {"sample_peak", meter->samplePeak()},
                         {"true_peak", meter->truePeak()},
                         {"channels", peaks},
                         {"momentary", momentary},
                         {"fine_max_momentary_lufs", number(fineMomentary)},
                         {"fine_max_shortterm_lufs", number(fineShortterm)},
                         {"max_momentary_lufs", number(result.maxMomentaryLufs)},
                         {"max_shortterm_lufs", number(result.maxShorttermLufs)},
                         {"relative_gate_lufs", number(result.relativeGateLufs)},
                         {"shortterm", shortterm}});
        meters.push_back(std::move(meter));
    }
    std::vector<const Meter*> all;
    for (const auto& m : meters) {
        all.push_back(m.get());
    }
    const nlohmann::json out = {{"files", files},
                                {"album",
                                 {{"integrated_lufs", number(Meter::loudnessGlobalMultiple(all))},
                                  {"loudness_range_lu", number(Meter::loudnessRangeMultipleBlocks(all))}}}};
    std::cout << out.dump() << '\n';
    return 0;
}

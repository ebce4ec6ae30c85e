// Measures the EBU reference tone (1 kHz stereo at -23 dBFS) through the
// installed library and exits 0 when it reads -23.0 LUFS within 0.1 LU.
#include <phonalis/phonalis.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
    const long rate = 48000;
    std::vector<float> tone(static_cast<std::size_t>(rate) * 10 * 2);
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    for (std::size_t j = 0; j < tone.size() / 2; ++j) {
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * 1000.0 * j / rate));
        tone[2 * j] = tone[2 * j + 1] = v;
    }
    phonalis::detail::Meter meter(2, rate, phonalis::Mode::Global);
    meter.addFrames(static_cast<const float*>(tone.data()), tone.size() / 2);
    const double lufs = meter.loudnessGlobal();
    std::printf("%.2f LUFS\n", lufs);
    return std::fabs(lufs + 23.0) <= 0.1 ? 0 : 1;
}

// phonalis-scan: measures the loudness of audio files after ITU-R BS.1770 /
// EBU R 128 (loudness range after EBU Tech 3342) and reports it as a table,
// JSON or CSV, with an album result over all files and optional SVG graphs.

#include <unistd.h>

#include <cstdio>

#include "interrupt.hpp"
#include "output.hpp"
#include "plan.hpp"
#include "presets.hpp"
#include "reading.hpp"
#include "scan.hpp"
#include "settings.hpp"

namespace {

using namespace phonalis::scan;

// --list-presets: the listing on standard output.
int listPresets() {
    OutputStream out(STDOUT_FILENO);
    out.write(presetListing(builtInPresets()));
    out.close();
    return out.failed() ? exitOutputFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Settings settings = parseSettings(argc, argv);
        if (settings.listPresets) {
            return listPresets();
        }
        if (settings.reading.listTracks) {
            return listTracks(settings.files, settings.reader.reader, settings.json);
        }
        const OutputPlan plan = planOutputs(settings);
        Scan scan(settings, plan);
        if (settings.merge) {
            scan.readStates();
        } else {
            installInterruptHandler();
            scan.measure();
        }
        scan.measureAlbum();
        scan.writeFileOutputs();
        scan.tag();
        scan.copy();
        return scan.finish();
    } catch (const EarlyExit& exit) {
        return exit.status;
    } catch (const UsageError& e) {
        return usageError(e);
    } catch (const OutputError& e) {
        std::fprintf(stderr, "phonalis-scan: %s\n", e.what());
        return exitOutputFailed;
    }
}

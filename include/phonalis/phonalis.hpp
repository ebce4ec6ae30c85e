#pragma once

// The phonalis loudness meter: ITU-R BS.1770 / EBU R 128 loudness, EBU Tech 3342
// loudness range, sample and true peaks.

#include "phonalis/audio_digest.hpp"
#include "phonalis/audio_reader.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/batch.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/calculator.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/delivery.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/export.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/file_transaction.hpp"
#include "phonalis/histogram_calculator.hpp"
#include "phonalis/interpolator.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/loudness_graph.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/normalisation.hpp"
#include "phonalis/programme.hpp"
#include "phonalis/qc_report.hpp"
#include "phonalis/sample_check.hpp"
#include "phonalis/true_peak_limiter.hpp"
#include "phonalis/types.hpp"

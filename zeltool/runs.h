// The two runs of zeltool: encode raw channels into a ZEL file, decode a ZEL
// file into raw channels. Both report on standard output only.
#ifndef ZELTOOL_RUNS_H
#define ZELTOOL_RUNS_H

#include "options.h"

// Each returns false when it reported a failure (zeltool then ends with
// status 2): an input that cannot be read, an output that cannot be created
// or written, constraints that cannot be met, a stream that does not decode,
// exhausted memory.
bool encode_run(run_settings &settings);
bool decode_run(run_settings &settings);

// User value of the analysis progress of channel k of n.
void *progress_user(int channel_count, int channel);
// Percentage shown for a progress report, or -1 when nothing is shown.
int progress_percent(int step, int last_step, void *user);
int show_progress(int step, int last_step, void *user);

#endif

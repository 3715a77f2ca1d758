// The commands: each returns the exit status (0 all done, 1 some file failed).
#pragma once

#include "options.h"

namespace zel {

int run_encode(const Options &opts);
int run_decode(const Options &opts);
int run_info(const Options &opts);
int run_compare(const Options &opts);

}  // namespace zel

// zel: pictures in the formats people have to ZEL and back.
#include <cstdio>
#include <new>
#include <unistd.h>

#include "common.h"
#include "options.h"
#include "runs.h"

// Parses the command line into `opts`, sets up messages and progress, runs the chosen command and
// returns its result as the exit status.
int main(int argc, char **argv)
{
    using namespace zel;
    Options opts;
    // Errors end here as one line and a status: 2 for a bad command line, 1 for a failed run or
    // exhausted memory.
    try {
        // False means help or the version was printed, which counts as success.
        if (!parse_command_line(argc, argv, opts))
            return 0;
        set_verbosity(opts.quiet ? Verbosity::quiet : opts.verbose ? Verbosity::verbose : Verbosity::normal);
        progress_enable(!opts.quiet && isatty(2));
        switch (opts.command) {
        case Command::encode: return run_encode(opts);
        case Command::decode: return run_decode(opts);
        case Command::info: return run_info(opts);
        case Command::compare: return run_compare(opts);
        default: return 2;
        }
    } catch (const UsageError &e) {
        error_line(e.text);
        return 2;
    } catch (const Error &e) {
        error_line(e.what());
        return 1;
    } catch (const std::bad_alloc &) {
        error_line("out of memory");
        return 1;
    }
}

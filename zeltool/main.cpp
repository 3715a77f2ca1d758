#include <cstdio>

#include "options.h"
#include "runs.h"

int main(int argc, char **argv)
{
    print_banner();
    run_settings settings;
    const char *bad_name = nullptr;
    switch (parse_command_line(argc, argv, settings, &bad_name)) {
    case parse_result::ok: break;
    case parse_result::unknown:
        std::printf("Unknown Param \"%s\"...\n", bad_name);
        print_usage();
        return 1;
    case parse_result::usage: print_usage(); return 1;
    }
    // 1 is for the command line; a run that reported a failure ends with 2.
    const bool ok = settings.decode ? decode_run(settings) : encode_run(settings);
    return ok ? 0 : 2;
}

// A page has no file system (-sFILESYSTEM=0) and no environment: the
// library's file modes can only fail to open and its environment overrides
// are never set.  These take the place of the C library's versions so that
// stdio, the system calls behind it and the environment's glue stay out of
// the download.
#include <cerrno>
#include <cstdio>

extern "C" {

std::FILE *fopen(const char *, const char *)
{
    errno = ENOENT;
    return nullptr;
}
int fclose(std::FILE *) { return EOF; }
size_t fread(void *, size_t, size_t, std::FILE *) { return 0; }
int fflush(std::FILE *) { return EOF; }
int ferror(std::FILE *) { return 1; }
char *getenv(const char *) { return nullptr; }
}

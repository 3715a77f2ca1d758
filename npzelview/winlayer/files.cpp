/*
 * files.cpp - handles of kernel objects, and files written through them.
 */
#include <cstdio>

#include "internal.h"

namespace win {

namespace detail {

namespace {

// Turns kernel objects into handles and writes files through them. The set holds the open objects
// under registry_mutex: CreateFileA adds one, WriteFile looks it up, and CloseHandle takes it out
// and deletes it.
std::set<kernel_object *> kernel_objects;

}  // namespace

HANDLE register_kernel(kernel_object *k)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    kernel_objects.insert(k);
    return k;
}

kernel_object *find_kernel(HANDLE h)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    // The pointer is only compared until the set confirms it, so an invalid handle value gives
    // null.
    auto *k = static_cast<kernel_object *>(h);
    return kernel_objects.count(k) ? k : nullptr;
}

}  // namespace detail

using namespace detail;

namespace {

struct file_object : kernel_object {
    FILE *file = nullptr;
    // Deleting through kernel_object runs this and flushes the file.
    ~file_object() override
    {
        if (file)
            fclose(file);
    }
};

}  // namespace

HANDLE CreateFileA(const char *name, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE)
{
    // Only creating or truncating a file for writing is supported.
    if (!name || access != GENERIC_WRITE || disposition != CREATE_ALWAYS)
        return WIN_INVALID_HANDLE_VALUE;
    FILE *f = fopen(name, "wb");
    if (!f)
        return WIN_INVALID_HANDLE_VALUE;
    auto *k = new file_object;
    k->file = f;
    return register_kernel(k);
}

BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *)
{
    // A handle of another kind of object gives null here.
    auto *f = dynamic_cast<file_object *>(find_kernel(file));
    if (written)
        *written = 0;
    if (!f || (!data && size))
        return FALSE;
    // A short write stores the partial count and returns FALSE.
    size_t n = size ? fwrite(data, 1, size, f->file) : 0;
    if (written)
        *written = static_cast<DWORD>(n);
    return n == size;
}

BOOL CloseHandle(HANDLE handle)
{
    kernel_object *k = find_kernel(handle);
    if (!k)
        return FALSE;
    {
        // find_kernel has let go of the mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(registry_mutex);
        kernel_objects.erase(k);
    }
    delete k;
    return TRUE;
}

}  // namespace win

// For the Windows guest's end-to-end tests only: preloaded into Wine's
// loader, it takes the page where Wine maps the shared user data
// (0x7ffe0000), so that the process's start fails as a heap grown over that
// page once made it fail, and the guest proves that such a run says why.
#define _GNU_SOURCE
#include <sys/mman.h>

__attribute__((constructor)) static void hold_shared_page(void)
{
    mmap((void*)0x7ffe0000, 0x10000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

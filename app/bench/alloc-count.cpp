/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The program's own allocator entry points: every heap allocation of the
 * process, including those that libobs, the C++ library and the graphics
 * driver make, passes through here and is counted by the kind of the calling
 * thread before it goes on to the C library's allocator. Defined in the
 * executable with default visibility, they take the place of the C library's
 * for every shared library as well.
 */
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench-common.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

#define ALLOCATOR extern "C" __attribute__((visibility("default")))

static inline void count_one()
{
	bench_allocs[bench_thread_tag].fetch_add(1, std::memory_order_relaxed);
}

ALLOCATOR void *malloc(size_t size) noexcept
{
	count_one();
	return __libc_malloc(size);
}

ALLOCATOR void *calloc(size_t count, size_t size) noexcept
{
	count_one();
	return __libc_calloc(count, size);
}

ALLOCATOR void *realloc(void *ptr, size_t size) noexcept
{
	count_one();
	return __libc_realloc(ptr, size);
}

ALLOCATOR void free(void *ptr) noexcept
{
	__libc_free(ptr);
}

ALLOCATOR void *memalign(size_t alignment, size_t size) noexcept
{
	count_one();
	return __libc_memalign(alignment, size);
}

ALLOCATOR void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	count_one();
	return __libc_memalign(alignment, size);
}

ALLOCATOR int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	count_one();
	void *ptr = __libc_memalign(alignment, size);
	if (!ptr)
		return 12; /* ENOMEM */
	*out = ptr;
	return 0;
}

ALLOCATOR void *valloc(size_t size) noexcept
{
	count_one();
	return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

ALLOCATOR void *pvalloc(size_t size) noexcept
{
	count_one();
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	return __libc_memalign(page, (size + page - 1) / page * page);
}

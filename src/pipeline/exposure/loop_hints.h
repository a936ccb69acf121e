// Hints that let the compiler vectorise the transform's inner loops. Those loops read and
// write through several pointers into the same buffers, at places that never overlap; without
// being told, the compiler checks every pair at run time or gives up and runs them one value
// at a time.
#pragma once

#if defined(__clang__)
#define LUMIVEX_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define LUMIVEX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define LUMIVEX_INDEPENDENT_ITERATIONS
#endif

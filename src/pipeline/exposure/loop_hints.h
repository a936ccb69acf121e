// Hints that let the compiler vectorise the transform's inner loops. Those loops read and
// write through several pointers into the same buffers, at places that never overlap; without
// being told, GCC gives up on them and runs them one value at a time. Clang checks the
// pointers at run time instead, and a forced hint only makes it warn in instrumented builds,
// so it gets none.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define LUMIVEX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define LUMIVEX_INDEPENDENT_ITERATIONS
#endif

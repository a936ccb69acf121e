// OpenMP's idle threads spin by default, which costs a busy machine more than it saves: on two
// cores shared with a desktop (or a USB transfer thread), a spinning worker steals the core the
// other thread needs and a 2-D FFT takes 1.5x as long as on one thread. Sleeping idle threads
// ("passive" waiting) remove that.
//
// libgomp reads its wait policy from the environment once, in its own initialiser, before any
// of the program's code runs (a static initialiser or a preinit function is too late or gets
// its environment discarded by the C library's initialisation), and it offers no call to change
// the policy afterwards. A program therefore restarts itself once with OMP_WAIT_POLICY=PASSIVE
// at the top of main.
#pragma once

namespace lumivex {

// Re-executes the running program (same arguments, same descriptors) with
// OMP_WAIT_POLICY=PASSIVE when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set; a choice the
// user made is kept. Returns only when nothing needed doing or the restart failed, in which
// case the program simply runs with spinning threads. Call it first thing in main, before any
// thread is started.
void restartWithPassiveOpenMpWait(char** argv);

}  // namespace lumivex

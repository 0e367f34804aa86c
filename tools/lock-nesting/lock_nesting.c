// Preloaded into a test binary: reports every pthread mutex a thread takes
// while it already holds one, once per call stack. See lock-nesting.sh.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Counts successful locks, not distinct mutexes, so relocking a recursive mutex also counts as
// nesting.
static __thread int held;
// Set while report() runs, so a mutex taken by backtrace or the printing cannot start another
// report.
static __thread int inside;
static int (*real_lock)(pthread_mutex_t*);
static int (*real_unlock)(pthread_mutex_t*);
static int (*real_trylock)(pthread_mutex_t*);
static void* seen[4096][6];
static int nseen;
static pthread_mutex_t seen_mu = PTHREAD_MUTEX_INITIALIZER;

static void init(void) {
  if (!real_lock) {
    real_lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    real_unlock = dlsym(RTLD_NEXT, "pthread_mutex_unlock");
    real_trylock = dlsym(RTLD_NEXT, "pthread_mutex_trylock");
  }
}

static void report(void) {
  void* frames[12];
  int n = backtrace(frames, 12);
  // Calling the real function directly keeps seen_mu out of held.
  real_lock(&seen_mu);
  for (int i = 0; i < nseen; ++i)
    if (memcmp(seen[i], frames + 1, sizeof(void*) * 6) == 0) { real_unlock(&seen_mu); return; }
  // Once the table is full, a new stack is still printed, but on every occurrence.
  if (nseen < 4096) memcpy(seen[nseen++], frames + 1, sizeof(void*) * 6);
  real_unlock(&seen_mu);
  dprintf(2, "lock taken while another is held (depth %d):\n", held);
  backtrace_symbols_fd(frames + 1, n - 1, 2);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  init();
  // Reporting before blocking means a nesting that deadlocks still gets printed.
  if (m != &seen_mu && held > 0 && !inside) { inside = 1; report(); inside = 0; }
  int r = real_lock(m);
  if (r == 0 && m != &seen_mu) ++held;
  return r;
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  init();
  int r = real_trylock(m);
  if (r == 0) {
    // A failed trylock holds nothing, so only success reports, before the increment: with one
    // mutex already held, depth prints as 1.
    if (held > 0 && !inside) { inside = 1; report(); inside = 0; }
    ++held;
  }
  return r;
}
int pthread_mutex_unlock(pthread_mutex_t* m) {
  init();
  if (m != &seen_mu && held > 0) --held;
  return real_unlock(m);
}

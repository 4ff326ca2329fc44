/*
 * Gives the calling thread a name through pthreads; a refused name is ignored.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace morvane::platform {

// On Linux a name longer than 15 characters is refused, leaving the old name.
void name_current_thread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace morvane::platform

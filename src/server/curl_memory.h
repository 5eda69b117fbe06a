#pragma once
// libcurl's memory, wiped when it is given back: the log-in request carries
// the server password, and libcurl copies requests into buffers of its own
// that it frees or grows long before the process ends. A block it frees or
// leaves behind by growing is overwritten with zeros first, so that no copy
// lingers in freed heap memory.

namespace ostrel::soap {

// curl_global_init with these allocation functions; once per process,
// before any other libcurl call. False when libcurl refused.
bool init_curl_wiping_memory();

}  // namespace ostrel::soap

#pragma once
// Thread names. Linux allows 15 characters for the OS name, so the OS sees a
// short form ("quillmere-capture" becomes "qm-capture") while logs keep the full name.
#include <string>
#include <string_view>

namespace quillmere_base {

// Names the calling thread: the full name for logs, the short form for the OS.
void set_thread_name(std::string_view full_name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& thread_name();

// The OS form of a full name: "quillmere-" becomes "qm-", then cut to 15 bytes.
std::string short_thread_name(std::string_view full_name);

}  // namespace quillmere_base

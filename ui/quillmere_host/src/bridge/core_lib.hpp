#pragma once
// The UI's one entry into quillmere_host_core. init() opens the library,
// refuses one whose content hash differs from the one compiled in here
// (before any other entry point is touched), stores the port post function,
// and tells the native side when this UI side shuts down.
//
// The library is opened only from the installed place beside the executable;
// a debug build also tries the folder QUILLMERE_CORE_DEV_DIR names, for
// development. No folder under the working directory is ever tried: a
// library planted there would run as our code.
//
// Threads: the UI's event loop only.
#include <QString>

#include "bridge/core_lib_api.hpp"

namespace quillmere_host::bridge {

class CoreLib {
 public:
  // Opens the installed library (see above).
  static Outcome<void> init();
  // Opens the library at this path; tests and tools that know where it is.
  static Outcome<void> init(const QString& library_path);

  static bool initialised();
  // The API; the state failure when init() has not succeeded.
  static Outcome<CoreLibApi*> api();

  // The file name the library has beside the executable.
  static QString installed_library_path();
};

}  // namespace quillmere_host::bridge
